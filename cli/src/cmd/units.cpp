/*
 * Builds the text of the daemon's service, timer and environment files and reads values back out
 * of it. Writing and reading mirror each other: `service_text` doubles the characters that systemd
 * treats specially, and `exec_start_words` halves them again, with one rule for the executable and
 * another for its arguments. A change to one side therefore needs the same change on the other.
 * The line helpers serve the commands that edit a file in place; apart from `read_text`, the
 * functions work on text in memory alone.
 */
#include "cmd/units.hpp"

#include <fmt/format.h>

#include "utils/fs.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::cmd::units {

namespace {

// 16 * 2^20 = 16,777,216 bytes.
constexpr std::uint64_t kReadLimit = 16u << 20;

// Spelled out instead of std::isspace, which depends on the locale and is undefined for negative
// char values, as bytes of UTF-8 text can be.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string double_chars(std::string_view value, std::string_view chars) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        out += c;
        // With "%" in `chars`, "50%" becomes "50%%".
        if (chars.find(c) != std::string_view::npos) out += c;
    }
    return out;
}

std::string undouble_chars(std::string_view value, std::string_view chars) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        out += value[i];
        // A pair is skipped as a whole, so "%%%%" gives "%%" and not "%". A single "%", as in a
        // unit edited by hand, is kept: "a%b" stays "a%b".
        if (chars.find(value[i]) != std::string_view::npos && i + 1 < value.size() && value[i + 1] == value[i]) ++i;
    }
    return out;
}

}  // namespace

Status check_interval(std::uint64_t seconds) {
    if (seconds == 0) return Error("interval must be at least 1 second");
    // The limit itself is refused; the largest interval accepted is 18,446,744,073,708 seconds.
    if (seconds >= INTERVAL_LIMIT) {
        return Error(fmt::format("interval must be less than {} seconds (systemd cannot parse a longer timer period)",
                                 INTERVAL_LIMIT));
    }
    return ok_status();
}

Status check_executable_path(std::string_view path, std::string_view what) {
    if (path.find_first_of("\\'") != std::string_view::npos) {
        return Error(fmt::format(
            "{} must not contain backslash or single-quote characters (systemd refuses such an executable path)",
            what));
    }
    return ok_status();
}

std::string escape_specifiers(std::string_view value) { return double_chars(value, "%"); }
std::string escape_argument(std::string_view value) { return double_chars(value, "%$\\"); }
std::string unescape_specifiers(std::string_view value) { return undouble_chars(value, "%"); }
std::string unescape_argument(std::string_view value) { return undouble_chars(value, "%$\\"); }

std::string service_text(const ServiceUnit& unit) {
    // The leading space belongs to the optional part, so that without a tool path the ExecStart=
    // line ends right after the quoted endpoint.
    std::string tessit_arg;
    if (unit.tessit) tessit_arg = fmt::format(" --tessit-path \"{}\"", escape_argument(*unit.tessit));
    // The program gets only "%" doubled and the arguments also "$" and "\", as systemd treats the
    // two differently. The quotes keep a path with spaces in one word.
    return fmt::format(
        "[Unit]\n"
        "Description=Nimbrel Labs endpoint collector\n"
        "After=network-online.target\n"
        "Wants=network-online.target\n"
        "\n"
        "[Service]\n"
        "Type=oneshot\n"
        "Environment=\"{}={}\"\n"
        "Environment=\"NIMBREL_LOG_DIR={}\"\n"
        "EnvironmentFile={}\n"
        "ExecStart=\"{}\" collect --endpoint \"{}\"{}\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        unit.log_filter_var, unit.log_filter, escape_specifiers(unit.log_dir), escape_specifiers(unit.env_file),
        escape_specifiers(unit.program), escape_argument(unit.endpoint), tessit_arg);
}

std::string timer_text(std::uint64_t interval) {
    // OnBootSec= gives the first run after a boot, when the service has no earlier activation from
    // which OnUnitActiveSec= could count.
    return fmt::format(
        "[Unit]\n"
        "Description=Nimbrel Labs endpoint collector timer\n"
        "\n"
        "[Timer]\n"
        "OnBootSec=60\n"
        "OnUnitActiveSec={}\n"
        "Unit={}\n"
        "\n"
        "[Install]\n"
        "WantedBy=timers.target\n",
        interval, SERVICE_UNIT);
}

std::string env_line(std::string_view api_key) { return fmt::format("{}=\"{}\"", API_KEY_VAR, api_key); }

// The lines are views into `text`, which must outlive them. "a\r\nb" gives "a" and "b"; "a\n"
// gives just "a", so a caller that needs the final line end must note it separately.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Only a "\r" that stands before a "\n" is part of a line end; on an unterminated last
        // line it is kept.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines, bool final_newline) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The separator goes before each line but the first, so an empty list gives "" or, with
        // `final_newline`, "\n".
        if (i > 0) out += '\n';
        out += lines[i];
    }
    if (final_newline) out += '\n';
    return out;
}

std::string_view trim_start(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    return line.substr(i);
}

// As an example, ExecStart="/opt/a%%b/x" collect --endpoint "h$$1" gives the words /opt/a%b/x,
// collect, --endpoint and h$1.
std::optional<std::vector<std::string>> exec_start_words(std::string_view service_text) {
    constexpr std::string_view kKey = "ExecStart=";
    for (std::string_view line : split_lines(service_text)) {
        std::string_view rest = trim_start(line);
        if (rest.substr(0, kKey.size()) != kKey) continue;
        rest.remove_prefix(kKey.size());
        std::vector<std::string> words;
        for (;;) {
            rest = trim_start(rest);
            if (rest.empty()) break;
            std::string_view word;
            if (rest.front() == '"') {
                rest.remove_prefix(1);
                const std::size_t close = rest.find('"');
                // Without a closing quote `close` is npos, so `substr` takes the rest of the line
                // as the word and the loop then ends.
                word = rest.substr(0, close);
                rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
            } else {
                std::size_t end = 0;
                while (end < rest.size() && !is_blank(rest[end])) ++end;
                word = rest.substr(0, end);
                rest.remove_prefix(end);
            }
            // `words` is empty only for the executable, where "$" and "\" were not doubled and
            // must not be halved.
            words.push_back(words.empty() ? unescape_specifiers(word) : unescape_argument(word));
        }
        // The first ExecStart= line decides: when it is blank, later ones are not looked at.
        if (words.empty()) return std::nullopt;
        return words;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> install_dir_from_service(std::string_view service_text) {
    std::optional<std::vector<std::string>> words = exec_start_words(service_text);
    if (!words) return std::nullopt;
    // `front` is valid because `exec_start_words` gives no empty list. An executable written as ""
    // yields an empty path, which the next test turns away.
    const std::filesystem::path program(words->front());
    // The parent of "/" or of a bare name is no directory.
    if (!program.has_relative_path() || !program.has_parent_path()) return std::nullopt;
    std::filesystem::path dir = program.parent_path();
    if (dir.empty()) return std::nullopt;
    return dir;
}

Result<std::string> read_text(const std::filesystem::path& path) {
    auto r = utils::read_regular_file(path, true, kReadLimit);
    if (!r.ok()) {
        // The system's error number is carried along when there is one; the outer error adds which
        // file it was.
        Error cause = r.error().os_errno != 0 ? Error::os(r.error().message, r.error().os_errno) : Error(r.error().message);
        return Error(fmt::format("failed to read {}", path.string()), std::move(cause));
    }
    if (!utils::is_valid_utf8(r.value())) {
        return Error(fmt::format("failed to read {}", path.string()), Error("stream did not contain valid UTF-8"));
    }
    return std::move(r.value());
}

}  // namespace nimbrel_endpoint_cli::cmd::units
