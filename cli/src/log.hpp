// Structured logging: levels, targets, named fields and spans.
//
// Call sites use the NLOG_* macros, which check the level filter before any
// field is rendered:
//
//   NLOG_WARN("nimbrel_endpoint_cli::probes", "collector failed",
//             log::field("probe", name), log::display("error", err.display()));
//
// Field values are rendered at the call site: numbers and booleans bare,
// log::display values bare (control characters escaped), texts in their debug
// form (double-quoted, escaped).
//
// The entry point installs one process-wide logger with init_logging(): a
// writer thread appending to daily files in the log directory, or standard
// error. Until then events go to standard error, uncoloured, at "warn".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::log {

// The environment variable holding the level filter (also written into the
// daemon's service unit).
inline constexpr char kLogFilterEnvVar[] = "NIMBREL_LOG";
// The environment variable naming the directory of the day files.
inline constexpr char kLogDirEnvVar[] = "NIMBREL_LOG_DIR";
// Day files are named "<prefix>.YYYY-MM-DD" (UTC date).
inline constexpr char kDayFilePrefix[] = "nimbrel-endpoint-run.log";
// Lines the file writer's queue holds before new lines are dropped.
inline constexpr std::size_t kQueueCapacity = 128000;
// Day files dated more than this many days before today are deleted.
inline constexpr std::int64_t kKeepDays = 7;

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Field {
    std::string name;
    std::string value;  // already rendered
};

// The debug form of a text: double quotes, with \" \\ \n \r \t \0 and other
// control characters escaped as \u{..}.
std::string debug_quote(std::string_view text);

// A text written bare, except that control characters (C0, DEL and C1)
// become escapes: \n, \r, \t, and \u{..} for the others. So no value can end
// a log line, forge another one or reach a terminal as a control sequence.
std::string escape_controls(std::string_view text);

inline Field display(std::string name, std::string_view value) {
    return Field{std::move(name), escape_controls(value)};
}
inline Field field(std::string name, std::string_view value) {
    return Field{std::move(name), debug_quote(value)};
}
inline Field field(std::string name, const std::string& value) {
    return field(std::move(name), std::string_view(value));
}
inline Field field(std::string name, const char* value) {
    return field(std::move(name), std::string_view(value));
}
inline Field field(std::string name, bool value) {
    return Field{std::move(name), value ? "true" : "false"};
}
template <class N, std::enable_if_t<std::is_arithmetic_v<N> && !std::is_same_v<N, bool>, int> = 0>
Field field(std::string name, N value) {
    return Field{std::move(name), std::to_string(value)};
}
// A list of texts in debug form: ["a", "b"].
Field debug_list(std::string name, const std::vector<std::string>& values);

// True when an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);

// Formats one event and hands it to the installed sink. Use the macros.
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields);

// A span open on the current thread for the lifetime of the object. Events
// logged on this thread while it is open carry "name{fields}:" before their
// target. A span whose level does not pass the filter is not shown.
class Span {
public:
    Span(Level level, std::string_view target, std::string name, std::vector<Field> fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

private:
    bool active_ = false;
};

// ---------------------------------------------------------------------------
// Level filter

// Comma-separated directives, each a level ("trace", "debug", "info", "warn",
// "error", "off"; any case) or "<target prefix>=<level>". A prefix matches a
// target equal to it or continuing with "::"; the longest matching prefix
// decides, and targets that no prefix matches use the bare level (later
// directives win over earlier ones). Without a bare level, targets that no
// prefix matches are off. Empty directives are skipped.
class Filter {
public:
    // The filter "warn".
    Filter() = default;

    // Nullopt when any directive does not parse, or when there is none.
    static std::optional<Filter> parse(std::string_view directives);
    // The filter of the variable's value; "warn" when it is unset (null) or
    // does not parse.
    static Filter from_env_value(const char* value);

    bool enabled(Level level, std::string_view target) const;

private:
    static constexpr int kOff = 5;
    int default_level_ = static_cast<int>(Level::Warn);  // lowest level shown; kOff for none
    std::vector<std::pair<std::string, int>> target_levels_;  // target prefix and level, longest prefix first
};

// ---------------------------------------------------------------------------
// Log lines

using Clock = std::function<std::chrono::system_clock::time_point()>;

// A span as it appears in front of an event.
struct SpanRecord {
    std::string name;
    std::vector<Field> fields;
};

// RFC 3339 in UTC with six fractional digits: 2025-03-01T09:15:02.123456Z.
std::string format_time(std::chrono::system_clock::time_point time);

// One complete log line, newline included.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        const std::vector<SpanRecord>& spans, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields, bool colour);

// ---------------------------------------------------------------------------
// Day files

// Days since 1970-01-01 of a proleptic Gregorian date (negative before it).
// The day is not checked against the month's length.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// "nimbrel-endpoint-run.log.YYYY-MM-DD" for the UTC date of `time`.
std::string day_file_name(std::chrono::system_clock::time_point time);

// The day number (days since 1970-01-01, 0 for earlier dates) of a day-file
// name, or nullopt when the name is not one.
std::optional<std::int64_t> day_file_day(std::string_view name);

// Deletes the regular day files in `dir` dated before today - 7 (UTC).
// Links, directories and names that are not day files are left alone; every
// failure is ignored silently.
void prune_day_files(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

// ---------------------------------------------------------------------------
// Sinks

class Sink {
public:
    virtual ~Sink() = default;
    // Takes one complete line (newline included). Never blocks on disk.
    virtual void write(std::string line) = 0;
};

// Writes each line directly to a stream (standard error by default).
class StreamSink : public Sink {
public:
    explicit StreamSink(std::FILE* out) : out_(out) {}
    void write(std::string line) override;

private:
    std::FILE* out_;
    std::mutex mutex_;
};

struct FileWriterOptions {
    std::filesystem::path dir;
    Clock clock;                                // UTC "now" for the day roll-over
    std::size_t capacity = kQueueCapacity;      // lines queued before drops
    std::FILE* err = stderr;                    // where roll-over failures are reported
    std::function<void()> before_write;         // test hook, run on the writer thread
};

// The file sink: a bounded queue and one writer thread appending to the day
// file of the current UTC date, rolling over at midnight UTC.
class FileWriter : public Sink, public std::enable_shared_from_this<FileWriter> {
public:
    // Opens today's day file (append, created when missing) and starts the
    // writer thread. The error's message is the reason, e.g.
    // "failed to create log file: Permission denied (os error 13)".
    static Result<std::shared_ptr<FileWriter>> open(FileWriterOptions options);

    ~FileWriter() override;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Queues the line; drops it (returns false) when the queue is full or the
    // writer has been shut down. Never waits.
    bool offer(std::string line);
    void write(std::string line) override { offer(std::move(line)); }

    // Queues a stop (waiting at most `room_wait` for room), then waits at
    // most `drain_wait` for every line queued before it to be written.
    // Returns true when the writer confirmed. Later lines are discarded.
    bool shutdown(std::chrono::milliseconds room_wait = std::chrono::milliseconds(100),
                  std::chrono::milliseconds drain_wait = std::chrono::seconds(1));

    struct State;

private:
    explicit FileWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// Installation

struct LoggerConfig {
    Filter filter;
    bool colour = false;
    std::shared_ptr<Sink> sink;  // null: standard error
    Clock clock;                 // null: the system clock
};

// Replaces the process-wide logger.
void install(LoggerConfig config);

struct InitOptions {
    std::optional<std::string> log_dir;    // value of NIMBREL_LOG_DIR
    std::optional<std::string> filter;     // value of NIMBREL_LOG
    std::optional<std::string> no_color;   // value of NO_COLOR
    Clock clock;                           // null: the system clock
    std::FILE* err = stderr;               // standard error
    std::size_t capacity = kQueueCapacity;

    // The values of the process environment.
    static InitOptions from_environment();
};

// Sets up logging as the program starts: prunes the log directory and
// installs the file sink there, or (no usable directory, or today's file
// cannot be opened, after a warning) the standard-error sink. Returns the
// file writer when there is one; the caller shuts it down before exiting.
std::shared_ptr<FileWriter> init_logging(const InitOptions& options);

}  // namespace nimbrel_endpoint_cli::log

#define NLOG_EVENT(level, target, message, ...)                                                   \
    do {                                                                                          \
        if (::nimbrel_endpoint_cli::log::enabled((level), (target)))                              \
            ::nimbrel_endpoint_cli::log::emit((level), (target), (message), {__VA_ARGS__});       \
    } while (0)

#define NLOG_TRACE(target, message, ...) NLOG_EVENT(::nimbrel_endpoint_cli::log::Level::Trace, target, message, ##__VA_ARGS__)
#define NLOG_DEBUG(target, message, ...) NLOG_EVENT(::nimbrel_endpoint_cli::log::Level::Debug, target, message, ##__VA_ARGS__)
#define NLOG_INFO(target, message, ...) NLOG_EVENT(::nimbrel_endpoint_cli::log::Level::Info, target, message, ##__VA_ARGS__)
#define NLOG_WARN(target, message, ...) NLOG_EVENT(::nimbrel_endpoint_cli::log::Level::Warn, target, message, ##__VA_ARGS__)
#define NLOG_ERROR(target, message, ...) NLOG_EVENT(::nimbrel_endpoint_cli::log::Level::Error, target, message, ##__VA_ARGS__)
