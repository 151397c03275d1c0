// The `self-install` command: the program copied into its install directory
// with the PATH advice, the scanner tool `tessit` and osquery's `osqueryi`
// beside it (downloaded, verified and marked as managed), and with
// `--daemon` the systemd service and timer that run `collect` periodically.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/system.hpp"
#include "command_line.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::install {

// The installed program's file name.
inline constexpr const char* BINARY_NAME = "nimbrel-endpoint-cli";

// The pinned scanner tool.
inline constexpr const char* TESSIT_VERSION = "v0.6.1";
inline constexpr const char* TESSIT_ASSET = "tessit_Linux_x86_64.tar.gz";

// The pinned osquery (osquery-version.txt) and its release archive.
inline constexpr const char* OSQUERY_VERSION = "5.22.1";
inline constexpr const char* OSQUERY_ASSET = "osquery-5.22.1_1.linux_x86_64.tar.gz";
inline constexpr const char* OSQUERY_ENTRY = "opt/osquery/bin/osqueryd";

// The SHA-256 digests of the osquery release files of the pinned version,
// the one place they are kept. A row whose digest is empty has not been
// filled in from the published release yet: the download of that file is
// refused as if the row were missing.
inline constexpr std::array<ChecksumRow, 5> OSQUERY_CHECKSUMS{{
    {"osquery-5.22.1.pkg", ""},
    {"osquery-5.22.1_1.linux_x86_64.tar.gz", ""},
    {"osquery-5.22.1_1.linux_aarch64.tar.gz", ""},
    {"osquery-5.22.1.windows_x86_64.zip", ""},
    {"osquery-5.22.1.windows_arm64.zip", ""},
}};

// The command on the real machine.
Status run(const SelfInstall& options);
// The command with the machine given. For the daemon a relative --prefix is
// made absolute from the working directory, since systemd runs only an
// absolute executable path.
Status run_with(const SelfInstall& options, const System& system);

// The per-user install directory: ~/.local/bin of SUDO_USER's /home entry
// under sudo, else of the user's home; /usr/local/bin (the system's) for
// root or without a home.
std::filesystem::path default_prefix(const System& system);
std::filesystem::path default_prefix();

// Copies `source` (the running program, or a downloaded release) to
// "nimbrel-endpoint-cli" in `dir` (default_prefix() when none) with its
// permission bits plus 0755, through a temporary file renamed over the
// destination, and prints the install line and the PATH advice.
Status install_binary(const std::filesystem::path& source, const std::optional<std::filesystem::path>& dir,
                      const System& system);
// The same for bytes already in memory, given their permission bits.
Status install_binary_bytes(std::string_view bytes, unsigned mode, const std::filesystem::path& dir,
                            const System& system);

// Keeps a `tessit` in `dir` that reports the pinned version, or downloads,
// verifies, extracts and marks it.
Status ensure_tessit(const std::filesystem::path& dir, const System& system);
Status verify_tessit_sha256(std::string_view archive, std::string_view checksums, std::string_view asset);
// Places the archive's first regular entry named "tessit" (at any depth) at
// `dest` with mode 0755.
Status extract_tessit_from_tarball(std::string_view archive, const std::filesystem::path& dest);

// Writes the empty marker ".nimbrel-managed-{tool}" in `dir` (replacing
// whatever is there, a link included); a failure is only logged.
void record_managed_dep(const std::filesystem::path& dir, std::string_view tool);

// Keeps an `osqueryi` of the pinned version in `dir` or on PATH, or
// downloads, verifies, extracts and marks it.
Status ensure_osquery(const std::filesystem::path& dir, const System& system);
// Whether `program --version` reports `expected` within the time limit;
// logs and prints why not.
bool osquery_version_ok(const std::filesystem::path& program, std::string_view expected, const System& system);
Status verify_osquery_sha256(std::string_view archive, std::string_view expected);
// Places the archive's regular "opt/osquery/bin/osqueryd" (a leading "./"
// allowed) at `dest` with mode 0755; a missing or empty entry is an error.
Status install_osquery_platform(std::string_view archive, const std::filesystem::path& dest);

// Writes the daemon's environment, service and timer files, creates its log
// directory and enables the timer. The key has passed run's checks.
Status install_systemd_daemon(const std::filesystem::path& dir, bool skip_deps, std::uint64_t interval,
                              const std::string& api_key, const std::string& endpoint, const System& system);

}  // namespace nimbrel_endpoint_cli::cmd::install
