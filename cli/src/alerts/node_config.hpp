// The Node configuration engine: one alert per home directory and installed
// Node package manager (npm, pnpm, yarn, npm-check-updates) whose release
// cooldown (the minimum age of a published version before it may be
// installed) is missing, unreadable, invalid or shorter than 7 days.
//
// The first half finds the tools (their `--version`) and observes what each
// home's settings files say about the tool's setting; the second half turns
// each observation into at most one alert. Nothing here fails: problems
// become observations, alerts or the absence of a tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "alerts/mod.hpp"
#include "collectors/support.hpp"
#include "utils/error.hpp"
#include "utils/semver.hpp"

namespace nimbrel_endpoint_cli::alerts::node_config {

inline constexpr const char* kTarget = "nimbrel_endpoint_cli::alerts::node_config";

// ---------------------------------------------------------------------------
// Tools and their versions

// Always handled in this order.
enum class Tool { Npm, Pnpm, Yarn, Ncu };
inline constexpr Tool kTools[] = {Tool::Npm, Tool::Pnpm, Tool::Yarn, Tool::Ncu};

// "npm", "pnpm", "yarn", "ncu": the command name and the name in alerts.
std::string_view display_name(Tool tool);
// "min-release-age", "minimumReleaseAge", "npmMinimalAgeGate", "cooldown".
std::string_view setting_name(Tool tool);
// The lowest version whose setting is evaluated: npm 11.10.0, pnpm 10.16.0,
// yarn 4.10.0, ncu 17.0.0.
const utils::semver::Version& minimum_version(Tool tool);

class VersionDetector {
public:
    virtual ~VersionDetector() = default;
    // The installed version of the tool with this display name, or none.
    virtual std::optional<utils::semver::Version> version(std::string_view tool) = 0;
};

// The version a tool prints for `--version`: the first line that is not
// blank, trimmed, without one leading "v", parsed strictly. None when there
// is no such line or it does not parse (later lines are not tried).
std::optional<utils::semver::Version> parse_version_output(std::string_view stdout_text);

// Runs the tool found on PATH with "--version" (working directory "/", 5 s).
class RealVersionDetector final : public VersionDetector {
public:
    static constexpr std::chrono::seconds kTimeout{5};

    struct Options {
        std::optional<std::string> path_value;             // none: the process's PATH
        std::optional<std::chrono::nanoseconds> timeout;  // none: kTimeout
    };

    RealVersionDetector() = default;
    explicit RealVersionDetector(Options options) : options_(std::move(options)) {}

    std::optional<utils::semver::Version> version(std::string_view tool) override;

private:
    Options options_;
};

struct DetectedTool {
    Tool tool;
    utils::semver::Version version;
};

// The tools whose version is at or above their minimum (precedence order, so
// a pre-release of the minimum is not enough), in Tool order.
std::vector<DetectedTool> detect_tools(VersionDetector& detector);

// ---------------------------------------------------------------------------
// Settings files

// What one home's settings say about one tool's setting.
namespace observation {
// The file does not exist (for .npmrc also: not a regular file, too large).
struct Missing {
    bool operator==(const Missing&) const = default;
};
// The file exists but cannot be examined.
struct Unreadable {
    std::string reason;
    bool operator==(const Unreadable&) const = default;
};
// The file was read and does not set the setting.
struct KeyAbsent {
    bool operator==(const KeyAbsent&) const = default;
};
// The raw value; a line number only for .npmrc.
struct Value {
    std::string raw;
    std::optional<std::uint32_t> line;
    bool operator==(const Value&) const = default;
};
}  // namespace observation

using FileObservation =
    std::variant<observation::Missing, observation::Unreadable, observation::KeyAbsent, observation::Value>;

// The size caps of the settings files: .npmrc's own (a larger one is
// missing), and the one of every other file (a larger one is unreadable).
inline constexpr std::uint64_t kNpmrcLimit = 1u << 20;
inline constexpr std::uint64_t kSettingsLimit = utils::kHomeFileCap;

// One settings file as read from a home.
struct SettingsFile {
    enum class Outcome {
        Read,        // `text` holds the file, valid UTF-8
        NotFound,    // nothing of that name
        StatFailed,  // its metadata cannot be read
        NotRegular,  // a directory, FIFO, device, ...
        TooLarge,    // larger than the limit
        ReadFailed,  // it cannot be read, or is not UTF-8
    };
    Outcome outcome = Outcome::NotFound;
    std::string text;
    std::string error;       // all but Read: why
    std::uint64_t size = 0;  // TooLarge: the file's size
};

// Reads a settings file: links followed, regular files only, at most `limit`
// bytes, UTF-8 text. Every file of a home goes through here.
SettingsFile read_settings_file(const std::filesystem::path& path, std::uint64_t limit);

// One line of .npmrc that sets a key: the key and value trimmed, one pair of
// enclosing double quotes removed from the value; the 1-based line number
// (4294967295 for every line after that).
struct NpmrcEntry {
    std::string key;
    std::string value;
    std::uint32_t line = 0;
    bool operator==(const NpmrcEntry&) const = default;
};

// A home's .npmrc: its entries, or why there are none (Missing or
// Unreadable).
struct ParsedNpmrc {
    std::vector<NpmrcEntry> entries;
    std::optional<FileObservation> failure;
};

// The entries of .npmrc text: blank lines, comments ("#", ";"), section
// headers ("[...]"), lines without "=" and lines with an empty key skipped.
std::vector<NpmrcEntry> parse_npmrc(std::string_view text);

// Reads and parses "<home>/.npmrc" (1 MiB at most), with its DEBUG events.
ParsedNpmrc read_npmrc(const std::filesystem::path& home);

// The first entry whose key equals `setting` ignoring ASCII case, or
// KeyAbsent; a failure is passed on.
FileObservation observe_npmrc_field(const ParsedNpmrc& npmrc, std::string_view setting);

// The setting as a top-level key of a one-document YAML text: a number or a
// string gives its text; other values, a second document or a syntax error
// give Unreadable; no such key (or no mapping at the top) gives KeyAbsent.
FileObservation extract_yaml_field(std::string_view text, std::string_view setting);

// The setting as a key of a top-level JSON object: a number gives its JSON
// text, a string the string, anything else Unreadable; not an object or no
// such key gives KeyAbsent; text that is not JSON gives Unreadable. Only
// that member is built (utils::json::read_top_members), so a large file of
// other members costs no more memory than its text.
FileObservation extract_json_field(std::string_view text, std::string_view setting);

// What one tool's settings in one home say, and the file concerned. `npmrc`
// is the home's parsed .npmrc (used by npm and pnpm only).
struct Observed {
    std::filesystem::path path;
    FileObservation observation;
};
Observed observe_tool(Tool tool, const std::filesystem::path& home, const ParsedNpmrc* npmrc);

// ---------------------------------------------------------------------------
// Durations and alerts

// 7 days: a cooldown of fewer milliseconds gets an alert.
inline constexpr std::uint64_t kThresholdMs = 604'800'000;

// An error text of the duration grammars.
using DurationResult = Result<std::uint64_t, std::string>;

// ASCII digits only, times `ms_per_unit` (npm days, pnpm and yarn < 4.11
// minutes): "expected integer {unit}", "expected integer {unit}: {}",
// "overflow: value too large to express in milliseconds".
DurationResult parse_integer_units(std::string_view value, std::string_view unit, std::uint64_t ms_per_unit);

// Yarn 4.11 and later: a decimal number with an optional "ms", "s", "m",
// "h", "d" or "w" (minutes when none). None: the value is 2^64 ms or more,
// far above the threshold.
Result<std::optional<std::uint64_t>, std::string> parse_yarn_duration(std::string_view value);

// npm-check-updates: an unsigned integer with an optional "ms", "s", "m",
// "h" or "d" (days when none).
DurationResult parse_duration_with_default_unit(std::string_view value);

// The alert of one tool and file.
Alert build_alert(Tool tool, const std::filesystem::path& path, std::optional<std::uint32_t> line,
                  std::string description);

// The alert an observation gives, or none (a cooldown of 7 days or more).
std::optional<Alert> evaluate_observation(const DetectedTool& tool, const std::filesystem::path& path,
                                          const FileObservation& observation);

class NodeConfigAlertEngine {
public:
    // A home's settings files are read with its owner's file-system identity
    // when the program runs as root (a home given by its path alone is read
    // with the program's own); the tools' versions with the program's.
    NodeConfigAlertEngine(std::vector<collectors::Home> homes, std::unique_ptr<VersionDetector> detector)
        : homes_(std::move(homes)), detector_(std::move(detector)) {}

    // The alerts, home order first, then tool order. A home whose owner's
    // identity cannot be taken is not read and gives no alert (a warning
    // says so). Never an error.
    Result<std::vector<Alert>> run();

private:
    std::vector<collectors::Home> homes_;
    std::unique_ptr<VersionDetector> detector_;
};

}  // namespace nimbrel_endpoint_cli::alerts::node_config
