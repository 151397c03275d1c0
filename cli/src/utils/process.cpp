// Child processes with a time limit, and the PATH lookup.
//
// The child is started with posix_spawn in a process group of its own, with
// stdin on /dev/null and stdout/stderr on pipes. Two reader threads drain the
// pipes while the calling thread waits for the child's exit on a process
// descriptor (or, without one, polls it). Both readers also watch a cancel
// event, so that the call can always end them and join them before it
// returns: no thread outlives the call, whatever the child's descendants do
// with the pipes.
#include "utils/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "log.hpp"
#include "utils/fs.hpp"
#include "utils/fs_identity.hpp"
#include "utils/utf8.hpp"

extern char** environ;

namespace nimbrel_endpoint_cli::utils {

namespace {

constexpr std::string_view kTarget = "nimbrel_endpoint_cli::utils::process";
constexpr std::string_view kApiKeyVar = "NIMBREL_API_KEY";
// Without a process descriptor to wait on, the child is polled: first
// after 100 µs (most of the commands run take a millisecond or two), then
// at doubling intervals up to 10 ms.
constexpr auto kFirstPoll = std::chrono::microseconds(100);
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// Upper bound of what a reader still takes out of its pipe after it was told
// to stop (the writers are dead by then; this only guards against a writer
// that escaped the process group and keeps writing).
constexpr std::size_t kDrainLimit = 4u << 20;

const char* signal_abbrev(int sig) {
    switch (sig) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGKILL: return "SIGKILL";
        case SIGUSR1: return "SIGUSR1";
        case SIGSEGV: return "SIGSEGV";
        case SIGUSR2: return "SIGUSR2";
        case SIGPIPE: return "SIGPIPE";
        case SIGALRM: return "SIGALRM";
        case SIGTERM: return "SIGTERM";
        case SIGSTKFLT: return "SIGSTKFLT";
        case SIGCHLD: return "SIGCHLD";
        case SIGCONT: return "SIGCONT";
        case SIGSTOP: return "SIGSTOP";
        case SIGTSTP: return "SIGTSTP";
        case SIGTTIN: return "SIGTTIN";
        case SIGTTOU: return "SIGTTOU";
        case SIGURG: return "SIGURG";
        case SIGXCPU: return "SIGXCPU";
        case SIGXFSZ: return "SIGXFSZ";
        case SIGVTALRM: return "SIGVTALRM";
        case SIGPROF: return "SIGPROF";
        case SIGWINCH: return "SIGWINCH";
        case SIGIO: return "SIGIO";
        case SIGPWR: return "SIGPWR";
        case SIGSYS: return "SIGSYS";
        default: return nullptr;
    }
}

// Closes a descriptor once.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Moves a descriptor above the standard streams, so that the child's dup2
// onto 0..2 never meets a pipe end of its own.
int above_std(int fd) {
    if (fd > 2 || fd < 0) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

// A pipe whose ends lie above the standard streams; 0 or the errno value.
int make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    int r = above_std(fds[0]);
    int w = above_std(fds[1]);
    if (r < 0 || w < 0) {
        const int err = errno;
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
        return err;
    }
    // Only the parent's read end is non-blocking; the child's end stays as
    // programs expect it.
    int flags = ::fcntl(r, F_GETFL);
    if (flags < 0 || ::fcntl(r, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(r);
        ::close(w);
        return err;
    }
    read_end.fd = r;
    write_end.fd = w;
    return 0;
}

// What the two readers hand back to the calling thread.
struct Collected {
    std::mutex mutex;
    std::condition_variable cv;
    std::string out;
    std::string err;
    int finished = 0;
};

// Reads `fd` to end of file (or until `cancel_fd` becomes readable, then
// takes out what is left without waiting). Owns and closes `fd`.
void read_stream(int fd, int cancel_fd, Collected& collected, std::string Collected::*target) {
    char buf[64 * 1024];
    bool cancelled = false;
    std::size_t drained = 0;
    try {
        for (;;) {
            if (!cancelled) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
                int r = ::poll(fds, 2, -1);
                if (r < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                if (fds[1].revents != 0) cancelled = true;
                else if (fds[0].revents == 0) continue;
            }
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard lock(collected.mutex);
                (collected.*target).append(buf, static_cast<std::size_t>(n));
                if (cancelled) {
                    drained += static_cast<std::size_t>(n);
                    if (drained >= kDrainLimit) break;
                }
                continue;
            }
            if (n == 0) break;  // end of file
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (cancelled) break;  // nothing more buffered
                continue;
            }
            break;  // read error: keep what was read
        }
    } catch (...) {
        // Out of memory while appending: the bytes so far stay.
    }
    ::close(fd);
    std::lock_guard lock(collected.mutex);
    ++collected.finished;
    collected.cv.notify_all();
}

void signal_cancel(int cancel_fd) {
    std::uint64_t one = 1;
    while (::write(cancel_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

ExitStatus status_from_wait(int st) {
    ExitStatus s;
    if (WIFEXITED(st)) {
        s.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        s.signal = WTERMSIG(st);
        s.core_dumped = WCOREDUMP(st);
    }
    return s;
}

std::vector<std::string> child_environment(const Command& command) {
    std::vector<std::string> env;
    if (!command.clear_env && environ != nullptr) {
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    }
    auto erase = [&env](std::string_view name) {
        std::erase_if(env, [name](const std::string& kv) {
            return kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '=';
        });
    };
    erase(kApiKeyVar);  // only an explicit setting passes the key on
    for (const auto& [name, value] : command.env) {
        erase(name);
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

ProcessError io_error(int err) { return ProcessError{ProcessError::Kind::Io, err}; }

}  // namespace

ExitStatus exit_status_of(const siginfo_t& info) {
    ExitStatus s;
    if (info.si_code == CLD_EXITED) {
        s.code = info.si_status;
    } else {
        s.signal = info.si_status;
        s.core_dumped = info.si_code == CLD_DUMPED;
    }
    return s;
}

int reap_child(pid_t pid, ExitStatus* status) {
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, 0);
        if (r == pid) {
            if (status) *status = status_from_wait(st);
            return 0;
        }
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? errno : ECHILD;
    }
}

int kill_process_group(pid_t pid) {
    if (::kill(-pid, SIGKILL) == 0) return 0;
    int err = errno;
    if (::kill(pid, SIGKILL) == 0) return 0;
    return err;
}

std::string ExitStatus::to_string() const {
    if (code) return fmt::format("exit status: {}", *code);
    if (signal) {
        std::string out = fmt::format("signal: {}", *signal);
        if (const char* name = signal_abbrev(*signal)) out += fmt::format(" ({})", name);
        if (core_dumped) out += " (core dumped)";
        return out;
    }
    return "unknown exit status";
}

std::string ExitStatus::debug() const {
    int raw = 0;
    if (code) raw = (*code & 0xff) << 8;
    else if (signal) raw = (*signal & 0x7f) | (core_dumped ? 0x80 : 0);
    return fmt::format("ExitStatus(unix_wait_status({}))", raw);
}

std::string ProcessError::message() const {
    if (kind == Kind::Timeout) return "process timed out";
    return os_error_text(os_errno);
}

std::string duration_debug(std::chrono::nanoseconds d) {
    long long total = d.count();
    if (total < 0) total = 0;
    auto with_fraction = [](long long whole, long long frac, int digits, const char* unit) {
        std::string out = std::to_string(whole);
        if (frac != 0) {
            std::string f = fmt::format("{:0{}}", frac, digits);
            while (!f.empty() && f.back() == '0') f.pop_back();
            out += "." + f;
        }
        return out + unit;
    };
    if (total >= 1'000'000'000LL) return with_fraction(total / 1'000'000'000LL, total % 1'000'000'000LL, 9, "s");
    if (total >= 1'000'000LL) return with_fraction(total / 1'000'000LL, total % 1'000'000LL, 6, "ms");
    if (total >= 1'000LL) return with_fraction(total / 1'000LL, total % 1'000LL, 3, "\u00b5s");
    return std::to_string(total) + "ns";
}

std::optional<std::filesystem::path> find_in_path(const std::string& name, const std::string& path_value) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    std::size_t start = 0;
    while (start <= path_value.size()) {
        std::size_t end = path_value.find(':', start);
        if (end == std::string::npos) end = path_value.size();
        std::string_view dir(path_value.data() + start, end - start);
        start = end + 1;
        // An empty or relative entry would mean the working directory.
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate(dir);
        if (candidate.back() != '/') candidate += '/';
        candidate += name;
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return std::filesystem::path(candidate);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    return find_in_path(name, path);
}

namespace {

// What posix_spawn needs, prepared before the spawn so that nothing but the
// exec runs in the child.
struct SpawnPlan {
    std::string exec_path;
    std::vector<std::string> env;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// Resolves the program (a bare name through the command's PATH, or the
// process's) and builds argv and envp; ENOENT when the name is not found.
int plan_spawn(Command& command, SpawnPlan& plan) {
    plan.env = child_environment(command);
    plan.exec_path = command.program.native();
    if (plan.exec_path.find('/') == std::string::npos) {
        std::optional<std::string> path_value;
        if (auto it = command.env.find("PATH"); it != command.env.end()) path_value = it->second;
        else if (const char* p = std::getenv("PATH")) path_value = p;
        std::optional<std::filesystem::path> found;
        if (path_value) found = find_in_path(plan.exec_path, *path_value);
        if (!found) return ENOENT;
        plan.exec_path = found->native();
    }
    plan.argv.push_back(const_cast<char*>(command.program.c_str()));
    for (auto& a : command.args) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    for (auto& kv : plan.env) plan.envp.push_back(kv.data());
    plan.envp.push_back(nullptr);
    return 0;
}

// Starts the planned child. With `out_fd` and `err_fd` (not -1) its standard
// input is /dev/null, its output goes to those descriptors and it runs in a
// process group of its own; otherwise it inherits all three streams and the
// group. SIGPIPE, ignored by the program itself, is reset to the default in
// the child. Returns 0 or an errno value.
int spawn_planned(const Command& command, SpawnPlan& plan, int out_fd, int err_fd, pid_t& pid) {
    const bool piped = out_fd >= 0 && err_fd >= 0;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int err = posix_spawn_file_actions_init(&actions);
    if (err != 0) return err;
    if ((err = posix_spawnattr_init(&attr)) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return err;
    }
    sigset_t no_signals, default_signals;
    sigemptyset(&no_signals);
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (piped) {
        flags |= POSIX_SPAWN_SETPGROUP;
        err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
        if (err == 0) err = posix_spawnattr_setpgroup(&attr, 0);
    }
    if (err == 0 && command.cwd) err = posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
    if (err == 0) err = posix_spawnattr_setflags(&attr, flags);
    if (err == 0) err = posix_spawnattr_setsigmask(&attr, &no_signals);
    if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &default_signals);
    if (err == 0)
        err = posix_spawn(&pid, plan.exec_path.c_str(), &actions, &attr, plan.argv.data(), plan.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return err;
}

}  // namespace

Result<ExitStatus, ProcessError> run_inherited(Command command) {
    // A child starts with the credentials of the thread that spawns it:
    // never with those of a home's owner.
    const AsProgram as_program;
    const std::string cmd = path_text(command.program);
    NLOG_DEBUG(kTarget, "spawning subprocess", log::display("cmd", cmd));
    SpawnPlan plan;
    if (int err = plan_spawn(command, plan); err != 0) return io_error(err);

    pid_t pid = -1;
    if (int err = spawn_planned(command, plan, -1, -1, pid); err != 0) return io_error(err);

    ExitStatus status;
    if (int reap_err = reap_child(pid, &status); reap_err != 0) return io_error(reap_err);
    NLOG_DEBUG(kTarget, "subprocess exited", log::display("cmd", cmd), log::display("status", status.debug()));
    return status;
}

int spawn_piped(Command command, int out_fd, int err_fd, pid_t& pid) {
    // A child starts with the credentials of the thread that spawns it:
    // never with those of a home's owner.
    const AsProgram as_program;
    SpawnPlan plan;
    if (int err = plan_spawn(command, plan); err != 0) return err;
    return spawn_planned(command, plan, out_fd, err_fd, pid);
}

Result<ProcessOutput, ProcessError> run_with_timeout(Command command, std::chrono::nanoseconds limit) {
    // A child starts with the credentials of the thread that spawns it:
    // never with those of a home's owner.
    const AsProgram as_program;
    const std::string cmd = path_text(command.program);
    NLOG_DEBUG(kTarget, "spawning subprocess", log::display("cmd", cmd),
               log::display("timeout", duration_debug(limit)));

    // Everything the child needs is prepared here: after the spawn nothing
    // but the exec runs in it.
    SpawnPlan plan;
    if (int plan_err = plan_spawn(command, plan); plan_err != 0) return io_error(plan_err);

    int err = 0;
    Fd out_r, out_w, err_r, err_w;
    if ((err = make_pipe(out_r, out_w)) != 0 || (err = make_pipe(err_r, err_w)) != 0) return io_error(err);
    Fd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (cancel.fd < 0) return io_error(errno);

    pid_t pid = -1;
    err = spawn_planned(command, plan, out_w.fd, err_w.fd, pid);
    if (err != 0) return io_error(err);
    out_w.reset();
    err_w.reset();

    NLOG_DEBUG(kTarget, "subprocess spawned", log::display("cmd", cmd),
               log::field("pid", static_cast<std::uint32_t>(pid)));

    Collected collected;
    std::thread out_thread, err_thread;
    // Ends the readers (after the group is dead they only take what is still
    // buffered) and waits for them.
    auto stop_readers = [&] {
        signal_cancel(cancel.fd);
        if (out_thread.joinable()) out_thread.join();
        if (err_thread.joinable()) err_thread.join();
    };
    try {
        int fd = out_r.release();
        try {
            out_thread = std::thread(read_stream, fd, cancel.fd, std::ref(collected), &Collected::out);
        } catch (...) {
            ::close(fd);
            throw;
        }
        fd = err_r.release();
        try {
            err_thread = std::thread(read_stream, fd, cancel.fd, std::ref(collected), &Collected::err);
        } catch (...) {
            ::close(fd);
            throw;
        }
    } catch (const std::system_error& e) {
        // No reader, no way to drain the pipes: give the child up.
        kill_process_group(pid);
        reap_child(pid, nullptr);
        stop_readers();
        int code = e.code().value();
        return io_error(code != 0 ? code : EAGAIN);
    }

    // A limit too large for the clock (kNoTimeLimit) never passes.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = limit >= std::chrono::steady_clock::time_point::max() - start
                              ? std::chrono::steady_clock::time_point::max()
                              : start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    // A descriptor of the child becomes readable when it exits, so the wait
    // ends then rather than at the next poll.
    Fd child(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::chrono::steady_clock::duration poll = kFirstPoll;
    int readable = 0;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            int wait_err = errno;
            kill_process_group(pid);
            reap_child(pid, nullptr);
            stop_readers();
            return io_error(wait_err);
        }
        if (info.si_pid != 0) {
            ExitStatus status = exit_status_of(info);
            NLOG_DEBUG(kTarget, "subprocess exited", log::display("cmd", cmd), log::display("status", status.debug()));
            // The child is still a zombie here, so its process group id
            // cannot have been reused when the group is killed below.
            bool complete;
            {
                std::unique_lock lock(collected.mutex);
                complete = collected.cv.wait_until(lock, deadline, [&] { return collected.finished == 2; });
            }
            if (!complete) kill_process_group(pid);  // a descendant still holds the pipes
            stop_readers();
            ProcessOutput output;
            if (int reap_err = reap_child(pid, &output.status); reap_err != 0) return io_error(reap_err);
            std::lock_guard lock(collected.mutex);
            output.stdout_bytes = std::move(collected.out);
            output.stderr_bytes = std::move(collected.err);
            return output;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (child.fd >= 0) {
            // Woken by the exit, or at the deadline (in slices a poll's
            // timeout can hold).
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            pollfd pfd = {child.fd, POLLIN, 0};
            const int r = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left, 60'000)));
            // Readable yet not waitable (cannot happen; never spin on it),
            // or the poll failed: polled from now on.
            if ((r > 0 && ++readable > 1) || (r < 0 && errno != EINTR)) child.reset();
            continue;
        }
        std::this_thread::sleep_for(std::min(poll, deadline - now));
        poll = std::min<std::chrono::steady_clock::duration>(poll * 2, kPollInterval);
    }

    NLOG_DEBUG(kTarget, "subprocess timed out, killing", log::display("cmd", cmd));
    if (int kill_err = kill_process_group(pid); kill_err != 0) {
        stop_readers();
        return io_error(kill_err);
    }
    int reap_err = reap_child(pid, nullptr);
    stop_readers();
    if (reap_err != 0) return io_error(reap_err);
    return ProcessError{ProcessError::Kind::Timeout, 0};
}

}  // namespace nimbrel_endpoint_cli::utils
