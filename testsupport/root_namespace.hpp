// Running shell scripts as root in a private mount namespace, for the end-to-
// end tests that must run the built program as root (the daemon's files,
// other users' homes) without touching the machine's own files: every mount
// is made private first, fresh tmpfs are put over the directories the
// program writes, and test files (a passwd naming test users) are bound
// over the real ones, all inside the namespace only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel_test {

// Why scripts cannot run as root in a private mount namespace here (not
// root, no unshare, mount namespaces refused), or none when they can.
std::optional<std::string> private_namespace_unavailable();

// The first statement of a test that must run as root in a private mount
// namespace: where it cannot, the test is skipped with the reason, except
// under CI (CI set and not empty), which runs as root and where such a test
// must run, so there it fails.
#define NIMBREL_NEED_PRIVATE_NAMESPACE()                                        \
    if (auto nimbrel_why = ::nimbrel_test::private_namespace_unavailable()) {   \
        const char* nimbrel_ci = std::getenv("CI");                             \
        if (nimbrel_ci != nullptr && *nimbrel_ci != '\0') FAIL() << *nimbrel_why; \
        GTEST_SKIP() << *nimbrel_why;                                           \
    }

// What the namespace shows in place of the machine's own files.
struct PrivateRoot {
    // Each gets an empty tmpfs of its own.
    std::vector<std::filesystem::path> tmpfs = {"/etc/systemd/system", "/var/lib", "/var/cache", "/var/log"};
    // Each file (source) is bound over its target.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> binds;
};

struct NamespaceRun {
    int status = -1;        // the script's exit status (128 + signal when killed)
    long peak_rss_kib = 0;  // the largest peak resident size of any process of the run
};

// Runs `script` with /bin/sh -c as root in a new mount namespace, after the
// preamble that sets up `root` (a failing step there exits with 90 to 92),
// standard input /dev/null and output and errors inherited. Waits for it;
// the peak resident size is that of the largest process the run waited for.
NamespaceRun run_in_private_namespace(const std::string& script, const PrivateRoot& root = {});

}  // namespace nimbrel_test
