// The built program's start-up and exit: log sinks, the final error line and
// the exit status. Only commands that end before touching the machine are run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log.hpp"
#include "fixtures.hpp"

namespace fs = std::filesystem;

using nimbrel_test::read_file;

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

class MainEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nimbrel-main-test-XXXXXX";
        root_ = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Runs the program with a clean environment rooted in the temporary tree.
    Outcome run(const std::string& env, const std::string& args) {
        const fs::path out = root_ / "stdout", err = root_ / "stderr";
        const std::string cmd = "env -i HOME='" + root_.string() + "' XDG_CACHE_HOME='" + root_.string() +
                                "/cache' PATH=/usr/bin:/bin " + env + " '" + NIMBREL_PROGRAM_PATH + "' " + args +
                                " >'" + out.string() + "' 2>'" + err.string() + "' </dev/null";
        const int raw = std::system(cmd.c_str());
        return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
    }

    fs::path root_;
};

const std::string kPolicyError =
    "error: API key is required for policy sync; set the NIMBREL_API_KEY environment variable or pass --api-key\n";

}  // namespace

TEST_F(MainEntryTest, FailingRunWithLogDirPrunesWritesDayFileAndEndsWithErrorLine) {
    const fs::path logs = root_ / "logs";
    fs::create_directory(logs);
    std::ofstream(logs / "nimbrel-endpoint-run.log.2000-01-01") << "old\n";
    const Outcome o = run("NIMBREL_LOG=trace NIMBREL_API_KEY= NIMBREL_LOG_DIR='" + logs.string() + "'",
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
    for (const std::string& dir : {std::string(), (root_ / "missing").string()}) {
        const Outcome o = run("NIMBREL_API_KEY= NIMBREL_LOG_DIR='" + dir + "'", "policy-sync");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, kPolicyError);
    }
    EXPECT_FALSE(fs::exists(root_ / "missing"));

    const Outcome v = run("", "--version");
    EXPECT_EQ(v.status, 0);
    EXPECT_NE(v.out.find("1.4.0"), std::string::npos);
    EXPECT_EQ(v.err, "");
}

TEST_F(MainEntryTest, UnopenableDayFileWarnsAndFallsBackToStderr) {
    const fs::path logs = root_ / "logs";
    fs::create_directory(logs);
    // Every day file name for today and tomorrow is a directory, so today's
    // cannot be opened whatever the clock says.
    const auto now = std::chrono::system_clock::now();
    for (auto t : {now, now + std::chrono::hours(24)}) {
        fs::create_directory(logs / nimbrel_endpoint_cli::log::day_file_name(t));
    }
    const Outcome o = run("NIMBREL_API_KEY= NIMBREL_LOG_DIR='" + logs.string() + "'", "policy-sync");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "warning: failed to initialize file logger at " + logs.string() +
                         ": failed to create log file: Is a directory (os error 21); falling back to stderr\n" +
                         kPolicyError);
}
