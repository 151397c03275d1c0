/*
 * Runs a shell script in a mount namespace of its own, so that its tmpfs and bind mounts vanish
 * with it, and reports the exit status and peak memory. The mounts are turned into shell commands
 * placed before the script, and one /bin/sh under unshare runs both. The availability check goes
 * through the same path with a trivial script.
 */
#include "root_namespace.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace fs = std::filesystem;

namespace nimbrel_test {

namespace {

constexpr const char* kUnshare = "/usr/bin/unshare";

// Single quotes for the shell, around any text.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // A quote cannot be escaped inside single quotes, so the string is closed and reopened
        // around it: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += "'";
    return out;
}

std::string preamble(const PrivateRoot& root) {
    // Private propagation comes first, so later mounts do not spread outside. Codes 90 to 92 tell
    // which kind of mount failed.
    std::string s = "mount --make-rprivate / || exit 90\n";
    for (const fs::path& d : root.tmpfs) s += "mount -t tmpfs tmpfs " + quoted(d.string()) + " || exit 91\n";
    for (const auto& [source, target] : root.binds)
        s += "mount --bind " + quoted(source.string()) + " " + quoted(target.string()) + " || exit 92\n";
    return s;
}

}  // namespace

std::optional<std::string> private_namespace_unavailable() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (::geteuid() != 0) return "needs root for a private mount namespace";
        if (::access(kUnshare, X_OK) != 0) return "unshare is not installed";
        PrivateRoot probe;
        // The probe mounts a tmpfs because a container may allow unshare yet refuse mounts.
        probe.tmpfs = {"/mnt"};
        if (run_in_private_namespace("true", probe).status != 0) return "mount namespaces are not available here";
        return std::nullopt;
    }();
    return reason;
}

NamespaceRun run_in_private_namespace(const std::string& script, const PrivateRoot& root) {
    NamespaceRun run;
    std::string text = "set -u\n" + preamble(root) + script;
    std::vector<std::string> args = {kUnshare, "-m", "/bin/sh", "-c", text};
    std::vector<char*> argv;
    // argv points into the strings of args, which must stay unchanged until the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, kUnshare, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return run;
    int wstatus = 0;
    struct rusage usage {};
    while (::wait4(pid, &wstatus, 0, &usage) < 0) {
        if (errno != EINTR) return run;
    }
    // Death by a signal is reported as shells do: SIGKILL, 9, gives 137.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.peak_rss_kib = usage.ru_maxrss;
    return run;
}

}  // namespace nimbrel_test
