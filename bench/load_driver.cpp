// End-to-end load driver: plays the server over a loopback WebSocket against the agent binary,
// which runs as a child process, and measures each figure's reference in the same run so that
// the figures can be read as ratios on a shared, noisy machine.
//
//   load_driver [--agent build/vesk-agent] [--reps N] [--only burst|true|output]
//
// --only runs the idle figures and one scenario, for profiling the agent under one kind of load.
//
// The driver is also the command the agent runs for the output figures:
//   load_driver --emit-lines N         prints "line 1" ... "line N"
//   load_driver --emit-long N LENGTH   prints N lines of LENGTH bytes each

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "bench/figures.hpp"
#include "internal/utils/asio.hpp"
#include "internal/utils/event.hpp"

// environ is handed to every posix_spawn call, so each child inherits the driver's environment.
extern char** environ;

namespace {

using namespace vesk;
using namespace asio::experimental::awaitable_operators;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// The agent's fixed pause between a template run's last output and its completion message.
constexpr double kCompletionPause = 0.100;
// The upper bound WaitCompletions waits for: a stalled scenario reports its missing completions
// instead of hanging the driver.
constexpr auto kScenarioTimeout = std::chrono::seconds(120);

// ---- generators ------------------------------------------------------------------------------

std::string lineText(long i) {
    return fmt::format("line {}", i);
}

// Letters cycle from 'a', shifted by both line number and position, so lines differ from one
// another. For example, i = 1 with length 3 gives "bcd".
std::string longLineText(long i, long length) {
    std::string line(static_cast<size_t>(length), 'a');
    for (long j = 0; j < length; ++j) {
        line[static_cast<size_t>(j)] = static_cast<char>('a' + (i + j) % 26);
    }
    return line;
}

int emit(long count, long length) {
    std::string buffer;
    buffer.reserve(1 << 20);
    for (long i = 1; i <= count; ++i) {
        buffer += length < 0 ? lineText(i) : longLineText(i, length);
        buffer += '\n';
        if (buffer.size() >= (1 << 20) || i == count) {
            if (std::fwrite(buffer.data(), 1, buffer.size(), stdout) != buffer.size()) {
                return 1;
            }
            buffer.clear();
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// The text of a final snapshot of a generator's output: its lines joined by "\n".
std::string expectedOutput(long count, long length) {
    std::string text;
    for (long i = 1; i <= count; ++i) {
        if (i > 1) {
            text += '\n';
        }
        text += length < 0 ? lineText(i) : longLineText(i, length);
    }
    return text;
}

// ---- processes and /proc ---------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, int stdoutFd) {
    // stdin reads from /dev/null, stdout goes to stdoutFd when given and otherwise to /dev/null,
    // and stderr always goes to /dev/null. posix_spawnp searches PATH, which is how a bare "bash"
    // resolves.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    // The argument vector must end in a null pointer. Its pointers borrow the strings in argv,
    // which outlive the call.
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawnp returns its error number directly, not through errno.
        throw std::runtime_error(fmt::format("cannot start {}: {}", argv[0], strerror(rc)));
    }
    return pid;
}

// Retries a waitpid interrupted by a signal. The raw status is returned uninterpreted, and no
// caller inspects it.
int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Seconds from starting the program to its end, its output read to the end as the agent would.
double timeRun(const std::vector<std::string>& argv, bool readOutput) {
    // The clock starts before the spawn, so process start-up is part of the time.
    auto t0 = Clock::now();
    if (!readOutput) {
        waitFor(spawn(argv, -1));
        return Seconds(Clock::now() - t0).count();
    }
    int fds[2];
    // O_CLOEXEC keeps these pipe ends out of other children. The dup2 onto stdout in spawn creates
    // a descriptor without that flag, so this child still gets the write end.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = spawn(argv, fds[1]);
    ::close(fds[1]);
    std::vector<char> buffer(65536);
    // The driver closed its own write end just above; otherwise read would never return 0 after
    // the child exits. The data read is discarded.
    while (::read(fds[0], buffer.data(), buffer.size()) > 0) {
    }
    ::close(fds[0]);
    waitFor(pid);
    return Seconds(Clock::now() - t0).count();
}

// Seconds until `count` concurrent `sleep 1` have ended when started one after the other the way
// the agent starts a template run (two output pipes, own process group, only the standard
// descriptors inherited, a pidfd), plus the agent's fixed pause: what no agent can beat.
double spawnLikeTheAgent(int count) {
    // This timing starts before the first spawn, so the spawns themselves are counted.
    auto t0 = Clock::now();
    std::vector<pid_t> pids;
    std::vector<int> fds;
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("1"), nullptr};
    for (int i = 0; i < count; ++i) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // Every inherited descriptor from 3 upward is closed in the child, leaving it only stdin,
        // stdout and stderr.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // SETPGROUP with group 0 puts the child in a new process group whose id is its own pid.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid = -1;
        // An absolute path is used, so no PATH search is done.
        int rc = posix_spawn(&pid, "/usr/bin/sleep", &actions, &attr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            throw std::runtime_error(fmt::format("cannot start sleep: {}", strerror(rc)));
        }
        ::close(out[1]);
        ::close(err[1]);
        // Each child adds three descriptors: the read ends of both pipes and a pidfd opened by raw
        // syscall. All of them stay open until every child has been reaped.
        fds.insert(fds.end(),
                   {out[0], err[0], static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))});
        pids.push_back(pid);
    }
    // Children are reaped in spawn order; the total ends about one second after the last spawn.
    for (pid_t pid : pids) {
        waitFor(pid);
    }
    for (int fd : fds) {
        ::close(fd);
    }
    // kCompletionPause is added once for the whole batch, not once per child.
    return Seconds(Clock::now() - t0).count() + kCompletionPause;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A "Key:   123 kB" line of /proc/<pid>/status, in its unit (kB, or a count).
long statusField(const std::string& status, std::string_view key) {
    // The search finds "Key:" anywhere in the text, and strtol starts right after the colon,
    // skipping the spaces and stopping at " kB". For example, "VmRSS:    5120 kB" gives 5120. An
    // absent key gives -1.
    auto at = status.find(std::string(key) + ":");
    if (at == std::string::npos) {
        return -1;
    }
    return std::strtol(status.c_str() + at + key.size() + 1, nullptr, 10);
}

struct AgentProbe {
    pid_t pid;

    std::string Status() const { return readFile(fmt::format("/proc/{}/status", pid)); }
    // Converts kB to MiB, so 5120 kB becomes 5.0.
    double RssMiB() const { return double(statusField(Status(), "VmRSS")) / 1024; }
    // Proportional set size: shared pages count by the share this process has of them.
    double PssMiB() const {
        auto rollup = readFile(fmt::format("/proc/{}/smaps_rollup", pid));
        return double(statusField(rollup, "Pss")) / 1024;
    }
    double AnonMiB() const { return double(statusField(Status(), "RssAnon")) / 1024; }
    double PeakMiB() const { return double(statusField(Status(), "VmHWM")) / 1024; }
    long Threads() const { return statusField(Status(), "Threads"); }
    // Resets the resident-memory high-water mark, so that PeakMiB covers what follows.
    void ResetPeak() const { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }
    // Counts the entries of /proc/<pid>/fd, one per open descriptor, at the moment of the call.
    long OpenDescriptors() const {
        long n = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
            ++n;
        }
        return n;
    }
    double CpuSeconds() const {
        auto stat = readFile(fmt::format("/proc/{}/stat", pid));
        // Fields after the parenthesised name; utime and stime are the 14th and 15th.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long utime = 0;
        long stime = 0;
        // The search starts from the last ')' because the name may itself contain spaces and
        // parentheses. The first field after it is the state, the third field of stat, so counting
        // starts at 3.
        for (int i = 3; fields >> field; ++i) {
            if (i == 14) {
                utime = std::stol(field);
            } else if (i == 15) {
                stime = std::stol(field);
                break;
            }
        }
        // Clock ticks are converted to seconds: 250 ticks at 100 ticks per second give 2.5 s.
        return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }
};

// Watches the agent's thread count on a thread of its own while load runs.
class ThreadSampler {
public:
    // Samples every 2 ms. The compare-exchange loop raises most only when n is larger, and retries
    // when another value slipped in. thread is the last member declared, so stop and most are
    // initialised before the lambda starts.
    explicit ThreadSampler(AgentProbe probe)
        : thread([this, probe] {
              while (!stop) {
                  long n = probe.Threads();
                  long seen = most.load();
                  while (n > seen && !most.compare_exchange_weak(seen, n)) {
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    // After stop is set, the thread leaves its loop within one sleep and one read, and the join
    // waits for that.
    ~ThreadSampler() {
        stop = true;
        thread.join();
    }
    long Most() const { return most; }

private:
    std::atomic<bool> stop{false};
    std::atomic<long> most{0};
    std::thread thread;
};

// ---- the server side -------------------------------------------------------------------------

// What arrived for one run.
struct RunRecord {
    long completions = 0;
    // Kept only when the tally's keepSnapshots is set; each newer replace message overwrites the
    // older one.
    std::string lastSnapshot;  // the last "replace" message, raw, when asked to keep it
};

// Everything the agent sent during one scenario.
struct Tally {
    // Holds only ids registered by Execute; every other id counts as a stray.
    std::map<std::string, RunRecord> runs;
    long messages = 0;
    long bytes = 0;
    long completions = 0;
    long malformed = 0;
    long strays = 0;  // messages for runs the scenario did not start
    // Set by TakeTally for the following tally, never during one.
    bool keepSnapshots = false;

    // Zero completions and two completions both count as one bad run.
    long RunsWithoutOneCompletion() const {
        long n = 0;
        for (const auto& [id, run] : runs) {
            n += run.completions == 1 ? 0 : 1;
        }
        return n;
    }
};

// A large command_output message must start with exactly these bytes for the fast path in book;
// the command id begins right after them.
constexpr std::string_view kOutputPrefix = R"({"type":"command_output","command_id":")";

// Checks one message and books it. Large snapshots are only checked at both ends here, so that
// reading them costs the driver as little as possible; the last one is parsed after the run.
void book(Tally& tally, std::string message) {
    tally.messages++;
    tally.bytes += static_cast<long>(message.size());
    std::string id;
    bool complete = false;
    bool replace = false;
    bool wellFormed = true;
    // Above 256 KiB, nothing is parsed: the message is well-formed when its prefix and suffix
    // match, and the id is the text up to the next quote.
    if (message.size() > (256 << 10)) {
        wellFormed = message.starts_with(kOutputPrefix) && message.ends_with("\"}\n");
        auto end = message.find('"', kOutputPrefix.size());
        id = message.substr(kOutputPrefix.size(), end - kOutputPrefix.size());
        replace = message.ends_with(R"("output_mode":"replace"})"
                                    "\n");
    } else {
        boost::system::error_code ec;
        // Smaller messages are parsed fully. They must be objects with every field of the expected
        // JSON type, and the raw text must end in "}\n".
        auto value = json::parse(message, ec);
        const json::object* object = value.if_object();
        wellFormed = !ec && object != nullptr && message.ends_with("}\n");
        if (wellFormed) {
            auto field = [&](std::string_view key) { return object->if_contains(key); };
            wellFormed = field("type") && field("type")->is_string() &&
                         field("type")->get_string() == "command_output" && field("command_id") &&
                         field("command_id")->is_string() && field("output") &&
                         field("output")->is_string() && field("is_complete") &&
                         field("is_complete")->is_bool() && field("is_error") &&
                         field("is_error")->is_bool() && field("output_mode") &&
                         field("output_mode")->is_string();
        }
        if (wellFormed) {
            id = std::string(object->at("command_id").get_string());
            complete = object->at("is_complete").get_bool();
            replace = object->at("output_mode").get_string() == "replace";
        }
    }
    if (!wellFormed) {
        tally.malformed++;
        return;
    }
    // Ids that Execute never registered are counted as strays and otherwise ignored.
    auto found = tally.runs.find(id);
    if (found == tally.runs.end()) {
        tally.strays++;
        return;
    }
    auto& run = found->second;
    // A completion is counted both for its run and in the total; WaitCompletions compares the
    // total against its target.
    if (complete) {
        run.completions++;
        tally.completions++;
    } else if (replace && tally.keepSnapshots) {
        // The message is owned here, so it is moved into the record; only the latest replace
        // snapshot survives.
        run.lastSnapshot = std::move(message);
    }
}

class Server {
public:
    // Binding at construction fixes the port before start() writes it into the agent's config.
    Server(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}

    uint16_t Port() const { return acceptor.local_endpoint().port(); }

    asio::awaitable<void> Accept() {
        // Exactly one connection is accepted: the agent's. no_delay keeps small messages from
        // waiting on Nagle's algorithm.
        auto socket = co_await acceptor.async_accept(kUseAwaitable);
        socket.set_option(tcp::no_delay(true));
        ws.emplace(std::move(socket));
        // A limit of 0 lifts Beast's cap on incoming message size, which multi-megabyte snapshots
        // would exceed.
        ws->read_message_max(0);
        ws->text(true);
        co_await ws->async_accept(kUseAwaitable);
        beast::flat_buffer buffer;
        // The agent's first message is read and discarded, then acknowledged.
        co_await ws->async_read(buffer, kUseAwaitable);  // the handshake
        co_await Send(R"({"type":"handshake_ack"})");
        // wake must exist before readLoop starts, because readLoop notifies through it.
        wake.emplace(co_await asio::this_coro::executor);
        // readLoop runs detached for the life of the connection, so Accept returns once the
        // handshake has been acknowledged.
        asio::co_spawn(co_await asio::this_coro::executor, readLoop(), asio::detached);
    }

    asio::awaitable<void> Send(std::string text) {
        co_await ws->async_write(asio::buffer(text), kUseAwaitable);
    }

    asio::awaitable<void> Execute(std::string id, std::string command) {
        // operator[] registers the id with an empty record before the request goes out, so the
        // replies to it are booked rather than counted as strays.
        tally.runs[id];
        json::object request{{"type", "execute_command"},
                             {"command_id", id},
                             {"command_name", command},
                             {"target", ""}};
        co_await Send(json::serialize(request));
    }

    // Waits until `count` completions have arrived in this tally, or the time limit; the
    // scenario counts what is missing then.
    asio::awaitable<void> WaitCompletions(long count) {
        auto deadline = Clock::now() + kScenarioTimeout;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Stops on reaching count, the deadline or a disconnection. Each round waits for whichever
        // comes first: a wake or 200 ms.
        while (tally.completions < count && Clock::now() < deadline && !disconnected) {
            timer.expires_after(std::chrono::milliseconds(200));
            // Woken by the reader at each completion, or by the timer to look at the clock.
            co_await (wake->Wait() || timer.async_wait(kAsTuple));
        }
    }

    Tally TakeTally(bool keepSnapshots = false) {
        // Hands over everything booked since the last call and starts an empty tally carrying the
        // new keepSnapshots. Scenarios call it beforehand to drop what arrived earlier.
        Tally done = std::move(tally);
        tally = Tally{};
        tally.keepSnapshots = keepSnapshots;
        return done;
    }

private:
    asio::awaitable<void> readLoop() {
        beast::flat_buffer buffer;
        while (true) {
            // kAsTuple returns the error instead of throwing. Any error, including the agent
            // closing the connection, marks disconnected and wakes the waiter.
            auto [ec, size] = co_await ws->async_read(buffer, kAsTuple);
            if (ec) {
                disconnected = true;
                wake->Notify();
                co_return;
            }
            long before = tally.completions;
            book(tally, beast::buffers_to_string(buffer.data()));
            // Consuming the message leaves the buffer empty for the next read.
            buffer.consume(size);
            // The waiter is woken only when a completion arrived, not for every output message.
            if (tally.completions != before) {
                wake->Notify();
            }
        }
    }

    tcp::acceptor acceptor;
    std::optional<websocket::stream<beast::tcp_stream>> ws;
    std::optional<utils::Event> wake;
    Tally tally;
    bool disconnected = false;
};

// ---- scenarios -------------------------------------------------------------------------------

double median(std::vector<double> values) {
    // For example, {3, 1, 2} gives 2, and {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    // Nearest rank: p = 0.5 over 5 values gives ceil(2.5) - 1 = 2, the third smallest. The min
    // keeps the rank inside the vector.
    auto rank = static_cast<size_t>(std::ceil(p * double(values.size()))) - 1;
    return values[std::min(rank, values.size() - 1)];
}

struct Options {
    std::string agent = "build/vesk-agent";
    int reps = 5;
    std::string only;  // empty: every scenario

    // An empty only selects every scenario; otherwise only the named one runs.
    bool Runs(std::string_view scenario) const { return only.empty() || only == scenario; }
};

class Driver {
public:
    // server is declared after io, options and self and bound in its constructor, so its port is
    // known before Run calls start().
    Driver(asio::io_context& io, Options options, std::string self)
        : io(io), options(std::move(options)), self(std::move(self)), server(io) {}

    // The order matters: the agent starts and connects, the idle figures are taken two seconds
    // after the handshake, the scenarios run under the thread sampler, and the descriptor count is
    // compared with idle after a settle pause.
    asio::awaitable<void> Run() {
        start();
        co_await server.Accept();
        bench::Section("Idle footprint (agent binary, ws connection)");
        asio::steady_timer pause(io, std::chrono::seconds(2));
        co_await pause.async_wait(kAsTuple);
        AgentProbe probe{agentPid};
        // The descriptor count at idle is the baseline for the figure taken after the load.
        idleDescriptors = probe.OpenDescriptors();
        figures.Add({.name = "idle resident memory, 2 s after the handshake",
                     .value = probe.RssMiB(),
                     .unit = "MiB",
                     .target = 6,
                     .kind = bench::Target::AtMost});
        // What the resident figure is made of: mostly the text of shared libraries and of the
        // binary, which other processes share.
        figures.Add({.name = "idle: of it anonymous (heap, stacks)",
                     .value = probe.AnonMiB(),
                     .unit = "MiB"});
        figures.Add(
            {.name = "idle: proportional set size", .value = probe.PssMiB(), .unit = "MiB"});
        figures.Add({.name = "idle threads",
                     .value = double(probe.Threads()),
                     .unit = "",
                     .target = 2,
                     .kind = bench::Target::AtMost});

        {
            // The sampler covers every scenario in this block; its maximum is read before the
            // block ends and the sampler thread is joined.
            ThreadSampler sampler(probe);
            if (options.Runs("burst")) {
                co_await burst(200);
                co_await burst(1000);
            }
            if (options.Runs("true")) {
                co_await trueInARow(300);
            }
            if (options.Runs("output")) {
                co_await output("200,000 lines", "lines", 200000, -1, 0.100);
                co_await output("20 MB in 400 lines", "long", 400, 50000, 0.250);
            }
            figures.Add({.name = "most threads under load",
                         .value = double(sampler.Most()),
                         .unit = "",
                         .target = 4,
                         .kind = bench::Target::AtMost});
        }

        // Descriptors back to idle: the runs released their pipes and process handles.
        asio::steady_timer settle(io, std::chrono::milliseconds(300));
        co_await settle.async_wait(kAsTuple);
        // The value is the rise over the idle count. With target 0, a single extra descriptor
        // misses.
        figures.Add({.name = "open descriptors after the load, over idle",
                     .value = double(probe.OpenDescriptors() - idleDescriptors),
                     .unit = "",
                     .target = 0,
                     .kind = bench::Target::AtMost});
        ::kill(agentPid, SIGTERM);
        // The agent is reaped after SIGTERM, then the work directory with its config and log is
        // removed.
        waitFor(agentPid);
        std::filesystem::remove_all(workDir);
        // Failed() reports this to main, which turns it into the exit status.
        failed = figures.Print() > 0;
    }

    bool Failed() const { return failed; }

private:
    void start() {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/vesk-load-XXXXXX";
        workDir = ::mkdtemp(pattern);
        // The config points the agent at this server's port and names this same binary, self, as
        // the command for lines and long. The agent therefore runs the driver in its --emit-lines
        // or --emit-long mode.
        std::string yaml = fmt::format(
            "server:\n  host: 127.0.0.1\n  port: {}\n  password: bench\n  tls: false\n"
            "agent:\n  name: load-driver\n"
            "log:\n  log_level: info\n"
            "commands:\n"
            "  sleep:\n    template: sleep 1\n    ignore_target: true\n"
            "  noop:\n    template: true\n    ignore_target: true\n"
            "  lines:\n    template: {} --emit-lines 200000\n    ignore_target: true\n"
            "  long:\n    template: {} --emit-long 400 50000\n    ignore_target: true\n",
            server.Port(), self, self);
        std::ofstream(workDir + "/agent.yaml") << yaml;
        // The agent's stdout goes to agent.log in the work directory; spawn sends its stderr to
        // /dev/null.
        int log = ::open((workDir + "/agent.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        agentPid = spawn({options.agent, "-c", workDir + "/agent.yaml"}, log);
        ::close(log);
    }

    asio::awaitable<void> burst(int count) {
        bench::Section(fmt::format("Burst of {} concurrent `sleep 1` runs", count));
        AgentProbe probe{agentPid};
        std::vector<double> agentTimes;
        std::vector<double> bashTimes;
        std::vector<double> floorTimes;
        std::vector<double> peaks;
        long lost = 0;
        long malformed = 0;
        // About half the repetitions, with at least one: reps 5 gives 3, and reps 1 gives 1.
        int reps = std::max(1, options.reps / 2 + 1);
        for (int rep = 0; rep < reps; ++rep) {
            server.TakeTally();
            // Resetting the peak before each repetition makes PeakMiB cover only that repetition.
            probe.ResetPeak();
            auto t0 = Clock::now();
            for (int i = 0; i < count; ++i) {
                // Ids are unique per count, repetition and index, for example "b200-1-7".
                co_await server.Execute(fmt::format("b{}-{}-{}", count, rep, i), "sleep");
            }
            co_await server.WaitCompletions(count);
            agentTimes.push_back(Seconds(Clock::now() - t0).count());
            peaks.push_back(probe.PeakMiB());
            auto tally = server.TakeTally();
            lost += tally.RunsWithoutOneCompletion();
            malformed += tally.malformed + tally.strays;
            // The bash and spawn-floor timings run after the agent's repetition has finished, so
            // they never compete with it for the machine.
            bashTimes.push_back(
                timeRun({"bash", "-c",
                         fmt::format("for ((i = 0; i < {}; i++)); do sleep 1 & done; wait", count)},
                        false));
            floorTimes.push_back(spawnLikeTheAgent(count));
        }
        double agent = median(agentTimes);
        double bash = median(bashTimes);
        // With RatioAtMost 1.0, the agent's median must not exceed bash's median.
        figures.Add({.name = fmt::format("{} x sleep 1: time until every completion", count),
                     .value = agent,
                     .unit = "s",
                     .reference = bash,
                     .referenceName = "bash: N x sleep 1 &; wait",
                     .target = 1.0,
                     .kind = bench::Target::RatioAtMost});
        // The agent waits 100 ms before each completion, and its spawns are vfork-style: each
        // waits for the child's exec, where bash's fork does not. This shows how much of the
        // figure is the agent's own work.
        figures.Add({.name = fmt::format("{} x sleep 1: against spawning as the agent does", count),
                     .value = agent,
                     .unit = "s",
                     .reference = median(floorTimes),
                     .referenceName = "serial posix_spawn, wait, + 100 ms pause"});
        figures.Add(
            {.name = fmt::format("{} x sleep 1: runs without exactly one completion", count),
             .value = double(lost),
             .unit = "",
             .target = 0,
             .kind = bench::Target::AtMost});
        figures.Add({.name = fmt::format("{} x sleep 1: malformed or stray messages", count),
                     .value = double(malformed),
                     .unit = "",
                     .target = 0,
                     .kind = bench::Target::AtMost});
        // The figure is the highest peak over all repetitions.
        figures.Add({.name = fmt::format("{} x sleep 1: peak agent memory", count),
                     .value = *std::max_element(peaks.begin(), peaks.end()),
                     .unit = "MiB",
                     .target = 48,
                     .kind = bench::Target::AtMost});
    }

    asio::awaitable<void> trueInARow(int count) {
        bench::Section(fmt::format("`true`, {} requests in a row", count));
        std::vector<double> agent;
        std::vector<double> reference;
        server.TakeTally();
        AgentProbe probe{agentPid};
        // The CPU baseline is taken once, before the first request.
        double cpu0 = probe.CpuSeconds();
        for (int i = 0; i < count; ++i) {
            auto t0 = Clock::now();
            co_await server.Execute(fmt::format("t{}", i), "noop");
            co_await server.WaitCompletions(i + 1);
            // Each request waits for its own completion before the next one starts; the target is
            // i + 1 because completions accumulate in one tally. For example, 103.5 ms minus the
            // 100 ms pause records 3.5 ms.
            agent.push_back((Seconds(Clock::now() - t0).count() - kCompletionPause) * 1e3);
            // The reference is timed right after each request, so both series see the same machine
            // conditions.
            reference.push_back(timeRun({"/bin/true"}, false) * 1e3);
        }
        // The agent idles while the reference runs, so this is the requests' own cost.
        double cpuPerRequest = (probe.CpuSeconds() - cpu0) / count * 1e3;
        auto tally = server.TakeTally();
        long lost = tally.RunsWithoutOneCompletion();
        figures.Add({.name = "request to completion beyond the 100 ms pause, median",
                     .value = median(agent),
                     .unit = "ms",
                     .reference = median(reference),
                     .referenceName = "spawn /bin/true and wait",
                     .target = 1.2,
                     .kind = bench::Target::RatioAtMost});
        figures.Add({.name = "request to completion beyond the 100 ms pause, p99",
                     .value = percentile(agent, 0.99),
                     .unit = "ms",
                     .reference = percentile(reference, 0.99),
                     .referenceName = "spawn /bin/true and wait, p99",
                     .target = 1.2,
                     .kind = bench::Target::RatioAtMost});
        figures.Add(
            {.name = "true: agent CPU time per request", .value = cpuPerRequest, .unit = "ms"});
        figures.Add({.name = "true: runs without exactly one completion, or malformed",
                     .value = double(lost + tally.malformed + tally.strays),
                     .unit = "",
                     .target = 0,
                     .kind = bench::Target::AtMost});
    }

    asio::awaitable<void> output(std::string title, std::string command, long count, long length,
                                 double limit) {
        bench::Section(fmt::format("A command printing {}", title));
        AgentProbe probe{agentPid};
        // A negative length selects the short-line generator; otherwise the length becomes its
        // last argument.
        std::vector<std::string> generator = {self, length < 0 ? "--emit-lines" : "--emit-long",
                                              std::to_string(count)};
        if (length >= 0) {
            generator.push_back(std::to_string(length));
        }
        // The expected text is built once and checked against every repetition.
        const std::string expected = expectedOutput(count, length);
        std::vector<double> beyond;
        std::vector<double> own;
        std::vector<double> cpu;
        std::vector<double> messages;
        std::vector<double> megabytes;
        long wrong = 0;
        for (int rep = 0; rep < options.reps; ++rep) {
            // The command is first timed alone with its output read, and then run through the
            // agent.
            own.push_back(timeRun(generator, true));
            // TakeTally(true) makes this repetition keep its last replace snapshot.
            server.TakeTally(true);
            double cpu0 = probe.CpuSeconds();
            auto id = fmt::format("{}-{}", command, rep);
            auto t0 = Clock::now();
            co_await server.Execute(id, command);
            co_await server.WaitCompletions(1);
            double total = Seconds(Clock::now() - t0).count();
            cpu.push_back(probe.CpuSeconds() - cpu0);
            // For example, a total of 0.62 s with the command alone at 0.40 s gives 620 - 400 -
            // 100 = 120 ms.
            beyond.push_back((total - own.back() - kCompletionPause) * 1e3);
            auto tally = server.TakeTally();
            messages.push_back(double(tally.messages));
            megabytes.push_back(double(tally.bytes) / 1e6);
            const auto& run = tally.runs[id];
            bool exact = false;
            // A repetition is right only with one completion, a kept snapshot whose parsed output
            // equals expected byte for byte, and no malformed or stray messages.
            if (run.completions == 1 && !run.lastSnapshot.empty()) {
                boost::system::error_code ec;
                auto last = json::parse(run.lastSnapshot, ec);
                exact = !ec && last.is_object() && last.at("output").is_string() &&
                        last.at("output").get_string() == expected;
            }
            wrong += exact && tally.malformed == 0 && tally.strays == 0 ? 0 : 1;
        }
        // The limit is given in seconds and the target in ms, so 0.100 becomes 100 ms.
        figures.Add(
            {.name = fmt::format("{}: completion beyond the command's run and the pause", title),
             .value = median(beyond),
             .unit = "ms",
             .reference = median(own) * 1e3,
             .referenceName = "the command alone, output read",
             .target = limit * 1e3,
             .kind = bench::Target::AtMost});
        figures.Add({.name = fmt::format("{}: messages sent", title),
                     .value = median(messages),
                     .unit = ""});
        figures.Add({.name = fmt::format("{}: bytes sent", title),
                     .value = median(megabytes),
                     .unit = "MB",
                     .reference = double(expected.size()) / 1e6,
                     .referenceName = "the output itself"});
        figures.Add(
            {.name = fmt::format("{}: agent CPU time", title), .value = median(cpu), .unit = "s"});
        figures.Add({.name = fmt::format("{}: runs whose last snapshot was not byte-exact", title),
                     .value = double(wrong),
                     .unit = "",
                     .target = 0,
                     .kind = bench::Target::AtMost});
    }

    asio::io_context& io;
    Options options;
    std::string self;
    Server server;
    std::string workDir;
    pid_t agentPid = -1;
    long idleDescriptors = 0;
    bench::Figures figures;
    bool failed = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The emit modes are checked first, so when the agent runs this binary as a command it only
    // prints and exits.
    if (args.size() >= 2 && args[0] == "--emit-lines") {
        return emit(std::stol(args[1]), -1);
    }
    if (args.size() >= 3 && args[0] == "--emit-long") {
        return emit(std::stol(args[1]), std::stol(args[2]));
    }
    Options options;
    // Options come as flag and value pairs. An unknown flag prints usage and exits with 2; a
    // trailing flag without a value is ignored.
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--agent") {
            options.agent = args[i + 1];
        } else if (args[i] == "--reps") {
            // The repetition count is clamped to at least 1.
            options.reps = std::max(1, std::stoi(args[i + 1]));
        } else if (args[i] == "--only") {
            options.only = args[i + 1];
        } else {
            std::fprintf(
                stderr,
                "usage: load_driver [--agent path] [--reps n] [--only burst|true|output]\n");
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    // The canonical path of the running binary goes into the agent's config as the command for the
    // output scenarios.
    auto self = std::filesystem::canonical("/proc/self/exe").string();
    asio::io_context io;
    Driver driver(io, options, self);
    bool crashed = false;
    // An exception escaping Run arrives here, is printed and makes the exit status 1.
    asio::co_spawn(io, driver.Run(), [&](std::exception_ptr error) {
        if (error) {
            crashed = true;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "load driver failed: %s\n", e.what());
            }
        }
    });
    // run() returns once no work is left: Run has finished and readLoop has ended on the
    // connection the stopped agent closed.
    io.run();
    return crashed || driver.Failed() ? 1 : 0;
}
