#include "internal/agent/command_runner.hpp"

#include <algorithm>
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

// While a snapshot is being written, readers read on until they hold this much new output, or
// as much as the snapshot in flight if that is more (see RunState::MayRead).
constexpr size_t kMinReadAhead = 64 * 1024;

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
    bool sending = false;    // a snapshot is being written
    size_t inFlight = 0;     // its size
    size_t readAhead = 0;    // bytes read since it was taken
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
    // Every snapshot holds all output so far, so a reader that waited for each send to finish
    // would let one line through per snapshot and make the bytes sent grow with the square of
    // the output. Reading on while a snapshot is written, up to its own size, lets the next
    // one cover everything that came meanwhile: snapshots grow geometrically, and the command
    // is still held to the pace of the connection.
    bool MayRead() const { return !sending || readAhead < std::max(kMinReadAhead, inFlight); }
    void Appended() {
        dirty = true;
        changed.Notify();
    }
};

// True when the read failed because the run closed the pipe, which ends a stream quietly.
bool isClosedPipeError(const boost::system::error_code& ec) {
    return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

// Reads one stream line by line into its list, asking the sender for a snapshot after new lines.
asio::awaitable<void> accumulateOutputWithNotify(std::shared_ptr<RunState> run,
                                                 asio::readable_pipe& pipe,
                                StreamLines& lines) {
    std::array<char, 65536> chunk;
    LineSplitter splitter;  // after an over-long line it drops the rest: the process never blocks
    while (true) {
        while (!run->MayRead() && pipe.is_open()) {
            co_await run->sent.Wait();
        }
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), kAsTuple);
        run->readAhead += n;
        if (ec) {
            if (ec == asio::error::eof) {
                if (auto last = splitter.Finish()) {
                    lines.Append(*last);
                    run->Appended();
                }
            } else if (!isClosedPipeError(ec) && !splitter.Overflowed()) {
                // Closing the pipe is how the run ends a stream; anything else is worth showing.
                lines.Append(fmt::format("Error reading output: {}", ec.message()));
                run->Appended();
            }
            break;
        }
        bool appended = false;
        auto append = [&](std::string_view line) {
            lines.Append(line);
            appended = true;
        };
        if (!splitter.Feed(std::string_view(chunk.data(), n), append)) {
            lines.Append(
                fmt::format("Error reading output: line longer than {} bytes", kMaxLineLength));
            appended = true;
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
        // Once the process and its readers are done, the final snapshot follows at once with
        // everything this one would hold.
        if (run->finishing) {
            co_return;
        }
        if (run->dirty) {
            run->dirty = false;
            if (!run->Empty()) {
                auto snapshot = run->Snapshot();
                run->sending = true;
                run->inFlight = snapshot.size();
                run->readAhead = 0;
                co_await run->send(std::move(snapshot), false);
                run->sending = false;
                run->sent.Notify();
            }
            continue;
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
