#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "internal/plugin/plugin.hpp"
#include "internal/utils/error.hpp"

namespace vesk::plugin::agent::test {

// One StreamingCallback call.
struct Call {
    std::string text;
    bool isError = false;
    bool isComplete = false;
};

// Records every callback of a run, in order.
struct Recorder {
    std::vector<Call> calls;

    StreamingCallback Callback() {
        return [this](const std::string& text, bool isError, bool isComplete) {
            calls.push_back({text, isError, isComplete});
        };
    }
    const Call& Last() const { return calls.back(); }
};

// Checks the pattern every successful probe run follows: the header, one growing text per
// probe, and one final complete text, each beginning with everything sent before it.
inline void ExpectGrowingOutput(const Recorder& recorder, std::size_t wantCalls) {
    ASSERT_EQ(recorder.calls.size(), wantCalls);
    for (std::size_t i = 0; i < recorder.calls.size(); ++i) {
        const auto& call = recorder.calls[i];
        EXPECT_FALSE(call.isError) << "call " << i;
        EXPECT_EQ(call.isComplete, i + 1 == recorder.calls.size()) << "call " << i;
        if (i > 0) {
            EXPECT_TRUE(call.text.starts_with(recorder.calls[i - 1].text)) << "call " << i;
        }
    }
}

// Replaces measured times ("0.12ms", "0.12 ms", "0.12/0.34/0.56 ms") by "T", so that a whole
// output can be compared with its expected text.
inline std::string MaskTimes(const std::string& text) {
    static const std::regex kTime(R"(\d+\.\d\d(?=ms| ms|/|,))");
    return std::regex_replace(text, kTime, "T");
}

// Runs one plugin command to its end and keeps its result.
inline boost::asio::awaitable<void> RunPlugin(PluginWithID& plugin, std::string target,
                                              std::string commandID, StreamingCallback callback,
                                              std::optional<Result<void>>& result) {
    result = co_await plugin.ExecuteStreamingWithID(std::move(target), std::move(commandID),
                                                    std::move(callback));
}

}  // namespace vesk::plugin::agent::test
