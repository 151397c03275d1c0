// The osquery client against fake `osqueryi` programs, and the lookup of
// tools beside the program.
#include "osquery/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "log.hpp"
#include "utils/bundled.hpp"
#include "fixtures.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace nimbrel_endpoint_cli::osquery;
namespace bundled = nimbrel_endpoint_cli::utils::bundled;

namespace {

// Fixture for the tests below: each test gets its own temporary directory, puts shell scripts
// named `osqueryi` into subdirectories of it, and points an `OsqueryClient` or a lookup at them.
// The scripts really run as child processes, so exit codes, signals, stderr and timeouts come from
// the system, not from a mock.
class OsqueryTest : public ::testing::Test {
protected:
    // A fake osqueryi whose body is a shell script.
    fs::path fake(const std::string& body, const std::string& subdir = "bin") {
        // The file name is fixed, so a second call with the same `subdir` replaces the earlier
        // script. Tests that need two programs at once must pass different subdirectories.
        return nimbrel_test::write_script(dir_ / subdir / "osqueryi", body);
    }
    // A fake that prints `text` exactly on stdout.
    fs::path printing(const std::string& text) {
        // The text travels through a file instead of the script body, so quotes, backslashes and
        // bytes such as 0xff reach stdout without shell quoting.
        auto out = dir_ / "stdout.txt";
        nimbrel_test::write_file(out, text);
        return fake("cat '" + out.string() + "'");
    }
    nimbrel_test::TempDir tmp_{"nimbrel-osquery"};
    // Must stay below `tmp_`: members are initialised in declaration order, and this one reads
    // `tmp_.path()`.
    const fs::path dir_ = tmp_.path();
};

struct OutputCase {
    const char* label;
    std::string stdout_text;
    // An engaged but empty `Rows` means success with no rows, which is a different outcome from
    // `std::nullopt`.
    std::optional<Rows> rows;  // none: a Parse error
};

TEST_F(OsqueryTest, OutputIsReadAsRowsOfText) {
    // Two rows are less obvious. A repeated key keeps its last value, so `{"a":"1","a":"2"}` gives
    // a = 2. The byte 0xff can't occur in UTF-8 and becomes U+FFFD, whose encoding is ef bf bd.
    // One value that isn't a string, such as 1000 or null, fails the whole output, even beside a
    // good column.
    const OutputCase cases[] = {
        {"rows", R"([{"username":"alice","directory":"/home/alice"},{"a":"1","a":"2"}])",
         Rows{{{"username", "alice"}, {"directory", "/home/alice"}}, {{"a", "2"}}}},
        {"surrounding white space", " \n [ {\"a\": \"b\"} ] \n", Rows{{{"a", "b"}}}},
        {"nothing", "", Rows{}},
        {"white space only", " \n\t \n", Rows{}},
        {"empty array", "[]", Rows{}},
        {"invalid UTF-8 is replaced", "[{\"a\":\"\xff\"}]", Rows{{{"a", "\xef\xbf\xbd"}}}},
        {"bad JSON", "[{\"a\":", std::nullopt},
        {"numeric value", R"([{"a":"x","uid":1000}])", std::nullopt},
        {"null value", R"([{"a":null}])", std::nullopt},
        {"nested value", R"([{"a":["x"]}])", std::nullopt},
        {"not an array", R"({"a":"b"})", std::nullopt},
        {"array of texts", R"(["a"])", std::nullopt},
        {"text after the array", "[] []", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        OsqueryClient client(printing(c.stdout_text));
        auto r = client.query("SELECT 1");
        if (c.rows) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(r.value(), *c.rows);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, OsqueryError::Kind::Parse);
            EXPECT_FALSE(r.error().message.empty());
        }
    }
    // Calls the parser directly, with no process, to pin the wording of the message.
    auto numeric = OsqueryClient::parse_rows(R"([{"a":"x","uid":1000}])");
    ASSERT_FALSE(numeric.ok());
    // `rfind(prefix, 0) == 0` is a starts-with test. It stops before the column number, which is
    // left open.
    EXPECT_EQ(numeric.error().message.rfind("invalid type: integer `1000`, expected a string at line 1 column ", 0), 0u)
        << numeric.error().message;
}

TEST_F(OsqueryTest, PassesJsonFlagAndSqlAsOneArgument) {
    auto args = dir_ / "args";
    // The fake wraps each argument in angle brackets, so SQL split at its spaces would show up as
    // extra pairs. An unexpanded `$HOME` shows that no shell interpreted the SQL. All output goes
    // to the file, so stdout is empty and the query succeeds with no rows.
    OsqueryClient client(fake("for a in \"$@\"; do printf '<%s>' \"$a\"; done > '" + args.string() + "'"));
    ASSERT_TRUE(client.query("SELECT 'a b'; -- $HOME").ok());
    std::ifstream in(args);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "<--json><SELECT 'a b'; -- $HOME>");
}

TEST_F(OsqueryTest, FailedRunsGiveTheExitTextAndTrimmedStderr) {
    // The third case prints valid JSON but exits with 3: the exit status decides, and blank stderr
    // adds no colon or text. In the last, the shell kills itself with `$$`, and what it wrote to
    // stderr before that is still reported.
    const std::pair<const char*, const char*> cases[] = {
        {"echo '  no such table: x  ' >&2; exit 1", "exited with code 1: no such table: x"},
        {"exit 1", "exited with code 1"},
        {"echo '[]'; echo '   ' >&2; exit 3", "exited with code 3"},
        {"echo bye >&2; kill -9 $$", "terminated abnormally (signal: 9 (SIGKILL)): bye"},
    };
    for (const auto& [body, message] : cases) {
        SCOPED_TRACE(body);
        auto r = OsqueryClient(fake(body)).query("SELECT 1");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, OsqueryError::Kind::QueryFailed);
        EXPECT_EQ(r.error().message, message);
    }
}

TEST_F(OsqueryTest, TimeOutNamesTheWholeSeconds) {
    auto start = std::chrono::steady_clock::now();
    // `exec` turns the shell into `sleep`, so the process that is started is the one that sleeps.
    // Otherwise a `sleep` child could outlive a killed shell and hold its output pipes open.
    auto r = OsqueryClient(fake("exec sleep 30")).query_with_timeout("SELECT 1", 1s);
    // Far below the 30 s sleep, so passing means the client didn't wait for the program to end,
    // with slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, OsqueryError::Kind::QueryFailed);
    EXPECT_EQ(r.error().message, "timed out after 1s");
}

TEST_F(OsqueryTest, BusyExecutableIsRetriedThreeTimes) {
    auto program = fake("echo '[{\"a\":\"b\"}]'");
    // Linux refuses to execute a file that is open for writing, with ETXTBSY (26). The script must
    // be written before this descriptor is opened.
    int writer = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);  // keeps the file busy
    ASSERT_GE(writer, 0);
    std::vector<std::chrono::milliseconds> sleeps;
    // The injected function records each delay instead of waiting, so the back-off can be checked
    // exactly.
    OsqueryClient client(program, [&](std::chrono::milliseconds d) { sleeps.push_back(d); });
    auto r = client.query("SELECT 1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, OsqueryError::Kind::QueryFailed);
    EXPECT_EQ(r.error().message, "Text file busy (os error 26)");
    // The wait doubles each time. Three waits mean four attempts, and the error of the last one is
    // returned.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{20ms, 40ms, 80ms}));

    // The real sleeps add up to 140 ms.
    auto start = std::chrono::steady_clock::now();
    // Without an injected function the client really waits: 20 + 40 + 80 = 140 ms. `writer` is
    // still open, so every attempt fails.
    EXPECT_FALSE(OsqueryClient(program).query("SELECT 1").ok());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);

    // The file is released during the first wait: the second attempt runs.
    sleeps.clear();
    OsqueryClient recovering(program, [&](std::chrono::milliseconds d) {
        sleeps.push_back(d);
        // Setting `writer` to -1 keeps a further wait from closing the same descriptor number
        // twice.
        if (writer >= 0) ::close(writer);
        writer = -1;
    });
    auto ok = recovering.query("SELECT 1");
    ASSERT_TRUE(ok.ok()) << ok.error().display();
    EXPECT_EQ(ok.value(), (Rows{{{"a", "b"}}}));
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{20ms});
}

TEST_F(OsqueryTest, OtherSpawnErrorsFailAtOnce) {
    std::vector<std::chrono::milliseconds> sleeps;
    OsqueryClient client(dir_ / "missing", [&](std::chrono::milliseconds d) { sleeps.push_back(d); });
    auto r = client.query("SELECT 1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
    // Only a busy file is worth waiting for; a missing one fails with no delay.
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(OsqueryTest, BundledCopyWinsOverPath) {
    auto beside = fake("true", "app");
    auto on_path = fake("true", "bin");
    // The first entry isn't an absolute path and holds no program, so the search has to go on to
    // the second.
    const std::string path = "relative:" + (dir_ / "bin").string();

    auto found = OsqueryClient::create_with(dir_ / "app", path);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value().binary(), beside);

    // A directory named osqueryi beside the program does not count.
    fs::create_directories(dir_ / "other" / "osqueryi");
    found = OsqueryClient::create_with(dir_ / "other", path);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value().binary(), on_path);

    auto none = OsqueryClient::create_with(dir_ / "other", "relative:" + (dir_ / "empty").string());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind, OsqueryError::Kind::NotFound);
    // With neither a program directory nor a search path, the lookup still reports `NotFound`.
    EXPECT_EQ(OsqueryClient::create_with(std::nullopt, std::nullopt).error().kind, OsqueryError::Kind::NotFound);
}

TEST_F(OsqueryTest, DebugEvents) {
    // Starts before `create_with`, because the lookup logs a line too.
    nimbrel_test::LogCapture capture("nimbrel_endpoint_cli::osquery=debug");
    auto beside = fake("echo '[{\"a\":\"1\"},{\"a\":\"2\"}]'", "app");
    auto client = OsqueryClient::create_with(dir_ / "app", std::nullopt);
    ASSERT_TRUE(client.ok());
    (void)client.value().query("SELECT a FROM t");
    (void)OsqueryClient(fake("echo ' '")).query_with_timeout("SELECT 1", 1500ms);
    (void)OsqueryClient(fake("echo '[]'")).query("SELECT 2");
    const std::string text = capture.text();
    const std::string target = "nimbrel_endpoint_cli::osquery::client: ";
    // The expected texts stop at `elapsed_ms=` because the time varies. They also fix how timeouts
    // are printed: the default as 30s and 1500 ms as 1.5s.
    for (const std::string& expected : {
             target + "osqueryi found in CLI bundle binary=" + beside.string(),
             target + "executing osquery sql=\"SELECT a FROM t\" timeout=30s",
             target + "executing osquery sql=\"SELECT 1\" timeout=1.5s",
             target + "osquery returned empty result elapsed_ms=",
             target + "osquery query complete elapsed_ms=",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
    }
    EXPECT_NE(text.find(" rows=2"), std::string::npos) << text;
    // One line for the lookup plus a start and a result line for each of three queries: 1 + 3 * 2
    // = 7.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7) << text;  // nothing else is logged
}

TEST_F(OsqueryTest, BundledLookupFindsRegularFilesOnly) {
    fs::create_directories(dir_ / "app" / "dir");
    nimbrel_test::write_file(dir_ / "app" / "plain", "x");  // not executable: still found
    fs::create_symlink(dir_ / "app" / "plain", dir_ / "app" / "link");
    fs::create_symlink(dir_ / "app" / "nowhere", dir_ / "app" / "dangling");
    EXPECT_EQ(bundled::resolve_in(dir_ / "app", "plain"), dir_ / "app" / "plain");
    // The link is followed to judge the file type, but the returned path is the link itself, not
    // its target.
    EXPECT_EQ(bundled::resolve_in(dir_ / "app", "link"), dir_ / "app" / "link");
    EXPECT_EQ(bundled::resolve_in(dir_ / "app", "dir"), std::nullopt);
    EXPECT_EQ(bundled::resolve_in(dir_ / "app", "dangling"), std::nullopt);
    EXPECT_EQ(bundled::resolve_in(dir_ / "app", "missing"), std::nullopt);
    EXPECT_EQ(bundled::resolve_in(std::nullopt, "plain"), std::nullopt);

    // The running program's own directory.
    auto self = fs::canonical("/proc/self/exe");
    // The test binary serves as its own bundled tool: it is a regular file in the program's
    // directory, so looking up its name must give its own path.
    EXPECT_EQ(bundled::program_dir(), self.parent_path());
    EXPECT_EQ(bundled::resolve(self.filename().string()), self);
}

}  // namespace
