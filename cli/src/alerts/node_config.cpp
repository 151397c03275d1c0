/*
 * Finds Node package managers whose release cooldown is unset, unreadable, invalid or too short,
 * and returns one alert for each such finding. NodeConfigAlertEngine::run detects the installed
 * tools once, then walks the homes; for each tool, observe_tool reads its settings file and yields
 * a FileObservation, and evaluate_observation turns that into an alert or nothing. The observation
 * is the hand-over point: the readers for .npmrc, YAML and JSON deliver the setting as text, and
 * the unit rules are applied afterwards by parse_cooldown. Files of one home are read under that
 * owner's identity, and the .npmrc is parsed once per home because npm and pnpm share it.
 */
#include "alerts/node_config.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "collectors/support.hpp"
#include "log.hpp"
#include "utils/env.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/json_writer.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::alerts::node_config {

namespace fs = std::filesystem;
namespace semver = utils::semver;
using namespace observation;

namespace {

// One row per tool: the command to run, the key looked up in its settings file, and the lowest
// version that is examined. detect_tools passes over an older installation, so it raises no alert.
struct ToolInfo {
    std::string_view name;
    std::string_view setting;
    semver::Version minimum;
};

// info() indexes this table with the numeric value of Tool, so the rows must stay in the order of
// the enumerators. A row out of place would pair a tool with another one's setting and minimum
// version without a compile error.
const std::array<ToolInfo, 4>& tool_table() {
    static const std::array<ToolInfo, 4> table = {{
        {"npm", "min-release-age", {11, 10, 0, {}, {}}},
        {"pnpm", "minimumReleaseAge", {10, 16, 0, {}, {}}},
        {"yarn", "npmMinimalAgeGate", {4, 10, 0, {}, {}}},
        {"ncu", "cooldown", {17, 0, 0, {}, {}}},
    }};
    return table;
}

// The index is not range checked; the argument has to be one of the four enumerators the table has
// rows for.
const ToolInfo& info(Tool tool) { return tool_table()[static_cast<std::size_t>(tool)]; }

// Paths are bytes on POSIX and need not be UTF-8, while alert texts and log fields are text, so
// undecodable bytes are replaced rather than passed on. The result is for display and should not
// be used to open the file again.
std::string shown(const fs::path& path) { return utils::utf8_lossy(path.native()); }

std::string trimmed(std::string_view text) { return std::string(utils::trim_unicode(text)); }

// True for an empty string as well, so a caller that needs at least one digit has to check that
// separately, as core_int and yarn_number_syntax do.
bool all_ascii_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A number as its reader would write it: integers plainly, other values in
// their shortest round-trip form with at least one fraction digit.
std::string float_text(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    // Keeps a whole float apart from an integer: 7.0 is printed by to_chars as "7" and becomes
    // "7.0", while "1e+30" already shows its exponent and is left alone.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string_view display_name(Tool tool) { return info(tool).name; }
std::string_view setting_name(Tool tool) { return info(tool).setting; }
const semver::Version& minimum_version(Tool tool) { return info(tool).minimum; }

// ---------------------------------------------------------------------------
// Versions

std::optional<semver::Version> parse_version_output(std::string_view stdout_text) {
    // Tool output may hold arbitrary bytes, so it is decoded first. The line views below point
    // into this string, which therefore has to outlive the loop.
    const std::string text = utils::utf8_lossy(stdout_text);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line = utils::trim_unicode(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        // Accepts both "v11.10.0" and "11.10.0"; one leading letter is dropped, since it is not
        // part of a semantic version.
        if (line.front() == 'v') line.remove_prefix(1);
        auto version = semver::parse(line);
        // The first line that is not blank decides. If it is no version, the search ends there
        // instead of trying later lines, so a banner before the number leaves the tool undetected.
        if (!version.ok()) return std::nullopt;
        return std::move(version).value();
    }
    return std::nullopt;
}

// Runs the tool with --version, searched in the configured path value when there is one and in the
// process's PATH otherwise. No output text and output without a version look the same to the
// caller: no value, which detect_tools treats as not installed.
std::optional<semver::Version> RealVersionDetector::version(std::string_view tool) {
    collectors::Context context;
    context.path = options_.path_value ? options_.path_value : utils::env_var("PATH");
    auto text = collectors::tool_output_text(context, std::string(tool), {"--version"},
                                             options_.timeout.value_or(kTimeout));
    if (!text) return std::nullopt;
    return parse_version_output(*text);
}

std::vector<DetectedTool> detect_tools(VersionDetector& detector) {
    std::vector<DetectedTool> out;
    for (Tool tool : kTools) {
        auto version = detector.version(display_name(tool));
        // The minimum itself qualifies. Semver precedence ranks a pre-release below its release,
        // so npm 11.10.0-rc.1 is skipped while 11.10.0 is kept.
        if (version && semver::compare_precedence(*version, minimum_version(tool)) >= 0)
            out.push_back(DetectedTool{tool, std::move(*version)});
    }
    return out;
}

// ---------------------------------------------------------------------------
// Reading settings files

SettingsFile read_settings_file(const fs::path& path, std::uint64_t limit) {
    using Outcome = SettingsFile::Outcome;
    // A failed read is reported through outcome and error, not by an exception or a Result, so
    // callers can treat "not there" and "could not be read" differently. The text is filled in for
    // Outcome::Read alone.
    SettingsFile file;
    struct stat st{};
    // stat follows links, so a link is judged by its target, and a dangling link gives ENOENT and
    // counts as not found.
    if (::stat(path.c_str(), &st) != 0) {
        // errno is saved at once because later library calls may overwrite it.
        const int err = errno;
        file.outcome = err == ENOENT ? Outcome::NotFound : Outcome::StatFailed;
        file.error = utils::os_error_text(err);
        return file;
    }
    file.size = static_cast<std::uint64_t>(st.st_size);
    // Type and size are checked from the metadata before anything is opened. The limit is handed
    // to the reader again because the file can grow or be replaced between the two calls. A file
    // of exactly the limit is accepted.
    Result<std::string, utils::ReadError> read =
        !S_ISREG(st.st_mode) ? Result<std::string, utils::ReadError>(
                                   utils::ReadError{utils::ReadError::Kind::NotRegular, 0, "not a regular file"})
        : file.size > limit
            ? Result<std::string, utils::ReadError>(utils::ReadError{utils::ReadError::Kind::TooLarge, 0, "file too large"})
            : utils::read_regular_file(path, /*follow_links=*/true, limit);
    if (!read.ok()) {
        // The reader can still report NotFound, NotRegular or TooLarge after a good stat, as the
        // path may have changed meanwhile; these map to the same outcomes as if stat had seen
        // them.
        switch (read.error().kind) {
            case utils::ReadError::Kind::NotFound: file.outcome = Outcome::NotFound; break;
            case utils::ReadError::Kind::NotRegular: file.outcome = Outcome::NotRegular; break;
            case utils::ReadError::Kind::TooLarge: file.outcome = Outcome::TooLarge; break;
            case utils::ReadError::Kind::Io: file.outcome = Outcome::ReadFailed; break;
        }
        file.error = std::move(read).error().message;
        return file;
    }
    // The parsers and alert texts downstream work on UTF-8, so other content is turned away here
    // and counts as a failed read, not as a missing setting.
    if (!utils::is_valid_utf8(read.value())) {
        file.outcome = Outcome::ReadFailed;
        file.error = "stream did not contain valid UTF-8";
        return file;
    }
    file.outcome = Outcome::Read;
    file.text = std::move(read).value();
    return file;
}

// ---------------------------------------------------------------------------
// .npmrc

std::vector<NpmrcEntry> parse_npmrc(std::string_view text) {
    std::vector<NpmrcEntry> entries;
    std::uint32_t number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = utils::trim_unicode(text.substr(start, end - start));
        start = end + 1;
        // Counted before any line is skipped, so that blank lines and comments are included and
        // the number matches what an editor shows. It stops at the maximum instead of wrapping to
        // 0.
        if (number != std::numeric_limits<std::uint32_t>::max()) ++number;
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[' && line.back() == ']') continue;
        // Split at the first "=", so a value may contain more of them: "a=b=c" gives key "a" and
        // value "b=c".
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = utils::trim_unicode(line.substr(0, eq));
        if (key.empty()) continue;
        std::string_view value = utils::trim_unicode(line.substr(eq + 1));
        // The size check keeps a lone quote character from being taken as both the opening and the
        // closing one. Blanks inside the quotes survive, as trimming was done before.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        entries.push_back(NpmrcEntry{std::string(key), std::string(value), number});
    }
    return entries;
}

// Turns the file outcome into either entries or one failure that holds for every setting looked up
// in it. A file that is no regular file or is too large counts as Missing, so its alert says the
// cooldown is not configured; a stat or read error counts as Unreadable, and its alert carries the
// reason.
ParsedNpmrc read_npmrc(const fs::path& home) {
    using Outcome = SettingsFile::Outcome;
    const fs::path path = home / ".npmrc";
    SettingsFile file = read_settings_file(path, kNpmrcLimit);
    ParsedNpmrc parsed;
    switch (file.outcome) {
        case Outcome::Read:
            parsed.entries = parse_npmrc(file.text);
            break;
        case Outcome::NotFound:
            parsed.failure = Missing{};
            break;
        case Outcome::StatFailed:
            NLOG_DEBUG(kTarget, "could not stat .npmrc", log::field("path", shown(path)),
                       log::display("error", file.error));
            parsed.failure = Unreadable{"stat error: " + file.error};
            break;
        case Outcome::NotRegular:
            NLOG_DEBUG(kTarget, "skipping .npmrc: not a regular file", log::field("path", shown(path)));
            parsed.failure = Missing{};
            break;
        case Outcome::TooLarge:
            NLOG_DEBUG(kTarget, "skipping .npmrc: exceeds size cap", log::field("path", shown(path)),
                       log::field("size", file.size));
            parsed.failure = Missing{};
            break;
        case Outcome::ReadFailed:
            NLOG_DEBUG(kTarget, "could not read .npmrc", log::field("path", shown(path)),
                       log::display("error", file.error));
            parsed.failure = Unreadable{"read error: " + file.error};
            break;
    }
    return parsed;
}

FileObservation observe_npmrc_field(const ParsedNpmrc& npmrc, std::string_view setting) {
    // A file-level failure comes first, since the entries are empty then and the lookup would
    // otherwise report KeyAbsent and lose the reason.
    if (npmrc.failure) return *npmrc.failure;
    // Both sides are lowered for the comparison, so the key in the file matches whatever its ASCII
    // case.
    const std::string wanted = utils::ascii_lower(setting);
    for (const NpmrcEntry& entry : npmrc.entries) {
        if (utils::ascii_lower(entry.key) == wanted) return Value{entry.value, entry.line};
    }
    return KeyAbsent{};
}

// ---------------------------------------------------------------------------
// YAML
//
// yaml-cpp gives untyped scalars and keeps duplicate keys. The setting is
// taken from the parser's events into a value of our own: plain scalars
// resolved by the YAML 1.2 core schema, duplicate keys refused, nesting and
// alias expansion bounded.

namespace {

// YamlValue and YamlMember contain each other. The forward declaration is enough because
// std::vector may be declared with an incomplete element type, as long as the type is complete
// before the vector's members are used.
struct YamlMember;

// One parsed node, where kind tells which of the other fields count. A Tagged node must hold
// exactly one item, because render() reads items.front() without a check.
struct YamlValue {
    enum class Kind { Null, Bool, Number, String, Sequence, Mapping, Tagged };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;                 // Number: its text; String: the string; Tagged: the tag
    std::vector<YamlValue> items;     // Sequence; Tagged: the one tagged value
    std::vector<YamlMember> members;  // Mapping
};

struct YamlMember {
    YamlValue key;
    YamlValue value;
};

// The number of collections that may be open at once: SettingScan::open refuses to start another
// one when 128 are already on the stack.
constexpr int kYamlDepthLimit = 128;
constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

YamlValue yaml_scalar(YamlValue::Kind kind, std::string text = {}) {
    YamlValue v;
    v.kind = kind;
    v.text = std::move(text);
    return v;
}

std::optional<bool> core_bool(std::string_view s) {
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    return std::nullopt;
}

// An empty plain scalar is null too, so a key with nothing after its colon has the value null and
// is not absent.
bool core_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// [-+]? ( \.[0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool core_float_syntax(std::string_view s) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - from;
    };
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    } else {
        if (digits() == 0) return false;
        if (i < s.size() && s[i] == '.') {
            ++i;
            digits();
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        if (digits() == 0) return false;
    }
    // Text left over means it is no number: "1.2.3" stops at the second point with i at 3 of 5,
    // and "7d" stops at 1 of 2, so both end up as strings.
    return i == s.size();
}

std::optional<std::string> core_float(std::string_view s) {
    std::string_view body = s;
    const bool negative = !body.empty() && body.front() == '-';
    // from_chars does not accept a leading "+", so the sign is cut off here and a minus is applied
    // to the result at the end.
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
    if (body == ".inf" || body == ".Inf" || body == ".INF") return std::string(negative ? "-.inf" : ".inf");
    // Compared with the whole text, not the body, so a signed "-.nan" does not match and remains a
    // string.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::string(".nan");
    if (!core_float_syntax(s)) return std::nullopt;
    double d = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), d);
    // from_chars leaves d untouched when the value is out of range, so the text has to tell which
    // end was passed: "1e-400" has a minus after the "e" and becomes 0.0, "1e400" has none and
    // becomes .inf. Without an exponent, a first nonzero digit behind the point means too small.
    if (r.ec == std::errc::result_out_of_range) {
        // Too small or too large for a double: the sign of the exponent tells.
        const std::size_t e = body.find_first_of("eE");
        const bool tiny = e != std::string_view::npos ? body.find('-', e) != std::string_view::npos
                                                      : body.find_first_of("123456789") >= body.find('.');
        d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    return float_text(negative ? -d : d);
}

// Decimal, 0x hexadecimal or 0o octal, with an optional sign; a decimal with
// a leading zero is text. Values beyond 64 bits are floats.
std::optional<std::string> core_int(std::string_view s) {
    std::string_view body = s;
    const bool negative = !body.empty() && body.front() == '-';
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
    int base = 10;
    // Prefixed forms are converted to decimal text: "0x1F" gives "31" and "-0o17" gives "-15". The
    // size test leaves a bare "0x" to the branch below, which rejects it.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
        base = body[1] == 'x' ? 16 : 8;
        body.remove_prefix(2);
    } else if (body.empty() || !all_ascii_digits(body)) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
    // Only a decimal value turns into a float on overflow. A hexadecimal or octal one that does
    // not fit gives nothing here and is no float by syntax either, so resolve_plain keeps it as a
    // string.
    if (r.ec == std::errc::result_out_of_range && base == 10) return core_float(s);
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
    if (!negative) return std::to_string(magnitude);
    // Zero is handled before the range test because magnitude - 1 would wrap around. It also makes
    // "-0" come out as "0".
    if (magnitude == 0) return std::string("0");
    // The negative range reaches one further than the positive one: a magnitude of 2^63 gives 2^63
    // - 1 after the subtraction and still passes, 2^63 + 1 does not.
    if (magnitude - 1 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return base == 10 ? core_float(s) : std::nullopt;
    }
    return "-" + std::to_string(magnitude);
}

// Leading zeros followed by digits only: text in YAML 1.2.
bool digits_with_leading_zero(std::string_view s) {
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    return s.size() > 1 && s.front() == '0' && all_ascii_digits(s);
}

// Gives an unquoted scalar its type; the order of the tests matters. Numbers keep their normalized
// text instead of a numeric value, so "0x10" is passed on as "16".
YamlValue resolve_plain(const std::string& s) {
    if (core_null(s)) return yaml_scalar(YamlValue::Kind::Null);
    // Has to come before core_int, which would read "010" as 10. A single "0" is not caught here
    // and becomes a number.
    if (digits_with_leading_zero(s)) return yaml_scalar(YamlValue::Kind::String, s);
    if (auto b = core_bool(s)) {
        YamlValue v = yaml_scalar(YamlValue::Kind::Bool);
        v.boolean = *b;
        return v;
    }
    if (auto n = core_int(s)) return yaml_scalar(YamlValue::Kind::Number, std::move(*n));
    if (auto f = core_float(s)) return yaml_scalar(YamlValue::Kind::Number, std::move(*f));
    return yaml_scalar(YamlValue::Kind::String, s);
}

// The debug rendering used in reasons: Null, Bool(true), Number(7),
// String("x"), Sequence [..], Mapping {..}, TaggedValue { tag: !t, value: .. }.
void render(const YamlValue& v, std::string& out) {
    switch (v.kind) {
        case YamlValue::Kind::Null: out += "Null"; return;
        case YamlValue::Kind::Bool: out += v.boolean ? "Bool(true)" : "Bool(false)"; return;
        case YamlValue::Kind::Number: out += "Number(" + v.text + ")"; return;
        case YamlValue::Kind::String: out += "String(" + log::debug_quote(v.text) + ")"; return;
        case YamlValue::Kind::Sequence:
            out += "Sequence [";
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i > 0) out += ", ";
                render(v.items[i], out);
            }
            out += "]";
            return;
        case YamlValue::Kind::Mapping:
            out += "Mapping {";
            for (std::size_t i = 0; i < v.members.size(); ++i) {
                if (i > 0) out += ", ";
                render(v.members[i].key, out);
                out += ": ";
                render(v.members[i].value, out);
            }
            out += "}";
            return;
        case YamlValue::Kind::Tagged:
            out += "TaggedValue { tag: " + v.text + ", value: ";
            render(v.items.front(), out);
            out += " }";
            return;
    }
}

std::string rendered(const YamlValue& v) {
    std::string out;
    render(v, out);
    return out;
}

std::string mark_text(const YAML::Mark& mark) {
    // yaml-cpp counts lines and columns from 0, hence the + 1 for readers. A null mark has no
    // position and adds nothing to the message.
    if (mark.is_null()) return {};
    return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

// Ends the parse at the first problem; its text is the reader's error.
struct YamlStop {
    std::string message;
};

// Counts the node itself and everything below it, keys included: {a: 1, b: [2, 3]} gives 7, namely
// the mapping, two keys, the scalar 1, the sequence and its two items. This is the price of one
// alias to that node.
std::size_t node_count(const YamlValue& v) {
    std::size_t n = 1;
    for (const auto& item : v.items) n += node_count(item);
    for (const auto& m : v.members) n += node_count(m.key) + node_count(m.value);
    return n;
}

// Takes what the setting needs from the parser's events of one document:
// the top-level keys, the value of the setting's key, and every anchored
// node (an alias may repeat it). Other values are passed over, so a large
// file costs little memory; every mapping's keys are still checked for
// duplicates. Nesting, and the nodes that are built (alias copies
// included), are bounded.
class SettingScan final : public YAML::EventHandler {
public:
    // The budget is the number of nodes that may be charged by spend() over the whole scan.
    SettingScan(std::string_view setting, std::size_t budget) : setting_(setting), budget_(budget) {}

    bool root_is_mapping() const { return root_is_mapping_; }
    const std::optional<YamlValue>& value() const { return value_; }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        // wanted() is evaluated before complete() runs, which matters because complete() flips the
        // parent between key and value and would change the answer. The other callbacks keep the
        // same order.
        complete(yaml_scalar(YamlValue::Kind::Null), anchor, mark, wanted(anchor));
    }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        // An anchor is recorded when its node is finished. An alias inside the very node it names,
        // as in "&a [*a]", is therefore not found and ends the parse instead of recursing.
        if (it == anchors_.end()) throw YamlStop{"unknown anchor" + mark_text(mark)};
        // Asked with NullAnchor on purpose: the anchor passed to this callback names the target
        // and does not declare one, and passing it on would make every alias count as wanted.
        const bool build = wanted(YAML::NullAnchor);
        // The whole copy is charged before it is made, so a chain of aliases that each repeat the
        // one before runs out of budget before it runs up memory.
        if (build) spend(it->second.second, mark);
        complete(build ? it->second.first : YamlValue{}, YAML::NullAnchor, mark, build);
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& text) override {
        const bool build = wanted(anchor);
        // A value that is not wanted is replaced by an empty placeholder, so that the parent still
        // moves on to its next key. Its tag is not looked at, so an ill-typed "!!int x" is an
        // error just where the node is kept.
        complete(build ? scalar(tag, text, mark) : YamlValue{}, anchor, mark, build);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(false, mark, tag, anchor);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        // An empty stack means this is the document's root. extract_yaml_field relies on the flag
        // to treat a scalar or sequence root as a file without the key.
        if (frames_.empty()) root_is_mapping_ = true;
        open(true, mark, tag, anchor);
    }
    void OnMapEnd() override { close(); }

private:
    // State of one collection that is still open. The frames form a stack with the innermost last,
    // and a finished node is placed in the frame that is then on top.
    struct Frame {
        bool mapping = false;
        bool build = false;
        YamlValue value;
        std::string tag;
        YAML::anchor_t anchor = YAML::NullAnchor;
        YAML::Mark mark;
        // Mappings: whether the next node is a key, the pending key, and
        // the keys seen.
        bool at_key = true;
        std::optional<YamlValue> key;
        bool key_is_setting = false;
        std::set<std::string> keys;
    };

    // Whether the node about to start is kept.
    bool wanted(YAML::anchor_t anchor) const {
        // An anchored node is kept wherever it stands, since a later alias may bring it in as the
        // setting's value.
        if (anchor != YAML::NullAnchor) return true;
        if (frames_.empty()) return false;
        const Frame& parent = frames_.back();
        // Inside a node that is being built, everything below is needed as well.
        if (parent.build) return true;
        if (parent.mapping && parent.at_key) return true;  // keys are always compared
        // Just the root mapping's own key counts, hence the depth of 1. With "cooldown" as the
        // setting, the 7 in "cooldown: 7" is kept, but in "x: {cooldown: 7}" the inner mapping is
        // the second frame and its 7 is passed over.
        return parent.mapping && frames_.size() == 1 && parent.key_is_setting;
    }

    void spend(std::size_t nodes, const YAML::Mark& mark) {
        // Compared before subtracting, because the budget is unsigned and would wrap to a huge
        // allowance.
        if (nodes > budget_) throw YamlStop{"repetition limit exceeded" + mark_text(mark)};
        budget_ -= nodes;
    }

    YamlValue scalar(const std::string& tag, const std::string& text, const YAML::Mark& mark) {
        spend(1, mark);
        // yaml-cpp reports "?" for an untagged plain scalar and "!" for a quoted one. So 7 is
        // resolved to a number, while "7" in quotes stays a string.
        if (tag.empty() || tag == "?") return resolve_plain(text);
        if (tag == "!") return yaml_scalar(YamlValue::Kind::String, text);
        if (tag.compare(0, kCoreTag.size(), kCoreTag) != 0) return tagged(tag, resolve_plain(text));
        // One of the core schema's own tags (!!str, !!int, ...).
        const std::string name = tag.substr(kCoreTag.size());
        if (name == "str") return yaml_scalar(YamlValue::Kind::String, text);
        YamlValue plain = resolve_plain(text);
        // Tagged stands for "no expected kind" here. That is unambiguous because resolve_plain
        // does not return it; a core tag without a rule of its own, such as !!binary, is then kept
        // as a tagged value.
        const YamlValue::Kind expected = name == "null"                    ? YamlValue::Kind::Null
                                         : name == "bool"                  ? YamlValue::Kind::Bool
                                         : name == "int" || name == "float" ? YamlValue::Kind::Number
                                                                            : YamlValue::Kind::Tagged;
        if (expected == YamlValue::Kind::Tagged) return tagged("!!" + name, std::move(plain));
        if (plain.kind != expected)
            throw YamlStop{fmt::format("invalid value: {}, expected !!{}", log::debug_quote(text), name) + mark_text(mark)};
        return plain;
    }

    static YamlValue tagged(const std::string& tag, YamlValue inner) {
        YamlValue v;
        v.kind = YamlValue::Kind::Tagged;
        // The tag must not be empty, because front() is read. Callers see to that: scalar() and
        // close() deal with empty tags before they get here.
        v.text = tag.front() == '!' ? tag : "!" + tag;
        v.items.push_back(std::move(inner));
        return v;
    }

    void open(bool mapping, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
        // Tested before the push, so 128 collections can be open and the next one inside them ends
        // the parse.
        if (frames_.size() >= static_cast<std::size_t>(kYamlDepthLimit))
            throw YamlStop{"recursion limit exceeded" + mark_text(mark)};
        Frame f;
        f.mapping = mapping;
        // Must be asked while the parent is still on top of the stack; after the push, wanted()
        // would consult the new frame itself.
        f.build = wanted(anchor);
        if (f.build) spend(1, mark);
        f.value.kind = mapping ? YamlValue::Kind::Mapping : YamlValue::Kind::Sequence;
        f.tag = tag;
        f.anchor = anchor;
        f.mark = mark;
        frames_.push_back(std::move(f));
    }

    void close() {
        Frame f = std::move(frames_.back());
        // The frame is taken off before complete() is called, so that complete() finds the parent
        // on top and not the collection that just ended.
        frames_.pop_back();
        // The core tags !!map and !!seq say nothing new when they fit the collection, so they are
        // treated like no tag. A collection that was not built is not wrapped either, as its
        // content was dropped.
        const bool untagged = f.tag.empty() || f.tag == "?" || f.tag == "!" ||
                              f.tag == std::string(kCoreTag) + (f.mapping ? "map" : "seq");
        YamlValue v = untagged || !f.build ? std::move(f.value) : tagged(f.tag, std::move(f.value));
        complete(std::move(v), f.anchor, f.mark, f.build);
    }

    // A finished node: remembered under its anchor, then placed in its parent.
    void complete(YamlValue v, YAML::anchor_t anchor, const YAML::Mark& mark, bool built) {
        // The value is copied because it may also be placed in the parent below. Its size is
        // stored along with it, so each alias can be charged without counting again.
        if (anchor != YAML::NullAnchor) anchors_[anchor] = {v, node_count(v)};
        // The root has no parent to be placed in. Its setting was already captured in value_ when
        // that member was finished.
        if (frames_.empty()) return;
        Frame& parent = frames_.back();
        if (!parent.mapping) {
            if (parent.build) parent.value.items.push_back(std::move(v));
            return;
        }
        if (parent.at_key) {
            // Strings are compared in quoted form and other keys as rendered, so 7 and "7" are
            // different keys, while 1 and 0x1 both become Number(1) and count as duplicates. Keys
            // are built in every mapping, which is why this check works in those that are passed
            // over too.
            std::string key_text = v.kind == YamlValue::Kind::String ? log::debug_quote(v.text) : rendered(v);
            if (!parent.keys.insert(std::move(key_text)).second) {
                throw YamlStop{"duplicate entry with key " +
                               (v.kind == YamlValue::Kind::String ? log::debug_quote(v.text) : rendered(v)) +
                               mark_text(mark)};
            }
            // Must read v before it is moved into parent.key. Only a string key can match, and its
            // case has to agree exactly, unlike in .npmrc.
            parent.key_is_setting = v.kind == YamlValue::Kind::String && v.text == setting_;
            parent.key = std::move(v);
            parent.at_key = false;
            return;
        }
        // Copied rather than moved, because the root mapping is itself built when it carries an
        // anchor, and then the next line still needs the value.
        if (frames_.size() == 1 && parent.key_is_setting && built) value_ = v;
        if (parent.build) parent.value.members.push_back(YamlMember{std::move(*parent.key), std::move(v)});
        // Puts the mapping back to waiting for a key. Were key_is_setting left set, the next
        // member could be taken for the setting's value.
        parent.key.reset();
        parent.key_is_setting = false;
        parent.at_key = true;
    }

    std::string setting_;
    std::size_t budget_;
    std::vector<Frame> frames_;
    std::map<YAML::anchor_t, std::pair<YamlValue, std::size_t>> anchors_;
    bool root_is_mapping_ = false;
    std::optional<YamlValue> value_;
};

std::string must_be_text_or_number(std::string_view setting, std::string_view got) {
    return fmt::format("`{}` must be a string or number, got {}", setting, got);
}

}  // namespace

// Returns the setting as text, without a line number. An empty document, a root that is no mapping
// and a missing key all give KeyAbsent, while a value of the wrong kind gives Unreadable:
// "npmMinimalAgeGate: true" is reported as "must be a string or number, got Bool(true)".
FileObservation extract_yaml_field(std::string_view text, std::string_view setting) {
    // yaml-cpp's reader misbehaves on text that is not UTF-8; settings files
    // that are not UTF-8 are unreadable before they get here.
    if (!utils::is_valid_utf8(text)) return Unreadable{"yaml parse error: stream did not contain valid UTF-8"};
    // Without aliases a document has about as many nodes as bytes at most;
    // the rest bounds what aliases may repeat.
    SettingScan scan(setting, text.size() + 1024);
    // Problems found by the scan, by yaml-cpp and by the allocator arrive as different exception
    // types. All three become Unreadable, so one bad file yields an alert and the other tools and
    // homes are still looked at.
    try {
        switch (collectors::read_first_yaml_document(text, scan)) {
            case collectors::YamlDocuments::None: return KeyAbsent{};
            case collectors::YamlDocuments::One: break;
            case collectors::YamlDocuments::More:
                return Unreadable{
                    "yaml parse error: deserializing from YAML containing more than one document is not supported"};
        }
    } catch (const YamlStop& stop) {
        return Unreadable{"yaml parse error: " + stop.message};
    } catch (const YAML::Exception& e) {
        return Unreadable{"yaml parse error: " + std::string(e.what())};
    } catch (const std::bad_alloc&) {
        return Unreadable{"yaml parse error: out of memory"};
    }
    // A key that is present with an empty value passes this test, because value_ then holds a Null
    // node; it is reported as the wrong kind further down.
    if (!scan.root_is_mapping() || !scan.value()) return KeyAbsent{};
    const YamlValue& value = *scan.value();
    if (value.kind == YamlValue::Kind::Number || value.kind == YamlValue::Kind::String) return Value{value.text, {}};
    return Unreadable{must_be_text_or_number(setting, rendered(value))};
}

// ---------------------------------------------------------------------------
// JSON

namespace {

// To be called for numbers only: whatever is neither Int nor Uint is read as a double. A JSON 7
// gives "7" and 7.5 gives "7.5".
std::string json_number_text(const utils::json::Value& v) {
    switch (v.kind()) {
        case utils::json::Value::Kind::Int: return std::to_string(v.as_int());
        case utils::json::Value::Kind::Uint: return std::to_string(v.as_uint());
        default: return float_text(v.as_double());
    }
}

// Serializes a value of the wrong kind so that the reason can quote it. It recurses through arrays
// and objects, and the caller owns both the writer and its buffer.
void write_compact(const utils::json::Value& v, utils::json::Writer& w) {
    using Kind = utils::json::Value::Kind;
    switch (v.kind()) {
        case Kind::Null: w.value(nullptr); return;
        case Kind::Bool: w.boolean(v.as_bool()); return;
        case Kind::Int: w.value(v.as_int()); return;
        case Kind::Uint: w.value(v.as_uint()); return;
        case Kind::Float: w.value(v.as_double()); return;
        case Kind::String: w.string(v.as_string()); return;
        case Kind::Array:
            w.begin_array();
            for (const auto& item : v.items()) write_compact(item, w);
            w.end_array();
            return;
        case Kind::Object:
            w.begin_object();
            for (const auto& m : v.members()) {
                w.key(m.key);
                write_compact(m.value, w);
            }
            w.end_object();
            return;
    }
}

}  // namespace

FileObservation extract_json_field(std::string_view text, std::string_view setting) {
    // The one member is taken from the parser's events; the rest of the
    // document is checked and dropped without being built. The last of
    // repeated keys counts, as with JSON.parse.
    const std::string_view keys[] = {setting};
    utils::json::MemberOptions options;
    options.duplicates = utils::json::DuplicateKeys::KeepLast;
    auto doc = utils::json::read_top_members(text, keys, options);
    if (!doc.ok()) return Unreadable{"json parse error: " + doc.error().display()};
    if (!doc->is_object || !doc->members[0]) return KeyAbsent{};
    // Points into doc, which therefore has to stay alive until the function returns.
    const utils::json::Value* found = &doc->members[0]->value;
    if (found->is_string()) return Value{found->as_string(), {}};
    if (found->is_number()) return Value{json_number_text(*found), {}};
    // What remains is null, a boolean, an array or an object. An explicit null thus gives
    // Unreadable with "got null", not KeyAbsent.
    std::string compact;
    utils::json::Writer writer(compact, -1);
    write_compact(*found, writer);
    return Unreadable{must_be_text_or_number(setting, compact)};
}

// ---------------------------------------------------------------------------
// Observing one tool

Observed observe_tool(Tool tool, const fs::path& home, const ParsedNpmrc* npmrc) {
    using Outcome = SettingsFile::Outcome;
    switch (tool) {
        case Tool::Npm:
        case Tool::Pnpm: {
            // npm and pnpm look in the same file. The caller can pass an .npmrc it has already
            // parsed; without one it is read here, and the local copy is left unused otherwise.
            const ParsedNpmrc read = npmrc != nullptr ? ParsedNpmrc{} : read_npmrc(home);
            return {home / ".npmrc", observe_npmrc_field(npmrc != nullptr ? *npmrc : read, setting_name(tool))};
        }
        case Tool::Yarn: {
            const fs::path path = home / ".yarnrc.yml";
            SettingsFile file = read_settings_file(path, kSettingsLimit);
            if (file.outcome == Outcome::NotFound) return {path, Missing{}};
            // Unlike in read_npmrc, a file that is too large or not regular is reported as
            // Unreadable here, with its reason.
            if (file.outcome != Outcome::Read) return {path, Unreadable{"read error: " + file.error}};
            return {path, extract_yaml_field(file.text, setting_name(tool))};
        }
        case Tool::Ncu:
            // Tried in this order, and the first file that is there decides, even if it cannot be
            // read or lacks the key; the second is not consulted then. With neither present, the
            // alert names .ncurc.json.
            for (const char* name : {".ncurc.json", ".ncurc.yml"}) {
                const fs::path path = home / name;
                SettingsFile file = read_settings_file(path, kSettingsLimit);
                // Only a file whose metadata can be read counts as there.
                if (file.outcome == Outcome::NotFound || file.outcome == Outcome::StatFailed) continue;
                if (file.outcome != Outcome::Read) return {path, Unreadable{"read error: " + file.error}};
                const bool json = path.extension() == ".json";
                return {path, json ? extract_json_field(file.text, setting_name(tool))
                                   : extract_yaml_field(file.text, setting_name(tool))};
            }
            return {home / ".ncurc.json", Missing{}};
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return {home, Missing{}};
}

// ---------------------------------------------------------------------------
// Durations

namespace {

constexpr std::uint64_t kMsPerSecond = 1'000;
constexpr std::uint64_t kMsPerMinute = 60'000;
constexpr std::uint64_t kMsPerHour = 3'600'000;
constexpr std::uint64_t kMsPerDay = 86'400'000;
constexpr std::uint64_t kMsPerWeek = 604'800'000;

constexpr char kYarn410Error[] =
    "expected integer minutes; yarn 4.10.x silently ignores duration suffixes (see yarnpkg/berry#6991) \u2014 "
    "upgrade to yarn 4.11+ to use values like `7d`";
constexpr char kYarnDurationError[] =
    "expected a yarn duration such as `7d`, `1w`, or integer minutes (yarnpkg/berry#6942); yarn would reject this "
    "value";

// An unsigned 64-bit integer with an optional leading "+", checked from the
// left, with the integer parser's messages.
DurationResult parse_u64(std::string_view s) {
    if (s.empty()) return std::string("cannot parse integer from empty string");
    // The plus is accepted once and needs a digit after it, so "+" alone is an invalid digit and
    // not an empty string.
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty()) return std::string("invalid digit found in string");
    }
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::string("invalid digit found in string");
        // Rearranged from n * 10 + digit > max so that the test itself cannot overflow. At
        // 1844674407370955161 a further 5 gives exactly the maximum and passes, a 6 is refused. As
        // digits are taken from the left, twenty nines followed by "x" are reported as too large,
        // not as an invalid digit.
        if (n > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(c - '0')) / 10)
            return std::string("number too large to fit in target type");
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// digits+ | digits* "." digits+
bool yarn_number_syntax(std::string_view s) {
    // Accepts "7", "1.5" and ".5", but not "7.", an empty string, a sign or an exponent. In
    // "1.2.3" the part after the first point contains another point and fails the digit test.
    const std::size_t dot = s.find('.');
    if (dot == std::string_view::npos) return !s.empty() && all_ascii_digits(s);
    const std::string_view frac = s.substr(dot + 1);
    return all_ascii_digits(s.substr(0, dot)) && !frac.empty() && all_ascii_digits(frac);
}

}  // namespace

DurationResult parse_integer_units(std::string_view value, std::string_view unit, std::uint64_t ms_per_unit) {
    // Refuses the leading "+" that parse_u64 would take. An empty value passes this line but is
    // then rejected by parse_u64.
    if (!all_ascii_digits(value)) return fmt::format("expected integer {}", unit);
    auto n = parse_u64(value);
    if (!n.ok()) return fmt::format("expected integer {}: {}", unit, n.error());
    // With days as the unit, "7" gives 7 * 86,400,000 = 604,800,000 ms, and 213503982335 is the
    // first day count that no longer fits in 64 bits.
    auto ms = checked_mul(*n, ms_per_unit);
    if (!ms) return std::string("overflow: value too large to express in milliseconds");
    return *ms;
}

// Reads a number, fractions allowed, with an optional unit and minutes as the default: "10080"
// gives 604,800,000 ms and "1.5d" gives 129,600,000. A successful result without a value means too
// large to hold, which evaluate_observation counts as long enough. Blanks are not trimmed, so "7
// d" is an error.
Result<std::optional<std::uint64_t>, std::string> parse_yarn_duration(std::string_view value) {
    std::string_view number = value;
    std::uint64_t unit = kMsPerMinute;
    // "ms" has to be tested before the single letters, or "500ms" would lose just its "s" and
    // leave "500m", which is no number.
    if (value.size() > 1 && ends_with(value, "ms")) {
        number.remove_suffix(2);
        unit = 1;
    } else if (!value.empty()) {
        switch (value.back()) {
            case 'd': unit = kMsPerDay; break;
            case 'h': unit = kMsPerHour; break;
            case 'm': unit = kMsPerMinute; break;
            case 's': unit = kMsPerSecond; break;
            case 'w': unit = kMsPerWeek; break;
            // Zero marks "no unit letter found"; nothing is cut off then and the default is
            // restored below.
            default: unit = 0; break;
        }
        if (unit != 0) number.remove_suffix(1);
        else unit = kMsPerMinute;
    }
    if (!yarn_number_syntax(number)) return std::string(kYarnDurationError);
    double d = 0;
    auto r = std::from_chars(number.data(), number.data() + number.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
        // Only digits and one point: a number below the smallest double, or
        // one above the largest.
        const bool tiny = number.find_first_of("123456789") >= number.find('.');
        if (!tiny) return std::optional<std::uint64_t>();
        d = 0;
    } else if (r.ec != std::errc() || r.ptr != number.data() + number.size()) {
        return fmt::format("expected a numeric duration: {}", std::make_error_code(r.ec).message());
    }
    const double ms = std::round(d * static_cast<double>(unit));
    // 2^64 is the first double that does not fit. The test must precede the cast, because
    // converting an out-of-range double to an integer is undefined behaviour.
    if (!(ms < 18446744073709551616.0)) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(ms));
}

// Reads a whole number with an optional ms, d, h, m or s, and days as the default: "7" gives
// 604,800,000 ms and "12h" gives 43,200,000. Blanks between number and unit are allowed here.
// There is no week unit, so "1w" fails on the "w" as an invalid digit.
DurationResult parse_duration_with_default_unit(std::string_view value) {
    // Taken before the table lookup, where the final "s" would match seconds and leave "500m" as
    // the number.
    if (value.size() > 1 && ends_with(value, "ms")) {
        auto n = parse_u64(utils::trim_unicode(value.substr(0, value.size() - 2)));
        if (!n.ok()) return fmt::format("expected integer milliseconds before `ms`: {}", n.error());
        return n;
    }
    struct Suffix {
        char letter;
        const char* what;
        std::uint64_t ms;
    };
    static constexpr Suffix kSuffixes[] = {
        {'d', "days", kMsPerDay}, {'h', "hours", kMsPerHour}, {'m', "minutes", kMsPerMinute}, {'s', "seconds", kMsPerSecond}};
    std::uint64_t unit = kMsPerDay;
    DurationResult n = std::uint64_t{0};
    const Suffix* suffix = nullptr;
    for (const Suffix& s : kSuffixes) {
        // The letters in the table differ, so at most one row can match. The pointer stays valid
        // because the table is static.
        if (!value.empty() && value.back() == s.letter) suffix = &s;
    }
    if (suffix != nullptr) {
        unit = suffix->ms;
        n = parse_u64(utils::trim_unicode(value.substr(0, value.size() - 1)));
        if (!n.ok()) return fmt::format("expected integer {} before `{}`: {}", suffix->what, suffix->letter, n.error());
    } else {
        n = parse_u64(utils::trim_unicode(value));
        if (!n.ok()) return fmt::format("expected duration string or integer: {}", n.error());
    }
    auto ms = checked_mul(*n, unit);
    if (!ms) return std::string("overflow");
    return *ms;
}

// ---------------------------------------------------------------------------
// Alerts

namespace {

// Pnpm and yarn settings are counted in minutes, so their advice gives 7 * 24 * 60 = 10080 as
// well. The figures are literals, not derived from kThresholdMs; a new threshold has to be changed
// here and in the rule description too.
std::string recommended(Tool tool) {
    if (tool == Tool::Pnpm || tool == Tool::Yarn) return fmt::format("{} days ({} minutes)", 7, 10080);
    return fmt::format("{} days", 7);
}

// The cooldown in milliseconds by the tool's grammar; none: far above the
// threshold.
Result<std::optional<std::uint64_t>, std::string> parse_cooldown(const DetectedTool& tool, std::string_view value) {
    static const semver::Version kYarnDurations{4, 11, 0, {}, {}};
    // Wraps the parsers that always give a number or an error into the wider result type, in which
    // only parse_yarn_duration can succeed without a value.
    auto plain = [](DurationResult r) -> Result<std::optional<std::uint64_t>, std::string> {
        if (!r.ok()) return std::move(r).error();
        return std::optional<std::uint64_t>(r.value());
    };
    switch (tool.tool) {
        case Tool::Npm: return plain(parse_integer_units(value, "days", kMsPerDay));
        case Tool::Pnpm: return plain(parse_integer_units(value, "minutes", kMsPerMinute));
        case Tool::Yarn:
            // The version decides which grammar applies: from 4.11.0 on "7d" is a duration, below
            // that it is refused with a message of its own. By semver precedence, 4.11.0-rc.1
            // still falls under the older rule.
            if (semver::compare_precedence(tool.version, kYarnDurations) >= 0) return parse_yarn_duration(value);
            // Checked ahead of parse_integer_units, which would refuse a suffix too, but with a
            // message that does not explain the version difference.
            if (!all_ascii_digits(value)) return std::string(kYarn410Error);
            return plain(parse_integer_units(value, "minutes", kMsPerMinute));
        case Tool::Ncu: return plain(parse_duration_with_default_unit(value));
    }
    return std::string("unknown tool");
}

}  // namespace

Alert build_alert(Tool tool, const fs::path& path, std::optional<std::uint32_t> line, std::string description) {
    Alert a;
    // The id is made of tool and path only, so it stays the same when the value or the reason
    // changes, and two homes give different ids for the same tool.
    a.alert_id = fmt::format("node_config:{}:{}", display_name(tool), shown(path));
    a.severity = Severity::Medium;
    a.description = std::move(description);
    a.details.path = shown(path);
    a.details.line_number = line;
    a.details.detector_name = "node_config";
    a.rule.rule_id = "node_config.min_release_age";
    a.rule.rule_name = "Node package manager cooldown not configured";
    a.rule.rule_description =
        "Package manager cooldown / minimum release age should be set to at least 7 days to avoid installing "
        "freshly-published malicious versions.";
    a.category.category_id = "endpoint_hardening";
    a.category.category_name = "Endpoint Hardening";
    return a;
}

// Returns nothing when the cooldown is long enough and an alert otherwise. A missing file and a
// missing key share one text, because the advice is the same. Only the findings about an actual
// value pass a line on, and that is set just for .npmrc entries.
std::optional<Alert> evaluate_observation(const DetectedTool& tool, const fs::path& path,
                                          const FileObservation& observation) {
    const std::string_view name = display_name(tool.tool);
    const std::string_view setting = setting_name(tool.tool);
    const std::string where = shown(path);
    if (std::holds_alternative<Missing>(observation) || std::holds_alternative<KeyAbsent>(observation)) {
        return build_alert(tool.tool, path, std::nullopt,
                           fmt::format("{} cooldown ({}) is not configured at {} \u2014 recommend at least {}", name,
                                       setting, where, recommended(tool.tool)));
    }
    if (const auto* unreadable = std::get_if<Unreadable>(&observation)) {
        return build_alert(tool.tool, path, std::nullopt,
                           fmt::format("{} cooldown ({}) at {} cannot be evaluated ({}) \u2014 fix the config or remove it",
                                       name, setting, where, unreadable->reason));
    }
    // The other three alternatives have returned by now; std::get would throw if a new one were
    // added to the variant without a branch above.
    const auto& value = std::get<Value>(observation);
    const std::string trimmed_value = trimmed(value.raw);
    // Emptiness is settled here because the digit test used in parse_cooldown lets an empty string
    // pass. Parsing uses the trimmed value, while the messages quote it as it stood in the file.
    auto ms = trimmed_value.empty() ? Result<std::optional<std::uint64_t>, std::string>(std::string("value is empty"))
                                    : parse_cooldown(tool, trimmed_value);
    if (!ms.ok()) {
        return build_alert(tool.tool, path, value.line,
                           fmt::format("{} cooldown ({}) at {} has an invalid value ({}): {}", name, setting, where,
                                       value.raw, ms.error()));
    }
    // A success without a value means more milliseconds than 64 bits can hold and so raises no
    // alert. A cooldown of exactly the threshold passes too.
    if (!ms.value() || *ms.value() >= kThresholdMs) return std::nullopt;
    return build_alert(tool.tool, path, value.line,
                       fmt::format("{} cooldown ({}) at {} is set to {} ({} ms), below the recommended {}", name, setting,
                                   where, value.raw, *ms.value(), recommended(tool.tool)));
}

// Alerts come home by home and, within one, in the order of detection, with at most one per tool
// and home. Without a detector, a detected tool or a home the list is empty, which is a success
// and not an error.
Result<std::vector<Alert>> NodeConfigAlertEngine::run() {
    std::vector<Alert> alerts;
    if (!detector_) return alerts;
    // Detection runs before the loop, so each tool is started once however many homes there are,
    // and outside the change of identity made for each home.
    const std::vector<DetectedTool> detected = detect_tools(*detector_);
    if (detected.empty() || homes_.empty()) return alerts;
    bool wants_npmrc = false;
    for (const DetectedTool& d : detected) wants_npmrc = wants_npmrc || d.tool == Tool::Npm || d.tool == Tool::Pnpm;
    for (const collectors::Home& home : homes_) {
        // Settings files are read through links, with the rights of the
        // home's owner: a link into a place the owner may not read reads
        // nothing there. A home whose owner's identity cannot be taken is
        // not read at all.
        const utils::AsOwner as_owner(home.owner);
        if (!as_owner.ok()) {
            NLOG_WARN(kTarget, "cannot read the home as its owner; skipped",
                      log::display("home", utils::path_text(home.path)), log::display("error", as_owner.error()));
            continue;
        }
        // Left empty when neither npm nor pnpm was detected. observe_tool then gets a null
        // pointer, which is harmless because the remaining tools do not use it.
        std::optional<ParsedNpmrc> npmrc;
        if (wants_npmrc) npmrc = read_npmrc(home.path);
        for (const DetectedTool& d : detected) {
            Observed observed = observe_tool(d.tool, home.path, npmrc ? &*npmrc : nullptr);
            if (auto alert = evaluate_observation(d, observed.path, observed.observation))
                alerts.push_back(std::move(*alert));
        }
    }
    return alerts;
}

}  // namespace nimbrel_endpoint_cli::alerts::node_config
