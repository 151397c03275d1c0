/*
 * Checks logging from its pure parts up to the whole: quoting, filter parsing and line layout
 * first, then day-file names and pruning, then the queued file writer, and last init_logging,
 * which picks a day file or stderr. Expected lines are built on kT, the text form of the instant
 * that fixed_time returns, so whole lines can be compared. The installed logger is shared by the
 * whole process, so tests that install one must put the default back. A writer's day file has its
 * full content only once shutdown has returned true, which is why most tests read it after that
 * call.
 */
#include "log.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include "fixtures.hpp"

namespace fs = std::filesystem;
namespace lg = nimbrel_endpoint_cli::log;
using std::chrono::system_clock;
using Level = lg::Level;

using nimbrel_test::TempDir;

using nimbrel_test::read_file;

namespace {

// Goes through day numbers, so the local time zone plays no part: at_utc(1970, 1, 4) is day 3, or
// 3 * 86400 = 259200 seconds after the epoch.
system_clock::time_point at_utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0,
                                long micros = 0) {
    const std::int64_t secs = lg::days_from_civil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss;
    return system_clock::time_point(std::chrono::seconds(secs) + std::chrono::microseconds(micros));
}

// Reads back all that was written to a temporary stream through the same FILE*. The flush has to
// come before the rewind and the reads, because C requires one or the other when a stream switches
// from writing to reading. The position ends up at the end of the data again.
std::string read_stream(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

// Puts the default logger back after each test that installs one.
class LogTest : public ::testing::Test {
protected:
    // The logger a test installs may write to a temporary stream that the test closes at its end.
    // Going back to the default keeps a later test's events from reaching that closed stream.
    void TearDown() override { lg::install(lg::LoggerConfig{}); }
};

const std::string kT = "2025-03-01T09:15:02.123456Z";
// The extra 789 ns lie below the six digits of kT. A formatter that rounded would print .123457,
// so equality with kT shows that the rest is cut off.
system_clock::time_point fixed_time() { return at_utc(2025, 3, 1, 9, 15, 2, 123456) + std::chrono::nanoseconds(789); }

}  // namespace

TEST(DebugQuote, EscapesLikeTheDebugForm) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"esc\x1b[0m\x7f", "\"esc\\u{1b}[0m\\u{7f}\""},
        {"caf\xc3\xa9 \xc2\x85", "\"caf\xc3\xa9 \\u{85}\""},
        {"bad\xff\xe2\x82", "\"bad\xef\xbf\xbd\xef\xbf\xbd\""},  // one U+FFFD per ill-formed subpart
        {"it's", "\"it's\""},
    };
    for (const auto& c : cases) EXPECT_EQ(lg::debug_quote(c.in), c.out) << c.in;
    // A list quotes each element by the same rules, so the quote inside the second element comes
    // out escaped.
    EXPECT_EQ(lg::debug_list("l", {"a", "b\""}).value, "[\"a\", \"b\\\"\"]");
    EXPECT_EQ(lg::debug_list("l", {}).value, "[]");
}

// A null pointer stands for an unset variable. A bare level sets the default for all targets, and
// target=level overrides it for that target and the ones below it. A prefix has to end at a "::"
// boundary: the cache directive covers cache::dir but not cachex, which gets the default level.
TEST(Filter, DirectivesAndFallback) {
    const std::string cache = "nimbrel_endpoint_cli::cache";
    const struct {
        const char* directives;
        Level level;
        std::string target;
        bool shown;
    } cases[] = {
        {nullptr, Level::Warn, "x", true},
        {nullptr, Level::Info, "x", false},
        {"", Level::Info, "x", false},
        {"debug", Level::Debug, "x", true},
        {"debug", Level::Trace, "x", false},
        {"INFO", Level::Info, "x", true},
        {"off", Level::Error, "x", false},
        {"info,nimbrel_endpoint_cli::cache=debug", Level::Debug, cache, true},
        {"info,nimbrel_endpoint_cli::cache=debug", Level::Debug, cache + "::dir", true},
        {"info,nimbrel_endpoint_cli::cache=debug", Level::Debug, cache + "x", false},
        {"info,nimbrel_endpoint_cli::cache=debug", Level::Info, cache + "x", true},
        {"info,nimbrel_endpoint_cli::cache=debug", Level::Debug, "nimbrel_endpoint_cli::coordinator", false},
        // the longest matching prefix decides
        {"nimbrel_endpoint_cli=error,nimbrel_endpoint_cli::cache=trace", Level::Trace, cache, true},
        {"nimbrel_endpoint_cli=error,nimbrel_endpoint_cli::cache=trace", Level::Warn, "nimbrel_endpoint_cli::lib", false},
        {"trace,nimbrel_endpoint_cli::cache=off", Level::Error, cache, false},
        // only target directives: other targets are off
        {"nimbrel_endpoint_cli::cache=debug", Level::Error, "other", false},
        // anything that does not parse: the whole value is ignored ("warn")
        {"info,nimbrel_endpoint_cli::cache=verbose", Level::Info, "x", false},
        {"info,nimbrel_endpoint_cli::cache=verbose", Level::Warn, cache, true},
        {"info,nimbrel_endpoint_cli::cache=verbose", Level::Debug, cache, false},
        {"loud", Level::Warn, "x", true},
        {"=debug", Level::Info, "x", false},
        {"a=b=debug", Level::Info, "a", false},
        {"debug,caf\xc3\xa9=info", Level::Debug, "x", false},
        {"debug,bad\xff=info", Level::Debug, "x", false},
    };
    for (const auto& c : cases) {
        const lg::Filter f = lg::Filter::from_env_value(c.directives);
        // An unset value has no text to print, so the failure message shows a label in its place.
        EXPECT_EQ(f.enabled(c.level, c.target), c.shown)
            << (c.directives ? c.directives : "(unset)") << " / " << static_cast<int>(c.level) << " / " << c.target;
    }
}

// The plain layout is time, level, spans, target, message, fields. Colour only wraps parts of that
// text in escape sequences and does not change the text itself.
TEST(Format, TimeAndLineLayout) {
    EXPECT_EQ(lg::format_time(fixed_time()), kT);
    EXPECT_EQ(lg::format_time(at_utc(1970, 1, 1)), "1970-01-01T00:00:00.000000Z");

    // field() writes strings in quoted form and numbers and booleans bare, while display() writes
    // its text without quotes.
    const std::vector<lg::Field> fields{lg::field("probe", "npm"), lg::field("count", 3), lg::field("ok", true),
                                        lg::display("error", "boom: x")};
    // With no open spans the target follows the level directly. The two blanks before INFO are the
    // separator and the padding of the level to five characters.
    EXPECT_EQ(lg::format_line(fixed_time(), Level::Info, {}, "nimbrel_endpoint_cli::coordinator", "probe done",
                              fields, false),
              kT + "  INFO nimbrel_endpoint_cli::coordinator: probe done probe=\"npm\" count=3 ok=true error=boom: x\n");

    // Field values recorded for display are written bare, except that control
    // characters are escaped: a file name cannot end the line or forge one.
    const struct {
        std::string value, written;
    } displayed[] = {
        {"boom: x", "boom: x"},
        {"/home/u/a\n2025-03-01T09:15:02.123456Z ERROR forged: x", "/home/u/a\\n2025-03-01T09:15:02.123456Z ERROR forged: x"},
        {"cr\rtab\t", "cr\\rtab\\t"},
        {std::string("nul\0bell\x07", 9), "nul\\u{0}bell\\u{7}"},
        {"esc\x1b[31mred\x7f", "esc\\u{1b}[31mred\\u{7f}"},
        {"next\xc2\x85line", "next\\u{85}line"},
        {"caf\xc3\xa9 \"q\" back\\slash \xe6\xbc\xa2", "caf\xc3\xa9 \"q\" back\\slash \xe6\xbc\xa2"},
        {"", ""},
    };
    for (const auto& d : displayed) {
        // The value goes in as a span field and as an event field at once, since the escaping has
        // to hold in both places for the record to stay on one line.
        EXPECT_EQ(lg::format_line(fixed_time(), Level::Debug, {{"s", {lg::display("path", d.value)}}}, "t", "m",
                                  {lg::display("path", d.value)}, false),
                  kT + " DEBUG s{path=" + d.written + "}: t: m path=" + d.written + "\n")
            << d.value;
    }

    // Spans are listed from the outermost inwards, joined by colons. One without fields gets no
    // braces, so probe appears as a bare name.
    const std::vector<lg::SpanRecord> spans{{"collect", {lg::field("dataset", "all")}}, {"probe", {}}};
    EXPECT_EQ(lg::format_line(fixed_time(), Level::Error, spans, "t", "m", {}, false),
              kT + " ERROR collect{dataset=\"all\"}:probe: t: m\n");

    // The time and the target with its colon are dim, the level is yellow and the span name bold.
    // Span fields, message and event fields carry no escapes.
    EXPECT_EQ(lg::format_line(fixed_time(), Level::Warn, {{"s", {lg::field("n", 1)}}}, "t", "m", {lg::field("k", 2)}, true),
              "\x1b[2m" + kT + "\x1b[0m \x1b[33m WARN\x1b[0m \x1b[1ms\x1b[0m{n=1}: \x1b[2mt:\x1b[0m m k=2\n");

    // Names are padded on the left to five characters so that the columns after them line up. In
    // the coloured form the padding blank lies inside the escape sequence, as the search string
    // below requires.
    const struct {
        Level level;
        const char* text;
        const char* colour;
    } levels[] = {{Level::Trace, "TRACE", "35"}, {Level::Debug, "DEBUG", "34"}, {Level::Info, " INFO", "32"},
                  {Level::Warn, " WARN", "33"}, {Level::Error, "ERROR", "31"}};
    for (const auto& l : levels) {
        EXPECT_EQ(lg::format_line(fixed_time(), l.level, {}, "t", "m", {}, false), kT + " " + l.text + " t: m\n");
        const std::string coloured = lg::format_line(fixed_time(), l.level, {}, "t", "m", {}, true);
        EXPECT_NE(coloured.find(std::string("\x1b[") + l.colour + "m" + l.text + "\x1b[0m"), std::string::npos);
    }
}

TEST_F(LogTest, InstalledLoggerFiltersEventsAndSpans) {
    // The default level is info, but the target "quiet" lets only errors through. Spans and events
    // are both filtered by their own level and target.
    nimbrel_test::LogCapture capture("info,quiet=error", fixed_time);
    {
        lg::Span outer(Level::Info, "nimbrel_endpoint_cli::lib", "collect", {lg::field("dataset", "all")});
        // This span is below the info default and the next one falls under quiet=error. Both stay
        // open while events are written, yet neither may appear in the span prefix of those lines.
        lg::Span hidden(Level::Debug, "nimbrel_endpoint_cli::lib", "hidden");
        lg::Span muted(Level::Warn, "quiet", "muted");
        {
            // Ends with the inner block, so "running" carries collect and probe, while "after"
            // carries collect alone.
            lg::Span inner(Level::Info, "nimbrel_endpoint_cli::probes", "probe", {lg::field("name", "npm")});
            NLOG_INFO("nimbrel_endpoint_cli::probes", "running", lg::field("n", 2));
        }
        NLOG_DEBUG("nimbrel_endpoint_cli::probes", "not shown");
        NLOG_WARN("quiet", "not shown either");
        NLOG_WARN("nimbrel_endpoint_cli::lib", "after");
    }
    // An event from another thread reaches the same installed logger. Joining at once fixes the
    // order, so that this line comes before "outside".
    std::thread([] { NLOG_ERROR("t", "other thread"); }).join();
    NLOG_INFO("t", "outside");
    const std::vector<std::string> lines = capture.lines();
    // Stops the test on a wrong count, because the checks below index the vector directly.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], kT + "  INFO collect{dataset=\"all\"}:probe{name=\"npm\"}: nimbrel_endpoint_cli::probes: running n=2\n");
    EXPECT_EQ(lines[1], kT + "  WARN collect{dataset=\"all\"}: nimbrel_endpoint_cli::lib: after\n");
    EXPECT_EQ(lines[2], kT + " ERROR t: other thread\n");
    EXPECT_EQ(lines[3], kT + "  INFO t: outside\n");
}

TEST(DayFiles, NamesAndDayNumbers) {
    // The last microsecond of a day still belongs to that day's file.
    EXPECT_EQ(lg::day_file_name(at_utc(2025, 3, 1, 23, 59, 59, 999999)), "nimbrel-endpoint-run.log.2025-03-01");
    EXPECT_EQ(lg::day_file_day("nimbrel-endpoint-run.log.1970-01-02"), 1);
    // Dates before the epoch are clamped to day 0 instead of giving a negative number.
    EXPECT_EQ(lg::day_file_day("nimbrel-endpoint-run.log.1969-12-31"), 0);
    // A day up to 31 is accepted in any month and carries over: February 2020 has 29 days, so the
    // 31st counts as 2 March.
    EXPECT_EQ(lg::day_file_day("nimbrel-endpoint-run.log.2020-02-31"), lg::days_from_civil(2020, 3, 2));
    // A plus sign may stand in for the leading digit of a two-character part, so "+3" reads as 3.
    EXPECT_EQ(lg::day_file_day("nimbrel-endpoint-run.log.2025-+3-01"), lg::days_from_civil(2025, 3, 1));
    // The date must be exactly ten bytes with dashes at fixed places. "2025-1-+01" has the right
    // length but its second dash is one place early, and a suffix such as .gz makes the name too
    // long. Month 13 and day 0 are out of range.
    for (const char* odd : {"nimbrel-endpoint-run.log.2025-3-01", "nimbrel-endpoint-run.log.2025-13-01",
                            "nimbrel-endpoint-run.log.2025-01-00", "nimbrel-endpoint-run.log.2025_01_01",
                            "nimbrel-endpoint-run.log.2025-01-01.gz", "nimbrel-endpoint-run.log.2025-1-+01",
                            "nimbrel-endpoint-run.log.202501-01-", "nimbrel-endpoint-run.log.2025-0a-01",
                            "nimbrel-endpoint-run.log.2025-01-\xc3\xa9", "nimbrel-endpoint-run.log",
                            "other.log.2025-01-01", "nimbrel-endpoint-run.logX2025-01-01"}) {
        EXPECT_FALSE(lg::day_file_day(odd).has_value()) << odd;
    }
}

// Pruning goes by the date in the name and not by the age of the file, which is why files created
// just now can count as old. A name that day_file_day does not accept is left in place.
TEST(DayFiles, PruneKeepsSevenDaysAndOnlyDeletesRegularFiles) {
    TempDir tmp;
    const fs::path& d = tmp.path();
    auto touch = [&](const std::string& name) { std::ofstream(d / name) << "x"; };
    const std::string p = "nimbrel-endpoint-run.log.";
    // Seen from 10 March the cut-off is 10 - 7 = 3 March, and files dated before it go. The odd
    // dates are read as in the test above: 2020-02-31 as 2 March 2020, 1969-12-31 as day 0 and
    // 2025-+3-01 as 1 March.
    const std::vector<std::string> deleted{p + "2025-03-02", p + "2025-02-01", p + "2020-02-31", p + "1969-12-31",
                                           p + "2025-+3-01"};
    // The cut-off day itself stays, and so does a date in the future. The rest are names without a
    // valid date or with another prefix.
    const std::vector<std::string> kept{p + "2025-03-03", p + "2025-03-10", p + "2025-03-11",
                                        p + "2025-3-01",  p + "2025-13-01", p + "2025-01-00",
                                        p + "2025_01_01", p + "2025-01-01.gz", "unrelated.2020-01-01"};
    for (const auto& n : deleted) touch(n);
    for (const auto& n : kept) touch(n);
    touch("target");
    // The link and the directory both have names old enough to go, so only their file type saves
    // them. The link's target must survive as well.
    fs::create_symlink(d / "target", d / (p + "2020-01-01"));
    fs::create_directory(d / (p + "2020-01-02"));

    // Noon shows that whole days are counted: 3 March began seven and a half days before this
    // instant and its file still stays.
    lg::prune_day_files(d, at_utc(2025, 3, 10, 12));

    // symlink_status does not follow links, so the entry itself is what is looked up.
    for (const auto& n : deleted) EXPECT_FALSE(fs::exists(fs::symlink_status(d / n))) << n;
    for (const auto& n : kept) EXPECT_TRUE(fs::exists(d / n)) << n;
    EXPECT_TRUE(fs::is_symlink(d / (p + "2020-01-01")));
    EXPECT_TRUE(fs::exists(d / "target"));
    EXPECT_TRUE(fs::is_directory(d / (p + "2020-01-02")));

    // Early clocks: the cut-off stops at day 0, and before the epoch nothing goes.
    touch(p + "1970-01-01");
    // This is day 3, and 3 - 7 would be negative. With the cut-off at 0, a file of day 0 is not
    // older than it.
    lg::prune_day_files(d, at_utc(1970, 1, 4));
    EXPECT_TRUE(fs::exists(d / (p + "1970-01-01")));
    touch(p + "1969-01-01");
    lg::prune_day_files(d, system_clock::time_point(std::chrono::seconds(-1)));
    EXPECT_TRUE(fs::exists(d / (p + "1969-01-01")));
    lg::prune_day_files(d / "missing", at_utc(2025, 3, 10));  // silently nothing
}

TEST(FileWriter, AppendsInOrderAndDiscardsAfterShutdown) {
    TempDir tmp;
    const fs::path file = tmp.path() / "nimbrel-endpoint-run.log.2025-03-01";
    // Content from an earlier run has to stay, so the writer must append and not truncate.
    std::ofstream(file) << "old\n";
    lg::FileWriterOptions o;
    o.dir = tmp.path();
    o.clock = fixed_time;
    auto w = lg::FileWriter::open(o);
    ASSERT_TRUE(w.ok()) << w.error().display();
    // No capacity is set, so the default queue has to take this burst without refusing a line.
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE((*w)->offer("line " + std::to_string(i) + "\n"));
    // True means that the queue was written out in time. From here on offer refuses lines, and the
    // comparison below shows that "late" did not reach the file either.
    EXPECT_TRUE((*w)->shutdown());
    EXPECT_FALSE((*w)->offer("late\n"));
    std::string expected = "old\n";
    for (int i = 0; i < 1000; ++i) expected += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(read_file(file), expected);
}

// The hook holds the writer thread on its first line, which makes the state of the queue
// predictable. Two promises join the threads: entered tells the test that the writer is held, and
// release lets it go on.
TEST(FileWriter, FullQueueDropsTheNewLine) {
    TempDir tmp;
    std::promise<void> entered, release;
    auto release_f = release.get_future().share();
    std::atomic<bool> first{true};
    lg::FileWriterOptions o;
    o.dir = tmp.path();
    o.clock = fixed_time;
    o.capacity = 3;
    o.before_write = [&] {
        // exchange returns true just once, so later lines pass straight through. Setting the
        // promise a second time would throw.
        if (first.exchange(false)) {
            entered.set_value();
            release_f.wait();
        }
    };
    auto w = lg::FileWriter::open(o);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->offer("0\n"));
    entered.get_future().wait();  // the writer holds line 0
    EXPECT_TRUE((*w)->offer("1\n"));
    EXPECT_TRUE((*w)->offer("2\n"));
    EXPECT_TRUE((*w)->offer("3\n"));
    EXPECT_FALSE((*w)->offer("4\n"));  // dropped at once, the caller does not wait
    // Has to come before shutdown, which would otherwise wait for a writer that cannot move.
    release.set_value();
    EXPECT_TRUE((*w)->shutdown());
    EXPECT_EQ(read_file(tmp.path() / "nimbrel-endpoint-run.log.2025-03-01"), "0\n1\n2\n3\n");
}

TEST(FileWriter, ShutdownGivesUpOnAStuckWriter) {
    TempDir tmp;
    std::promise<void> release;
    // A shared_future can be copied into the hook. The copy matters because the writer is detached
    // when shutdown gives up and may still be using the hook after the locals of this test are
    // gone.
    auto release_f = release.get_future().share();
    lg::FileWriterOptions o;
    o.dir = tmp.path();
    o.clock = fixed_time;
    o.capacity = 1;
    o.before_write = [release_f] { release_f.wait(); };
    auto w = lg::FileWriter::open(o);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->offer("0\n"));
    while ((*w)->offer("1\n") == false) std::this_thread::yield();  // queue full behind the stuck line
    const auto start = std::chrono::steady_clock::now();
    // The two limits add up to 70 ms. The bound of 500 ms in the next check leaves room for a slow
    // machine while still catching a shutdown that waits for the writer.
    EXPECT_FALSE((*w)->shutdown(std::chrono::milliseconds(20), std::chrono::milliseconds(50)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    release.set_value();  // the detached writer ends on its own
}

TEST(FileWriter, RollsOverAtUtcMidnight) {
    TempDir tmp;
    // The clock is a counter that the test moves by hand. It is atomic because the writer thread
    // may read it while the test changes it.
    std::atomic<std::int64_t> now_us{std::chrono::duration_cast<std::chrono::microseconds>(
                                         at_utc(2025, 3, 1, 23, 59, 59).time_since_epoch())
                                         .count()};
    std::FILE* err = std::tmpfile();
    lg::FileWriterOptions o;
    o.dir = tmp.path();
    o.clock = [&] { return system_clock::time_point(std::chrono::microseconds(now_us.load())); };
    o.err = err;
    std::atomic<int> written{0};
    // Counts lines as the writer takes them up, before they are in the file. Waiting for the count
    // therefore does not prove that a line can already be read.
    o.before_write = [&] { ++written; };
    auto w = lg::FileWriter::open(o);
    ASSERT_TRUE(w.ok());
    auto wait_written = [&](int n) {
        while (written.load() < n) std::this_thread::yield();
    };
    (*w)->offer("a\n");
    wait_written(1);
    // The next day's name is taken by a directory: the writer reports it
    // and stays on the old file, trying again with the next line.
    fs::create_directory(tmp.path() / "nimbrel-endpoint-run.log.2025-03-02");
    // One second after 23:59:59 is exactly midnight, the start of 2 March.
    now_us += 1000000;
    (*w)->offer("b\n");
    wait_written(2);
    (*w)->offer("c\n");
    wait_written(3);
    while (true) {  // let line "c" reach the old file before freeing the name
        const std::string s = read_file(tmp.path() / "nimbrel-endpoint-run.log.2025-03-01");
        if (s.find("c\n") != std::string::npos) break;
        std::this_thread::yield();
    }
    // With the name free again, the next line makes the writer try once more, and this time the
    // new day's file opens.
    fs::remove(tmp.path() / "nimbrel-endpoint-run.log.2025-03-02");
    (*w)->offer("d\n");
    ASSERT_TRUE((*w)->shutdown());
    // Lines b and c were offered on 2 March but stay in the old file, since the new one could not
    // be opened then.
    EXPECT_EQ(read_file(tmp.path() / "nimbrel-endpoint-run.log.2025-03-01"), "a\nb\nc\n");
    EXPECT_EQ(read_file(tmp.path() / "nimbrel-endpoint-run.log.2025-03-02"), "d\n");
    // One report for each failed attempt, for b and for c, and none for d.
    EXPECT_EQ(read_stream(err), std::string("Couldn't create writer for logs: Is a directory (os error 21)\n") +
                                    "Couldn't create writer for logs: Is a directory (os error 21)\n");
    std::fclose(err);
}

// An unset, empty or missing directory, or a path that is a regular file, means logging to stderr
// without a warning. Colour is turned off only by a non-empty no_color value. The stream here is a
// temporary file, so colour does not depend on a terminal.
TEST_F(LogTest, InitWithoutLogDirUsesStderrWithColourRules) {
    TempDir tmp;
    const struct {
        std::optional<std::string> log_dir, no_color;
        bool colour;
    } cases[] = {
        {std::nullopt, std::nullopt, true},
        {std::string(""), std::string(""), true},
        {(tmp.path() / "missing").string(), std::string("1"), false},
        {(tmp.path() / "file").string(), std::nullopt, true},
    };
    std::ofstream(tmp.path() / "file") << "x";
    for (const auto& c : cases) {
        std::FILE* err = std::tmpfile();
        lg::InitOptions o;
        // Assigned only when present, so that an unset option stays distinct from an empty string.
        if (c.log_dir) o.log_dir.emplace(*c.log_dir);
        if (c.no_color) o.no_color.emplace(*c.no_color);
        o.filter = "info";
        o.clock = fixed_time;
        o.err = err;
        // A null pointer says that there is no file writer to shut down. The logger is installed
        // all the same, as the next event shows.
        EXPECT_EQ(lg::init_logging(o), nullptr);
        NLOG_INFO("t", "hello");
        const std::string plain = kT + "  INFO t: hello\n";
        const std::string out = read_stream(err);
        if (c.colour) {
            EXPECT_NE(out, plain);
            EXPECT_NE(out.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, plain);
        }
        std::fclose(err);
    }
    // Logging setup must not create a missing directory. The single entry counted below is the
    // file made by the test, so no day file was written beside it.
    EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST_F(LogTest, InitWithLogDirPrunesAndWritesUncolouredDayFile) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "logs");
    // The log directory is given as a link to a directory, which is accepted. Only the day file
    // itself must not be a link.
    fs::create_directory_symlink(tmp.path() / "logs", tmp.path() / "link");
    // This date is 28 days before the fixed clock, well past the seven that are kept, so setup has
    // to remove the file.
    std::ofstream(tmp.path() / "logs" / "nimbrel-endpoint-run.log.2025-02-01") << "old";
    std::FILE* err = std::tmpfile();
    lg::InitOptions o;
    o.log_dir = (tmp.path() / "link").string();
    o.filter = "debug";
    o.clock = fixed_time;
    o.err = err;
    auto writer = lg::init_logging(o);
    ASSERT_NE(writer, nullptr);
    NLOG_DEBUG("t", "to the file", lg::field("k", "v"));
    NLOG_TRACE("t", "filtered");
    EXPECT_TRUE(writer->shutdown());
    // With the writer shut down the event is dropped. It shows up neither in the day file nor on
    // stderr.
    NLOG_ERROR("t", "after shutdown");
    EXPECT_FALSE(fs::exists(tmp.path() / "logs" / "nimbrel-endpoint-run.log.2025-02-01"));
    EXPECT_EQ(read_file(tmp.path() / "logs" / "nimbrel-endpoint-run.log.2025-03-01"),
              kT + " DEBUG t: to the file k=\"v\"\n");
    EXPECT_EQ(read_stream(err), "");
    std::fclose(err);
}

// Today's day file is used only when it is a regular file: it is opened
// without following a link and without blocking, so that a FIFO or a link
// planted under today's name in a directory others can write neither hangs
// the program nor redirects its log.
TEST_F(LogTest, DayFileThatIsNoRegularFileFallsBackToStderr) {
    const std::string today = "nimbrel-endpoint-run.log.2025-03-01";
    struct Case {
        const char* label;
        // Returns void because the ASSERT_ macros leave the enclosing function with a plain
        // return.
        std::function<void(const fs::path& dir, const fs::path& elsewhere)> plant;
    } cases[] = {
        {"fifo", [&](const fs::path& dir, const fs::path&) { ASSERT_EQ(::mkfifo((dir / today).c_str(), 0666), 0); }},
        {"link_to_file",
         [&](const fs::path& dir, const fs::path& elsewhere) {
             nimbrel_test::write_file(elsewhere / "victim", "kept\n");
             fs::create_symlink(elsewhere / "victim", dir / today);
         }},
        {"link_to_fifo",
         [&](const fs::path& dir, const fs::path& elsewhere) {
             ASSERT_EQ(::mkfifo((elsewhere / "pipe").c_str(), 0666), 0);
             fs::create_symlink(elsewhere / "pipe", dir / today);
         }},
        {"dangling_link",
         [&](const fs::path& dir, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "new", dir / today); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        const fs::path dir = tmp.path() / "logs";
        const fs::path elsewhere = tmp.path() / "elsewhere";
        fs::create_directories(dir);
        fs::create_directories(elsewhere);
        c.plant(dir, elsewhere);
        std::FILE* err = std::tmpfile();
        lg::InitOptions o;
        o.log_dir = dir.string();
        o.no_color = "1";
        o.clock = fixed_time;
        o.err = err;
        // Runs setup on another thread, so that an open that blocks becomes a reported failure
        // instead of a hanging test.
        auto opened = std::async(std::launch::async, [&] { return lg::init_logging(o); });
        if (opened.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
            ADD_FAILURE() << "opening the day file blocked";
            // Let the blocked open go on so that the test can end.
            for (const fs::path& fifo : {dir / today, elsewhere / "pipe"}) {
                // Opening the read end without blocking succeeds at once and lets an open for
                // writing that waits on the FIFO complete. The descriptor stays open until setup
                // has returned. A path that does not exist is skipped.
                const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
                if (fd >= 0) {
                    opened.wait();
                    ::close(fd);
                }
            }
        }
        auto writer = opened.get();
        EXPECT_EQ(writer, nullptr);
        if (writer) writer->shutdown();
        NLOG_WARN("t", "on stderr");
        // The whole stream is compared: exactly one warning that names the directory and the
        // cause, then the event itself.
        EXPECT_EQ(read_stream(err), "warning: failed to initialize file logger at " + dir.string() +
                                        ": failed to create log file: not a regular file; falling back to stderr\n" +
                                        kT + "  WARN t: on stderr\n");
        std::fclose(err);
        // Creating the day file through the dangling link would have made this target.
        EXPECT_FALSE(fs::exists(elsewhere / "new"));
        if (fs::exists(elsewhere / "victim")) {
            EXPECT_EQ(read_file(elsewhere / "victim"), "kept\n");
        }
        // TearDown runs only once, after the last case. Each pass closes its stream, so the logger
        // that writes to it has to be replaced here.
        lg::install(lg::LoggerConfig{});
    }
}

// A directory under today's name fails with the system's own error text, unlike the "not a regular
// file" cases above. No filter is set, and a warning still passes the default one.
TEST_F(LogTest, UnusableLogDirFallsBackToStderrWithWarning) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "nimbrel-endpoint-run.log.2025-03-01");  // today's name is taken
    std::FILE* err = std::tmpfile();
    lg::InitOptions o;
    o.log_dir = tmp.path().string();
    o.no_color = "1";
    o.clock = fixed_time;
    o.err = err;
    EXPECT_EQ(lg::init_logging(o), nullptr);
    NLOG_WARN("t", "on stderr");
    EXPECT_EQ(read_stream(err), "warning: failed to initialize file logger at " + tmp.path().string() +
                                    ": failed to create log file: Is a directory (os error 21); falling back to stderr\n" +
                                    kT + "  WARN t: on stderr\n");
    std::fclose(err);
}
