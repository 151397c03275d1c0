// The scanner engine: runs the external secret scanner `tessit` once over all
// home directories of the run, with a generated configuration naming them,
// and turns each of its JSON findings into an alert.
//
// The scanner has its own runner here rather than utils::run_with_timeout:
// it inherits standard input, runs for up to 10 minutes polled every 50 ms,
// and its failures have their own texts. Like the shared runner it starts
// the scanner in a process group of its own, kills the whole group at the
// deadline, bounds the wait for the output by the same deadline, and never
// passes NIMBREL_API_KEY on. Since the scanner's group is not the program's,
// a Ctrl-C, SIGTERM or SIGHUP that would end the program during a run is
// held back until the scanner's group is killed and the configuration file
// removed, and then ends the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/mod.hpp"
#include "utils/error.hpp"
#include "utils/process.hpp"

namespace nimbrel_endpoint_cli::alerts::tessit {

inline constexpr const char* kTarget = "nimbrel_endpoint_cli::alerts::tessit";

// ---------------------------------------------------------------------------
// The scanner's findings

struct TessitFindingMetadata {
    std::optional<std::uint32_t> line_number;
    std::optional<std::string> detector_name;
    std::optional<double> entropy;
    std::optional<std::string> token_type;
};

struct TessitFinding {
    std::string id;
    std::string severity;
    std::string title;
    std::string description;  // empty when missing
    std::string message;
    std::string type;
    std::string type_name;  // empty when missing
    std::string fingerprint;
    std::optional<std::string> path;
    TessitFindingMetadata metadata;
};

struct TessitScanResult {
    std::vector<TessitFinding> findings;
};

// Reads the scanner's standard output. Any error (malformed JSON, a missing
// or repeated field, a value of the wrong kind) rejects the whole document;
// the message ends in " at line {} column {}".
Result<TessitScanResult> parse_scan_result(std::string_view bytes);

// An entropy given as text: a decimal floating-point number (or inf,
// infinity, nan in any case) with an optional sign and no white space.
std::optional<double> parse_entropy_text(std::string_view text);

// critical and high give high, medium medium, low low; anything else low,
// after a WARN.
Severity map_severity(std::string_view severity);

Alert map_finding(const TessitFinding& finding);

// ---------------------------------------------------------------------------
// Running the scanner

inline constexpr std::chrono::seconds kScanLimit{600};
inline constexpr std::chrono::milliseconds kPollInterval{50};
inline constexpr std::size_t kStderrExcerptChars = 500;

struct RunLimits {
    std::chrono::nanoseconds limit = kScanLimit;
    std::chrono::nanoseconds poll = kPollInterval;
};

struct ScanOutput {
    utils::ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// Runs `binary` with `args` in the current working directory, with standard
// input inherited, NIMBREL_API_KEY, NIMBRELLAB_DEVELOPER_EMAIL and
// NIMBRELLAB_DEVELOPER_NAME removed from its environment. Errors: "failed
// to spawn tessit at {}: {}", "tessit scan timed out after 10 minutes" (the
// text stays whatever the limit), "tessit scan interrupted" (a stop signal
// came while the engine ran; the scanner's group is killed), the system's
// error text.
Result<ScanOutput> run_with_timeout(const std::filesystem::path& binary, const std::vector<std::string>& args,
                                    const RunLimits& limits);

// Standard error as shown in messages: decoded (invalid UTF-8 replaced),
// trimmed, cut to 500 characters.
std::string stderr_excerpt(std::string_view stderr_bytes);

// Where to look for the scanner.
struct Locator {
    std::optional<std::filesystem::path> tessit_path;  // --tessit-path
    // The directory beside the running program; none: where the running
    // program is.
    std::optional<std::optional<std::filesystem::path>> program_dir;
    std::optional<std::string> path_value;  // none: the process's PATH
};

// The scanner's path, or none when there is none anywhere (after a WARN).
// Errors only for --tessit-path: "tessit binary not found at {}" or the
// system's error text.
Result<std::optional<std::filesystem::path>> resolve_binary(const Locator& where);

// The configuration text naming the homes, or an error for a home that is
// not UTF-8 or holds a line break.
Result<std::string> base_dirs_config_text(const std::vector<std::filesystem::path>& homes);

// The configuration written to a new temporary file (".tmpXXXXXX.yaml" in
// TMPDIR, else /tmp, mode 0600). The file is removed, and closed, when the
// object goes.
class TempConfig {
public:
    static Result<TempConfig> create(std::string_view text);
    TempConfig(TempConfig&& other) noexcept;
    TempConfig& operator=(TempConfig&&) = delete;
    TempConfig(const TempConfig&) = delete;
    ~TempConfig();
    const std::filesystem::path& path() const { return path_; }

private:
    TempConfig(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
};

// For `homes` not empty, the written configuration; none (after a WARN)
// for no homes.
Result<std::optional<TempConfig>> write_base_dirs_config(const std::vector<std::filesystem::path>& homes);

class TessitAlertEngine {
public:
    struct Options {
        std::optional<std::optional<std::filesystem::path>> program_dir;
        std::optional<std::string> path_value;
        RunLimits limits;
    };

    TessitAlertEngine(std::vector<std::filesystem::path> homes, std::optional<std::filesystem::path> tessit_path,
                      Options options = {})
        : homes_(std::move(homes)), tessit_path_(std::move(tessit_path)), options_(std::move(options)) {}

    // One alert per finding, in the scanner's order; an empty list when no
    // scanner is installed.
    Result<std::vector<Alert>> run() const;

private:
    std::vector<std::filesystem::path> homes_;
    std::optional<std::filesystem::path> tessit_path_;
    Options options_;
};

}  // namespace nimbrel_endpoint_cli::alerts::tessit
