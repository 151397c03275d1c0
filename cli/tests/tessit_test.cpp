// The scanner engine: the scanner's JSON findings and their alerts, and runs
// of fake `tessit` scripts that record their command line, environment and
// configuration file, found through --tessit-path, beside the program and on
// PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "alerts/tessit.hpp"
#include "log.hpp"
#include "fixtures.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace nimbrel_endpoint_cli;
using namespace nimbrel_endpoint_cli::alerts::tessit;
using alerts::Alert;
using alerts::Severity;
using nimbrel_test::LogCapture;
using nimbrel_test::read_file;
using nimbrel_test::ScopedEnv;
using nimbrel_test::TempDir;
using nimbrel_test::write_file;

namespace {

// Splits at each newline. The end of the last line adds no entry, so "a\n" gives {"a"} and empty
// text gives an empty vector, while a blank line in the middle is kept as "". An argument that
// held a newline would come back as two entries.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A fake scanner that records into `record` its $0, arguments, environment,
// working directory and the configuration file it is given (content and
// mode), then runs `tail`.
void write_fake_tessit(const fs::path& file, const fs::path& record, const std::string& tail) {
    // The script creates the record directory itself, so a test can take a missing directory as
    // proof that the scanner never started. The configuration is copied while the script runs
    // because the engine deletes it afterwards. `tail` runs in the same shell and may use $rec,
    // and its last command sets the exit status; an empty tail prints nothing and ends with 0. The
    // record path stands in single quotes, so it must not contain one.
    nimbrel_test::write_executable(
        file, "#!/bin/sh\n"
              "rec='" + record.string() + "'\n"
              "mkdir -p \"$rec\"\n"
              "printf '%s\\n' \"$0\" > \"$rec/argv0\"\n"
              ": > \"$rec/args\"\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$rec/args\"; done\n"
              "env > \"$rec/env\"\n"
              "pwd > \"$rec/cwd\"\n"
              "readlink /proc/self/fd/0 > \"$rec/stdin\"\n"
              "prev=\n"
              "for a in \"$@\"; do\n"
              "  if [ \"$prev\" = --config ]; then cp \"$a\" \"$rec/config\"; stat -c %a \"$a\" > \"$rec/config.mode\"; fi\n"
              "  prev=$a\n"
              "done\n" +
                  tail + "\n");
}

// The scripts print this text inside single quotes, so it must not contain a single quote. Entropy
// is given as a string on purpose, to cover the conversion to a number.
const char kOneFinding[] =
    R"({"findings":[{"id":"aws-key","severity":"HIGH","title":"AWS key","description":"An AWS key","message":"AWS key in file","type":"secret","type_name":"Secret","fingerprint":"fp-1","path":"/home/dev/.env","metadata":{"line_number":3,"detector_name":"aws","entropy":"4.5","token_type":"access_key"}}]})";

// Configuration files of the engine left in a directory.
std::vector<std::string> leftover_configs(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // The size check comes before the subtraction because a file named just ".tmp" has 4
        // characters, and 4 - 5 would wrap around and make substr throw.
        if (name.rfind(".tmp", 0) == 0 && name.size() >= 5 && name.substr(name.size() - 5) == ".yaml") out.push_back(name);
    }
    return out;
}

// A temporary directory for the configuration files, TMPDIR pointing at it.
class ScanDirs {
public:
    // The environment is process-wide, so TMPDIR stays redirected for the life of this object. The
    // directory has to exist before a run, since creating a configuration file in an absent
    // directory fails.
    ScanDirs() { env_.set("TMPDIR", tmp_dir().string()); fs::create_directories(tmp_dir()); }
    fs::path root() const { return t_.path(); }
    fs::path tmp_dir() const { return t_.path() / "tmp"; }
    // Only names the place; the directory appears when the fake scanner runs.
    fs::path record() const { return t_.path() / "record"; }
    fs::path scanner() const { return t_.path() / "scanner" / "tessit"; }
    ScopedEnv& env() { return env_; }

    // Builds an engine that can find the scanner only through the explicit path, so a real
    // `tessit` installed on the machine cannot slip into a test.
    TessitAlertEngine engine(std::vector<fs::path> homes, RunLimits limits = {}) const {
        TessitAlertEngine::Options o;
        o.program_dir = std::optional<fs::path>();  // nothing beside the program
        o.path_value = "";
        o.limits = limits;
        return TessitAlertEngine(std::move(homes), scanner(), o);
    }

private:
    TempDir t_;
    // Declared after the directory and therefore destroyed first: the variables are dealt with
    // while the directory still exists.
    ScopedEnv env_;
};

bool process_gone(pid_t pid) {
    // Signal 0 delivers nothing and only checks that the pid exists. A failure other than ESRCH,
    // such as EPERM, means that the process is still there.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // Killed but not yet reaped by whoever adopted it.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the command name, which is in parentheses and may itself contain
    // spaces or ')', hence the search from the end. In "123 (sleep) Z 1" the last ')' is at index
    // 10 and the state at index 12. Text that is too short counts as not gone, and the caller
    // polls again.
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A killed process disappears with some delay, so this polls up to 200 times at 10 ms, about 2
// seconds, before it reports the process as still running.
bool eventually_gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (process_gone(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// For /proc/self/fd the count includes the descriptor that the iteration itself has open. Compare
// two results of this function with each other, not with a fixed number.
std::size_t count_entries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Findings

TEST(TessitFindings, MapsEveryField) {
    // The whole alert is compared at once, so a field that gets a wrong or unexpected value fails
    // the test even if no line here names it.
    auto result = parse_scan_result(kOneFinding);
    ASSERT_TRUE(result.ok()) << result.error().display();
    ASSERT_EQ(result->findings.size(), 1u);
    Alert a = map_finding(result->findings[0]);
    Alert expected;
    expected.alert_id = "fp-1";
    expected.severity = Severity::High;
    // The alert takes the finding's message as its description; the finding's own description goes
    // to the rule.
    expected.description = "AWS key in file";
    // The entropy "4.5" in the JSON is a string and arrives as the number 4.5.
    expected.details = {"/home/dev/.env", 3u, "aws", 4.5, "access_key"};
    expected.rule = {"aws-key", "AWS key", "An AWS key"};
    expected.category = {"secret", "Secret"};
    EXPECT_EQ(a, expected);
}

TEST(TessitFindings, OptionalPartsAndDefaults) {
    // The object is left open so that each check can append its own fields; whoever uses it adds
    // the closing brace.
    const std::string minimal =
        R"({"id":"r","severity":"low","title":"T","message":"M","type":"secret","fingerprint":"f")";
    // Parses the minimal finding with `extra` appended and maps it. The check is an EXPECT because
    // a gtest ASSERT returns void and cannot be used in a lambda that returns a value. On failure
    // an empty alert comes back, so the caller can go on without reading a missing finding.
    auto one = [&](const std::string& extra) {
        auto r = parse_scan_result("{\"findings\":[" + minimal + extra + "}]}");
        EXPECT_TRUE(r.ok()) << extra << ": " << (r.ok() ? "" : r.error().display());
        return r.ok() && !r->findings.empty() ? map_finding(r->findings[0]) : Alert{};
    };
    Alert a = one("");
    EXPECT_EQ(a.rule.rule_description, "");
    EXPECT_EQ(a.category.category_name, "secret");  // type_name missing: the type
    EXPECT_EQ(a.details, alerts::AlertDetails{});
    // An empty type name is treated like a missing one and falls back to the type.
    EXPECT_EQ(one(R"(,"type_name":"")").category.category_name, "secret");
    EXPECT_EQ(one(R"(,"metadata":null,"path":null)").details, alerts::AlertDetails{});
    // An empty path counts as no path, whereas the line number 0 below is kept as a value.
    EXPECT_EQ(one(R"(,"path":"")").details.path, std::nullopt);
    EXPECT_EQ(one(R"(,"metadata":{"line_number":0})").details.line_number, 0u);
    // The largest value that fits into 32 bits. One more, 4294967296, is an error in
    // RejectedDocuments.
    EXPECT_EQ(one(R"(,"metadata":{"line_number":4294967295})").details.line_number, 4294967295u);
    EXPECT_EQ(one(R"(,"metadata":{"entropy":3.5})").details.entropy, 3.5);
    EXPECT_EQ(one(R"(,"metadata":{"entropy":"3.5"})").details.entropy, 3.5);
    EXPECT_EQ(one(R"(,"metadata":{"entropy":7})").details.entropy, 7.0);
    // A string that is not a number only drops the entropy, and the finding survives. A value of
    // the wrong JSON type, such as true, rejects the whole document instead.
    EXPECT_EQ(one(R"(,"metadata":{"entropy":"abc"})").details.entropy, std::nullopt);
    // The string is not trimmed: one leading space is enough to make it unusable.
    EXPECT_EQ(one(R"(,"metadata":{"entropy":" 3.5"})").details.entropy, std::nullopt);
    EXPECT_EQ(one(R"(,"metadata":{"entropy":"-INF"})").details.entropy, -INFINITY);
    // A number beyond the range of a double becomes infinity and is not dropped.
    EXPECT_EQ(one(R"(,"metadata":{"entropy":"1e400"})").details.entropy, INFINITY);
    // NaN is not equal to itself, so EXPECT_EQ could not check this case.
    EXPECT_TRUE(std::isnan(*one(R"(,"metadata":{"entropy":"NaN"})").details.entropy));
    EXPECT_EQ(one(R"(,"metadata":{"entropy":".5e1"})").details.entropy, 5.0);
    EXPECT_EQ(one(R"(,"metadata":{"entropy":null})").details.entropy, std::nullopt);
    // Fields the reader does not know are skipped at both levels, whatever their nesting, so
    // additional scanner output does not break parsing.
    EXPECT_EQ(one(R"(,"extra":{"nested":[1,{"x":null}]},"metadata":{"more":true,"token_type":"t"})").details.token_type,
              "t");

    // 5000 two-byte characters are cut to 4096 characters.
    std::string long_path;
    for (int i = 0; i < 5000; ++i) long_path += "\xc3\xa9";
    // The limit counts characters, not bytes: 5000 characters are 10000 bytes, and the 4096 that
    // are kept take 8192. A cut at 4096 bytes would leave only 2048 characters.
    EXPECT_EQ(one(",\"path\":\"" + long_path + "\"").details.path, long_path.substr(0, 2 * 4096));

    // A missing, null or empty list of findings is a valid result without findings, as are unknown
    // fields and white space around the document.
    for (const std::string doc : {"{}", "{\"findings\":null}", "{\"findings\":[]}", " {\"other\":[1,2]} \n"}) {
        auto r = parse_scan_result(doc);
        ASSERT_TRUE(r.ok()) << doc;
        EXPECT_TRUE(r->findings.empty()) << doc;
    }
    // Two findings with the same fingerprint: two alerts, in order.
    auto two = parse_scan_result("{\"findings\":[" + minimal + ",\"message\":\"a\"}," + minimal + "}]}");
    EXPECT_FALSE(two.ok());  // "message" twice in the first
    // The second finding carries its severity twice. One bad finding rejects the whole document,
    // including the good finding before it.
    two = parse_scan_result("{\"findings\":[" + minimal + "}," + minimal + ",\"severity\":\"x\"}]}");
    EXPECT_FALSE(two.ok());
    two = parse_scan_result("{\"findings\":[" + minimal + "}," + minimal + "}]}");
    ASSERT_TRUE(two.ok());
    ASSERT_EQ(two->findings.size(), 2u);
    // Equal fingerprints are not merged; both alerts keep the same id.
    EXPECT_EQ(map_finding(two->findings[0]).alert_id, map_finding(two->findings[1]).alert_id);
}

TEST(TessitFindings, RejectedDocuments) {
    // Holds the required fields except the fingerprint, 62 characters in all. The columns expected
    // below depend on this length, so a change here shifts them.
    const std::string base = R"("id":"r","severity":"low","title":"T","message":"M","type":"t")";
    struct Case {
        std::string doc;
        std::string message;
    };
    // Columns count from 1 and point at the last character read. In the first case the 14
    // characters of {"findings":[{ and the 62 of `base` make 76, so the closing brace that reveals
    // the missing field is at column 77. Adding the fingerprint brings the text to 94, and ,"id"
    // ends at column 99, where the duplicate is reported before its value is read. After a newline
    // the column starts again at 0, as in the last case.
    const std::vector<Case> cases = {
        {"{\"findings\":[{" + base + "}]}", "missing field `fingerprint` at line 1 column 77"},
        {"{\"findings\":[{" + base + ",\"fingerprint\":\"f\",\"description\":null}]}",
         "invalid type: null, expected a string at line 1 column 113"},
        {"{\"findings\":[{" + base + ",\"fingerprint\":\"f\",\"id\":\"again\"}]}", "duplicate field `id` at line 1 column 99"},
        {"{\"findings\":[\"x\"]}", "invalid type: string \"x\", expected struct TessitFinding at line 1 column 16"},
        {"{\"findings\":{}}", "invalid type: map, expected a sequence at line 1 column 14"},
        {"\"x\"", "invalid type: string \"x\", expected struct TessitScanResult at line 1 column 3"},
        {"7", "invalid type: integer `7`, expected struct TessitScanResult at line 1 column 1"},
        {"true", "invalid type: boolean `true`, expected struct TessitScanResult at line 1 column 4"},
        {"null", "invalid type: null, expected struct TessitScanResult at line 1 column 4"},
        {"{\"findings\":[{" + base + ",\"fingerprint\":\"f\",\"metadata\":{\"line_number\":-1}}]}",
         "invalid value: integer `-1`, expected u32 at line 1 column 123"},
        {"{\"findings\":[{" + base + ",\"fingerprint\":\"f\",\"metadata\":{\"line_number\":4294967296}}]}",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 131"},
        {"{\"findings\":[{" + base + ",\"fingerprint\":\"f\",\"metadata\":{\"line_number\":1.5}}]}",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 124"},
        {"{\"findings\":[{" + base + ",\"fingerprint\":\"f\",\"metadata\":{\"entropy\":true}}]}",
         "data did not match any variant of untagged enum StringOrNumber at line 1 column 121"},
        {"{\"findings\":[{" + base + ",\"fingerprint\":\"f\",\"metadata\":[]}]}",
         "invalid type: sequence, expected struct TessitFindingMetadata at line 1 column 108"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n", "EOF while parsing a value at line 2 column 0"},
    };
    for (const auto& c : cases) {
        auto r = parse_scan_result(c.doc);
        ASSERT_FALSE(r.ok()) << c.doc;
        // The full text is compared because it becomes part of the error that a run reports for
        // invalid JSON.
        EXPECT_EQ(r.error().display(), c.message) << c.doc;
    }
    // Input no reader could hold: a million levels, bytes that are not UTF-8.
    auto deep = parse_scan_result(std::string(1000000, '['));
    ASSERT_FALSE(deep.ok());
    // The error points at the 513th bracket, so reading stops there and does not recurse through
    // the remaining input, which could exhaust the stack.
    EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column 513");
    auto deep_objects = parse_scan_result("{\"findings\":" + std::string(1000000, '['));
    ASSERT_FALSE(deep_objects.ok());
    // The bad bytes stand inside a string, before the document and after a complete document. The
    // last case shows that the end of the input is checked as well.
    for (const std::string& doc : {std::string("{\"findings\":[{\"id\":\"\xff\"}]}"), std::string("\xff\xfe{}"),
                                  std::string("{\"findings\":[]}\xc3")}) {
        EXPECT_FALSE(parse_scan_result(doc).ok()) << doc;
    }
}

TEST(TessitFindings, Severities) {
    // Has to exist before the first call, since the warnings checked below are written during the
    // calls.
    LogCapture log;
    EXPECT_EQ(map_severity("Critical"), Severity::High);
    EXPECT_EQ(map_severity("high"), Severity::High);
    EXPECT_EQ(map_severity("MEDIUM"), Severity::Medium);
    EXPECT_EQ(map_severity("Low"), Severity::Low);
    EXPECT_EQ(map_severity("info"), Severity::Low);
    EXPECT_EQ(map_severity(""), Severity::Low);
    EXPECT_EQ(map_severity(" high"), Severity::Low);     // no trimming
    // The log line further down shows the lower-cased form of this value, with both accented
    // letters changed. Lower-casing of ASCII alone would leave them as they are.
    EXPECT_EQ(map_severity("\xc3\x89LEV\xc3\x89"), Severity::Low);  // full Unicode lower-casing
    const std::string text = log.text();
    const std::string event = "WARN nimbrel_endpoint_cli::alerts::tessit: unknown tessit severity, defaulting to low";
    EXPECT_NE(text.find(event + " severity=\"info\""), std::string::npos) << text;
    EXPECT_NE(text.find(event + " severity=\"\""), std::string::npos) << text;
    EXPECT_NE(text.find(event + " severity=\" high\""), std::string::npos) << text;
    EXPECT_NE(text.find(event + " severity=\"\xc3\xa9lev\xc3\xa9\""), std::string::npos) << text;
    std::size_t warnings = 0;
    // Stepping one past each match keeps the search from finding the same warning again.
    for (std::size_t at = 0; (at = text.find(event, at)) != std::string::npos; ++at) ++warnings;
    // One warning each for "info", the empty string, " high" and the accented word. "Low" gives
    // the same severity as these but is a known value and must not warn.
    EXPECT_EQ(warnings, 4u);
}

// ---------------------------------------------------------------------------
// Configuration

TEST(TessitConfig, TextQuotesDoubledHomesInOrder) {
    // A single-quoted YAML string writes a quote as two. The last home ends in a quote, so its
    // line ends in three: two for the quote itself and one that closes the string.
    auto text = base_dirs_config_text({"/home/o'brien", "/home/b", "/srv/it's 'x'"});
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(),
              "version: 1\nfile_index:\n  base_dirs:\n    - '/home/o''brien'\n    - '/home/b'\n    - '/srv/it''s ''x'''\n");
    // The byte that is not valid UTF-8 is shown as U+FFFD, so the error text itself stays valid
    // UTF-8.
    EXPECT_EQ(base_dirs_config_text({"/home/a\xff"}).error().display(), "non-UTF-8 path in base_dirs: /home/a\xef\xbf\xbd");
    EXPECT_EQ(base_dirs_config_text({"/home/a", "/home/b\nc"}).error().display(),
              "path contains newline characters, cannot embed in YAML: /home/b\nc");
    EXPECT_EQ(base_dirs_config_text({"/home/b\rc"}).error().display(),
              "path contains newline characters, cannot embed in YAML: /home/b\rc");
    // The first bad home decides.
    EXPECT_EQ(base_dirs_config_text({"/x\ny", "/a\xff"}).error().display(),
              "path contains newline characters, cannot embed in YAML: /x\ny");
}

TEST(TessitConfig, TemporaryFileIsNewPrivateAndRemoved) {
    ScanDirs dirs;
    fs::path path;
    {
        auto config = TempConfig::create("version: 1\n");
        ASSERT_TRUE(config.ok()) << config.error().display();
        path = config->path();
        EXPECT_EQ(path.parent_path(), dirs.tmp_dir());
        const std::string name = path.filename().string();
        // ".tmp", six random characters and ".yaml" make 15. leftover_configs recognises files by
        // this same prefix and suffix, so a change of the name pattern must be made there too, or
        // its checks would pass without finding anything.
        ASSERT_EQ(name.size(), 4u + 6u + 5u) << name;
        EXPECT_EQ(name.substr(0, 4), ".tmp");
        EXPECT_EQ(name.substr(10), ".yaml");
        for (char c : name.substr(4, 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
        EXPECT_EQ(read_file(path), "version: 1\n");
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The file lists home directories, so only its owner may read or write it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The end of the block destroyed the object, and that alone removes the file.
    EXPECT_FALSE(fs::exists(path));

    dirs.env().set("TMPDIR", (dirs.root() / "absent").string());
    auto failed = TempConfig::create("x");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "failed to create temp tessit config: No such file or directory (os error 2)");
    // With no value for TMPDIR, the file is expected in /tmp.
    dirs.env().set("TMPDIR", std::nullopt);
    auto in_tmp = TempConfig::create("x");
    ASSERT_TRUE(in_tmp.ok());
    EXPECT_EQ(in_tmp->path().parent_path(), fs::path("/tmp"));
}

// ---------------------------------------------------------------------------
// Runs of a fake scanner

TEST(TessitRun, ExactCommandLineEnvironmentAndConfiguration) {
    ScanDirs dirs;
    // Variables are set before the run because the scanner's environment derives from this
    // process. The first three must be withheld from it; the marker must get through, which shows
    // that the environment is filtered and not emptied.
    dirs.env().set("NIMBREL_API_KEY", "secret-key");
    dirs.env().set("NIMBRELLAB_DEVELOPER_EMAIL", "dev@example.com");
    dirs.env().set("NIMBRELLAB_DEVELOPER_NAME", "Dev");
    dirs.env().set("NIMBREL_TESSIT_TEST_MARKER", "passed-on");
    write_fake_tessit(dirs.scanner(), dirs.record(), "printf '%s' '" + std::string(kOneFinding) + "'");
    const fs::path a = dirs.root() / "home" / "o'brien", b = dirs.root() / "home" / "b";
    LogCapture log;
    // The program's own standard input is a pipe here; the scanner's must not be.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Keeps the real standard input so that it can be put back after the run.
    const int saved_stdin = ::dup(0);
    ::dup2(pipe_fds[0], 0);
    auto alerts = dirs.engine({a, b}).run();
    ::dup2(saved_stdin, 0);
    // Standard input is already restored and the descriptors are closed before the first check of
    // the result, so a failing ASSERT cannot leave later tests reading from the pipe.
    for (int fd : {saved_stdin, pipe_fds[0], pipe_fds[1]}) ::close(fd);
    ASSERT_TRUE(alerts.ok()) << alerts.error().chain();
    ASSERT_EQ(alerts->size(), 1u);
    EXPECT_EQ(alerts->front().alert_id, "fp-1");

    const auto args = lines_of(read_file(dirs.record() / "args"));
    ASSERT_EQ(args.size(), 6u);
    // Only the first four arguments have fixed values; the name of the configuration file is
    // different on each run and is checked by its directory.
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
              (std::vector<std::string>{"scan", "--format", "json", "--no-progress"}));
    EXPECT_EQ(args[4], "--config");
    EXPECT_EQ(fs::path(args[5]).parent_path(), dirs.tmp_dir());
    EXPECT_EQ(read_file(dirs.record() / "argv0"), dirs.scanner().string() + "\n");
    EXPECT_EQ(read_file(dirs.record() / "config"),
              "version: 1\nfile_index:\n  base_dirs:\n    - '" + dirs.root().string() + "/home/o''brien'\n    - '" +
                  dirs.root().string() + "/home/b'\n");
    // Read by the script while the file was in use, so the mode was already private when the
    // scanner saw it.
    EXPECT_EQ(read_file(dirs.record() / "config.mode"), "600\n");
    EXPECT_EQ(read_file(dirs.record() / "cwd"), fs::current_path().string() + "\n");
    // In a process group of its own the scanner must not read the terminal.
    EXPECT_EQ(read_file(dirs.record() / "stdin"), "/dev/null\n");
    // The scanner received this path and could read it, yet it is gone once run() has returned.
    EXPECT_FALSE(fs::exists(args[5]));
    EXPECT_TRUE(leftover_configs(dirs.tmp_dir()).empty());

    const auto env = lines_of(read_file(dirs.record() / "env"));
    auto has = [&](const std::string& prefix) {
        // Matches from the start of a line and the prefixes include "=", so a longer variable name
        // or a value that contains the name does not count.
        return std::any_of(env.begin(), env.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_FALSE(has("NIMBREL_API_KEY="));
    EXPECT_FALSE(has("NIMBRELLAB_DEVELOPER_EMAIL="));
    EXPECT_FALSE(has("NIMBRELLAB_DEVELOPER_NAME="));
    EXPECT_TRUE(has("NIMBREL_TESSIT_TEST_MARKER=passed-on"));
    EXPECT_TRUE(has("TMPDIR=" + dirs.tmp_dir().string()));

    const std::string text = log.text();
    const std::string target = "nimbrel_endpoint_cli::alerts::tessit: ";
    // The pid differs from run to run, so that line is checked only up to "pid=".
    for (const std::string& expected : {
             "DEBUG " + target + "passing generated tessit config to override base_dirs config=\"" + args[5] +
                 "\" dirs=[\"" + a.string() + "\", \"" + b.string() + "\"]",
             "DEBUG " + target + "spawning tessit scan binary=\"" + dirs.scanner().string() + "\"",
             "DEBUG " + target + "tessit subprocess spawned pid=",
             "DEBUG " + target + "tessit subprocess exited status=ExitStatus(unix_wait_status(0))",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
    }
    // The key must not reach the log by way of the debug lines either.
    EXPECT_EQ(text.find("secret-key"), std::string::npos);
}

TEST(TessitRun, FoundInEachOfTheThreeWays) {
    TempDir t;
    const fs::path beside = t.path() / "program", on_path = t.path() / "bin", explicit_dir = t.path() / "explicit";
    // Each scanner has a record directory of its own, so the directories that exist tell which one
    // ran.
    write_fake_tessit(beside / "tessit", t.path() / "rec-beside", "");
    write_fake_tessit(on_path / "tessit", t.path() / "rec-path", "");
    write_fake_tessit(explicit_dir / "tessit", t.path() / "rec-explicit", "");
    fs::create_symlink(explicit_dir / "tessit", t.path() / "link-to-tessit");
    // The directory is never created: its path is only written into the configuration, and the
    // fake scanner does not look at it.
    const std::vector<fs::path> homes = {t.path() / "home"};
    LogCapture log;

    auto run = [&](std::optional<fs::path> tessit_path, std::optional<fs::path> program_dir, std::string path_value) {
        TessitAlertEngine::Options o;
        o.program_dir = program_dir;
        o.path_value = path_value;
        return TessitAlertEngine(homes, tessit_path, o).run();
    };
    // --tessit-path wins over both, and a link is resolved first.
    ASSERT_TRUE(run(t.path() / "link-to-tessit", beside, on_path.string()).ok());
    // The link has another name than its target, so $0 shows that the resolved path was started.
    EXPECT_EQ(read_file(t.path() / "rec-explicit" / "argv0"), (explicit_dir / "tessit").string() + "\n");
    EXPECT_FALSE(fs::exists(t.path() / "rec-beside"));
    // Beside the program wins over PATH.
    ASSERT_TRUE(run(std::nullopt, beside, ":relative:" + on_path.string()).ok());
    EXPECT_EQ(read_file(t.path() / "rec-beside" / "argv0"), (beside / "tessit").string() + "\n");
    // rec-path is still absent here because neither run so far got as far as PATH. The order of
    // the three runs matters for these checks.
    EXPECT_FALSE(fs::exists(t.path() / "rec-path"));
    // Then PATH.
    ASSERT_TRUE(run(std::nullopt, t.path() / "nothing-here", "rel:" + on_path.string()).ok());
    // The relative entry "rel" comes first in this PATH value and does not stop the search from
    // reaching the absolute directory after it.
    EXPECT_EQ(read_file(t.path() / "rec-path" / "argv0"), (on_path / "tessit").string() + "\n");
    EXPECT_EQ(lines_of(read_file(t.path() / "rec-path" / "args")).size(), 6u);

    const std::string text = log.text();
    EXPECT_NE(text.find("tessit found in CLI bundle binary=\"" + (beside / "tessit").string() + "\""), std::string::npos);
    EXPECT_NE(text.find("tessit found on PATH binary=\"" + (on_path / "tessit").string() + "\""), std::string::npos);
}

TEST(TessitRun, LocatingFailures) {
    TempDir t;
    fs::create_directories(t.path() / "dir");
    write_file(t.path() / "plain", "x");
    LogCapture log;
    auto run = [&](std::optional<fs::path> tessit_path) {
        TessitAlertEngine::Options o;
        o.program_dir = std::optional<fs::path>();
        o.path_value = "";
        return TessitAlertEngine({t.path()}, tessit_path, o).run();
    };
    // A directory is reported just like a path that does not exist.
    EXPECT_EQ(run(t.path() / "dir").error().display(), "tessit binary not found at " + (t.path() / "dir").string());
    EXPECT_EQ(run(t.path() / "absent").error().display(), "tessit binary not found at " + (t.path() / "absent").string());
    // Looking up a name below a regular file fails with ENOTDIR. That error is passed on as it is
    // and not turned into "not found".
    EXPECT_EQ(run(t.path() / "plain" / "x").error().display(), "Not a directory (os error 20)");
    // A regular file that cannot run is found, and fails to start.
    EXPECT_EQ(run(t.path() / "plain").error().display(),
              "failed to spawn tessit at " + (t.path() / "plain").string() + ": Permission denied (os error 13)");

    // Nowhere at all: a warning and no alerts.
    auto none = run(std::nullopt);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_NE(log.text().find("WARN nimbrel_endpoint_cli::alerts::tessit: tessit binary not found alongside the CLI "
                              "or on PATH \u2014 skipping alert engine; no findings will be produced\n"),
              std::string::npos)
        << log.text();
}

TEST(TessitRun, NoHomesMeansNoConfiguration) {
    ScanDirs dirs;
    write_fake_tessit(dirs.scanner(), dirs.record(), "");
    LogCapture log;
    auto alerts = dirs.engine({}).run();
    ASSERT_TRUE(alerts.ok());
    // Without homes there is no --config either, so the scanner falls back to its own defaults,
    // which the warning below points out.
    EXPECT_EQ(lines_of(read_file(dirs.record() / "args")),
              (std::vector<std::string>{"scan", "--format", "json", "--no-progress"}));
    EXPECT_NE(log.text().find("WARN nimbrel_endpoint_cli::alerts::tessit: no base_dirs provided to tessit; it will use "
                              "its built-in defaults ($HOME), which may be /var/root when running as a root daemon and "
                              "yield no findings"),
              std::string::npos);
}

TEST(TessitRun, BadHomesStopBeforeAnythingIsWritten) {
    ScanDirs dirs;
    write_fake_tessit(dirs.scanner(), dirs.record(), "");
    EXPECT_EQ(dirs.engine({"/home/a\nb"}).run().error().display(),
              "path contains newline characters, cannot embed in YAML: /home/a\nb");
    EXPECT_EQ(dirs.engine({"/home/\xc3"}).run().error().display(), "non-UTF-8 path in base_dirs: /home/\xef\xbf\xbd");
    // The script would have created this directory, so its absence shows that the scanner was not
    // started.
    EXPECT_FALSE(fs::exists(dirs.record()));
    EXPECT_TRUE(leftover_configs(dirs.tmp_dir()).empty());
}

// Every way out of a run: its result and no configuration left behind.
TEST(TessitRun, OutcomesAndFailureTexts) {
    std::string long_stderr;
    // 600 characters of two bytes make 1200 bytes. The error keeps the first 1000, which are 500
    // whole characters, so the cut does not split one.
    for (int i = 0; i < 600; ++i) long_stderr += "\xc3\xa9";
    struct Case {
        std::string name;
        std::string script;
        std::optional<std::size_t> alerts;  // none: an error
        std::string error;
    };
    // No output at all means no alerts, but output of white space alone is parsed and fails.
    // Standard error is trimmed before it is quoted, and when it is empty the text still ends in
    // ": ". The big output is 200 times 4096, or 819200 bytes, more than a Linux pipe holds by
    // default (65536), so the runner has to read while the scanner is still writing or both would
    // wait until the deadline.
    const std::vector<Case> cases = {
        {"success", "printf '%s' '" + std::string(kOneFinding) + "'", 1, ""},
        {"empty output", "echo warning >&2", 0, ""},
        {"non-zero exit", "printf '  boom\\n' >&2; exit 2", std::nullopt, "tessit exited with exit status: 2: boom"},
        {"signal", "kill -9 $$", std::nullopt, "tessit exited with signal: 9 (SIGKILL): "},
        {"terminated", "echo bye >&2; kill -TERM $$", std::nullopt, "tessit exited with signal: 15 (SIGTERM): bye"},
        {"long stderr", "printf '%s' '" + long_stderr + "' >&2; exit 1", std::nullopt,
         "tessit exited with exit status: 1: " + long_stderr.substr(0, 1000)},
        {"invalid JSON", "echo ' oops ' >&2; echo 'not json'", std::nullopt,
         "tessit produced invalid JSON: expected ident at line 1 column 2; stderr: oops"},
        {"white space only", "printf '  \\n'", std::nullopt,
         "tessit produced invalid JSON: EOF while parsing a value at line 2 column 0; stderr: "},
        {"not UTF-8", "printf '{\"findings\":[\"\\377\"]}'", std::nullopt,
         "tessit produced invalid JSON: invalid unicode code point at line 1 column 15; stderr: "},
        {"deep", "head -c 1000000 /dev/zero | tr '\\0' '['", std::nullopt,
         "tessit produced invalid JSON: recursion limit exceeded at line 1 column 513; stderr: "},
        {"big output", "i=0; while [ $i -lt 200 ]; do head -c 4096 /dev/zero | tr '\\0' ' '; i=$((i+1)); done; echo '{}'",
         0, ""},
    };
    for (const auto& c : cases) {
        // Fresh directories for each case, so a record or a leftover file from one case cannot
        // affect the next.
        ScanDirs dirs;
        write_fake_tessit(dirs.scanner(), dirs.record(), c.script);
        auto result = dirs.engine({dirs.root() / "home"}).run();
        if (c.alerts) {
            ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().chain();
            EXPECT_EQ(result->size(), *c.alerts) << c.name;
        } else {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error().chain(), c.error) << c.name;
        }
        // Proves that a configuration file was in use. Without this, the check for leftovers would
        // also pass if none had been written.
        EXPECT_TRUE(fs::exists(dirs.record() / "config")) << c.name;
        EXPECT_TRUE(leftover_configs(dirs.tmp_dir()).empty()) << c.name;
    }
}

TEST(TessitRun, TimeLimitKillsTheScanner) {
    ScanDirs dirs;
    // exec replaces the shell with sleep under the same pid, so the recorded pid is that of the
    // process that must be killed.
    write_fake_tessit(dirs.scanner(), dirs.record(), "echo $$ > \"$rec/pid\"\nexec sleep 30");
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    auto result = dirs.engine({dirs.root() / "home"}, RunLimits{400ms, 50ms}).run();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.ok());
    // The message is a fixed text; it does not follow the 400 ms limit used here.
    EXPECT_EQ(result.error().chain(), "tessit scan timed out after 10 minutes");
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 400ms + 50ms + 500ms);  // one poll interval, and slack for a busy machine
    const pid_t pid = std::stoi(read_file(dirs.record() / "pid"));
    EXPECT_TRUE(eventually_gone(pid));
    EXPECT_TRUE(leftover_configs(dirs.tmp_dir()).empty());
    EXPECT_NE(log.text().find("DEBUG nimbrel_endpoint_cli::alerts::tessit: tessit scan timed out, killing binary=\"" +
                              dirs.scanner().string() + "\""),
              std::string::npos);
}

// A descendant that keeps the output pipe open after the scanner exited
// ends the run by the deadline, with the output read so far.
TEST(TessitRun, DescendantHoldingTheOutputPipe) {
    // Both holders inherit the scanner's standard output and keep it open. The first stays in the
    // scanner's process group; the second moves to a session of its own, where a kill of the group
    // cannot reach it. A background child does not lead a group, so setsid need not fork and $!
    // remains the pid of the sleep.
    for (const std::string& holder : std::vector<std::string>{"sleep 30 &", "setsid sleep 30 &"}) {
        ScanDirs dirs;
        write_fake_tessit(dirs.scanner(), dirs.record(),
                          "printf '%s' '" + std::string(kOneFinding) + "'\n" + holder + "\necho $! > \"$rec/holder\"\nexit 0");
        const auto start = std::chrono::steady_clock::now();
        auto result = dirs.engine({dirs.root() / "home"}, RunLimits{1s, 50ms}).run();
        const auto took = std::chrono::steady_clock::now() - start;
        const pid_t holder_pid = std::stoi(read_file(dirs.record() / "holder"));
        ASSERT_TRUE(result.ok()) << holder << ": " << result.error().chain();
        EXPECT_EQ(result->size(), 1u) << holder;
        // The scanner exits at once, but the pipe gives no end of file while the holder lives, so
        // the run lasts until the limit of 1 second. Its exit status 0 still counts, and the
        // finding is returned instead of a timeout error.
        EXPECT_GE(took, 1s) << holder;
        EXPECT_LT(took, 3s) << holder;
        if (holder.rfind("setsid", 0) == 0) {
            // It left the process group: still alive, the run ended anyway.
            ::kill(holder_pid, SIGKILL);
        }
        // For the first holder nothing in this test sends a signal, so it must have been killed
        // with the scanner's group.
        EXPECT_TRUE(eventually_gone(holder_pid)) << holder;
        EXPECT_TRUE(leftover_configs(dirs.tmp_dir()).empty());
    }
}

// Ctrl-C (or a SIGTERM or SIGHUP) during the scan: the scanner, which runs
// in a process group of its own and so does not get the terminal's signal,
// is killed with its group, the configuration file is removed, and the
// program then ends by that signal. A signal the program ignores stays
// ignored and the scan goes on.
TEST(TessitRun, AStopSignalEndsTheScanAndRemovesTheConfiguration) {
    struct Case {
        int signal;
        bool ignored;
    };
    // The ignored case must end with the finding delivered, the other three with the death of the
    // program by the signal itself.
    for (const Case c : {Case{SIGINT, false}, Case{SIGTERM, false}, Case{SIGHUP, false}, Case{SIGINT, true}}) {
        ScanDirs dirs;
        // The scanner says it is running, then waits for "go" (at most 30 s).
        write_fake_tessit(dirs.scanner(), dirs.record(),
                          "echo $$ > \"$rec/pid.tmp\"; mv \"$rec/pid.tmp\" \"$rec/pid\"\n"
                          "i=0; while [ ! -e \"$rec/go\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                          "printf '%s' '" + std::string(kOneFinding) + "'");
        // The run happens in a child process because the signal is meant to end the program, which
        // would otherwise be the test itself.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(c.signal, c.ignored ? SIG_IGN : SIG_DFL);
            // The child leaves through _exit, so its copy of `dirs` is not destroyed and the
            // directory that the parent still uses stays in place. Exit code 0 means exactly one
            // alert; anything else gives 3.
            auto result = dirs.engine({dirs.root() / "home"}).run();
            ::_exit(result.ok() && result->size() == 1 ? 0 : 3);
        }
        // Waits up to 5 seconds for the scanner to be running. A signal sent earlier could arrive
        // before the scan has started and would test something else.
        for (int i = 0; i < 500 && !fs::exists(dirs.record() / "pid"); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(dirs.record() / "pid")) << c.signal;
        // The script writes the pid to another name and then renames it, so once this file exists
        // its content is complete.
        const pid_t scanner = std::stoi(read_file(dirs.record() / "pid"));
        // The signal goes to the child alone and not to a group, so the scanner can only end
        // because the child kills it.
        ASSERT_EQ(::kill(child, c.signal), 0);
        if (c.ignored) {
            // Gives a signal that is wrongly acted upon time to stop the scan before "go" allows
            // it to finish normally.
            std::this_thread::sleep_for(200ms);
            write_file(dirs.record() / "go", "");
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (c.ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            // Tells a real death by the signal from a normal exit with a code such as 130; a shell
            // or service manager that started the program can see the difference too.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.signal << ": " << status;
        }
        const bool gone = eventually_gone(scanner);
        // Cleans up after a failed check, so that the scanner does not keep running beyond the
        // test.
        if (!gone) ::kill(scanner, SIGKILL);
        EXPECT_TRUE(gone) << c.signal;
        EXPECT_TRUE(leftover_configs(dirs.tmp_dir()).empty()) << c.signal;
    }
}

TEST(TessitRun, NoThreadOrDescriptorOutlivesARun) {
    ScanDirs dirs;
    // The background sleep keeps the pipes open, so each run ends by its deadline and has to give
    // up readers that have not seen the end of the output. This is where a thread or a descriptor
    // could be left behind.
    write_fake_tessit(dirs.scanner(), dirs.record(), "echo '{}'; sleep 30 &");
    const std::size_t fds_before = count_entries("/proc/self/fd");
    const std::size_t tasks_before = count_entries("/proc/self/task");
    // The results do not matter here. Repeating the run makes a leak add up: one descriptor lost
    // per run would raise the count by 3.
    for (int i = 0; i < 3; ++i) (void)dirs.engine({dirs.root()}, RunLimits{200ms, 10ms}).run();
    EXPECT_EQ(count_entries("/proc/self/fd"), fds_before);
    EXPECT_EQ(count_entries("/proc/self/task"), tasks_before);
}

TEST(TessitRun, RunnerAlone) {
    // The runner on its own: standard output and error apart, the status.
    auto out = run_with_timeout("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}, RunLimits{});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->stdout_bytes, "out");
    EXPECT_EQ(out->stderr_bytes, "err");
    // A non-zero exit is not an error at this level; the runner hands back the code, and run()
    // turns it into the failure text.
    EXPECT_EQ(out->status.code, 3);
    auto missing = run_with_timeout("/nonexistent/tessit", {}, RunLimits{});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display(),
              "failed to spawn tessit at /nonexistent/tessit: No such file or directory (os error 2)");
    // White space is removed at both ends only, the space inside stays, and the invalid byte
    // becomes U+FFFD.
    EXPECT_EQ(stderr_excerpt("  \xff boom \n"), "\xef\xbf\xbd boom");
}
