#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>

#include "internal/utils/asio.hpp"
#include "internal/utils/error.hpp"

namespace vesk::utils {

// How a process ended.
struct ExitStatus {
    int code = 0;    // exit code when signal is 0
    int signal = 0;  // the terminating signal, or 0
    bool coreDumped = false;

    bool Success() const { return signal == 0 && code == 0; }
    // "exit status 2", "signal: interrupt", "signal: killed".
    std::string Text() const;
};

// What to start. The program is looked up on the search path when it has no "/".
struct SpawnOptions {
    std::string program;
    std::vector<std::string> args;  // after the program name
    // Starts the child as leader of a new process group, and sends every signal to that
    // group, so that a shell's children are stopped with it.
    bool ownProcessGroup = false;
    // Standard output and standard error go to pipes (Stdout(), Stderr()); otherwise they
    // go to the null device. Standard input is always the null device.
    bool captureOutput = true;
    // With captureOutput: standard error goes to the null device and Stderr() stays closed,
    // for tools whose diagnostics nobody reads (an unread pipe would stall the child).
    bool discardStderr = false;
};

// Finds an executable on $PATH; a name with "/" is checked as it stands.
Result<std::string> LookPath(std::string_view name);

// One child process, created unstarted so that it can be registered for stops before it
// runs. Signals go through a pidfd and the child stays unreaped until Wait() has seen its
// end, so a signal can never reach an unrelated process that reused the id. The destructor
// kills and reaps a child that is still running.
//
// We spawn with posix_spawn (vfork-speed, no copy of our address space) rather than
// Boost.Process 1.81, whose handle signals by plain pid and has no process-group option.
class Process {
public:
    explicit Process(asio::any_io_executor executor);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts the child. On failure nothing is left behind.
    Result<void> Start(const SpawnOptions& options);

    bool Started() const { return pid > 0; }
    // True once Wait() has collected the exit status.
    bool Exited() const { return status.has_value(); }
    pid_t Pid() const { return pid; }

    // Read ends of the output pipes; open only with captureOutput.
    asio::readable_pipe& Stdout() { return stdoutPipe; }
    asio::readable_pipe& Stderr() { return stderrPipe; }

    // Waits for the child to end and collects its status. Await it from one place only.
    asio::awaitable<ExitStatus> Wait();

    // Sends a signal to the child (or its group). Fails when the child was never started
    // or has already been collected.
    Result<void> Signal(int signal);
    Result<void> Interrupt();
    Result<void> Kill();

private:
    bool reap(bool block);

    asio::any_io_executor executor;
    asio::readable_pipe stdoutPipe;
    asio::readable_pipe stderrPipe;
    asio::posix::stream_descriptor pidfd;
    pid_t pid = -1;
    bool groupLeader = false;
    std::optional<ExitStatus> status;
};

}  // namespace vesk::utils
