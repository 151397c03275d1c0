// Dispatch end to end: the built program's exit statuses, run in a temporary
// tree as an unprivileged user.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dispatch_messages.hpp"
#include "sandbox.hpp"

namespace nimbrel_endpoint_cli {
namespace {

namespace fs = std::filesystem;

using nimbrel_test::ProgramSandbox;
using nimbrel_test::Ran;

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the program is not started when the
        // sandbox is unusable.
        if (!box_.usable()) GTEST_SKIP() << "running as root and setpriv is not available";
    }
    Ran run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        return box_.run(args, env);
    }
    ProgramSandbox box_;
};

// Status 0 means success, 2 a command line that is not accepted, and 1 a command that is
// recognised but ends in an error.
TEST_F(EndToEnd, ExitStatuses) {
    Ran none = run({}, {});
    EXPECT_EQ(none.status, 2);
    // The usage text must go to standard error, leaving standard output empty.
    EXPECT_EQ(none.out, "");
    EXPECT_THAT(none.err, ::testing::HasSubstr("Usage: nimbrel-endpoint-cli <COMMAND>"));

    Ran version = run({"--version"}, {});
    EXPECT_EQ(version.status, 0);
    // This compares the whole output, so the version here must change along with the program's.
    EXPECT_EQ(version.out, "nimbrel-endpoint-cli 1.4.0\n");

    Ran usage = run({"set-interval", "-1"}, {});
    EXPECT_EQ(usage.status, 2);
    EXPECT_THAT(usage.err, ::testing::StartsWith("error: "));

    Ran install = run({"self-install", "--daemon"}, {});
    EXPECT_EQ(install.status, 1);
    // A substring match allows other output around the message, while the trailing newline pins
    // the end of its line.
    EXPECT_THAT(install.err, ::testing::HasSubstr(std::string("error: ") + kInstallMessage + "\n"));
    // The failed install must also leave no binary in the sandbox's home directory.
    EXPECT_FALSE(fs::exists(box_.home() / ".local" / "bin" / "nimbrel-endpoint-cli"));

    Ran sync = run({"policy-sync"}, {{"NIMBREL_API_KEY", ""}});
    EXPECT_EQ(sync.status, 1);
    EXPECT_THAT(sync.err, ::testing::HasSubstr(std::string("error: ") + kPolicyMessage + "\n"));
}

}  // namespace
}  // namespace nimbrel_endpoint_cli
