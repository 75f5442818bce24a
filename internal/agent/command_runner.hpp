#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "internal/agent/line_splitter.hpp"
#include "internal/utils/error.hpp"
#include "internal/utils/process.hpp"

namespace vesk::agent {

// Sends one snapshot of a run's output ("replace" mode); returns when it has been written, so
// a slow connection slows down the reading of the output.
using SnapshotSender = std::function<boost::asio::awaitable<void>(std::string output, bool isError)>;

struct RunnerTimings {
    // How long the pipes stay open after the process ended, for output still in flight; a
    // background child that keeps them open is cut off then.
    std::chrono::milliseconds pipeGrace{200};
    // Pause between the final snapshot and returning (the caller then sends the completion).
    std::chrono::milliseconds completionPause{100};
};

// Starts the process and streams its output: after new lines, a snapshot of every line so
// far (standard output first, then standard error, joined by "\n"); when it has ended, a
// final snapshot with "Command failed: <how>" on failure. Returns an error only when the
// process could not be started ("failed to start command: ..."); nothing was sent then.
boost::asio::awaitable<Result<void>> runCommandWithStreaming(std::shared_ptr<utils::Process> process,
                                                             utils::SpawnOptions spawn,
                                                             SnapshotSender send,
                                                             RunnerTimings timings = {});

}  // namespace vesk::agent
