// The daemon's files: the systemd service and timer units that run `collect`
// periodically and the environment file that holds the API key. Their
// formats are fixed here; `self-install` writes them, `self-reconfigure` and
// `set-interval` edit them, `self-uninstall` reads the program's path back.
//
// systemd expands %-specifiers everywhere in a unit file, so every "%" of a
// value is written "%%". In the arguments of ExecStart= it also expands
// "$NAME" and reads "\" escapes, so "$" is written "$$" and "\" "\\" there;
// in the executable word it does neither, and it refuses an executable path
// that holds "\" or "'" (check_executable_path). The readers undo exactly
// these escapes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::units {

inline constexpr const char* SERVICE_UNIT = "nimbrel-endpoint-run.service";
inline constexpr const char* TIMER_UNIT = "nimbrel-endpoint-run.timer";
inline constexpr const char* ENV_FILE = "nimbrel-endpoint-run.env";
inline constexpr const char* API_KEY_VAR = "NIMBREL_API_KEY";

// Intervals from this number of seconds on overflow systemd's time spans
// (microseconds in 64 bits): it ignores such an OnUnitActiveSec= setting.
inline constexpr std::uint64_t INTERVAL_LIMIT = 18'446'744'073'709ULL;

// Refuses an interval that would leave the timer without a period: 0, or one
// that systemd cannot parse.
Status check_interval(std::uint64_t seconds);

// Refuses an executable path that systemd would refuse: one holding "\" or
// "'". `what` names the path in the message ("binary path").
Status check_executable_path(std::string_view path, std::string_view what);

// "%" doubled (for any value in a unit file).
std::string escape_specifiers(std::string_view value);
// "%", "$" and "\" doubled (for an argument of ExecStart=).
std::string escape_argument(std::string_view value);
// The inverses.
std::string unescape_specifiers(std::string_view value);
std::string unescape_argument(std::string_view value);

// What the service unit is made of (values unescaped).
struct ServiceUnit {
    std::string log_filter_var;  // the log-filter variable's name
    std::string log_filter;
    std::string log_dir;
    std::string env_file;
    std::string program;
    std::string endpoint;
    std::optional<std::string> tessit;  // none with --skip-deps
};

std::string service_text(const ServiceUnit& unit);
std::string timer_text(std::uint64_t interval);
// The environment file's one line.
std::string env_line(std::string_view api_key);

// The lines of a text: split at "\n", a "\r" before it dropped; text after
// the last "\n" is a line too when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text);
// The lines joined with "\n", with a final "\n" when asked for.
std::string join_lines(const std::vector<std::string>& lines, bool final_newline);
// `line` without its leading white space.
std::string_view trim_start(std::string_view line);

// The words of the first line of a service unit that begins, after its
// indentation, with "ExecStart=": the executable and its arguments, each a
// double-quoted text (up to the next double quote, or the end of the line)
// or a run of characters without white space, with the escapes undone. None
// when there is no such line or it holds no word.
std::optional<std::vector<std::string>> exec_start_words(std::string_view service_text);

// The install directory that a service unit names: the parent directory of
// its ExecStart= executable. None when there is no executable or it has no
// parent.
std::optional<std::filesystem::path> install_dir_from_service(std::string_view service_text);

// Reads a daemon file whole as UTF-8 text (links followed; a file that is not
// a regular file, larger than 16 MiB or not UTF-8 is an error).
Result<std::string> read_text(const std::filesystem::path& path);

}  // namespace nimbrel_endpoint_cli::cmd::units
