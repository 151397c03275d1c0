// Structured logging: filter, line format, day files, the file writer thread
// and the process-wide logger.
#include "log.hpp"

#include "utils/env.hpp"
#include "utils/fs.hpp"
#include "utils/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>
#include <variant>

namespace nimbrel_endpoint_cli::log {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kMicrosPerDay = kSecondsPerDay * 1000000;

// Division that rounds down, where C++ rounds towards zero. Times before 1970 need it: for -1 and
// 86400 the plain quotient is 0, the remainder is nonzero and the signs differ, so the result is
// -1, the day before the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Turns days since 1970-01-01 into a Gregorian date by counting in 400-year eras of 146097 days,
// with years that start in March so that the leap day comes last. Day 0 becomes 719468, which is
// era 4 and day 135080 of it; that gives year 369 of the era and day 306 of the year, hence month
// index 10 and 1 January. January and February belong to the next calendar year, so 1969 becomes
// 1970.
CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {m <= 2 ? y + 1 : y, m, d};
}

std::int64_t day_of(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    return floor_div(duration_cast<microseconds>(t.time_since_epoch()).count(), kMicrosPerDay);
}

// The width counts digits only, and the sign comes in front of the padding: -5 at width 4 gives
// "-0005". Longer numbers are not cut.
void append_padded(std::string& out, std::int64_t value, int width) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (value < 0) out += '-';
    for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
    out += digits;
}

std::string date_text(std::int64_t day) {
    CivilDate c = civil_from_days(day);
    std::string out;
    append_padded(out, c.year, 4);
    out += '-';
    append_padded(out, c.month, 2);
    out += '-';
    append_padded(out, c.day, 2);
    return out;
}

// Decodes one scalar value at `i`; ill-formed input gives U+FFFD and the
// length of the maximal ill-formed subpart.
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len) {
    // Callers step forward by `len`, so it has to be nonzero for ill-formed input too, or their
    // loops would not end.
    char32_t cp = 0;
    std::size_t bad = 1;
    len = utils::decode_utf8_at(s, i, cp, bad);
    if (len != 0) return cp;
    len = bad;
    return 0xFFFD;
}

// The shorter names carry a leading blank so that all five texts are five characters wide and the
// columns after them line up.
const char* level_text(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "ERROR";
}

const char* level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kReset = "\x1b[0m";

// `leading_blank` concerns the first field only; later ones are always set apart. Span fields pass
// false because they follow an opening brace directly.
void append_fields(std::string& out, const std::vector<Field>& fields, bool leading_blank) {
    for (const Field& f : fields) {
        if (leading_blank) out += ' ';
        leading_blank = true;
        out += f.name;
        out += '=';
        out += f.value;
    }
}

// Only ASCII letters are folded, so the result does not depend on the locale. Blanks are not
// trimmed here: the " info" in "a= info" is not a level.
std::optional<int> parse_level(std::string_view word) {
    std::string lower;
    for (char c : word) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower == "trace") return static_cast<int>(Level::Trace);
    if (lower == "debug") return static_cast<int>(Level::Debug);
    if (lower == "info") return static_cast<int>(Level::Info);
    if (lower == "warn") return static_cast<int>(Level::Warn);
    if (lower == "error") return static_cast<int>(Level::Error);
    if (lower == "off") return 5;
    return std::nullopt;
}

// The characters refused here include the separators of the directive syntax, so a target that
// passes cannot be mistaken for part of another directive.
bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    for (char c : target) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) return false;
        if (std::strchr("=,[]{}\"", c) != nullptr) return false;
    }
    return true;
}

// Matches whole path segments and not mere text: "a::b" covers "a::b" and "a::b::c" but not
// "a::bc". A prefix that already ends in "::" needs no further separator after it.
bool prefix_matches(std::string_view prefix, std::string_view target) {
    if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
    if (target.size() == prefix.size()) return true;
    if (prefix.size() >= 2 && prefix.substr(prefix.size() - 2) == "::") return true;
    return target.substr(prefix.size()).starts_with("::");
}

// Parses an unsigned decimal with at most one leading "+".
std::optional<std::int64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Two texts for two uses: FileWriter::open returns the full reason, while the day change puts the
// detail behind wording of its own.
struct OpenError {
    std::string reason;  // "failed to create log file: ..." and the like
    std::string detail;  // the system error's text, or "not a regular file"
};

OpenError open_error(const char* what, std::string detail) {
    return OpenError{std::string(what) + ": " + detail, detail};
}

constexpr const char* kCreateFile = "failed to create log file";
constexpr const char* kNotRegular = "not a regular file";

// Opens the day file of `time` in `dir` for appending, creating the file
// (and the directory, when it has gone) as needed. The log directory may be
// writable by others: the file is opened without following a link and
// without blocking (a FIFO would wait for a reader), and used only when it
// is a regular file.
std::variant<int, OpenError> open_day_file(const std::filesystem::path& dir,
                                           std::chrono::system_clock::time_point time) {
    const std::filesystem::path path = dir / day_file_name(time);
    constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(path.c_str(), kFlags, 0666);
    // O_CREAT makes a missing file, so ENOENT points to a missing directory. It is made again and
    // the opening is tried once more, which lets logging carry on after the directory was removed.
    if (fd < 0 && errno == ENOENT) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return open_error("failed to create log directory", utils::os_error_text(ec.value()));
        fd = ::open(path.c_str(), kFlags, 0666);
    }
    if (fd < 0) {
        // Saved at once because the lstat below may overwrite errno.
        const int err = errno;
        // A link (refused by O_NOFOLLOW) or a FIFO without a reader (refused
        // by O_NONBLOCK) is named for what it is.
        struct stat st {};
        if ((err == ELOOP || err == ENXIO) && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            return open_error(kCreateFile, kNotRegular);
        }
        return open_error(kCreateFile, utils::os_error_text(err));
    }
    struct stat st {};
    // The check looks at the open descriptor and not at the path, so it speaks of the very file
    // that will be written even if the name has been given to something else meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return open_error(kCreateFile, kNotRegular);
    }
    // Writes to a regular file never block; the flag served the opening only.
    (void)::fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

// The installed logger.
struct Logger {
    Filter filter;
    bool colour = false;
    std::shared_ptr<Sink> sink;
    Clock clock;
};

// Holds an immutable logger that is replaced as a whole. A thread that has loaded the pointer
// keeps its logger and sink alive until it is done, even if install() stores a new one meanwhile.
// Until the first install, lines go to stderr without colour under a default Filter.
std::atomic<std::shared_ptr<const Logger>>& logger_slot() {
    // Never destroyed: threads may still log while the process exits.
    static auto* slot = new std::atomic<std::shared_ptr<const Logger>>(
        std::make_shared<const Logger>(Logger{Filter(), false, std::make_shared<StreamSink>(stderr),
                                              Clock(system_now)}));
    return *slot;
}

// Open spans of this thread, outermost first. A line shows only the spans opened on the thread
// that logs it; they do not carry over to threads it starts.
thread_local std::vector<SpanRecord> t_spans;

}  // namespace

// ---------------------------------------------------------------------------
// Field rendering

namespace {

// "\u{1b}": a control character as the debug form writes it.
void append_unicode_escape(std::string& out, char32_t cp) {
    static const char* const kHex = "0123456789abcdef";
    out += "\\u{";
    if (cp >= 0x10) out += kHex[(cp >> 4) & 0xF];
    out += kHex[cp & 0xF];
    out += '}';
}

// Covers the C1 range 0x80 to 0x9f besides ASCII controls and DEL, since some terminals act on
// those as well.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

}  // namespace

// Keeps text on one line and stops control characters from reaching a terminal, but adds no quotes
// and leaves backslashes alone. The result is therefore for reading only: a real newline and a
// backslash followed by "n" come out the same.
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 1;
        const char32_t cp = decode_utf8(text, i, len);
        if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (is_control(cp)) {
            append_unicode_escape(out, cp);
        } else {
            out.append(text.substr(i, len));  // ill-formed bytes too, as they are
        }
        i += len;
    }
    return out;
}

// Unlike escape_controls, this escapes quotes and backslashes too, so the end of the value is
// plain to see, and it replaces ill-formed bytes with U+FFFD where the other copies them through.
std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 1;
        const char32_t cp = decode_utf8(text, i, len);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (is_control(cp)) {
                    append_unicode_escape(out, cp);
                } else if (cp == 0xFFFD) {
                    out += "\xEF\xBF\xBD";  // also stands for ill-formed bytes
                } else {
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

// Two values a and b give ["a", "b"], and an empty vector gives []. Quoting each element keeps a
// comma inside a value apart from the separator.
Field debug_list(std::string name, const std::vector<std::string>& values) {
    std::string v = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) v += ", ";
        v += debug_quote(values[i]);
    }
    v += ']';
    return Field{std::move(name), std::move(v)};
}

// ---------------------------------------------------------------------------
// Filter

std::optional<Filter> Filter::parse(std::string_view directives) {
    // Parsing is all or nothing: one bad directive rejects the whole text, and so does a text with
    // no directive at all.
    Filter f;
    bool any = false;
    bool has_default = false;
    std::size_t start = 0;
    // The test is `<=` so that the piece after a trailing comma is visited as well; it is empty
    // and gets skipped. After the last piece `start` is size + 1, which ends the loop.
    while (start <= directives.size()) {
        std::size_t comma = directives.find(',', start);
        if (comma == std::string_view::npos) comma = directives.size();
        std::string_view directive = directives.substr(start, comma - start);
        start = comma + 1;
        auto blank = [](char c) { return c == ' ' || c == '\t'; };
        while (!directive.empty() && blank(directive.front())) directive.remove_prefix(1);
        while (!directive.empty() && blank(directive.back())) directive.remove_suffix(1);
        if (directive.empty()) continue;
        const std::size_t eq = directive.find('=');
        if (eq == std::string_view::npos) {
            auto level = parse_level(directive);
            if (!level) return std::nullopt;
            f.default_level_ = *level;
            has_default = true;
        } else {
            std::string_view target = directive.substr(0, eq);
            auto level = parse_level(directive.substr(eq + 1));
            if (!valid_target(target) || !level) return std::nullopt;
            bool replaced = false;
            // A repeated target overwrites its earlier level, so the last one given holds and each
            // target appears once in the list. The default level follows the same rule.
            for (auto& d : f.target_levels_) {
                if (d.first == target) {
                    d.second = *level;
                    replaced = true;
                }
            }
            if (!replaced) f.target_levels_.emplace_back(std::string(target), *level);
        }
        any = true;
    }
    if (!any) return std::nullopt;
    // Naming targets without a bare level silences the rest: "a=debug" lets through nothing
    // outside a.
    if (!has_default) f.default_level_ = kOff;
    // enabled() stops at the first match, so longer targets must come first for the more specific
    // one to win: "a::b" has to be tried before "a".
    std::stable_sort(f.target_levels_.begin(), f.target_levels_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return f;
}

// An unset variable and one that does not parse end the same way, with the default Filter; the bad
// value is not reported here.
Filter Filter::from_env_value(const char* value) {
    if (value == nullptr) return Filter();
    auto parsed = parse(value);
    return parsed ? *parsed : Filter();
}

// The first matching target decides alone, with no falling back to the default level. With
// "info,a=off" a message for a::b is refused, although the default would let it through.
bool Filter::enabled(Level level, std::string_view target) const {
    const int l = static_cast<int>(level);
    for (const auto& d : target_levels_) {
        if (prefix_matches(d.first, target)) return d.second != kOff && l >= d.second;
    }
    return default_level_ != kOff && l >= default_level_;
}

// ---------------------------------------------------------------------------
// Line format

std::string format_time(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const std::int64_t us = duration_cast<microseconds>(time.time_since_epoch()).count();
    // Rounding down keeps `rest` between 0 and one day for times before 1970 too. One microsecond
    // before the epoch is day -1 with 86399999999 left over, written 1969-12-31T23:59:59.999999Z.
    const std::int64_t day = floor_div(us, kMicrosPerDay);
    std::int64_t rest = us - day * kMicrosPerDay;
    std::string out = date_text(day);
    out += 'T';
    append_padded(out, rest / 3600000000LL, 2);
    rest %= 3600000000LL;
    out += ':';
    append_padded(out, rest / 60000000LL, 2);
    rest %= 60000000LL;
    out += ':';
    append_padded(out, rest / 1000000LL, 2);
    out += '.';
    append_padded(out, rest % 1000000LL, 6);
    out += 'Z';
    return out;
}

// Builds one complete line with its newline, in the shape "time LEVEL span{k=v}:inner: target:
// message k=v". Colour codes go around single parts and are reset after each, so none runs on into
// the message. Names, values and message are copied unchanged, so the one-line form holds only if
// line breaks in them were escaped beforehand.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        const std::vector<SpanRecord>& spans, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields, bool colour) {
    std::string out;
    out.reserve(128);
    if (colour) out += kDim;
    out += format_time(time);
    if (colour) out += kReset;
    out += ' ';
    if (colour) out += level_colour(level);
    out += level_text(level);
    if (colour) out += kReset;
    out += ' ';
    for (const SpanRecord& s : spans) {
        if (colour) out += kBold;
        out += s.name;
        if (colour) out += kReset;
        if (!s.fields.empty()) {
            out += '{';
            append_fields(out, s.fields, false);
            out += '}';
        }
        out += ':';
    }
    if (!spans.empty()) out += ' ';
    if (colour) out += kDim;
    out += target;
    out += ':';
    if (colour) out += kReset;
    out += ' ';
    out += message;
    // With an empty message the blank after the target already separates the first field, so no
    // second one is added.
    append_fields(out, fields, !message.empty());
    out += '\n';
    return out;
}

// ---------------------------------------------------------------------------
// Day files

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned mp = month > 2 ? month - 3 : month + 9;
    const unsigned doy = (153 * mp + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The date is the UTC day, the same day that the times in the lines show. day_file_day has to be
// able to read this form back, or old files would no longer be found for pruning.
std::string day_file_name(std::chrono::system_clock::time_point time) {
    return std::string(kDayFilePrefix) + "." + date_text(day_of(time));
}

// Reads the day number out of a name made by day_file_name and gives nothing for other names,
// which is what keeps prune_day_files away from unrelated files.
std::optional<std::int64_t> day_file_day(std::string_view name) {
    const std::string_view prefix = kDayFilePrefix;
    if (!name.starts_with(prefix) || name.size() <= prefix.size() || name[prefix.size()] != '.') {
        return std::nullopt;
    }
    // Any byte outside ASCII fails the digit tests below, so counting bytes
    // here gives the same answer as counting characters.
    const std::string_view date = name.substr(prefix.size() + 1);
    if (date.size() != 10) return std::nullopt;
    const std::size_t d1 = date.find('-');
    if (d1 == std::string_view::npos) return std::nullopt;
    const std::size_t d2 = date.find('-', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    const std::string_view y = date.substr(0, d1), m = date.substr(d1 + 1, d2 - d1 - 1),
                           d = date.substr(d2 + 1);
    if (y.size() != 4 || m.size() != 2 || d.size() != 2) return std::nullopt;
    auto year = parse_unsigned(y), month = parse_unsigned(m), day = parse_unsigned(d);
    if (!year || !month || !day) return std::nullopt;
    // Days are checked against 31 and not against the month's length, so 2024-02-31 is accepted
    // and counts as 2 March.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    const std::int64_t n =
        days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    // Dates before 1970 are clamped to day 0, so they count as the oldest possible files.
    return n < 0 ? 0 : n;
}

// Removes day files dated before the cutoff, as far as it can; failures are passed over silently.
// Age is taken from the name and not from the file's timestamps. Were kKeepDays 7 and today day
// 100, the cutoff would be 93: day 92 goes and day 93 stays.
void prune_day_files(const std::filesystem::path& dir, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const std::int64_t secs = duration_cast<seconds>(now.time_since_epoch()).count();
    if (now.time_since_epoch().count() < 0) return;
    const std::int64_t today = secs / kSecondsPerDay;
    const std::int64_t cutoff = today < kKeepDays ? 0 : today - kKeepDays;

    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    // The descriptor belongs to `d` and is closed along with it, so it must not be closed
    // separately. Working relative to it keeps the check and the removal in the directory being
    // read, even if its path is renamed meanwhile.
    const int dfd = ::dirfd(d);
    for (;;) {
        const dirent* entry = ::readdir(d);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        auto day = day_file_day(name);
        if (!day || *day >= cutoff) continue;
        struct stat st {};
        // Links are not followed, so a link with a day file's name is seen as a link and left in
        // place by the next test.
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        (void)::unlinkat(dfd, entry->d_name, 0);
    }
    ::closedir(d);
}

// ---------------------------------------------------------------------------
// Sinks

void StreamSink::write(std::string line) {
    // The lock keeps lines from different threads whole and covers the flush, which hands each
    // line on at once instead of leaving it in the buffer.
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
}

// Shared between the FileWriter and its thread, each holding a reference, so it outlives whichever
// goes first. The mutex guards the queue and the three flags; the options are set before the
// thread starts.
struct FileWriter::State {
    struct Item {
        std::string line;
        bool stop = false;
    };

    FileWriterOptions options;
    std::mutex mutex;
    std::condition_variable has_items;
    std::condition_variable has_room;
    std::condition_variable finished;
    std::deque<Item> queue;
    bool closed = false;      // no more lines accepted
    bool stop_anyway = false;  // stop once the queue is empty (no room for the stop item)
    bool done = false;        // the writer has written everything and stopped

    // Writer thread only.
    int fd = -1;
    std::int64_t next_day_start = 0;  // seconds since the epoch

    // Changes to a new file once the clock has reached the next UTC day. The moment of writing
    // decides, so a line queued just before midnight may land in the next day's file. If the new
    // file cannot be opened, the old one stays in use and `next_day_start` is unchanged, so each
    // following line tries again and repeats the message.
    void roll_over_if_due() {
        using namespace std::chrono;
        const auto now = options.clock();
        const std::int64_t secs = duration_cast<seconds>(now.time_since_epoch()).count();
        if (secs < next_day_start) return;
        auto opened = open_day_file(options.dir, now);
        if (auto* err = std::get_if<OpenError>(&opened)) {
            const std::string msg = "Couldn't create writer for logs: " + err->detail + "\n";
            std::fwrite(msg.data(), 1, msg.size(), options.err);
            std::fflush(options.err);
            return;
        }
        ::close(fd);
        fd = std::get<int>(opened);
        next_day_start = (day_of(now) + 1) * kSecondsPerDay;
    }

    void run() {
        for (;;) {
            Item item;
            {
                // The lock is held only while an item is taken out. Writing happens after it is
                // released, so threads that offer lines do not wait for the disk.
                std::unique_lock<std::mutex> lock(mutex);
                has_items.wait(lock, [&] { return !queue.empty() || stop_anyway; });
                // The wait ends with an empty queue only when `stop_anyway` is set, so lines still
                // queued are written before the thread stops.
                if (queue.empty()) break;
                item = std::move(queue.front());
                queue.pop_front();
                has_room.notify_all();
            }
            if (item.stop) break;
            if (options.before_write) options.before_write();
            roll_over_if_due();
            int err = 0;
            (void)utils::write_all(fd, item.line, err);  // a line that cannot be written is lost
        }
        ::close(fd);
        fd = -1;
        // `done` is set after the file is closed, so whoever sees it knows that every accepted
        // line has been through the writer. Setting it under the mutex keeps a waiter in
        // shutdown() from missing the signal.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        finished.notify_all();
    }
};

Result<std::shared_ptr<FileWriter>> FileWriter::open(FileWriterOptions options) {
    if (!options.clock) options.clock = system_now;
    if (options.err == nullptr) options.err = stderr;
    if (options.capacity == 0) options.capacity = 1;
    // One reading of the clock serves both the file name and the time of the next change; with two
    // readings, midnight could fall between them and the first file would stay in use a day too
    // long.
    const auto now = options.clock();
    auto opened = open_day_file(options.dir, now);
    if (auto* err = std::get_if<OpenError>(&opened)) return Error(err->reason);

    auto state = std::make_shared<State>();
    state->options = std::move(options);
    state->fd = std::get<int>(opened);
    state->next_day_start = (day_of(now) + 1) * kSecondsPerDay;
    std::shared_ptr<FileWriter> writer(new FileWriter(state));
    try {
        // The thread captures its own shared pointer to the state, and not the FileWriter, so it
        // can go on after being detached while the writer object is destroyed.
        writer->thread_ = std::thread([state] { state->run(); });
    } catch (const std::system_error& e) {
        ::close(state->fd);
        return Error(std::string("failed to start the log writer: ") + e.what());
    }
    return writer;
}

FileWriter::~FileWriter() {
    shutdown();
}

// Never waits for room: when the queue is full or the writer is closed, the line is dropped and
// the result is false. Logging may thus lose lines, but a slow disk does not hold up the caller.
bool FileWriter::offer(std::string line) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed || state_->queue.size() >= state_->options.capacity) return false;
    state_->queue.push_back(State::Item{std::move(line), false});
    state_->has_items.notify_one();
    return true;
}

// Closes the queue to new lines, then waits for the thread to write what is left; in all it waits
// for about `room_wait` plus `drain_wait` at most. True means the thread has finished. A later
// call skips the closing part and only waits for `done` again.
bool FileWriter::shutdown(std::chrono::milliseconds room_wait, std::chrono::milliseconds drain_wait) {
    State& s = *state_;
    bool confirmed = false;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (!s.closed) {
            s.closed = true;
            // The stop item needs a free place like any line. As `closed` is already set, nothing
            // can be queued behind it, so it is the last item the thread takes. The wait releases
            // the mutex, which lets the thread make room.
            if (s.has_room.wait_for(lock, room_wait,
                                    [&] { return s.queue.size() < s.options.capacity; })) {
                s.queue.push_back(State::Item{std::string(), true});
            } else {
                s.stop_anyway = true;
            }
            s.has_items.notify_one();
        }
        confirmed = s.finished.wait_for(lock, drain_wait, [&] { return s.done; });
    }
    if (thread_.joinable()) {
        // After `done` the thread has nothing left but to return, so this join is short. Without
        // confirmation a join could hang on a stuck write.
        if (confirmed) {
            thread_.join();
        } else {
            thread_.detach();  // the thread owns its state and ends on its own
        }
    }
    return confirmed;
}

// ---------------------------------------------------------------------------
// The process-wide logger

void install(LoggerConfig config) {
    // A missing sink or clock is filled in here, so emit() can use both without testing them. The
    // logger is complete before it is stored, and other threads see either the old one or the new
    // one, never a mixture.
    auto logger = std::make_shared<Logger>();
    logger->filter = std::move(config.filter);
    logger->colour = config.colour;
    logger->sink = config.sink ? std::move(config.sink) : std::make_shared<StreamSink>(stderr);
    logger->clock = config.clock ? std::move(config.clock) : Clock(system_now);
    logger_slot().store(std::shared_ptr<const Logger>(std::move(logger)));
}

bool enabled(Level level, std::string_view target) {
    return logger_slot().load()->filter.enabled(level, target);
}

// Does not ask the filter; whoever wants filtering calls enabled() first. The logger is loaded
// once, so clock, colour and sink belong to the same configuration, and the line is formatted on
// the calling thread, where its spans are.
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
    const auto logger = logger_slot().load();
    std::string line = format_line(logger->clock(), level, t_spans, target, message, fields, logger->colour);
    logger->sink->write(std::move(line));
}

// A span the filter refuses records nothing, and `active_` tells the destructor whether there is
// an entry to remove. The filter is asked only here, so installing another one during the span's
// life does not upset the stack. The destructor removes the newest entry, so spans must end on the
// thread that opened them and in reverse order.
Span::Span(Level level, std::string_view target, std::string name, std::vector<Field> fields) {
    if (!enabled(level, target)) return;
    t_spans.push_back(SpanRecord{std::move(name), std::move(fields)});
    active_ = true;
}

Span::~Span() {
    if (active_ && !t_spans.empty()) t_spans.pop_back();
}

// Only reads the values; what an empty one means is decided in init_logging.
InitOptions InitOptions::from_environment() {
    InitOptions o;
    o.log_dir = utils::env_var(kLogDirEnvVar);
    o.filter = utils::env_var(kLogFilterEnvVar);
    o.no_color = utils::env_var("NO_COLOR");
    return o;
}

// Chooses between a day file and stderr and installs the logger. The returned writer lets the
// caller shut it down and drain it at the end; null means that lines go to the stream.
std::shared_ptr<FileWriter> init_logging(const InitOptions& options) {
    // An empty NO_COLOR counts as unset; any other value, even "0", turns colour off.
    const bool colour = !(options.no_color && !options.no_color->empty());
    Filter filter = Filter::from_env_value(options.filter ? options.filter->c_str() : nullptr);
    Clock clock = options.clock ? options.clock : Clock(system_now);
    std::FILE* err = options.err ? options.err : stderr;

    if (options.log_dir && !options.log_dir->empty()) {
        const std::filesystem::path dir = *options.log_dir;
        struct stat st {};
        // The directory has to exist already at this point. If it does not, or is something else,
        // logging goes to stderr without a warning; the warning below is for a directory whose day
        // file cannot be opened.
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            prune_day_files(dir, clock());
            FileWriterOptions fo;
            fo.dir = dir;
            fo.clock = clock;
            fo.capacity = options.capacity;
            fo.err = err;
            auto writer = FileWriter::open(std::move(fo));
            if (writer.ok()) {
                // Files get no colour codes, whatever NO_COLOR says. The logger and the caller
                // share the same writer, so lines emitted after the caller's shutdown are refused
                // by offer().
                install(LoggerConfig{filter, false, writer.value(), clock});
                return writer.value();
            }
            const std::string msg = "warning: failed to initialize file logger at " + *options.log_dir + ": " +
                                    writer.error().display() + "; falling back to stderr\n";
            std::fwrite(msg.data(), 1, msg.size(), err);
            std::fflush(err);
        }
    }
    install(LoggerConfig{filter, colour, std::make_shared<StreamSink>(err), clock});
    return nullptr;
}

}  // namespace nimbrel_endpoint_cli::log
