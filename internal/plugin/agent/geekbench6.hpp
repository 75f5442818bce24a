#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/plugin/agent/geekbench6_result.hpp"
#include "internal/plugin/plugin.hpp"
#include "internal/utils/asio.hpp"

namespace vesk::utils {
class Process;
}

namespace vesk::plugin::agent {

inline constexpr std::string_view kGeekBench6Path = "/opt/geekbench6/geekbench6";
// Longest output line read; a longer one ends the collection of output (the rest is drained
// so the tool never blocks on a full pipe).
inline constexpr size_t kGeekBench6MaxLine = 64 * 1024;

// The "geekbench6" plugin: one single-core GeekBench 6 run at a time in the whole process,
// with progress lines while it runs and a summary at the end; the last summary is kept and
// shown with later notices. The target is ignored. One shared instance serves every run, on the
// agent's one thread.
class GeekBench6Plugin : public PluginWithID,
                         public PluginWithQueueControl,
                         public std::enable_shared_from_this<GeekBench6Plugin> {
public:
    // The tool path is fixed for the agent; tests pass a stand-in.
    explicit GeekBench6Plugin(std::string toolPath = std::string(kGeekBench6Path));

    // Refuses with the busy notice while a run is under way.
    QueueDecision CheckQueueLimit() override;

    // The summary table, or the busy notice when another run is under way.
    asio::awaitable<Result<std::string>> Execute(std::string target) override;
    // Reports the initial message, progress lines and the completion text; failures end the
    // run through the callback and are returned too. A request during another run gets the
    // busy notice as its final (not error) text.
    asio::awaitable<Result<void>> ExecuteStreamingWithID(std::string target, std::string commandID,
                                                         StreamingCallback callback) override;
    std::string GetDescription() const override;
    std::string GetName() const override { return "geekbench6"; }
    bool GetIgnoreTarget() const { return true; }
    int GetMaximumQueue() const { return 1; }

private:
    asio::awaitable<Result<std::string>> executeInternal(StreamingCallback callback,
                                                         std::string commandID);
    asio::awaitable<Result<std::string>> executeStreaming(std::shared_ptr<utils::Process> process,
                                                          StreamingCallback callback);
    asio::awaitable<Result<std::string>> executeNonStreaming(
        std::shared_ptr<utils::Process> process);
    std::string busyNotice() const;

    std::string toolPath;
    std::optional<GeekBench6Result> lastResult;
    bool isRunning = false;
};

}  // namespace vesk::plugin::agent
