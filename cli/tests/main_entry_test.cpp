// The built program's start-up and exit: log sinks, the final error line and
// the exit status. Only commands that end before touching the machine are run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "cli/src/log.hpp"
#include "sandbox.hpp"

namespace fs = std::filesystem;

using nimbrel_test::read_file;

namespace {

// Runs the program in a temporary tree as an unprivileged user, with the
// log directory given, if any.
class MainEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!box_.usable()) GTEST_SKIP() << "running as root and setpriv is not available";
    }

    nimbrel_test::Ran run(const std::map<std::string, std::string>& env, const std::string& arg) {
        return box_.run({arg}, env);
    }
    // A directory that the program's user may write.
    fs::path logs_dir() {
        const fs::path logs = box_.home() / "logs";
        fs::create_directory(logs);
        return logs;
    }

    nimbrel_test::ProgramSandbox box_;
};

const std::string kPolicyError =
    "error: API key is required for policy sync; set the NIMBREL_API_KEY environment variable or pass --api-key\n";

}  // namespace

TEST_F(MainEntryTest, FailingRunWithLogDirPrunesWritesDayFileAndEndsWithErrorLine) {
    const fs::path logs = logs_dir();
    std::ofstream(logs / "nimbrel-endpoint-run.log.2000-01-01") << "old\n";
    box_.hand_over(logs);
    const auto o = run({{"NIMBREL_LOG", "trace"}, {"NIMBREL_API_KEY", ""}, {"NIMBREL_LOG_DIR", logs.string()}},
                       "policy-sync");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, kPolicyError);  // log lines went to the file, not here
    EXPECT_FALSE(fs::exists(logs / "nimbrel-endpoint-run.log.2000-01-01"));
    int day_files = 0;
    for (const auto& e : fs::directory_iterator(logs)) {
        EXPECT_TRUE(nimbrel_endpoint_cli::log::day_file_day(e.path().filename().string()).has_value())
            << e.path();
        EXPECT_EQ(read_file(e.path()).find('\x1b'), std::string::npos);
        ++day_files;
    }
    EXPECT_EQ(day_files, 1);
}

TEST_F(MainEntryTest, WithoutUsableLogDirNothingIsCreatedAndNoWarningPrinted) {
    for (const std::string& dir : {std::string(), (box_.home() / "missing").string()}) {
        const auto o = run({{"NIMBREL_API_KEY", ""}, {"NIMBREL_LOG_DIR", dir}}, "policy-sync");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, kPolicyError);
    }
    EXPECT_FALSE(fs::exists(box_.home() / "missing"));

    const auto v = run({}, "--version");
    EXPECT_EQ(v.status, 0);
    EXPECT_NE(v.out.find("1.4.0"), std::string::npos);
    EXPECT_EQ(v.err, "");
}

TEST_F(MainEntryTest, UnopenableDayFileWarnsAndFallsBackToStderr) {
    const fs::path logs = logs_dir();
    // Every day file name for today and tomorrow is a directory, so today's
    // cannot be opened whatever the clock says.
    const auto now = std::chrono::system_clock::now();
    for (auto t : {now, now + std::chrono::hours(24)}) {
        fs::create_directory(logs / nimbrel_endpoint_cli::log::day_file_name(t));
    }
    box_.hand_over(logs);
    const auto o = run({{"NIMBREL_API_KEY", ""}, {"NIMBREL_LOG_DIR", logs.string()}}, "policy-sync");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "warning: failed to initialize file logger at " + logs.string() +
                         ": failed to create log file: Is a directory (os error 21); falling back to stderr\n" +
                         kPolicyError);
}

// A FIFO under today's name in a log directory that others can write: even
// --version neither hangs nor logs into it.
TEST_F(MainEntryTest, DayFileThatIsAFifoIsNotWaitedFor) {
    const fs::path logs = logs_dir();
    const auto now = std::chrono::system_clock::now();
    for (auto t : {now, now + std::chrono::hours(24)}) {
        ASSERT_EQ(::mkfifo((logs / nimbrel_endpoint_cli::log::day_file_name(t)).c_str(), 0666), 0);
    }
    box_.hand_over(logs);
    const auto o = run({{"NIMBREL_LOG_DIR", logs.string()}}, "--version");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "nimbrel-endpoint-cli 1.4.0\n");
    EXPECT_EQ(o.err, "warning: failed to initialize file logger at " + logs.string() +
                         ": failed to create log file: not a regular file; falling back to stderr\n");
}
