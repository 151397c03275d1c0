/*
 * Runs the external tessit scanner over a set of home directories and turns its JSON report into
 * alerts. The engine's run locates the binary, writes a temporary YAML configuration naming the
 * homes, starts the scanner in its own process group, and waits with a deadline while a reader
 * thread drains both output pipes. The collected standard output is then parsed strictly into
 * findings, each mapped to one alert. Stop signals received meanwhile are only recorded in a
 * process-wide flag that the waiting loops poll, so cleanup happens before the signal is raised
 * again. Ownership sits in destructors: returning early still ends the scanner, joins the reader
 * and removes the configuration file.
 */
#include "alerts/tessit.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "log.hpp"
#include "utils/bundled.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::alerts::tessit {

namespace fs = std::filesystem;
namespace json = utils::json;

namespace {

// For messages and log fields only: bytes that are not UTF-8 are replaced, so the result may not
// name the file any more. Code that opens or passes on a path uses its native form.
std::string shown(const fs::path& p) { return utils::utf8_lossy(p.native()); }

Error os_error(int err) { return Error::os(utils::os_error_text(err), err); }

}  // namespace

// ---------------------------------------------------------------------------
// Findings

std::optional<double> parse_entropy_text(std::string_view text) {
    // Handles the sign apart from the rest because std::from_chars rejects a leading "+". For
    // "-1.5e3" the body is "1.5e3" and the result is -1500; for "--1" the body is "-1", which has
    // no leading digit and gives none.
    std::string_view body = text;
    const bool negative = !body.empty() && body.front() == '-';
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
    const std::string lower = utils::ascii_lower(body);
    if (lower == "inf" || lower == "infinity") return negative ? -std::numeric_limits<double>::infinity()
                                                               : std::numeric_limits<double>::infinity();
    // The sign is dropped here: "-nan" and "nan" give the same value.
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
    // digits, with at least one digit around an optional point, then an
    // optional exponent.
    std::size_t i = 0, mantissa_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
    }
    // Rejects "", "." and "e5", while "5." and ".5" pass, since one digit on either side of the
    // point is enough.
    if (mantissa_digits == 0) return std::nullopt;
    // Remembers where the mantissa ends; it equals the body's size when there is no exponent,
    // which the range handling below relies on.
    const std::size_t exponent = i;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
        const std::size_t digits_from = i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
        // An "e" must be followed by digits, so "1e" and "1e+" give none instead of being read as
        // 1.
        if (i == digits_from) return std::nullopt;
    }
    // The whole text must have been consumed. std::from_chars stops quietly at the first character
    // it cannot use, so without this check "1.5abc" would be taken as 1.5.
    if (i != body.size()) return std::nullopt;
    double d = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), d);
    // Out of range covers both directions and leaves d unset, so the text decides which one it
    // was: "1e-400" has a minus in its exponent and becomes 0, "1e400" becomes infinity. Without
    // an exponent, a first nonzero digit after the point means too small, and one before it, or no
    // point at all, means too large.
    if (r.ec == std::errc::result_out_of_range) {
        const bool tiny = exponent < body.size() ? body.find('-', exponent) != std::string_view::npos
                                                 : body.find_first_of("123456789") >= body.find('.');
        d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (r.ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -d : d;
}

namespace {

// A number, or a text that may hold one (one that does not gives none).
Status take_entropy(std::optional<double>& out, const json::Value& v) {
    if (v.is_null()) {
        out.reset();
    } else if (v.is_number()) {
        out = v.as_double();
    } else if (v.is_string()) {
        // Text that is not a number clears the entropy without failing, so one odd string does not
        // cost the whole report. A boolean, array or object does fail it, in the branch below.
        out = parse_entropy_text(v.as_string());
    } else {
        return Error("data did not match any variant of untagged enum StringOrNumber" + json::at(v.end()));
    }
    return ok_status();
}

// Null gives metadata with nothing set, the same as an absent field. The case numbers in the
// switch are positions in the key list, so the two must be changed together.
Result<TessitFindingMetadata> read_metadata(const json::Value& v) {
    TessitFindingMetadata m;
    if (v.is_null()) return m;
    if (!v.is_object()) return json::invalid_type(v, "struct TessitFindingMetadata");
    static const std::vector<std::string_view> keys = {"line_number", "detector_name", "entropy", "token_type"};
    std::vector<bool> seen;
    Status st = json::visit_fields(v, keys, seen, [&](std::size_t i, const json::Value& f) -> Status {
        switch (i) {
            case 0: return json::take_optional_u32(m.line_number, f);
            case 1: return json::take_optional(m.detector_name, f);
            case 2: return take_entropy(m.entropy, f);
            default: return json::take_optional(m.token_type, f);
        }
    });
    if (!st) return st.error();
    return m;
}

// Builds one finding from an object, and fails on the first field of the wrong type or, after the
// visit, on the first required key that was not seen.
Result<TessitFinding> read_finding(const json::Value& v) {
    if (!v.is_object()) return json::invalid_type(v, "struct TessitFinding");
    static const std::vector<std::string_view> keys = {"id",        "severity",    "title", "description",
                                                       "message",   "type",        "type_name",
                                                       "fingerprint", "path",      "metadata"};
    // Runs parallel to the key list, one flag per key in the same order. Only description,
    // type_name, path and metadata may be left out.
    static constexpr bool kRequired[] = {true, true, true, false, true, true, false, true, false, false};
    TessitFinding f;
    // The targets of the first eight keys, in key order, so that index i serves both lists. Path
    // (8) and metadata (9) follow and are handled separately; a new text key has to go before them
    // and shifts both numbers.
    std::string* const texts[] = {&f.id,   &f.severity,  &f.title,       &f.description,
                                  &f.message, &f.type, &f.type_name, &f.fingerprint};
    std::vector<bool> seen;
    Status st = json::visit_fields(v, keys, seen, [&](std::size_t i, const json::Value& field) -> Status {
        if (i < std::size(texts)) return json::take_text(*texts[i], field);
        if (i == 8) return json::take_optional(f.path, field);
        auto metadata = read_metadata(field);
        if (!metadata) return metadata.error();
        f.metadata = std::move(metadata).value();
        return ok_status();
    });
    if (!st) return st.error();
    // Checked after the visit because the keys may come in any order; the error names the first
    // missing one in list order, not in document order.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (kRequired[i] && !seen[i]) return json::missing_field(keys[i], v.end());
    }
    return f;
}

}  // namespace

// An object without "findings", or with null there, gives an empty result. An error in reading the
// list fails the whole parse, so the caller gets no partial list.
Result<TessitScanResult> parse_scan_result(std::string_view bytes) {
    auto doc = json::parse(bytes);
    if (!doc.ok()) return std::move(doc).error();
    const json::Value& top = doc.value();
    if (!top.is_object()) return json::invalid_type(top, "struct TessitScanResult");
    TessitScanResult result;
    static const std::vector<std::string_view> keys = {"findings"};
    std::vector<bool> seen;
    Status st = json::visit_fields(top, keys, seen, [&](std::size_t, const json::Value& f) -> Status {
        if (f.is_null()) return ok_status();
        auto findings = json::read_list<TessitFinding>(f, read_finding);
        if (!findings) return findings.error();
        result.findings = std::move(findings).value();
        return ok_status();
    });
    if (!st) return st.error();
    return result;
}

// Folds the scanner's levels into three, ignoring case: "CRITICAL" and "high" both give High. A
// level not known here still yields an alert, as Low with a warning, so that the finding is not
// lost.
Severity map_severity(std::string_view severity) {
    const std::string lower = utils::unicode_lower(severity);
    if (lower == "critical" || lower == "high") return Severity::High;
    if (lower == "medium") return Severity::Medium;
    if (lower != "low") NLOG_WARN(kTarget, "unknown tessit severity, defaulting to low", log::field("severity", lower));
    return Severity::Low;
}

// The fingerprint becomes the alert's id, while the finding's own id names the rule. An empty
// type_name falls back to the type, so the category has a label whenever the type does.
Alert map_finding(const TessitFinding& finding) {
    Alert a;
    a.alert_id = finding.fingerprint;
    a.severity = map_severity(finding.severity);
    a.description = finding.message;
    a.rule = AlertRule{finding.id, finding.title, finding.description};
    a.category = AlertCategory{finding.type, finding.type_name.empty() ? finding.type : finding.type_name};
    // An empty path is treated as no path. A long one is cut to 4096 characters, which bounds the
    // alert but means the stored text may no longer name the file.
    if (finding.path && !finding.path->empty()) a.details.path = std::string(utils::truncate_chars(*finding.path, 4096));
    a.details.line_number = finding.metadata.line_number;
    a.details.detector_name = finding.metadata.detector_name;
    a.details.entropy = finding.metadata.entropy;
    a.details.token_type = finding.metadata.token_type;
    return a;
}

// ---------------------------------------------------------------------------
// Running the scanner

namespace {

// After the reader is told to stop it takes at most this much more out of a
// pipe (only a writer that escaped the process group can still be writing).
constexpr std::size_t kDrainAfterStop = 4u << 20;

// The signals that end the program while a scan runs (Ctrl-C, a stop by the
// service manager, a closed terminal), and the one received, if any. The
// scanner has a process group of its own, so a signal sent to the program's
// group does not reach it; the runner ends it instead.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Written by the signal handler and read by the waiting loops; 0 means no signal. StopSignals
// clears it at the start of a run and takes the value out at the end.
std::atomic<int> g_stop_signal{0};
// A signal handler may only touch atomics that are lock-free: one built on a lock could deadlock
// if the signal interrupted the thread holding it.
static_assert(std::atomic<int>::is_always_lock_free);

// Does nothing but store the number, as a handler can run in the middle of almost any call. If
// several signals arrive, the last one stored is the one raised at the end. Relaxed order is
// enough because no other data is published through the flag.
extern "C" void note_stop_signal(int sig) { g_stop_signal.store(sig, std::memory_order_relaxed); }

int stop_signal() { return g_stop_signal.load(std::memory_order_relaxed); }

// Owns one file descriptor and closes it on destruction; -1 means none. It cannot be copied, which
// would close the same number twice. Use release to hand the descriptor to an owner that closes it
// by itself.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A pipe whose read end (ours) does not block; both ends above the standard
// streams and closed on exec.
int open_pipe(Descriptor& read_end, Descriptor& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    for (int& fd : fds) {
        // The kernel hands out the lowest free numbers, so a program started with a standard
        // stream closed can get 0, 1 or 2 here. Such an end would collide with the child's own
        // standard streams, so it is duplicated to 3 or above and the low one closed.
        if (fd > 2) continue;
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int err = errno;
        ::close(fd);
        fd = moved;
        if (moved < 0) {
            // The end that could not be moved is already closed and now holds -1, so only its
            // partner is closed here. The Descriptors have not taken ownership yet.
            for (int other : fds) {
                if (other >= 0) ::close(other);
            }
            return err;
        }
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    const int flags = ::fcntl(fds[0], F_GETFL);
    // Only the read end becomes non-blocking. The flag belongs to the open file description, and
    // the scanner's write end has its own, so the scanner still sees ordinary blocking output. On
    // failure the Descriptors already own both ends.
    if (flags < 0 || ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    return 0;
}

// The two streams as the reader collects them.
struct Drained {
    // Guards the two texts and the done flag, which the reader thread shares with the waiting
    // thread. The condition variable is signalled once, when done is set.
    std::mutex mutex;
    std::condition_variable cv;
    std::string out;
    std::string err;
    bool done = false;
};

// Reads both pipes to their end, or until `stop_fd` is signalled and then
// only what is still buffered. Closes both pipes and marks `drained` done.
void drain_pipes(int out_fd, int err_fd, int stop_fd, Drained& drained) {
    // Open turns false when reading of that pipe is finished; the descriptor itself is closed at
    // the end of the function. The after_stop count holds only bytes read once the stop was seen.
    struct Stream {
        int fd;
        std::string Drained::*target;
        bool open = true;
        std::size_t after_stop = 0;
    };
    Stream streams[2] = {{out_fd, &Drained::out}, {err_fd, &Drained::err}};
    bool stopping = false;
    char buf[64 * 1024];
    try {
        while (streams[0].open || streams[1].open) {
            if (!stopping) {
                // Poll ignores entries with a negative descriptor, so a finished pipe does not
                // wake the loop again and again with its hang-up. There is no timeout: the stop
                // descriptor is what ends a wait on a silent pipe.
                pollfd fds[3] = {{streams[0].open ? out_fd : -1, POLLIN, 0},
                                 {streams[1].open ? err_fd : -1, POLLIN, 0},
                                 {stop_fd, POLLIN, 0}};
                if (::poll(fds, 3, -1) < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                // Once set, poll is no longer called, and the loop reads until each pipe is empty,
                // at its end, or past the cap.
                stopping = fds[2].revents != 0;
            }
            for (Stream& s : streams) {
                if (!s.open) continue;
                // Both pipes are tried after each wake-up, ready or not; this works only because
                // they are non-blocking, and one without data answers EAGAIN. Reading them in turn
                // keeps the scanner from stalling on a full error pipe while its output is being
                // read.
                const ssize_t n = ::read(s.fd, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard lock(drained.mutex);
                    (drained.*s.target).append(buf, static_cast<std::size_t>(n));
                    // The cap applies to each stream separately. It is needed because a process
                    // still writing could keep the pipe filled, and stop_reader would then wait on
                    // the join without end.
                    if (stopping && (s.after_stop += static_cast<std::size_t>(n)) >= kDrainAfterStop) s.open = false;
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN) || stopping) {
                    s.open = false;  // end of file, a read error, or nothing left after the stop
                }
            }
        }
    } catch (...) {
        // Out of memory while appending: what was read stays.
    }
    ::close(out_fd);
    ::close(err_fd);
    // Set on each path through the function, also after a poll error or lack of memory, so that a
    // waiter does not sit until the deadline for a reader that has gone.
    std::lock_guard lock(drained.mutex);
    drained.done = true;
    drained.cv.notify_all();
}

// A started scanner: its pid, and the reader thread draining its pipes.
class Scan {
public:
    // Takes over both read ends even when it throws: they are closed here or by the reader thread.
    // The child is not covered, since a throwing constructor means the destructor does not run;
    // the caller must then kill and reap it.
    Scan(pid_t pid, int out_fd, int err_fd) : pid_(pid), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (stop_.get() < 0) {
            const int err = errno;
            ::close(out_fd);
            ::close(err_fd);
            throw std::system_error(err, std::generic_category());
        }
        try {
            // Started in the constructor's body, when all members exist, because the thread uses
            // drained_ and stop_ by reference and by number. For the same reason a Scan must stay
            // at one address, and copying is disabled.
            reader_ = std::thread(drain_pipes, out_fd, err_fd, stop_.get(), std::ref(drained_));
        } catch (...) {
            ::close(out_fd);
            ::close(err_fd);
            throw;
        }
    }
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;
    // Every way out ends the group (when still running), the reader and the
    // child.
    ~Scan() {
        // Skipped after a reap, when the pid may already belong to another process. The child is
        // reaped only if the kill succeeded, as waiting for one that is still running could block.
        if (!reaped_ && utils::kill_process_group(pid_) == 0) utils::reap_child(pid_, nullptr);
        stop_reader();
    }

    pid_t pid() const { return pid_; }

    // True when both pipes reached their end before the deadline (or a stop
    // signal, looked for every `poll`).
    bool wait_for_output(std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds poll) {
        // Done is tested before the deadline, so output that is complete counts even when time has
        // run out. The wait is cut into slices of one poll interval because a signal handler
        // cannot notify a condition variable; a stop signal is thus noticed about one interval
        // late at most.
        std::unique_lock lock(drained_.mutex);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (drained_.done) return true;
            if (now >= deadline || stop_signal() != 0) return false;
            drained_.cv.wait_until(lock, std::min(deadline, now + poll));
        }
    }

    void stop_reader() {
        // Makes a second call harmless, which matters because the runner calls this first and the
        // destructor calls it again.
        if (!reader_.joinable()) return;
        const std::uint64_t one = 1;
        while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        reader_.join();
    }

    int reap_child(utils::ExitStatus* status) {
        // Set before the attempt, so that even a failed reap is not followed by a kill from the
        // destructor.
        reaped_ = true;
        return utils::reap_child(pid_, status);
    }

    // Moves the texts out, so it is meant to be called once, after stop_reader; with the reader
    // still running, later output would be missing.
    ScanOutput take_output(utils::ExitStatus status) {
        std::lock_guard lock(drained_.mutex);
        return ScanOutput{status, std::move(drained_.out), std::move(drained_.err)};
    }

private:
    pid_t pid_;
    Descriptor stop_;
    Drained drained_;
    std::thread reader_;
    bool reaped_ = false;
};

// Starts the scanner in its own process group, standard input /dev/null,
// standard output and error on the pipes' write ends, without the API key
// and the identity overrides in its environment. Gives the pid or an errno
// value.
int spawn_scanner(const fs::path& binary, const std::vector<std::string>& args, const fs::path& cwd,
                  int out_fd, int err_fd, pid_t& pid) {
    // A bare name stands for a file of the working directory, as it would
    // for posix_spawn, not for one found on PATH.
    utils::Command command(binary.has_parent_path() ? binary : fs::path(".") / binary);
    command.args = args;
    // Removed from the child's environment only; this process keeps its variables.
    command.remove_env("NIMBRELLAB_DEVELOPER_EMAIL").remove_env("NIMBRELLAB_DEVELOPER_NAME");
    command.current_dir(cwd);
    return utils::spawn_piped(std::move(command), out_fd, err_fd, pid);
}

}  // namespace

// Works in a fixed order: pipes, spawn, reader, wait for exit, wait for the end of output, stop
// the reader, reap, collect. The scanner's own failure is not an error here; its exit status is
// returned with the output for the caller to judge.
Result<ScanOutput> run_with_timeout(const fs::path& binary, const std::vector<std::string>& args,
                                    const RunLimits& limits) {
    NLOG_DEBUG(kTarget, "spawning tessit scan", log::field("binary", shown(binary)));
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return os_error(ec.value());

    Descriptor out_r, out_w, err_r, err_w;
    if (int err = open_pipe(out_r, out_w); err != 0) return os_error(err);
    if (int err = open_pipe(err_r, err_w); err != 0) return os_error(err);
    pid_t pid = -1;
    if (int err = spawn_scanner(binary, args, cwd, out_w.get(), err_w.get(), pid); err != 0)
        return Error::os(fmt::format("failed to spawn tessit at {}: {}", shown(binary), utils::os_error_text(err)), err);
    // Our copies of the write ends must go, because a pipe reports its end only when no writer is
    // left. Kept open, they would make each scan wait for its output until the deadline.
    out_w.reset();
    err_w.reset();
    NLOG_DEBUG(kTarget, "tessit subprocess spawned", log::field("pid", static_cast<std::uint32_t>(pid)));

    std::optional<Scan> scan;
    try {
        // The scan owns the read ends from here on.
        scan.emplace(pid, out_r.release(), err_r.release());
    } catch (const std::system_error& e) {
        // The Scan was not built, so its destructor will not end the scanner; this does it
        // instead.
        if (utils::kill_process_group(pid) == 0) utils::reap_child(pid, nullptr);
        return os_error(e.code().value() != 0 ? e.code().value() : EAGAIN);
    }

    // One deadline covers both the scanner's exit and the end of its output. With a limit of 60 s
    // and an exit after 50 s, the output has 10 s left.
    const auto deadline = std::chrono::steady_clock::now() + limits.limit;
    siginfo_t info{};
    for (;;) {
        // With WNOHANG, waitid also succeeds while the child is running, and only si_pid tells the
        // cases apart: 0 means not yet. The structure is cleared on each round so that no old
        // value can be mistaken for an exit.
        info = siginfo_t{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (info.si_pid != 0) break;
        const bool interrupted = stop_signal() != 0;
        const auto now = std::chrono::steady_clock::now();
        if (interrupted || now >= deadline) {
            NLOG_DEBUG(kTarget, interrupted ? "tessit scan interrupted, killing" : "tessit scan timed out, killing",
                       log::field("binary", shown(binary)));
            if (int err = utils::kill_process_group(pid); err != 0) return os_error(err);
            if (int err = scan->reap_child(nullptr); err != 0) return os_error(err);
            return Error(interrupted ? "tessit scan interrupted" : "tessit scan timed out after 10 minutes");
        }
        // Sleeps one poll interval or the time left, whichever is shorter. The difference is
        // positive, as the branch above has returned once the deadline is reached.
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(limits.poll, deadline - now));
    }

    NLOG_DEBUG(kTarget, "tessit subprocess exited", log::display("status", utils::exit_status_of(info).debug()));
    // The exited scanner is still a zombie, so its group id cannot have been
    // reused when a descendant still holding the pipes is killed here.
    if (!scan->wait_for_output(deadline, limits.poll)) {
        NLOG_DEBUG(kTarget, "tessit output still open at the deadline, killing its process group",
                   log::field("binary", shown(binary)));
        utils::kill_process_group(pid);
    }
    // Joins the thread before the texts are taken, so nothing is appended afterwards. After a
    // normal end of output the thread has finished its work and the join returns quickly.
    scan->stop_reader();
    utils::ExitStatus status;
    if (int err = scan->reap_child(&status); err != 0) return os_error(err);
    return scan->take_output(status);
}

// Decodes before cutting, so the limit counts characters and cannot split one. White space is
// trimmed first and does not use up the limit.
std::string stderr_excerpt(std::string_view stderr_bytes) {
    const std::string text = utils::utf8_lossy(stderr_bytes);
    return std::string(utils::truncate_chars(utils::trim_unicode(text), kStderrExcerptChars));
}

// ---------------------------------------------------------------------------
// Locating and configuring the scanner

Result<std::optional<fs::path>> resolve_binary(const Locator& where) {
    // A path given explicitly is final: if it is missing or not a regular file the result is an
    // error, with no fallback to the bundle or PATH. Links are followed by stat, and realpath then
    // returns the target's absolute path.
    if (where.tessit_path) {
        const fs::path& path = *where.tessit_path;
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return os_error(errno);
            return Error(fmt::format("tessit binary not found at {}", shown(path)));
        }
        if (!S_ISREG(st.st_mode)) return Error(fmt::format("tessit binary not found at {}", shown(path)));
        char* real = ::realpath(path.c_str(), nullptr);
        if (real == nullptr) return os_error(errno);
        fs::path canonical(real);
        std::free(real);
        return std::optional<fs::path>(std::move(canonical));
    }
    auto bundled = where.program_dir ? utils::bundled::resolve_in(*where.program_dir, "tessit")
                                     : utils::bundled::resolve("tessit");
    if (bundled) {
        NLOG_DEBUG(kTarget, "tessit found in CLI bundle", log::field("binary", shown(*bundled)));
        return bundled;
    }
    auto on_path = where.path_value ? utils::find_in_path("tessit", *where.path_value) : utils::find_in_path("tessit");
    if (on_path) {
        NLOG_DEBUG(kTarget, "tessit found on PATH", log::field("binary", shown(*on_path)));
        return on_path;
    }
    // Finding no scanner is a success with an empty value, which the engine turns into an empty
    // alert list; only the explicit path can fail.
    NLOG_WARN(kTarget,
              "tessit binary not found alongside the CLI or on PATH \u2014 skipping alert engine; no findings will be "
              "produced");
    return std::optional<fs::path>();
}

Result<std::string> base_dirs_config_text(const std::vector<fs::path>& homes) {
    std::string text = "version: 1\nfile_index:\n  base_dirs:\n";
    for (const fs::path& home : homes) {
        const std::string& raw = home.native();
        // YAML text must be Unicode, and replacing the bad bytes would name a different directory,
        // so one such home fails the whole configuration.
        if (!utils::is_valid_utf8(raw)) return Error(fmt::format("non-UTF-8 path in base_dirs: {}", shown(home)));
        if (raw.find_first_of("\n\r") != std::string::npos)
            return Error(fmt::format("path contains newline characters, cannot embed in YAML: {}", raw));
        text += "    - '";
        // Inside a single-quoted YAML string only the quote needs escaping, by doubling it:
        // /home/a'b is written as '/home/a''b'. Backslashes, "#" and ":" stand for themselves.
        for (char c : raw) {
            text += c;
            if (c == '\'') text += '\'';
        }
        text += "'\n";
    }
    return text;
}

// The source must give up both the descriptor and the name. A moved-from path has an unspecified
// value, so it is cleared explicitly; otherwise the source's destructor could delete the file the
// new object owns.
TempConfig::TempConfig(TempConfig&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.fd_ = -1;
    other.path_.clear();
}

TempConfig::~TempConfig() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
}

Result<TempConfig> TempConfig::create(std::string_view text) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const char* tmpdir = std::getenv("TMPDIR");
    const fs::path dir = tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // Starts as EEXIST to let the first attempt run. Only a name already taken leads to another
    // try, 64 in all; another error, such as a missing directory, ends the loop at once and is
    // reported.
    int err = EEXIST;
    for (int attempt = 0; attempt < 64 && err == EEXIST; ++attempt) {
        std::string name = ".tmp";
        for (int i = 0; i < 6; ++i) name += kChars[rng() % (sizeof kChars - 1)];
        name += ".yaml";
        fs::path path = dir / name;
        // O_EXCL makes the creation fail if anything of that name exists, including a link, so
        // uniqueness rests on the kernel and not on the random name. Mode 0600 keeps the list of
        // homes from other users.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            err = errno;
            continue;
        }
        // Takes ownership before writing, so a failed write also removes the partial file.
        TempConfig config(std::move(path), fd);
        if (!utils::write_all(fd, text, err))
            return Error::os("failed to write temp tessit config: " + utils::os_error_text(err), err);
        return config;
    }
    return Error::os("failed to create temp tessit config: " + utils::os_error_text(err), err);
}

Result<std::optional<TempConfig>> write_base_dirs_config(const std::vector<fs::path>& homes) {
    if (homes.empty()) {
        NLOG_WARN(kTarget,
                  "no base_dirs provided to tessit; it will use its built-in defaults ($HOME), which may be "
                  "/var/root when running as a root daemon and yield no findings");
        // No homes is not an error: the scan goes ahead without a --config argument.
        return std::optional<TempConfig>();
    }
    auto text = base_dirs_config_text(homes);
    if (!text.ok()) return std::move(text).error();
    auto config = TempConfig::create(text.value());
    if (!config.ok()) return std::move(config).error();
    std::vector<std::string> dirs;
    for (const fs::path& home : homes) dirs.push_back(shown(home));
    NLOG_DEBUG(kTarget, "passing generated tessit config to override base_dirs",
               log::field("config", shown(config->path())), log::debug_list("dirs", dirs));
    return std::optional<TempConfig>(std::move(config).value());
}

// ---------------------------------------------------------------------------
// The engine

namespace {

// While a run lives, the stop signals that would end the program at once
// (those left to their default action) are only noted, so that the runner
// can kill the scanner's group and the configuration file can be removed.
// When the run is over, the signal received then ends the program as it
// would have. Signals the program ignores or handles itself are left alone.
class StopSignals {
public:
    StopSignals() {
        // Clears what an earlier run may have left, before a handler is installed; doing it
        // afterwards could wipe out a signal that had just arrived.
        g_stop_signal.store(0, std::memory_order_relaxed);
        struct sigaction noted{};
        noted.sa_handler = note_stop_signal;
        // Lets interrupted system calls resume where the system supports it, so other code in the
        // program does not start seeing EINTR. The runner does not depend on interruption, as its
        // waits look at the flag by themselves.
        noted.sa_flags = SA_RESTART;
        sigemptyset(&noted.sa_mask);
        for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
            if (::sigaction(kStopSignals[i], nullptr, &saved_[i]) != 0) continue;
            // Handlers set with SA_SIGINFO use the other member of the union, so the flag is
            // tested before sa_handler is read.
            if ((saved_[i].sa_flags & SA_SIGINFO) != 0 || saved_[i].sa_handler != SIG_DFL) continue;
            installed_[i] = ::sigaction(kStopSignals[i], &noted, nullptr) == 0;
        }
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    ~StopSignals() {
        for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
            // Only signals taken over here are restored. This comes before the raise below, which
            // has to meet the default action and not the noting handler.
            if (installed_[i]) ::sigaction(kStopSignals[i], &saved_[i], nullptr);
        }
        const int sig = g_stop_signal.exchange(0, std::memory_order_relaxed);
        if (sig == 0) return;
        // A signal blocked in this thread would stay pending after the raise, so it is unblocked
        // first.
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
    }

private:
    struct sigaction saved_[std::size(kStopSignals)]{};
    bool installed_[std::size(kStopSignals)]{};
};

}  // namespace

Result<std::vector<Alert>> TessitAlertEngine::run() const {
    // Declared first, so that it acts last: after the scanner is gone and
    // the configuration file removed.
    const StopSignals stop_signals;
    auto binary = resolve_binary(Locator{tessit_path_, options_.program_dir, options_.path_value});
    if (!binary.ok()) return std::move(binary).error();
    // No scanner installed means no alerts, not a failure; resolve_binary has already logged the
    // warning.
    if (!binary.value()) return std::vector<Alert>();
    std::vector<std::string> args = {"scan", "--format", "json", "--no-progress"};
    // Removed on every way out of this function.
    auto config = write_base_dirs_config(homes_);
    if (!config.ok()) return std::move(config).error();
    if (config.value()) {
        args.emplace_back("--config");
        args.push_back(config.value()->path().native());
    }
    // Catches a signal that came while the binary was located and the configuration written, so no
    // scanner is started just to be killed.
    if (stop_signal() != 0) return Error("tessit scan interrupted");
    auto ran = run_with_timeout(*binary.value(), args, options_.limits);
    if (!ran.ok()) return std::move(ran).error();
    const ScanOutput& output = ran.value();
    const std::string excerpt = stderr_excerpt(output.stderr_bytes);
    if (!output.stderr_bytes.empty()) NLOG_DEBUG(kTarget, "tessit stderr", log::field("stderr", excerpt));
    // Checked before the output is looked at: a scanner that failed or was killed by a signal may
    // have written only part of its report. The excerpt carries its own explanation into the
    // error.
    if (!output.status.success()) return Error(fmt::format("tessit exited with {}: {}", output.status.to_string(), excerpt));
    // Nothing at all on standard output after a successful exit counts as no findings; parsed as
    // JSON, it would be a syntax error.
    if (output.stdout_bytes.empty()) {
        NLOG_DEBUG(kTarget, "tessit produced empty stdout, returning no findings");
        return std::vector<Alert>();
    }
    auto result = parse_scan_result(output.stdout_bytes);
    if (!result.ok())
        return Error(fmt::format("tessit produced invalid JSON: {}; stderr: {}", result.error().display(), excerpt));
    std::vector<Alert> alerts;
    alerts.reserve(result->findings.size());
    for (const TessitFinding& finding : result->findings) alerts.push_back(map_finding(finding));
    return alerts;
}

}  // namespace nimbrel_endpoint_cli::alerts::tessit
