// self-reconfigure and set-interval: the daemon's files edited in place and
// replaced atomically, every other line kept, systemd reloaded and the
// timer restarted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cmd/reconfigure.hpp"
#include "cmd/set_interval.hpp"
#include "cmd/units.hpp"
#include "cmd_fixture.hpp"
#include "fixtures.hpp"

namespace nimbrel_endpoint_cli::cmd {
namespace {

namespace fs = std::filesystem;
using nimbrel_cmd_test::Machine;
using nimbrel_cmd_test::mode_of;
using nimbrel_cmd_test::tree;
using nimbrel_test::read_file;
using nimbrel_test::write_file;
using nimbrel_test::write_script;
using ::testing::ElementsAre;

// Sets up an installed daemon in a temporary root: a service unit, a timer and an environment
// file, with the systemctl calls recorded. The unit texts come from the program's own `units`
// functions, so the edits are tried on the form that the program writes.
class Daemon : public ::testing::Test {
protected:
    void SetUp() override {
        sys_ = m_.system();
        write_script(program(), "exit 0");
        units::ServiceUnit unit{"NIMBREL_LOG", "info", m_.log_dir().string(), sys_.env_file().string(),
                                program().string(), "https://old.example", (program().parent_path() / "tessit").string()};
        write_file(sys_.service_file(), units::service_text(unit));
        // 43200 seconds is twelve hours. The tests set other intervals, so an edit always shows.
        write_file(sys_.timer_file(), units::timer_text(43200));
        write_file(sys_.env_file(), "NIMBREL_API_KEY=\"old-key\"\n");
        fs::permissions(sys_.env_file(), fs::perms(0600));
    }
    fs::path program() const { return m_.root() / "opt" / "n" / "nimbrel-endpoint-cli"; }
    // Where systemd-analyze is not installed this returns without checking anything. Otherwise any
    // output on stderr fails the test, even with exit status 0, so warnings count too.
    void expect_verified() {
        if (!nimbrel_cmd_test::have_systemd_analyze()) return;
        auto v = nimbrel_cmd_test::systemd_verify({sys_.service_file(), sys_.timer_file()}, m_.root());
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_EQ(v.err, "");
    }
    // An absent option and an empty one are different: `std::nullopt` leaves that setting alone,
    // while an empty string is a value that was given.
    SelfReconfigure options(std::optional<std::string> key, std::optional<std::string> endpoint) {
        SelfReconfigure o;
        o.api_key = std::move(key);
        o.endpoint = std::move(endpoint);
        return o;
    }

    Machine m_;
    System sys_;
};

// ---------------------------------------------------------------------------
// self-reconfigure

TEST_F(Daemon, ReconfigureRewritesKeyAndEndpointAndRestartsTheTimer) {
    const std::string service_before = read_file(sys_.service_file());
    // The endpoint holds the three characters that need care in an ExecStart line: `%` begins a
    // specifier, `$` a variable and a backslash an escape. Each must be doubled, so `a%7E$x\y` is
    // stored as `a%%7E$$x\\y`.
    ASSERT_TRUE(reconfigure::run_with(options("new-key", "https://new.example/a%7E$x\\y"), sys_).ok());
    EXPECT_EQ(read_file(sys_.env_file()), "NIMBREL_API_KEY=\"new-key\"\n");
    // The expected unit is the old text with one argument swapped, so a change to any other line
    // fails the comparison.
    std::string expected = service_before;
    const std::string old_arg = "--endpoint \"https://old.example\"";
    expected.replace(expected.find(old_arg), old_arg.size(), "--endpoint \"https://new.example/a%%7E$$x\\\\y\"");
    EXPECT_EQ(read_file(sys_.service_file()), expected);
    EXPECT_EQ(mode_of(sys_.env_file()), 0600u);
    EXPECT_EQ(mode_of(sys_.service_file()), 0644u);
    // The order matters: systemd has to reload the changed unit files before the restart, or the
    // timer would come back with the old definitions.
    EXPECT_THAT(m_.systemctl_calls(), ElementsAre("daemon-reload", "restart nimbrel-endpoint-run.timer"));
    EXPECT_EQ(m_.out, "Daemon reconfigured. New settings take effect on the next scheduled run.\n");
    // Exactly the three installed files remain, so no temporary file was left in the unit
    // directory.
    EXPECT_EQ(tree(m_.unit_dir()), (std::set<std::string>{"nimbrel-endpoint-run.env", "nimbrel-endpoint-run.service",
                                                          "nimbrel-endpoint-run.timer"}));
    // The reader gets back exactly the endpoint that was given.
    auto words = units::exec_start_words(read_file(sys_.service_file()));
    ASSERT_TRUE(words.has_value());
    // Words count from 0, and the endpoint's value is the word at index 3, right after its option.
    // Parsing the line undoes the doubling.
    EXPECT_EQ((*words)[3], "https://new.example/a%7E$x\\y");
    expect_verified();
}

// One refused pair of options with its exact message. `std::nullopt` stands for an option that was
// not given.
struct ValidationCase {
    const char* label;
    std::optional<std::string> key;
    std::optional<std::string> endpoint;
    const char* message;
};

class ReconfigureValidation : public Daemon, public ::testing::WithParamInterface<ValidationCase> {};

// With both files gone, a command that opened them first would report a missing file. Getting the
// validation message instead proves that the options are checked before that.
TEST_P(ReconfigureValidation, RefusesBeforeReadingAnything) {
    const ValidationCase& c = GetParam();
    // Even missing files are not looked at.
    fs::remove(sys_.env_file());
    fs::remove(sys_.service_file());
    Status s = reconfigure::run_with(options(c.key, c.endpoint), sys_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain(), c.message);
    EXPECT_TRUE(m_.systemctl_calls().empty());
}

// Both values are written between double quotes on a single line, so a quote or line break inside
// one would end it early and turn the rest into other text. An empty key is refused even when a
// valid endpoint comes with it.
INSTANTIATE_TEST_SUITE_P(
    Table, ReconfigureValidation,
    ::testing::Values(
        ValidationCase{"key_empty", "", "https://e", "api key must not be empty"},
        ValidationCase{"key_lf", "k\n", std::nullopt, "api key must not contain newline characters"},
        ValidationCase{"key_cr", "k\r", std::nullopt, "api key must not contain newline characters"},
        ValidationCase{"key_quote", "k\"", "https://e", "api key must not contain double-quote characters"},
        ValidationCase{"neither", std::nullopt, std::nullopt, "at least one of --api-key or --endpoint must be supplied"},
        ValidationCase{"endpoint_lf", std::nullopt, "https://e\n", "endpoint must not contain newline characters"},
        ValidationCase{"endpoint_cr", "k", "https://e\r", "endpoint must not contain newline characters"},
        ValidationCase{"endpoint_quote", std::nullopt, "https://\"e", "endpoint must not contain double-quote characters"},
        ValidationCase{"endpoint_semicolon", std::nullopt, "https://e;x",
                       "endpoint must not contain semicolons, pipes, or backticks"},
        ValidationCase{"endpoint_pipe", std::nullopt, "https://e|x",
                       "endpoint must not contain semicolons, pipes, or backticks"},
        ValidationCase{"endpoint_backtick", std::nullopt, "https://e`x`",
                       "endpoint must not contain semicolons, pipes, or backticks"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Daemon, OnlyTheEndpointLeavesTheEnvironmentFileUnopened) {
    // With the file removed, the command can succeed only if it does not need it when no key is
    // given. It must not create one either.
    fs::remove(sys_.env_file());
    ASSERT_TRUE(reconfigure::run_with(options(std::nullopt, "https://e/%41"), sys_).ok());
    EXPECT_NE(read_file(sys_.service_file()).find("--endpoint \"https://e/%%41\""), std::string::npos);
    EXPECT_FALSE(fs::exists(sys_.env_file()));

    // An empty endpoint passes and leaves two adjacent quotes.
    ASSERT_TRUE(reconfigure::run_with(options(std::nullopt, ""), sys_).ok());
    // This run edits the line left by the run before. Searching for the next option as well shows
    // that the rest of the line survived the empty value.
    EXPECT_NE(read_file(sys_.service_file()).find("--endpoint \"\" --tessit-path"), std::string::npos);
}

// A file's text before and after an edit, used for both the service and the timer tables. An empty
// `error` means that the edit must succeed; otherwise `after` is not looked at.
struct FileCase {
    const char* label;
    std::string before;
    std::string after;  // "" when the command fails and nothing changes
    const char* error;
};

// Gives each service text in the table a fresh daemon, so one case's edits can't reach the next.
class ServiceEdits : public Daemon, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ServiceEdits, KeepEveryOtherLine) {
    const FileCase& c = GetParam();
    write_file(sys_.service_file(), c.before);
    // A new key is passed along with the endpoint. If the service text can't be edited, the key
    // must not change either, so the pair is updated together or not at all.
    const std::string env_before = read_file(sys_.env_file());
    Status s = reconfigure::run_with(options("new", "https://n"), sys_);
    if (*c.error != '\0') {
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().chain(), c.error);
        EXPECT_EQ(read_file(sys_.service_file()), c.before);
        EXPECT_EQ(read_file(sys_.env_file()), env_before);
        EXPECT_TRUE(m_.systemctl_calls().empty());
    } else {
        ASSERT_TRUE(s.ok()) << s.error().chain();
        EXPECT_EQ(read_file(sys_.service_file()), c.after);
    }
}

// The edit looks for a quoted `--endpoint` value on ExecStart lines only, and changes each such
// line. Indentation and a missing final newline are kept, but CRLF endings become LF. Finding the
// argument is what counts: writing the value already there succeeds, while an unquoted or unclosed
// value is treated as not found.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceEdits,
    ::testing::Values(
        FileCase{"indented_and_crlf", "[Service]\r\n  ExecStart=\"/p\" collect --endpoint \"https://o\" --x\r\n",
                 "[Service]\n  ExecStart=\"/p\" collect --endpoint \"https://n\" --x\n", ""},
        FileCase{"no_final_newline", "ExecStart=/p collect --endpoint \"o\"", "ExecStart=/p collect --endpoint \"https://n\"",
                 ""},
        FileCase{"every_exec_start_line", "ExecStart=a --endpoint \"1\"\nExecStart=b --endpoint \"2\"\n",
                 "ExecStart=a --endpoint \"https://n\"\nExecStart=b --endpoint \"https://n\"\n", ""},
        FileCase{"same_value_counts", "ExecStart=a --endpoint \"https://n\"\n", "ExecStart=a --endpoint \"https://n\"\n",
                 ""},
        FileCase{"unquoted_value", "ExecStart=/p collect --endpoint https://o\n", "",
                 "--endpoint argument not found in ExecStart line of service file"},
        FileCase{"unclosed_quote", "ExecStart=/p collect --endpoint \"https://o\n", "",
                 "--endpoint argument not found in ExecStart line of service file"},
        FileCase{"no_exec_start", "[Service]\nType=oneshot\n", "",
                 "--endpoint argument not found in ExecStart line of service file"},
        FileCase{"truncated", "[Service]\nExecSta", "", "--endpoint argument not found in ExecStart line of service file"},
        FileCase{"endpoint_outside_exec_start", "Environment=\"X=--endpoint \\\"a\\\"\"\n", "",
                 "--endpoint argument not found in ExecStart line of service file"}),
    [](const auto& info) { return std::string(info.param.label); });

// Here a missing key is not an error: the line is added at the end, after a newline if the last
// line lacks one, so `OTHER=1` becomes two lines. Only lines that begin with the name are
// replaced, so the indented one stays and a new line follows it. Where the name occurs twice, both
// lines get the new key.
TEST_F(Daemon, EnvironmentFileEdits) {
    struct Case {
        std::string before;
        std::string after;
    };
    for (const Case& c : {Case{"", "NIMBREL_API_KEY=\"new\"\n"},
                          Case{"OTHER=1", "OTHER=1\nNIMBREL_API_KEY=\"new\"\n"},
                          Case{"A=1\r\nNIMBREL_API_KEY=\"old\"\r\nB=2", "A=1\nNIMBREL_API_KEY=\"new\"\nB=2\n"},
                          Case{"  NIMBREL_API_KEY=\"indented\"\n", "  NIMBREL_API_KEY=\"indented\"\nNIMBREL_API_KEY=\"new\"\n"},
                          Case{"NIMBREL_API_KEY=1\nNIMBREL_API_KEY=2\n", "NIMBREL_API_KEY=\"new\"\nNIMBREL_API_KEY=\"new\"\n"}}) {
        write_file(sys_.env_file(), c.before);
        // Starting each case at 0644 shows that the replacement sets 0600 itself and does not copy
        // the old file's mode.
        fs::permissions(sys_.env_file(), fs::perms(0644));
        ASSERT_TRUE(reconfigure::run_with(options("new", std::nullopt), sys_).ok());
        EXPECT_EQ(read_file(sys_.env_file()), c.after) << c.before;
        EXPECT_EQ(mode_of(sys_.env_file()), 0600u);
    }
}

TEST_F(Daemon, MissingUnreadableOrLinkedFiles) {
    const std::string env = sys_.env_file().string();
    const std::string service = sys_.service_file().string();
    // The file is moved away and back, not deleted, because the later steps need it with the old
    // key.
    fs::rename(sys_.env_file(), m_.root() / "env.saved");
    EXPECT_EQ(reconfigure::run_with(options("k", "https://n"), sys_).error().chain(),
              "systemd env file not found: " + env + ". Is nimbrel-endpoint installed?");
    fs::rename(m_.root() / "env.saved", sys_.env_file());

    // Kept for the end of the test, where it becomes the text of the link's target.
    const std::string unit = read_file(sys_.service_file());
    fs::remove(sys_.service_file());
    EXPECT_EQ(reconfigure::run_with(options("k", "https://n"), sys_).error().chain(),
              "systemd service file not found: " + service + ". Is nimbrel-endpoint installed?");
    // The key was valid and its file present, yet it is unchanged: a missing service file stops
    // the command with no half of the update left behind.
    EXPECT_EQ(read_file(sys_.env_file()), "NIMBREL_API_KEY=\"old-key\"\n");

    // The byte 0xff can't occur in UTF-8. The unit is refused as a whole, although the argument to
    // edit is plain ASCII.
    write_file(sys_.service_file(), "ExecStart=\"/opt/\xff\" collect --endpoint \"x\"\n");
    EXPECT_EQ(reconfigure::run_with(options("k", "https://n"), sys_).error().chain(),
              "failed to read " + service + ": stream did not contain valid UTF-8");
    fs::remove(sys_.service_file());
    ::mkfifo(sys_.service_file().c_str(), 0644);
    // Opening a FIFO for reading normally waits for a writer, and here there is none. The command
    // must notice the file type and return instead of hanging.
    EXPECT_EQ(reconfigure::run_with(options("k", "https://n"), sys_).error().chain(),
              "failed to read " + service + ": not a regular file");
    EXPECT_EQ(read_file(sys_.env_file()), "NIMBREL_API_KEY=\"old-key\"\n");

    // A unit that is a link is read through it and replaced by a file; the
    // link's target is left as it was.
    fs::remove(sys_.service_file());
    const fs::path target = m_.root() / "elsewhere.service";
    write_file(target, unit);
    fs::create_symlink(target, sys_.service_file());
    // A rename onto a link replaces the link itself and does not follow it, which is why the
    // target keeps its text.
    ASSERT_TRUE(reconfigure::run_with(options(std::nullopt, "https://n"), sys_).ok());
    EXPECT_EQ(read_file(target), unit);
    EXPECT_FALSE(fs::is_symlink(sys_.service_file()));
    EXPECT_NE(read_file(sys_.service_file()).find("--endpoint \"https://n\""), std::string::npos);
}

// The two files can't be replaced in one atomic step, so a failure at the service file must leave
// the old key in place as well. Otherwise the daemon would pair a new key with the old endpoint.
TEST_F(Daemon, AFailedServiceWriteRestoresTheEnvironmentFile) {
    // Files may grow to 100 bytes: the environment file fits, the unit not.
    const std::string env_before = read_file(sys_.env_file());
    const std::string service_before = read_file(sys_.service_file());
    // The new environment file is only 26 bytes, 16 for the name and equals sign, 9 for the quoted
    // key and 1 for the newline, so the limit does not stop it.
    Status s = nimbrel_cmd_test::with_file_size_limit(
        100, [&] { return reconfigure::run_with(options("new-key", "https://n"), sys_); });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain(), "File too large (os error 27)");
    EXPECT_EQ(read_file(sys_.env_file()), env_before);
    EXPECT_EQ(read_file(sys_.service_file()), service_before);
    // No temporary file is left from either write.
    EXPECT_EQ(tree(m_.unit_dir()).size(), 3u);
    EXPECT_TRUE(m_.systemctl_calls().empty());
}

// Once the files are replaced, a systemctl failure is reported but not rolled back. The new
// settings stay on disk.
TEST_F(Daemon, SystemctlFailuresLeaveTheNewFiles) {
    m_.set_systemctl({{"restart", 1}});
    EXPECT_EQ(reconfigure::run_with(options("new", std::nullopt), sys_).error().chain(),
              "systemctl restart nimbrel-endpoint-run.timer failed");
    EXPECT_EQ(read_file(sys_.env_file()), "NIMBREL_API_KEY=\"new\"\n");
    // Empties the record of calls, so the check below sees only those of the next command.
    m_.clear_calls();
    m_.set_systemctl({{"daemon-reload", 2}});
    EXPECT_EQ(set_interval::run_with(SetInterval{60, {}, {}}, sys_).error().chain(), "systemctl daemon-reload failed");
    // The failed reload ends the sequence: the restart is not tried.
    EXPECT_THAT(m_.systemctl_calls(), ElementsAre("daemon-reload"));
    EXPECT_NE(read_file(sys_.timer_file()).find("OnUnitActiveSec=60\n"), std::string::npos);
    // Without a search path the command ends with the system's error for a missing file, not with
    // a message about systemctl's exit status.
    sys_.path_var = std::nullopt;
    EXPECT_EQ(set_interval::run_with(SetInterval{70, {}, {}}, sys_).error().chain(),
              "No such file or directory (os error 2)");
}

// The paths in the options take the place of the installed ones, which stay untouched.
// `plist_path` is accepted here but has no effect: nothing is read from it or created there. The
// endpoint `z` also passes, so this command does not require a full URL.
TEST_F(Daemon, HiddenPathOptionsNameOtherFiles) {
    const fs::path env = m_.root() / "alt" / "a.env";
    const fs::path service = m_.root() / "alt" / "a.service";
    write_file(env, "NIMBREL_API_KEY=\"x\"\n");
    write_file(service, "ExecStart=/p --endpoint \"x\"\n");
    SelfReconfigure o = options("y", "z");
    o.env_file = env;
    o.service_file = service;
    o.plist_path = m_.root() / "ignored.plist";
    ASSERT_TRUE(reconfigure::run_with(o, sys_).ok());
    EXPECT_EQ(read_file(env), "NIMBREL_API_KEY=\"y\"\n");
    EXPECT_EQ(read_file(service), "ExecStart=/p --endpoint \"z\"\n");
    EXPECT_EQ(read_file(sys_.env_file()), "NIMBREL_API_KEY=\"old-key\"\n");
    EXPECT_FALSE(fs::exists(m_.root() / "ignored.plist"));
}

TEST(WriteAtomicLinux, MessagesAndCleanUp) {
    nimbrel_test::TempDir dir;
    // A bare name has no directory part, and the temporary file needs one: it has to sit beside
    // the target so that the rename stays within one file system.
    EXPECT_EQ(reconfigure::write_atomic_linux("name-only", "x", 0644).error().chain(),
              "cannot determine parent directory of name-only");
    // The directory exists, so the refusal is about the file name alone, which is not valid UTF-8.
    EXPECT_EQ(reconfigure::write_atomic_linux(dir.path() / "bad\xff", "x", 0644).error().chain(),
              "path has no valid filename: " + (dir.path() / "bad\xff").string());
    // A missing parent directory is an error; it is not created on the way.
    EXPECT_EQ(reconfigure::write_atomic_linux(dir.path() / "missing" / "f", "x", 0644).error().chain(),
              "No such file or directory (os error 2)");
    // A directory in the way of the rename.
    fs::create_directories(dir.path() / "d" / "sub");
    // The write itself succeeds here and only the rename fails, since a file can't be renamed over
    // a directory.
    Status s = reconfigure::write_atomic_linux(dir.path() / "d", "x", 0644);
    ASSERT_FALSE(s.ok());
    // The temporary name is the target's name, a dot, a part that the test does not fix, and
    // `.tmp`. The message is therefore checked in two pieces around that part.
    EXPECT_THAT(s.error().chain(), ::testing::StartsWith("failed to rename " + (dir.path() / "d").string() + "."));
    EXPECT_THAT(s.error().chain(), ::testing::HasSubstr(".tmp to " + (dir.path() / "d").string() + ": Is a directory"));
    // The directory and its content are intact, and the temporary file was removed after the
    // failed rename.
    EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"d/", "d/sub/"}));
    // The mode is exact, whatever the file-creation mask.
    const mode_t mask = ::umask(077);
    // Creation under mask 077 would turn 0644 into 0600, so the mode has to be set explicitly on
    // the file.
    ASSERT_TRUE(reconfigure::write_atomic_linux(dir.path() / "f", "data", 0644).ok());
    ::umask(mask);
    EXPECT_EQ(mode_of(dir.path() / "f"), 0644u);
}

// ---------------------------------------------------------------------------
// set-interval

TEST_F(Daemon, SetIntervalRewritesTheTimer) {
    // The first value is the interval in seconds. The last is another timer path; left empty, the
    // installed timer is edited.
    ASSERT_TRUE(set_interval::run_with(SetInterval{600, {}, {}}, sys_).ok());
    // The edited file equals a freshly generated one, so nothing but the interval differs.
    EXPECT_EQ(read_file(sys_.timer_file()), units::timer_text(600));
    EXPECT_EQ(mode_of(sys_.timer_file()), 0644u);
    EXPECT_THAT(m_.systemctl_calls(), ElementsAre("daemon-reload", "restart nimbrel-endpoint-run.timer"));
    EXPECT_EQ(m_.out, "Interval updated to 600s and daemon reloaded.\n");
    EXPECT_EQ(tree(m_.unit_dir()).size(), 3u);
    expect_verified();
}

TEST_F(Daemon, SetIntervalRefusesIntervalsThatDisableTheTimer) {
    const std::string before = read_file(sys_.timer_file());
    EXPECT_EQ(set_interval::run_with(SetInterval{0, {}, {}}, sys_).error().chain(), "interval must be at least 1 second");
    EXPECT_THAT(set_interval::run_with(SetInterval{18'446'744'073'709ULL, {}, {}}, sys_).error().chain(),
                ::testing::StartsWith("interval must be less than 18446744073709 seconds"));
    ASSERT_TRUE(set_interval::run_with(SetInterval{18'446'744'073'708ULL, {}, {}}, sys_).ok());
    EXPECT_NE(read_file(sys_.timer_file()).find("OnUnitActiveSec=18446744073708\n"), std::string::npos);
    expect_verified();
}

// Reuses the daemon fixture, but each case edits a separate timer file passed by path.
class TimerEdits : public Daemon, public ::testing::WithParamInterface<FileCase> {};

TEST_P(TimerEdits, ReplaceTheWholeLine) {
    const FileCase& c = GetParam();
    const fs::path timer = m_.root() / "t" / "x.timer";
    write_file(timer, c.before);
    Status s = set_interval::run_with(SetInterval{900, {}, timer}, sys_);
    if (*c.error != '\0') {
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().chain(), c.error);
        EXPECT_EQ(read_file(timer), c.before);
        // A timer that can't be edited is left as it was, and systemd is not asked to reload.
        EXPECT_TRUE(m_.systemctl_calls().empty());
    } else {
        ASSERT_TRUE(s.ok()) << s.error().chain();
        EXPECT_EQ(read_file(timer), c.after);
    }
}

// Unlike the service edit, the whole line is rewritten, so its indentation and trailing comment
// are lost. Each matching line is changed, CRLF becomes LF and a missing final newline stays
// missing. The key must come first on the line after any spaces, so `#OnUnitActiveSec=1` and
// `XOnUnitActiveSec=1` do not match.
INSTANTIATE_TEST_SUITE_P(
    Table, TimerEdits,
    ::testing::Values(
        FileCase{"indented_with_comment", "[Timer]\n   OnUnitActiveSec=60 # hourly-ish\nUnit=u\n",
                 "[Timer]\nOnUnitActiveSec=900\nUnit=u\n", ""},
        FileCase{"two_lines", "OnUnitActiveSec=1\nOnUnitActiveSec=2\n", "OnUnitActiveSec=900\nOnUnitActiveSec=900\n", ""},
        FileCase{"crlf", "[Timer]\r\nOnUnitActiveSec=1\r\n", "[Timer]\nOnUnitActiveSec=900\n", ""},
        FileCase{"no_final_newline", "[Timer]\nOnUnitActiveSec=1", "[Timer]\nOnUnitActiveSec=900", ""},
        FileCase{"missing", "[Timer]\nOnBootSec=60\n", "", "OnUnitActiveSec key not found in timer file"},
        FileCase{"truncated", "[Timer]\nOnBootSec=60\nOnUnitAct", "", "OnUnitActiveSec key not found in timer file"},
        FileCase{"other_key_with_the_name_inside", "#OnUnitActiveSec=1\nXOnUnitActiveSec=1\n", "",
                 "OnUnitActiveSec key not found in timer file"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Daemon, SetIntervalOnMissingUnreadableOrLinkedTimers) {
    const fs::path missing = m_.root() / "none.timer";
    EXPECT_EQ(set_interval::run_with(SetInterval{60, {}, missing}, sys_).error().chain(),
              "systemd timer not found: " + missing.string() + ". Is nimbrel-endpoint installed?");
    const fs::path dangling = m_.root() / "dangling.timer";
    // A link whose target is gone counts as a missing timer, and the message names the link, not
    // the target.
    fs::create_symlink(m_.root() / "gone", dangling);
    EXPECT_EQ(set_interval::run_with(SetInterval{60, {}, dangling}, sys_).error().chain(),
              "systemd timer not found: " + dangling.string() + ". Is nimbrel-endpoint installed?");
    const fs::path bad = m_.root() / "bad.timer";
    // 0xc3 begins a two-byte UTF-8 sequence, but 0x28 is not a valid second byte. The line would
    // have been replaced anyway, yet the file is refused and keeps its bytes.
    write_file(bad, "OnUnitActiveSec=\xc3\x28\n");
    EXPECT_EQ(set_interval::run_with(SetInterval{60, {}, bad}, sys_).error().chain(),
              "failed to read " + bad.string() + ": stream did not contain valid UTF-8");
    EXPECT_EQ(read_file(bad), "OnUnitActiveSec=\xc3\x28\n");
    EXPECT_TRUE(m_.systemctl_calls().empty());

    // A timer that is a link is read through it and replaced; the target
    // stays as it was.
    const fs::path target = m_.root() / "target.timer";
    // The target says 5 and the command sets 7, so the two checks at the end tell the old file
    // from its replacement.
    write_file(target, units::timer_text(5));
    fs::remove(sys_.timer_file());
    fs::create_symlink(target, sys_.timer_file());
    ASSERT_TRUE(set_interval::run_with(SetInterval{7, {}, {}}, sys_).ok());
    EXPECT_EQ(read_file(target), units::timer_text(5));
    EXPECT_EQ(read_file(sys_.timer_file()), units::timer_text(7));
}

}  // namespace
}  // namespace nimbrel_endpoint_cli::cmd
