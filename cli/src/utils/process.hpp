// Child processes with a time limit, and the PATH lookup.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::utils {

// What to run. The standard streams are replaced by run_with_timeout (stdin
// from /dev/null, stdout and stderr piped) and inherited by run_inherited.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;
    // Variables to set (value) or remove (nullopt) in the inherited
    // environment. NIMBREL_API_KEY is never passed on unless it is set here
    // explicitly.
    std::map<std::string, std::optional<std::string>> env;
    bool clear_env = false;  // start from an empty environment
    std::optional<std::filesystem::path> cwd;

    explicit Command(std::filesystem::path p) : program(std::move(p)) {}
    Command& arg(std::string a) { args.push_back(std::move(a)); return *this; }
    Command& set_env(std::string k, std::string v) { env[std::move(k)] = std::move(v); return *this; }
    Command& remove_env(std::string k) { env[std::move(k)] = std::nullopt; return *this; }
    Command& current_dir(std::filesystem::path d) { cwd = std::move(d); return *this; }
};

// How the child ended.
struct ExitStatus {
    std::optional<int> code;    // exit code, when it exited
    std::optional<int> signal;  // signal number, when a signal ended it
    bool core_dumped = false;   // with `signal`: a core file was written
    bool success() const { return code && *code == 0; }
    // "exit status: 1" or "signal: 9 (SIGKILL)"
    std::string to_string() const;
    // Debug form: "ExitStatus(unix_wait_status(256))"-like text used in logs.
    std::string debug() const;
};

struct ProcessOutput {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

struct ProcessError {
    enum class Kind { Io, Timeout } kind;
    int os_errno = 0;  // for Io
    // Io: the OS error text ("No such file or directory (os error 2)");
    // Timeout: "process timed out".
    std::string message() const;
};

// A limit for run_with_timeout that never passes.
inline constexpr std::chrono::nanoseconds kNoTimeLimit = std::chrono::nanoseconds::max();

// Runs the command with its output piped and a time limit. The child runs in
// its own process group; at the deadline the whole group is killed and
// Timeout returned. After the child has exited, the wait for its output is
// bounded by the time left before the deadline; when that runs out the group
// is killed and the output read so far is returned with the exit status.
Result<ProcessOutput, ProcessError> run_with_timeout(Command command, std::chrono::nanoseconds limit);

// Runs the command with the program's own standard streams and waits for it
// to end, without a time limit; only how it ended is returned. The child
// stays in the program's process group (a terminal's interrupt reaches it).
// The environment rules are those of run_with_timeout.
Result<ExitStatus, ProcessError> run_inherited(Command command);

// Starts `command` for a caller that reads its output and waits for it
// itself: standard input /dev/null, standard output and errors on `out_fd`
// and `err_fd`, in a process group of its own (whose id is the child's
// pid), SIGPIPE at its default, with the program's own identity and the
// environment run_with_timeout gives a child (NIMBREL_API_KEY removed).
// Sets `pid` and gives 0, or the errno value of the failure (ENOENT when a
// bare name is not found on PATH).
int spawn_piped(Command command, int out_fd, int err_fd, pid_t& pid);

// For a caller that waits for a spawn_piped child itself.
// How the child ended, as waitid reported it.
ExitStatus exit_status_of(const siginfo_t& info);
// Waits for the child to end and reaps it, its status in `status` (unless
// null). Gives 0 or an errno value.
int reap_child(pid_t pid, ExitStatus* status);
// Kills the child's whole process group; falls back to the child alone when
// the group cannot be signalled. Gives 0 or an errno value.
int kill_process_group(pid_t pid);

// Looks `name` up on PATH (or the given PATH text). Empty and relative
// entries are skipped. Returns the first regular, executable file.
std::optional<std::filesystem::path> find_in_path(const std::string& name);
std::optional<std::filesystem::path> find_in_path(const std::string& name, const std::string& path_value);

// Debug form of a duration as logged: "30s", "1.5s", "10ms".
std::string duration_debug(std::chrono::nanoseconds d);

}  // namespace nimbrel_endpoint_cli::utils
