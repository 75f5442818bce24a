/*
 * Spawns and supervises one child process on an Asio executor. Start resolves the program,
 * prepares pipes, file actions and spawn attributes, and spawns; it then opens a pidfd and hands
 * the pipe read ends to Asio. Wait awaits the pidfd becoming readable and reaps with waitpid.
 * Signal goes through the pidfd, or to the whole group for a group leader. pid > 0 marks a started
 * child and a set status marks a reaped one, which is why Start must come before Signal and Wait.
 */
#include "internal/utils/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/utils/scope_exit.hpp"
#include "internal/utils/strings.hpp"

extern char** environ;

namespace vesk::utils {
namespace {

// Takes err as an argument instead of reading errno, because posix_spawn reports its failure as a
// return value.
Error errnoError(std::string_view what, int err) {
    return Error(fmt::format("{}: {}", what, strerrordesc_np(err)));
}

// True only for an existing regular file this process may execute; a directory with its x bit set
// fails the S_ISREG test.
bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int fd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

// A pipe whose ends are closed unless they were handed on.
struct PipePair {
    int read = -1;
    int write = -1;

    PipePair() = default;
    PipePair(const PipePair&) = delete;
    PipePair& operator=(const PipePair&) = delete;

    // O_CLOEXEC keeps both ends out of any exec; the spawn's dup2 onto a standard stream makes the
    // one copy the child keeps.
    Result<void> Open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return errnoError("pipe", errno);
        }
        read = fds[0];
        write = fds[1];
        return Ok();
    }

    ~PipePair() {
        if (read >= 0) {
            ::close(read);
        }
        if (write >= 0) {
            ::close(write);
        }
    }
};

}  // namespace

// A normal exit reads "exit status 2". Otherwise the signal's description is lowered, so SIGKILL
// gives "signal: killed", with a numeric fallback when no description is known.
std::string ExitStatus::Text() const {
    if (signal == 0) {
        return fmt::format("exit status {}", code);
    }
    // Lower-case descriptions, as in "signal: interrupt" or "signal: killed".
    const char* description = sigdescr_np(signal);
    std::string name =
        description != nullptr ? LowerFirst(description) : fmt::format("signal {}", signal);
    return fmt::format("signal: {}{}", name, coreDumped ? " (core dumped)" : "");
}

// Searches as a shell does: an empty PATH entry means the current directory, and a hit there is
// returned as "./name". PATH="/bin::/usr/bin" tries /bin/ls, then ls, then /usr/bin/ls. An unset
// PATH is one empty entry, so only the current directory is searched.
Result<std::string> LookPath(std::string_view name) {
    std::string file(name);
    if (file.empty()) {
        return Error("exec: no command");
    }
    if (file.find('/') != std::string::npos) {
        if (isExecutableFile(file)) {
            return file;
        }
        return Error(fmt::format("exec: \"{}\": not an executable file", file));
    }
    const char* pathEnv = std::getenv("PATH");
    std::string_view path = pathEnv != nullptr ? pathEnv : "";
    while (true) {
        auto colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        std::string candidate = dir.empty() ? file : fmt::format("{}/{}", dir, file);
        if (isExecutableFile(candidate)) {
            return dir.empty() ? "./" + file : candidate;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        path.remove_prefix(colon + 1);
    }
    return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", file));
}

Process::Process(asio::any_io_executor executor)
    : executor(executor), stdoutPipe(executor), stderrPipe(executor), pidfd(executor) {}

// A failed Kill is ignored; the blocking reap still waits for the child to end.
Process::~Process() {
    if (Started() && !Exited()) {
        (void)Kill();
        reap(true);
    }
}

Result<void> Process::Start(const SpawnOptions& options) {
    if (Started()) {
        return Error("process already started");
    }
    // The lookup comes before any pipe is opened, so a missing program leaves nothing to close.
    auto program = LookPath(options.program);
    if (!program) {
        return std::move(program).error();
    }

    PipePair out;
    PipePair err;
    if (options.captureOutput) {
        if (auto r = out.Open(); !r) {
            return r;
        }
        if (!options.discardStderr) {
            if (auto r = err.Open(); !r) {
                return r;
            }
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    ScopeExit destroyActions{[&] { posix_spawn_file_actions_destroy(&actions); }};
    // The child gets /dev/null instead of reading the agent's own standard input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.captureOutput) {
        posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
        if (options.discardStderr) {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
        }
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Asio opens its sockets without close-on-exec; a child must not inherit the server
    // connection (it would hold it open, and a command could write to it) or anything else.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // The agent ignores SIGPIPE for its sockets; ignored signals survive exec, and a
    // pipeline like "yes | head" relies on SIGPIPE, so the child gets the defaults back.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    ScopeExit destroyAttr{[&] { posix_spawnattr_destroy(&attr); }};
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
        sigaddset(&defaults, sig);
    }
    sigset_t noMask;
    sigemptyset(&noMask);
    // An empty mask is set as well, so the child does not inherit signals blocked in the spawning
    // thread.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // setpgroup(0) makes the child's pid its group id, which Signal relies on with kill(-pid).
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &noMask);

    std::vector<char*> argv;
    argv.reserve(options.args.size() + 2);
    // argv[0] is the name as given, not the resolved path; the +2 in reserve covers it and the
    // terminating null.
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& arg : options.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t child = -1;
    int rc = ::posix_spawn(&child, program->c_str(), &actions, &attr, argv.data(), environ);
    if (rc != 0) {
        return errnoError(fmt::format("fork/exec {}", *program), rc);
    }
    pid = child;
    groupLeader = options.ownProcessGroup;

    // The child is ours and unreaped, so its id cannot have been reused yet.
    int fd = pidfdOpen(child);
    if (fd < 0) {
        int e = errno;
        ::kill(child, SIGKILL);
        reap(true);
        return errnoError("pidfd_open", e);
    }
    pidfd.assign(fd);

    // The parent's write ends must be closed, or a reader would never see end of file while a
    // writer remains. The read ends move to Asio and are set to -1 so PipePair's destructor leaves
    // them open.
    if (options.captureOutput) {
        ::close(out.write);
        out.write = -1;
        stdoutPipe.assign(out.read);
        out.read = -1;
        // err.read stays -1 when stderr was discarded, leaving Stderr() closed.
        if (err.read >= 0) {
            ::close(err.write);
            err.write = -1;
            stderrPipe.assign(err.read);
            err.read = -1;
        }
    }
    return Ok();
}

// With block false, returns false while the child still runs. Once reaped, the status is stored
// and later calls only report Exited. EINTR restarts waitpid.
bool Process::reap(bool block) {
    if (!Started() || Exited()) {
        return Exited();
    }
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid) {
        return false;
    }
    ExitStatus s;
    if (WIFEXITED(raw)) {
        s.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        s.code = -1;
        s.signal = WTERMSIG(raw);
        s.coreDumped = WCOREDUMP(raw);
    }
    status = s;
    boost::system::error_code ignored;
    // Closing the pidfd after reaping also cancels any wait still pending on it.
    pidfd.close(ignored);
    return true;
}

asio::awaitable<ExitStatus> Process::Wait() {
    // Each pass first reaps without blocking, so a child that has already ended needs no wait. An
    // aborted wait loops to check again; any other wait error falls back to a blocking reap.
    while (Started() && !reap(false)) {
        // A pidfd becomes readable when the process ends.
        auto [ec] = co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, kAsTuple);
        if (ec && ec != asio::error::operation_aborted) {
            reap(true);
        }
    }
    // An unstarted process yields code -1.
    co_return status.value_or(ExitStatus{.code = -1});
}

Result<void> Process::Signal(int signal) {
    if (!Started()) {
        return Error("process not started");
    }
    if (Exited()) {
        return Error("process already finished");
    }
    // While the leader is unreaped its id names our group and nothing else.
    int rc = groupLeader ? ::kill(-pid, signal) : pidfdSendSignal(pidfd.native_handle(), signal);
    if (rc != 0) {
        return errnoError("signal", errno);
    }
    return Ok();
}

Result<void> Process::Interrupt() { return Signal(SIGINT); }

Result<void> Process::Kill() { return Signal(SIGKILL); }

}  // namespace vesk::utils
