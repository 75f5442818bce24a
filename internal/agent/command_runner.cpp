#include "internal/agent/command_runner.hpp"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "internal/utils/asio.hpp"
#include "internal/utils/event.hpp"

namespace vesk::agent {
namespace {

using namespace asio::experimental::awaitable_operators;

// The lines of one stream, kept joined so a snapshot is two string copies.
struct StreamLines {
    std::string text;
    size_t count = 0;

    void Append(std::string_view line) {
        if (count++ > 0) {
            text += '\n';
        }
        text += line;
    }
};

// Everything the coroutines of one run share. They all run on one thread, so plain fields
// stand in for locks; the events wake whoever waits for a change.
struct RunState {
    explicit RunState(asio::any_io_executor ex) : changed(ex), sent(ex), readersEnded(ex) {}

    std::shared_ptr<utils::Process> process;
    SnapshotSender send;
    StreamLines out;
    StreamLines err;
    bool dirty = false;      // lines appended since the last snapshot
    bool sending = false;    // a snapshot is being written; readers hold back
    bool finishing = false;  // the process and both readers are done
    int readersRunning = 2;
    utils::Event changed;       // wakes the sender
    utils::Event sent;          // wakes readers held back by a send
    utils::Event readersEnded;  // wakes the supervisor

    bool Empty() const { return out.count == 0 && err.count == 0; }
    std::string Snapshot() const {
        if (err.count == 0) {
            return out.text;
        }
        if (out.count == 0) {
            return err.text;
        }
        return out.text + "\n" + err.text;
    }
    void Appended() {
        dirty = true;
        changed.Notify();
    }
};

// True when the read failed because the run closed the pipe, which ends a stream quietly.
bool isClosedPipeError(const boost::system::error_code& ec) {
    return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
           ec == asio::error::broken_pipe;
}

std::string_view withoutCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// Reads one stream line by line into its list, asking the sender for a snapshot after new lines.
asio::awaitable<void> accumulateOutputWithNotify(std::shared_ptr<RunState> run, asio::readable_pipe& pipe,
                                StreamLines& lines) {
    std::array<char, 65536> chunk;
    std::string partial;
    bool draining = false;  // after an over-long line: read on so the process never blocks
    while (true) {
        while (run->sending && pipe.is_open()) {
            co_await run->sent.Wait();
        }
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), kAsTuple);
        if (ec) {
            if (ec == asio::error::eof && !draining && !partial.empty()) {
                lines.Append(withoutCR(partial));
                run->Appended();
            } else if (ec != asio::error::eof && !isClosedPipeError(ec) && !draining) {
                // Closing the pipe is how the run ends a stream; anything else is worth showing.
                lines.Append(fmt::format("Error reading output: {}", ec.message()));
                run->Appended();
            }
            break;
        }
        if (draining) {
            continue;
        }
        std::string_view data(chunk.data(), n);
        bool appended = false;
        while (!data.empty()) {
            auto newline = data.find('\n');
            partial += data.substr(0, newline);
            // A "\r" may still be waiting for its "\n", so an unfinished line may be one longer.
            bool complete = newline != std::string_view::npos;
            size_t length = complete ? withoutCR(partial).size() : partial.size();
            if (length > kMaxLineLength + (complete ? 0 : 1)) {
                lines.Append(
                    fmt::format("Error reading output: line longer than {} bytes", kMaxLineLength));
                appended = true;
                draining = true;
                partial.clear();
                break;
            }
            if (!complete) {
                break;
            }
            lines.Append(withoutCR(partial));
            partial.clear();
            appended = true;
            data.remove_prefix(newline + 1);
        }
        if (appended) {
            run->Appended();
        }
    }
    if (--run->readersRunning == 0) {
        run->readersEnded.Notify();
    }
}

asio::awaitable<void> sendSnapshots(std::shared_ptr<RunState> run) {
    while (true) {
        if (run->dirty) {
            run->dirty = false;
            if (!run->Empty()) {
                run->sending = true;
                co_await run->send(run->Snapshot(), false);
                run->sending = false;
                run->sent.Notify();
            }
            continue;
        }
        if (run->finishing) {
            co_return;
        }
        co_await run->changed.Wait();
    }
}

// Waits for the process, gives its pipes a moment to deliver what it wrote, then closes them.
asio::awaitable<utils::ExitStatus> supervise(std::shared_ptr<RunState> run,
                                             std::chrono::milliseconds pipeGrace) {
    auto status = co_await run->process->Wait();
    if (run->readersRunning > 0) {
        asio::steady_timer grace(co_await asio::this_coro::executor, pipeGrace);
        co_await (grace.async_wait(kAsTuple) || run->readersEnded.Wait());
    }
    boost::system::error_code ignored;
    run->process->Stdout().close(ignored);
    run->process->Stderr().close(ignored);
    run->sent.Notify();  // a reader held back by a send sees the closed pipe
    while (run->readersRunning > 0) {
        co_await run->readersEnded.Wait();
    }
    run->finishing = true;
    run->changed.Notify();
    co_return status;
}

}  // namespace

asio::awaitable<Result<void>> runCommandWithStreaming(std::shared_ptr<utils::Process> process,
                                                      utils::SpawnOptions spawn,
                                                      SnapshotSender send, RunnerTimings timings) {
    spawn.captureOutput = true;
    if (auto started = process->Start(spawn); !started) {
        co_return Error::Wrap("failed to start command", std::move(started).error());
    }
    auto executor = co_await asio::this_coro::executor;
    auto run = std::make_shared<RunState>(executor);
    run->process = process;
    run->send = std::move(send);

    auto status = co_await (supervise(run, timings.pipeGrace) &&
                            accumulateOutputWithNotify(run, process->Stdout(), run->out) &&
                            accumulateOutputWithNotify(run, process->Stderr(), run->err) && sendSnapshots(run));

    std::string final = run->Snapshot();
    if (!status.Success()) {
        auto failure = fmt::format("Command failed: {}", status.Text());
        final = run->Empty() ? failure : final + "\n" + failure;
    }
    if (!run->Empty() || !status.Success()) {
        co_await run->send(std::move(final), !status.Success());
    }
    asio::steady_timer pause(executor, timings.completionPause);
    co_await pause.async_wait(kAsTuple);
    co_return Ok();
}

}  // namespace vesk::agent
