// What the management commands take from the machine: the system locations
// they write, the running program, the environment they consult, the
// download locations and time limits, and where their progress lines go.
// Tests build their own; System::from_process() describes the real machine.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd {

// The expected SHA-256 digest (64 lower-case hexadecimal digits) of a
// release file. An empty digest means that the digest is not known.
struct ChecksumRow {
    std::string_view file_name;
    std::string_view sha256;
};

struct System {
    // Where the daemon's unit files and environment file live.
    std::filesystem::path unit_dir = "/etc/systemd/system";
    // The daemon's log directory.
    std::filesystem::path log_dir = "/var/log/nimbrel-labs";
    // The install directory of the daemon when no prefix is given.
    std::filesystem::path system_bin_dir = "/usr/local/bin";
    // The running program's path, or the system's error.
    std::function<Result<std::filesystem::path>()> current_exe;
    // The user's home directory (HOME, else the user database), and
    // SUDO_USER when it is set to valid UTF-8.
    std::optional<std::filesystem::path> home;
    std::optional<std::string> sudo_user;
    // PATH: where `osqueryi` and `systemctl` are looked up, and what the
    // install directory is compared with for the PATH advice.
    std::optional<std::string> path_var;
    // The installer's log filter (NIMBREL_LOG) when it is set to valid UTF-8.
    std::optional<std::string> log_filter;
    // Download base URLs.
    std::string tessit_base;
    std::string osquery_base;
    std::string cli_base;
    // The digests of the osquery release files.
    std::vector<ChecksumRow> osquery_checksums;
    // Limit of each download request.
    std::chrono::milliseconds download_timeout{300'000};
    // Limit of the `osqueryi --version` check.
    std::chrono::milliseconds osquery_check_timeout{10'000};
    // Standard output and standard error of the command's own lines.
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;

    // The daemon's three files.
    std::filesystem::path service_file() const;
    std::filesystem::path timer_file() const;
    std::filesystem::path env_file() const;

    // The directory of the running program; "cannot determine install
    // directory from current exe" when its path has no parent.
    Result<std::filesystem::path> current_exe_dir() const;

    // Writes `text` and a line end to `out` (or `err`).
    void say(std::string_view text) const;
    void warn(std::string_view text) const;

    // The machine the program runs on: the fixed system locations, the
    // process environment (NIMBREL_TESSIT_URL, NIMBREL_OSQUERY_URL and
    // NIMBREL_CLI_URL override the built-in download bases when set to valid
    // UTF-8, also when empty), the built-in osquery digest table, the
    // standard streams.
    static System from_process();
};

// An environment variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace nimbrel_endpoint_cli::cmd
