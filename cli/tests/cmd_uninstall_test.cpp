// self-uninstall: the install directory from --prefix, the service unit or
// the running program; the daemon, run logs, program and marked tools
// removed; everything else left alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cmd/install.hpp"
#include "cmd/uninstall.hpp"
#include "cmd/units.hpp"
#include "cmd_fixture.hpp"
#include "fixtures.hpp"

namespace nimbrel_endpoint_cli::cmd::uninstall {
namespace {

namespace fs = std::filesystem;
using nimbrel_cmd_test::Machine;
using nimbrel_cmd_test::tree;
using nimbrel_test::read_file;
using nimbrel_test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test gets a fresh Machine and the System taken from it, then lays out only the half it
// needs: write_daemon fills the paths that sys_ names, write_install fills the install directory.
// The two halves meet in one place, the program path inside the service unit, so a test that wants
// uninstall to find the directory by itself must pass the same dir to both.
class Uninstall : public ::testing::Test {
protected:
    void SetUp() override { sys_ = m_.system(); }

    // The daemon's files as self-install writes them for `dir`.
    void write_daemon(const fs::path& dir) {
        // The text comes from units::service_text, not a literal, so the program path carries the
        // real escapes and self-uninstall has to undo them to find `dir` again.
        units::ServiceUnit unit{"NIMBREL_LOG", "info", m_.log_dir().string(), sys_.env_file().string(),
                                (dir / "nimbrel-endpoint-cli").string(), "https://e", (dir / "tessit").string()};
        write_file(sys_.service_file(), units::service_text(unit));
        write_file(sys_.timer_file(), units::timer_text(600));
        write_file(sys_.env_file(), "NIMBREL_API_KEY=\"k\"\n");
    }
    // A tool counts as installed by this program only if an empty file named
    // .nimbrel-managed-<tool> lies beside it; the contents of the files play no part.
    void write_install(const fs::path& dir) {
        write_file(dir / "nimbrel-endpoint-cli", "program");
        write_file(dir / "tessit", "t");
        write_file(dir / ".nimbrel-managed-tessit", "");
        write_file(dir / "osqueryi", "o");
        write_file(dir / ".nimbrel-managed-osqueryi", "");
    }
    fs::path dir() const { return m_.root() / "opt" / "tools"; }

    Machine m_;
    System sys_;
};

TEST_F(Uninstall, RemovesWhatInstallMadeAndNothingElse) {
    write_daemon(dir());
    write_install(dir());
    write_file(dir() / "unrelated", "keep");
    // Five of these names are run logs by is_run_log; other.log is not and has to survive in the
    // same directory.
    for (const char* name : {"nimbrel-endpoint-run.log", "nimbrel-endpoint-run.log.2025-01-01",
                             "nimbrel-endpoint-run.log.2025-01-02", "nimbrel-endpoint-run.error.log",
                             "nimbrel-endpoint-run.stderr.log", "other.log"}) {
        write_file(m_.log_dir() / name, "x");
    }
    const fs::path elsewhere = m_.root() / "elsewhere.log";
    write_file(elsewhere, "kept");
    // The link's name fits the daily log pattern, so a match by name alone is not enough for
    // removal: neither the link nor the file it points to may go.
    fs::create_symlink(elsewhere, m_.log_dir() / "nimbrel-endpoint-run.log.2025-01-03");
    write_file(m_.unit_dir() / "other.service", "[Unit]\n");

    // No directory is given, so it has to come from the ExecStart= line that write_daemon wrote.
    ASSERT_TRUE(run_with(SelfUninstall{}, sys_).ok());

    // ElementsAre fixes both the number and the order of the calls: the timer is stopped and
    // disabled first, and systemd is told to reload last.
    EXPECT_THAT(m_.systemctl_calls(), ElementsAre("disable --now nimbrel-endpoint-run.timer", "daemon-reload"));
    EXPECT_EQ(tree(m_.unit_dir()), (std::set<std::string>{"other.service"}));
    EXPECT_EQ(tree(m_.log_dir()), (std::set<std::string>{"other.log", "nimbrel-endpoint-run.log.2025-01-03"}));
    EXPECT_EQ(read_file(elsewhere), "kept");
    EXPECT_EQ(tree(dir()), (std::set<std::string>{"unrelated"}));

    const std::string d = dir().string();
    // One contiguous substring pins the order of the daemon files: service, environment, timer,
    // then the summary line.
    EXPECT_THAT(m_.out, HasSubstr("Removed: " + sys_.service_file().string() + "\nRemoved: " +
                                  sys_.env_file().string() + "\nRemoved: " + sys_.timer_file().string() +
                                  "\nRemoved systemd daemon: " + sys_.service_file().string() + "\n"));
    // The program goes first, then each tool directly followed by its marker.
    EXPECT_THAT(m_.out, HasSubstr("Removed: " + d + "/nimbrel-endpoint-cli\nRemoved: " + d + "/tessit\nRemoved: " + d +
                                  "/.nimbrel-managed-tessit\nRemoved: " + d + "/osqueryi\nRemoved: " + d +
                                  "/.nimbrel-managed-osqueryi\n"));
    EXPECT_EQ(m_.err, "");

    // A second run finds nothing but reports the program as not found.
    m_.out.clear();
    // The directory must be passed this time, because the first run deleted the unit that named
    // it. Comparing the whole output shows that absent daemon files, logs and tools are passed
    // over in silence.
    ASSERT_TRUE(run_with(SelfUninstall{dir()}, sys_).ok());
    EXPECT_EQ(m_.out, "Not found: " + d + "/nimbrel-endpoint-cli\n");
}

TEST_F(Uninstall, ToolsWithoutAMarkerStayAndAMarkerWithoutToolGoes) {
    write_file(dir() / "nimbrel-endpoint-cli", "program");
    write_file(dir() / "tessit", "found on PATH at install time");
    // The reverse of tessit above: a marker whose tool is already gone is a leftover of the
    // install and is removed on its own.
    write_file(dir() / ".nimbrel-managed-osqueryi", "");
    ASSERT_TRUE(run_with(SelfUninstall{dir()}, sys_).ok());
    EXPECT_EQ(tree(dir()), (std::set<std::string>{"tessit"}));
    EXPECT_THAT(m_.out, HasSubstr("Removed: " + (dir() / ".nimbrel-managed-osqueryi").string() + "\n"));
}

TEST_F(Uninstall, InstallDirectoryComesFromTheServiceUnitWithItsEscapesUndone) {
    // In the unit the % is doubled, giving n%%x$y. If that were not undone, uninstall would look
    // in a directory that does not exist and this one would stay full.
    const fs::path odd = m_.root() / "opt" / "n%x$y";
    write_daemon(odd);
    write_install(odd);
    ASSERT_TRUE(run_with(SelfUninstall{}, sys_).ok());
    EXPECT_TRUE(tree(odd).empty());
}

// `make` gets the path of the service file and puts something unusable there, or nothing at all.
struct ServiceCase {
    const char* label;
    std::function<void(const fs::path& service)> make;
};

class UninstallFallback : public Uninstall, public ::testing::WithParamInterface<ServiceCase> {};

// A service unit that gives no directory: the program beside the running
// one is removed.
TEST_P(UninstallFallback, UsesTheRunningProgramsDirectory) {
    GetParam().make(sys_.service_file());
    // Only the directory is taken from the running program; the file name to remove is fixed.
    const fs::path beside = m_.exe().parent_path() / "nimbrel-endpoint-cli";
    ASSERT_TRUE(run_with(SelfUninstall{}, sys_).ok());
    EXPECT_FALSE(fs::exists(beside));
    EXPECT_THAT(m_.out, HasSubstr("Removed: " + beside.string() + "\n"));
}

// Each case must end in the fallback, not in an error or a hang. The fifo is the strictest: a
// plain blocking open for reading would wait for a writer that never comes, so the kind of file
// has to be dealt with before it is read.
INSTANTIATE_TEST_SUITE_P(
    BadUnits, UninstallFallback,
    ::testing::Values(
        ServiceCase{"missing", [](const fs::path&) {}},
        ServiceCase{"no_exec_start", [](const fs::path& p) { write_file(p, "[Service]\nType=oneshot\n"); }},
        ServiceCase{"truncated", [](const fs::path& p) { write_file(p, "[Unit]\nDescription=Nimbrel Labs endp"); }},
        ServiceCase{"not_utf8", [](const fs::path& p) { write_file(p, "ExecStart=\"/opt/\xff\xfe/nimbrel-endpoint-cli\"\n"); }},
        ServiceCase{"directory", [](const fs::path& p) { fs::create_directories(p); }},
        ServiceCase{"dangling_link", [](const fs::path& p) { fs::create_symlink("/nonexistent/unit", p); }},
        ServiceCase{"fifo", [](const fs::path& p) { ::mkfifo(p.c_str(), 0644); }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Uninstall, AServiceUnitThatIsALinkIsReadThroughIt) {
    const fs::path real = m_.root() / "real.service";
    // Only the program path matters to this test; the other values are fillers, and the empty last
    // one leaves the tessit path unset.
    units::ServiceUnit unit{"NIMBREL_LOG", "info", "/l", "/e", (dir() / "nimbrel-endpoint-cli").string(), "x", {}};
    write_file(real, units::service_text(unit));
    // Reading has to follow the link to learn the directory, while removal has to act on the link
    // itself. The check below uses symlink_status for that reason: a plain exists() would look at
    // the target.
    fs::create_symlink(real, sys_.service_file());
    write_install(dir());
    ASSERT_TRUE(run_with(SelfUninstall{}, sys_).ok());
    EXPECT_TRUE(tree(dir()).empty());
    // The link is removed as a daemon file; its target stays.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sys_.service_file())));
    EXPECT_TRUE(fs::exists(real));
}

TEST_F(Uninstall, OnlyAProgramThatCannotBeRemovedFailsTheCommand) {
    // A directory in the program's place cannot be unlinked, whoever runs.
    write_daemon(dir());
    write_install(dir());
    fs::remove(dir() / "nimbrel-endpoint-cli");
    // On Linux, unlink on a directory fails with EISDIR even for root, which makes this half of
    // the test independent of the user.
    fs::create_directories(dir() / "nimbrel-endpoint-cli");
    Status s = run_with(SelfUninstall{}, sys_);
    ASSERT_FALSE(s.ok());
    // The chain is the bare system error, with no path or context added.
    EXPECT_EQ(s.error().chain(), "Is a directory (os error 21)");
    // The daemon files and logs were handled first; the tools stay.
    EXPECT_TRUE(tree(m_.unit_dir()).empty());
    // Tools are removed after the program, so a failure there ends the command before tessit is
    // reached.
    EXPECT_TRUE(fs::exists(dir() / "tessit"));

    if (::geteuid() == 0) return;  // root may remove files from a read-only directory
    fs::remove(dir() / "nimbrel-endpoint-cli");
    write_file(dir() / "nimbrel-endpoint-cli", "program");
    // Deleting a file needs write permission on its directory, not on the file, so 0555 here is
    // enough to block the removal.
    fs::permissions(dir(), fs::perms(0555));
    // The run above already removed the service unit, so the directory has to be given.
    s = run_with(SelfUninstall{dir()}, sys_);
    // Restored before the result is checked, so that a failed expectation cannot leave behind a
    // directory that resists cleanup.
    fs::permissions(dir(), fs::perms(0755));
    EXPECT_EQ(s.error().chain(), "Permission denied (os error 13)");
}

TEST_F(Uninstall, FailuresToRemoveADaemonFileAreReportedAndPassedOver) {
    // A directory named like the environment file cannot be unlinked.
    write_daemon(dir());
    fs::remove(sys_.env_file());
    // The expected message is that of unlink. A call that also removes directories would fail too,
    // since "sub" makes this one non-empty, but with a different error.
    fs::create_directories(sys_.env_file() / "sub");
    write_install(dir());
    // Both systemctl verbs are made to fail as well. The command still succeeds, and since err
    // holds exactly one warning, these failures add nothing to it.
    m_.set_systemctl({{"disable", 1}, {"daemon-reload", 1}});
    ASSERT_TRUE(run_with(SelfUninstall{}, sys_).ok());
    EXPECT_EQ(m_.err, "warn: failed to remove " + sys_.env_file().string() + ": Is a directory (os error 21)\n");
    EXPECT_FALSE(fs::exists(sys_.service_file()));
    EXPECT_TRUE(tree(dir()).empty());
}

TEST_F(Uninstall, WithoutTheRunningProgramsPathTheCommandFails) {
    // No service unit exists in this test, so the lookup falls through to current_exe and its
    // error is passed on unchanged.
    sys_.current_exe = []() -> Result<fs::path> { return Error("No such file or directory (os error 2)"); };
    EXPECT_EQ(run_with(SelfUninstall{}, sys_).error().chain(), "No such file or directory (os error 2)");
    // The root path names no program inside a directory, so nothing can be derived from it.
    sys_.current_exe = []() -> Result<fs::path> { return fs::path("/"); };
    EXPECT_EQ(run_with(SelfUninstall{}, sys_).error().chain(), "cannot determine install directory from current exe");
    // The directory is settled before systemctl is called, so a failed lookup leaves the timer
    // running.
    EXPECT_TRUE(m_.systemctl_calls().empty());
}

TEST(RunLogNames, MatchTheDailyFilesAndTheTwoFixedNames) {
    // "nimbrel-endpoint-run.logs" passes because the daily files are matched by the prefix
    // "nimbrel-endpoint-run.log" alone, with no dot or date required after it.
    for (const char* yes : {"nimbrel-endpoint-run.log", "nimbrel-endpoint-run.log.2025-01-01",
                            "nimbrel-endpoint-run.logs", "nimbrel-endpoint-run.error.log",
                            "nimbrel-endpoint-run.stderr.log"}) {
        EXPECT_TRUE(is_run_log(yes)) << yes;
    }
    // The error and stderr names must match in full, so a suffix such as ".1" is refused, and the
    // daily prefix has to stand at the very start of the name.
    for (const char* no : {"other.log", "nimbrel-endpoint-run.error.log.1", "x-nimbrel-endpoint-run.log"}) {
        EXPECT_FALSE(is_run_log(no)) << no;
    }
}

}  // namespace
}  // namespace nimbrel_endpoint_cli::cmd::uninstall
