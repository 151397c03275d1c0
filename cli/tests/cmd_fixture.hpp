// A temporary machine for the management commands: the system directories
// under a temporary root, a fake program to install, a PATH that holds only
// the test's fake programs (a recording `systemctl` among them), and the
// command's own output captured.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/system.hpp"
#include "fixtures.hpp"

namespace nimbrel_cmd_test {

namespace fs = std::filesystem;

// The permission bits of a path (links not followed).
inline unsigned mode_of(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Every path below `root` (links not followed), relative, sorted; a
// directory ends with "/".
inline std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = it->path().lexically_relative(root).string();
        if (it->is_directory(ec) && !it->is_symlink(ec)) rel += "/";
        out.insert(rel);
    }
    return out;
}

// Runs `f` while files may grow to `bytes` at most (writes past it fail with
// EFBIG; SIGXFSZ is ignored meanwhile), and returns its result.
template <class F>
auto with_file_size_limit(rlim_t bytes, F&& f) {
    struct rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct sigaction ignore{}, saved{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved);
    struct rlimit small = old;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto result = f();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::sigaction(SIGXFSZ, &saved, nullptr);
    return result;
}

// Whether systemd-analyze is there to check unit files.
inline bool have_systemd_analyze() { return ::access("/usr/bin/systemd-analyze", X_OK) == 0; }

struct Verified {
    int status = -1;
    std::string err;
};

// Runs `systemd-analyze verify --man=no` on the unit files.
inline Verified systemd_verify(const std::vector<fs::path>& units, const fs::path& scratch) {
    std::string cmd = "/usr/bin/systemd-analyze verify --man=no";
    for (const auto& u : units) cmd += " '" + u.string() + "'";
    const fs::path err = scratch / "verify.err";
    cmd += " >/dev/null 2>'" + err.string() + "'";
    Verified v;
    const int rc = std::system(cmd.c_str());
    v.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    v.err = nimbrel_test::read_file(err);
    return v;
}

class Machine {
public:
    Machine() {
        for (const fs::path& d : {unit_dir(), bin(), home()}) fs::create_directories(d);
        fs::create_directories(fs::path(root_.path()) / "var" / "log");
        nimbrel_test::write_script(exe(), "echo nimbrel-endpoint-cli 1.4.0");
        set_systemctl({});
    }

    const fs::path& root() const { return root_.path(); }
    fs::path unit_dir() const { return root() / "etc" / "systemd" / "system"; }
    fs::path log_dir() const { return root() / "var" / "log" / "nimbrel-labs"; }
    fs::path system_bin() const { return root() / "usr" / "local" / "bin"; }
    fs::path home() const { return root() / "home" / "user"; }
    // The fake programs; PATH holds only this directory.
    fs::path bin() const { return root() / "fakebin"; }
    // The "running program" that self-install copies.
    fs::path exe() const { return root() / "build" / "nimbrel-endpoint-cli"; }
    fs::path calls_file() const { return root() / "systemctl.calls"; }

    // A fake systemctl that records its arguments, one call a line, and
    // exits with the code given for its first argument (0 otherwise).
    void set_systemctl(const std::map<std::string, int>& codes) {
        std::string body = "echo \"$*\" >> '" + calls_file().string() + "'\ncase \"$1\" in\n";
        for (const auto& [verb, code] : codes) body += "  " + verb + ") exit " + std::to_string(code) + ";;\n";
        body += "esac\nexit 0";
        nimbrel_test::write_script(bin() / "systemctl", body);
    }
    std::vector<std::string> systemctl_calls() const {
        std::vector<std::string> out;
        std::string text = nimbrel_test::read_file(calls_file());
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
    void clear_calls() const { fs::remove(calls_file()); }

    nimbrel_endpoint_cli::cmd::System system() {
        nimbrel_endpoint_cli::cmd::System s;
        s.unit_dir = unit_dir();
        s.log_dir = log_dir();
        s.system_bin_dir = system_bin();
        const fs::path exe_path = exe();
        s.current_exe = [exe_path]() -> nimbrel_endpoint_cli::Result<fs::path> { return exe_path; };
        s.home = home();
        s.path_var = bin().string();
        s.tessit_base = "http://127.0.0.1:1/unused";
        s.osquery_base = "http://127.0.0.1:1/unused";
        s.cli_base = "http://127.0.0.1:1/unused";
        s.download_timeout = std::chrono::seconds(20);
        s.osquery_check_timeout = std::chrono::seconds(5);
        s.out = [this](std::string_view t) { out += t; };
        s.err = [this](std::string_view t) { err += t; };
        return s;
    }

    std::string out;
    std::string err;

private:
    nimbrel_test::TempDir root_{"nimbrel-cmd"};
};

}  // namespace nimbrel_cmd_test
