/*
 * Gathers what the commands need from the process and its environment into one `System` value, and
 * derives file paths and output lines from it. `from_process` reads the environment once, while
 * the running program's path is looked up only when `current_exe_dir` calls the stored function.
 * Commands print through `say` and `warn`, so whoever fills `out` and `err` decides where the
 * lines go.
 */
#include "cmd/system.hpp"

#include <cstdio>
#include <cstdlib>

#include "cmd/install.hpp"
#include "cmd/units.hpp"
#include "log.hpp"
#include "paths/paths.hpp"
#include "utils/bundled.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::cmd {

namespace {

void write_stream(std::FILE* stream, std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
    // Flushed on each call so that these lines keep their place among those of child processes
    // that write to the same streams.
    std::fflush(stream);
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !utils::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::filesystem::path System::service_file() const { return unit_dir / units::SERVICE_UNIT; }
std::filesystem::path System::timer_file() const { return unit_dir / units::TIMER_UNIT; }
std::filesystem::path System::env_file() const { return unit_dir / units::ENV_FILE; }

Result<std::filesystem::path> System::current_exe_dir() const {
    Result<std::filesystem::path> exe = current_exe();
    if (!exe) return std::move(exe).error();
    std::filesystem::path dir = exe->parent_path();
    // The parent of "/" is "/" itself, not empty, so the root needs the second test; a bare name
    // such as "tool" has an empty parent and fails the first.
    if (dir.empty() || !exe->has_relative_path()) return Error("cannot determine install directory from current exe");
    return dir;
}

void System::say(std::string_view text) const {
    // An unset `out` drops the line; calling an empty std::function would throw.
    if (out) out(std::string(text) + "\n");
}

void System::warn(std::string_view text) const {
    if (err) err(std::string(text) + "\n");
}

System System::from_process() {
    System s;
    s.current_exe = [] { return utils::bundled::current_exe(); };
    s.home = nimbrel_endpoint_paths::home_dir();
    s.sudo_user = env_text("SUDO_USER");
    // Taken as it stands, without the UTF-8 check that `env_text` makes for the other variables.
    if (const char* path = std::getenv("PATH")) s.path_var = path;
    s.log_filter = env_text(log::kLogFilterEnvVar);
    s.tessit_base = env_text("NIMBREL_TESSIT_URL").value_or(NIMBREL_TESSIT_DOWNLOAD_URL);
    s.osquery_base = env_text("NIMBREL_OSQUERY_URL").value_or(NIMBREL_OSQUERY_DOWNLOAD_URL);
    s.cli_base = env_text("NIMBREL_CLI_URL").value_or(NIMBREL_RELEASE_CDN_URL);
    // The rows hold views, so this copies no characters; the text behind them must outlive the
    // `System`.
    s.osquery_checksums.assign(install::OSQUERY_CHECKSUMS.begin(), install::OSQUERY_CHECKSUMS.end());
    s.out = [](std::string_view text) { write_stream(stdout, text); };
    s.err = [](std::string_view text) { write_stream(stderr, text); };
    return s;
}

}  // namespace nimbrel_endpoint_cli::cmd
