#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "internal/plugin/plugin.hpp"
#include "internal/utils/asio.hpp"
#include "internal/utils/event.hpp"

namespace vesk::test {

struct Call {
    std::string output;
    bool isError = false;
    bool isComplete = false;
};

// One plugin run in the background, with every callback recorded in order.
struct PluginRun {
    explicit PluginRun(asio::any_io_executor executor) : changed(executor) {}

    std::vector<Call> calls;
    std::optional<Result<void>> result;  // set when the run has returned
    utils::Event changed;

    bool Done() const { return result.has_value(); }
    const Call& Last() const { return calls.back(); }

    // Waits until the predicate holds; the test's own time limit bounds the wait.
    asio::awaitable<void> WaitUntil(std::function<bool()> predicate) {
        while (!predicate()) {
            co_await changed.Wait();
        }
    }
    asio::awaitable<void> WaitForCalls(size_t n) {
        co_await WaitUntil([this, n] { return calls.size() >= n; });
    }
    asio::awaitable<void> WaitDone() {
        co_await WaitUntil([this] { return Done(); });
    }
};

inline asio::awaitable<void> runPlugin(std::shared_ptr<plugin::PluginWithID> plugin,
                                       std::string commandID, std::shared_ptr<PluginRun> run) {
    plugin::StreamingCallback record = [run](const std::string& output, bool isError,
                                             bool isComplete) {
        run->calls.push_back({output, isError, isComplete});
        run->changed.Notify();
    };
    auto result = co_await plugin->ExecuteStreamingWithID("ignored target", std::move(commandID),
                                                          std::move(record));
    run->result = std::move(result);
    run->changed.Notify();
}

// Starts ExecuteStreamingWithID on the executor and returns its record at once.
inline std::shared_ptr<PluginRun> StartRun(asio::any_io_executor executor,
                                           std::shared_ptr<plugin::PluginWithID> plugin,
                                           std::string commandID) {
    auto run = std::make_shared<PluginRun>(executor);
    asio::co_spawn(executor, runPlugin(std::move(plugin), std::move(commandID), run),
                   asio::detached);
    return run;
}

// A directory of its own under the system's temporary directory, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    // Writes an executable shell script and returns its path.
    std::string Script(const std::string& name, const std::string& body) const {
        auto file = std::filesystem::path(path) / name;
        std::ofstream(file) << "#!/bin/sh\n" << body;
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        return file.string();
    }
    std::string Path(const std::string& name) const {
        return (std::filesystem::path(path) / name).string();
    }

private:
    std::string path;
};

}  // namespace vesk::test
