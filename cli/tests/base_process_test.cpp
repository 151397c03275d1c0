// Child processes with a time limit, and the PATH lookup.
#include "utils/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "log.hpp"
#include "fixtures.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace nimbrel_endpoint_cli::utils;

using nimbrel_test::LogCapture;
using nimbrel_test::ScopedEnv;
using nimbrel_test::TempDir;
using nimbrel_test::write_file;
using nimbrel_test::write_script;

namespace {

// Uses an absolute path, so starting the shell does not depend on the PATH given to the child.
Command sh(const std::string& script) { return Command("/bin/sh").arg("-c").arg(script); }

using ProcessResult = nimbrel_endpoint_cli::Result<ProcessOutput, ProcessError>;

// Takes the result by value so that the output can be moved out. On an error it records a failure
// and returns empty output, which lets the calling test go on to its other checks.
ProcessOutput expect_output(ProcessResult r) {
    if (!r.ok()) {
        ADD_FAILURE() << "unexpected error: " << r.error().message();
        return {};
    }
    return std::move(r).value();
}

ProcessError expect_error(ProcessResult r) {
    if (!r.ok()) return r.error();
    ADD_FAILURE() << "unexpected success";
    return ProcessError{ProcessError::Kind::Io, 0};
}

// Reading /proc/self/fd opens a descriptor that is itself listed. It is part of the count before
// and after alike, so comparing two counts still works.
std::size_t count_entries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

// Waits up to 200 * 10 ms = 2 s. The shell creates the file before echo writes to it, so an empty
// file means "not yet" and is read again. Returns 0 when time runs out, which callers must check
// before they pass the value to kill.
pid_t read_pid(const fs::path& p) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(p);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

// Gone, or a zombie waiting for whoever adopted it.
bool process_gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        // Signal 0 only tests whether the process exists. ESRCH is required because other errors,
        // such as a missing permission, mean that it is still there.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The state letter follows the command name, which may itself contain blanks or
        // parentheses, so the last ')' is the one to look for. In "42 (sleep) Z 1" it is at index
        // 9 and the state at 11. If the file has vanished the line is empty, and the next round
        // finds ESRCH.
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// An exit gives a code and a death by signal gives a signal number. Each case sets one of the two
// and leaves the other empty.
struct StatusCase {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
    const char* out;
    const char* err;
};

class ExitStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatusTest, StatusAndOutputAreReturned) {
    const auto& c = GetParam();
    auto out = expect_output(run_with_timeout(sh(c.script), 10s));
    EXPECT_EQ(out.status.code, c.code);
    EXPECT_EQ(out.status.signal, c.signal);
    EXPECT_EQ(out.stdout_bytes, c.out);
    EXPECT_EQ(out.stderr_bytes, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitStatusTest,
    ::testing::Values(StatusCase{"printf out; printf err >&2", 0, std::nullopt, "out", "err"},
                      StatusCase{"echo out; echo err >&2; exit 3", 3, std::nullopt, "out\n", "err\n"},
                      StatusCase{"echo out; echo err >&2; kill -TERM $$", std::nullopt, SIGTERM, "out\n", "err\n"},
                      // Standard input is the null device: end of file at once.
                      StatusCase{"cat; echo done", 0, std::nullopt, "done\n", ""}));

TEST(RunWithTimeout, EmbeddedNulIsKept) {
    // The shell's printf turns the escape into a real NUL byte. The expected string needs its
    // explicit length of 3 for the same byte.
    auto out = expect_output(run_with_timeout(sh("printf 'a\\0b'"), 10s));
    EXPECT_EQ(out.stdout_bytes, std::string("a\0b", 3));
}

TEST(RunWithTimeout, SeveralMegabytesOnBothStreams) {
    // Writes 3 MB to stdout, then 3 MB to stderr, then 1 MB to stdout again:
    // a reader that took the streams one after the other would stall it.
    auto out = expect_output(run_with_timeout(
        sh("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; head -c 1000000 /dev/zero"), 60s));
    EXPECT_TRUE(out.status.success());
    // The sum of the first and the last write, 3000000 + 1000000. Bytes that came after the switch
    // to stderr must not be lost.
    EXPECT_EQ(out.stdout_bytes.size(), 4000000u);
    EXPECT_EQ(out.stderr_bytes.size(), 3000000u);
}

// A program that cannot be started is reported as an error with the errno of the failed start, and
// not as an exit status from a shell or a helper process.
TEST(RunWithTimeout, SpawnFailuresReportTheOsError) {
    TempDir dir;
    const fs::path plain = dir.path() / "plain";
    write_file(plain, "#!/bin/sh\necho hi\n");
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(expect_error(run_with_timeout(Command(dir.path() / "missing"), 5s)).os_errno, ENOENT);
    EXPECT_EQ(expect_error(run_with_timeout(Command("nimbrel-no-such-program-xyz"), 5s)).os_errno, ENOENT);
    EXPECT_EQ(expect_error(run_with_timeout(Command(plain), 5s)).os_errno, EACCES);  // root too: no x bit

    // A program still open for writing cannot be executed.
    auto busy = write_script(dir.path() / "busy", "echo hi");
    // O_CLOEXEC keeps this descriptor out of the child. The write access that makes the file busy
    // is held by the test process alone.
    int fd = ::open(busy.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto e = expect_error(run_with_timeout(Command(busy), 5s));
    ::close(fd);
    EXPECT_EQ(e.kind, ProcessError::Kind::Io);
    EXPECT_EQ(e.os_errno, ETXTBSY);
    EXPECT_EQ(e.message(), "Text file busy (os error 26)");
    // The same file runs once the descriptor is closed, so the open file was the only obstacle.
    EXPECT_TRUE(expect_output(run_with_timeout(Command(busy), 5s)).status.success());

    // A missing working directory also gives ENOENT, so the errno alone does not tell it from a
    // missing program.
    auto bad_cwd = run_with_timeout(sh("pwd").current_dir(dir.path() / "nope"), 5s);
    EXPECT_EQ(expect_error(std::move(bad_cwd)).os_errno, ENOENT);
}

TEST(RunWithTimeout, TimeoutKillsAndReapsTheChild) {
    TempDir dir;
    auto pidfile = dir.path() / "pid";
    auto start = std::chrono::steady_clock::now();
    // exec replaces the shell with sleep under the same process id, so the recorded id is that of
    // the process that has to be killed.
    auto e = expect_error(
        run_with_timeout(sh("echo $$ > '" + pidfile.string() + "'; echo partial; exec sleep 30"), 300ms));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e.kind, ProcessError::Kind::Timeout);
    // The lower bound shows that the limit was really waited for. The upper one is far below the
    // 30 s that the child would sleep.
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 3s);
    pid_t pid = read_pid(pidfile);
    ASSERT_GT(pid, 0);
    // Reaped by the call itself: not even a zombie is left.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// Zero is a real limit that has already passed. Waiting without a limit needs kNoTimeLimit.
TEST(RunWithTimeout, ZeroLimitKillsAtTheFirstCheck) {
    auto start = std::chrono::steady_clock::now();
    auto e = expect_error(run_with_timeout(Command("/bin/sleep").arg("5"), 0s));
    EXPECT_EQ(e.kind, ProcessError::Kind::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The background sleep inherits both pipes, so end of file would come only after 30 s. The shell
// itself has ended normally, so the result is its status and the output read so far, not a
// timeout.
TEST(RunWithTimeout, DescendantHoldingThePipesCannotDelayTheReturn) {
    TempDir dir;
    auto pidfile = dir.path() / "pid";
    auto start = std::chrono::steady_clock::now();
    auto out = expect_output(
        run_with_timeout(sh("sleep 30 & echo $! > '" + pidfile.string() + "'; echo hi; echo warn >&2"), 500ms));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, 3s);
    EXPECT_TRUE(out.status.success());
    EXPECT_EQ(out.stdout_bytes, "hi\n");
    EXPECT_EQ(out.stderr_bytes, "warn\n");
    pid_t grandchild = read_pid(pidfile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(process_gone(grandchild));  // the group was killed
}

// With its streams sent to /dev/null the background process does not keep the pipes open. Both
// reach end of file when the shell ends, and nothing in the group is killed.
TEST(RunWithTimeout, DescendantThatClosesThePipesIsLeftAlone) {
    TempDir dir;
    auto pidfile = dir.path() / "pid";
    auto out = expect_output(run_with_timeout(
        sh("sleep 2 >/dev/null 2>&1 & echo $! > '" + pidfile.string() + "'; echo hi"), 10s));
    EXPECT_EQ(out.stdout_bytes, "hi\n");
    pid_t grandchild = read_pid(pidfile);
    ASSERT_GT(grandchild, 0);
    // Signal 0 checks that it is still alive, which it has 2 s to show. The SIGKILL after it only
    // clears it away.
    EXPECT_EQ(::kill(grandchild, 0), 0);
    ::kill(grandchild, SIGKILL);
}

TEST(RunWithTimeout, ChildRunsInItsOwnProcessGroup) {
    // Where ps fails, the group id is taken from the fifth field of the stat file. The shell
    // expands $$ to its own id in both commands.
    auto out = expect_output(run_with_timeout(sh("ps -o pgid= -p $$ 2>/dev/null || cut -d' ' -f5 /proc/$$/stat; echo $$"), 10s));
    std::istringstream in(out.stdout_bytes);
    long pgid = 0, pid = 0;
    in >> pgid >> pid;
    // Equal ids mean that the child leads its group, so killing that group does not touch the test
    // process.
    EXPECT_EQ(pgid, pid);
    EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
}

TEST(RunWithTimeout, EnvironmentAndWorkingDirectory) {
    TempDir dir;
    ScopedEnv env;
    // The child inherits the environment except for this variable, which it gets only when the
    // command sets it explicitly.
    env.set("NIMBREL_API_KEY", "secret-key");
    env.set("NIMBREL_TEST_REMOVED", "x");
    // The form ${NAME-unset} prints "unset" only for a variable that does not exist. An empty one
    // would print nothing, so the two cannot be confused.
    const std::string script =
        "echo \"${NIMBREL_API_KEY-unset}|${NIMBREL_TEST_SET-unset}|${NIMBREL_TEST_REMOVED-unset}|$(pwd)\"";

    auto plain = expect_output(run_with_timeout(sh(script), 10s));
    EXPECT_EQ(plain.stdout_bytes, "unset|unset|x|" + fs::current_path().string() + "\n");

    auto changed = expect_output(run_with_timeout(sh(script)
                                                      .set_env("NIMBREL_TEST_SET", "v")
                                                      .remove_env("NIMBREL_TEST_REMOVED")
                                                      .current_dir(dir.path()),
                                                  10s));
    EXPECT_EQ(changed.stdout_bytes, "unset|v|unset|" + fs::canonical(dir.path()).string() + "\n");

    auto handed = expect_output(run_with_timeout(sh(script).set_env("NIMBREL_API_KEY", "given"), 10s));
    // Eight characters cover "given|" and the first two of "unset", enough to show that the key
    // was handed over.
    EXPECT_EQ(handed.stdout_bytes.substr(0, 8), "given|un");
}

// The tool is found only through the PATH set on the command, so the lookup must use the child's
// value and not the one of this process. The relative entry in front of it is no obstacle.
TEST(RunWithTimeout, BareProgramNameUsesTheChildsPath) {
    TempDir dir;
    write_script(dir.path() / "nimbrel-fake-tool", "echo from-fake");
    auto out = expect_output(run_with_timeout(
        Command("nimbrel-fake-tool").set_env("PATH", "relative:" + dir.path().string()), 10s));
    EXPECT_EQ(out.stdout_bytes, "from-fake\n");
}

TEST(RunWithTimeout, ConcurrentCallsDoNotInteract) {
    std::vector<std::string> outputs(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing it. The vector already
        // has its full size and each thread writes only its own element, so no lock is needed.
        threads.emplace_back([i, &outputs] {
            auto r = i % 2 ? run_with_timeout(sh("exec sleep 10"), 100ms)
                           : run_with_timeout(sh("echo " + std::to_string(i) + "; sleep 0.2"), 10s);
            if (r.ok()) outputs[i] = r.value().stdout_bytes;
            else outputs[i] = "timeout";
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(outputs[i], i % 2 ? "timeout" : std::to_string(i) + "\n");
}

TEST(RunWithTimeout, LeavesNoDescriptorOrThreadBehind) {
    auto fds_before = count_entries("/proc/self/fd");
    auto tasks_before = count_entries("/proc/self/task");
    // Each round covers four ways out: a normal end, a timeout, a descendant that holds the pipes,
    // and a program that cannot be started. Each has to close its descriptors and end its threads.
    for (int i = 0; i < 3; ++i) {
        (void)run_with_timeout(sh("echo hi"), 10s);
        (void)run_with_timeout(sh("exec sleep 10"), 50ms);
        (void)run_with_timeout(sh("sleep 10 & echo hi"), 50ms);
        (void)run_with_timeout(Command("/nonexistent"), 50ms);
    }
    EXPECT_EQ(count_entries("/proc/self/fd"), fds_before);
    EXPECT_EQ(count_entries("/proc/self/task"), tasks_before);
}

TEST(RunWithTimeout, DebugEvents) {
    // Declared outside the block so that the text outlives the capture and the checks run after
    // the capture has ended.
    std::string text;
    {
        LogCapture capture;
        (void)run_with_timeout(sh("exit 3"), 10s);
        (void)run_with_timeout(Command("/bin/sleep").arg("5"), 20ms);
        (void)run_with_timeout(Command("/nonexistent/prog"), 1500ms);
        text = capture.text();
    }
    const std::string target = "nimbrel_endpoint_cli::utils::process: ";
    // The status is shown as the raw wait value, with the exit code in the second byte: 3 * 256 =
    // 768. The process id differs from run to run, so that entry stops after "pid=".
    for (const std::string& expected : {
             target + "spawning subprocess cmd=/bin/sh timeout=10s",
             target + "subprocess spawned cmd=/bin/sh pid=",
             target + "subprocess exited cmd=/bin/sh status=ExitStatus(unix_wait_status(768))",
             target + "spawning subprocess cmd=/bin/sleep timeout=20ms",
             target + "subprocess timed out, killing cmd=/bin/sleep",
             target + "spawning subprocess cmd=/nonexistent/prog timeout=1.5s",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
    }
    // The attempt is logged, but a program that failed to start must not be reported as spawned.
    EXPECT_EQ(text.find("subprocess spawned cmd=/nonexistent/prog"), std::string::npos);
}

TEST(FindInPath, SkipsEmptyRelativeAndUnusableEntries) {
    TempDir dir;
    auto a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
    fs::create_directories(a / "tool");  // a directory of that name
    fs::create_directories(b);
    fs::create_directories(c);
    write_file(b / "tool", "x");
    fs::permissions(b / "tool", fs::perms::owner_read);  // not executable
    auto good = write_script(c / "tool", "true");
    // Holds one entry for each reason to skip: empty, the current directory, a relative path, a
    // directory named tool, and a file without execute permission. Only the last entry is usable.
    const std::string path = ":.:rel/dir:" + a.string() + ":" + b.string() + ":" + c.string();
    EXPECT_EQ(find_in_path("tool", path), good);
    EXPECT_EQ(find_in_path("tool", ":."), std::nullopt);
    EXPECT_EQ(find_in_path("missing", path), std::nullopt);
    // The file exists below this directory, but a name with a slash is not looked up at all.
    EXPECT_EQ(find_in_path("c/tool", dir.path().string()), std::nullopt);

    // A working directory holding the tool is never used.
    auto cwd = fs::current_path();
    // The working directory belongs to the whole process. The check that follows is an EXPECT, so
    // the old directory is restored even when it fails.
    fs::current_path(c);
    EXPECT_EQ(find_in_path("tool", ":.:rel"), std::nullopt);
    fs::current_path(cwd);
}

TEST(Formatting, DurationsAndStatuses) {
    EXPECT_EQ(duration_debug(30s), "30s");
    EXPECT_EQ(duration_debug(1500ms), "1.5s");
    EXPECT_EQ(duration_debug(10ms), "10ms");
    // The unit is the largest that leaves a whole part of at least one. Zero has no such unit and
    // falls back to nanoseconds.
    EXPECT_EQ(duration_debug(0s), "0ns");
    EXPECT_EQ(duration_debug(2500us), "2.5ms");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((ExitStatus{1, std::nullopt}).to_string(), "exit status: 1");
    EXPECT_EQ((ExitStatus{std::nullopt, 9}).to_string(), "signal: 9 (SIGKILL)");
    EXPECT_EQ((ExitStatus{std::nullopt, 11, true}).to_string(), "signal: 11 (SIGSEGV) (core dumped)");
    // The debug form packs the status as wait does: exit code 1 becomes 1 * 256, while signal 9
    // stays in the low bits as 9.
    EXPECT_EQ((ExitStatus{1, std::nullopt}).debug(), "ExitStatus(unix_wait_status(256))");
    EXPECT_EQ((ExitStatus{std::nullopt, 9}).debug(), "ExitStatus(unix_wait_status(9))");
}

}  // namespace

TEST(RunWithTimeout, NoTimeLimitWaitsForTheChild) {
    auto out = expect_output(run_with_timeout(sh("sleep 0.2; echo done"), kNoTimeLimit));
    EXPECT_TRUE(out.status.success());
    EXPECT_EQ(out.stdout_bytes, "done\n");
}

// run_inherited returns only a status and no output, so the script writes what it sees to a file.
// Each run truncates that file, so a read shows the latest run only.
TEST(RunInherited, ExitStatusEnvironmentAndStartFailure) {
    TempDir dir;
    const fs::path seen = dir.path() / "seen";
    ::setenv("NIMBREL_API_KEY", "secret-key", 1);
    const std::string script = "echo \"${NIMBREL_API_KEY-unset}|${NIMBREL_TEST_SET-unset}|$(pwd)\" > '" +
                               seen.string() + "'; exit 3";

    auto plain = run_inherited(sh(script));
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.value().code, 3);
    EXPECT_EQ(nimbrel_test::read_file(seen), "unset|unset|" + fs::current_path().string() + "\n");

    auto handed =
        run_inherited(sh(script).set_env("NIMBREL_API_KEY", "given").set_env("NIMBREL_TEST_SET", "v").current_dir(
            dir.path()));
    ASSERT_TRUE(handed.ok());
    EXPECT_EQ(nimbrel_test::read_file(seen), "given|v|" + fs::canonical(dir.path()).string() + "\n");
    ::unsetenv("NIMBREL_API_KEY");

    // A child killed by a signal is still a successful call. Only a failed start, as in the two
    // cases below, gives an error.
    auto killed = run_inherited(sh("kill -9 $$"));
    ASSERT_TRUE(killed.ok());
    EXPECT_EQ(killed.value().to_string(), "signal: 9 (SIGKILL)");

    auto missing = run_inherited(Command(dir.path() / "absent"));
    ASSERT_TRUE(!missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    // The command's own PATH holds just the temporary directory, so a bare name that is not there
    // ends in ENOENT.
    auto unknown = run_inherited(Command("nimbrel-no-such-tool").set_env("PATH", dir.path().string()));
    ASSERT_TRUE(!unknown.ok());
    EXPECT_EQ(unknown.error().os_errno, ENOENT);
}
