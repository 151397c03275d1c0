// Dispatch: the API-key preconditions, the arguments handed to each entry
// point, and the program's exit statuses end to end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "command_line.hpp"
#include "sandbox.hpp"

// Checks how dispatch turns a command into a call on one entry point, or into a refusal when a
// needed API key is lacking. A Recorder stands behind the entry points, writes each call down as
// one line of text and returns a fixed failure. The table builds its commands directly, while the
// DispatchParsed tests mostly take theirs from parse_command_line, so that option and variable
// handling is covered as well. The last test runs the built program in a sandbox and reads its
// exit status and output.
extern char** environ;

namespace nimbrel_endpoint_cli {
namespace {

namespace fs = std::filesystem;

// Compared for equality with the whole error chain, so one changed character in the program's
// wording fails the refusal tests.
const char* const kInstallMessage =
    "API key is required when installing the daemon; set the NIMBREL_API_KEY environment variable or pass "
    "--api-key";
const char* const kPolicyMessage =
    "API key is required for policy sync; set the NIMBREL_API_KEY environment variable or pass --api-key";

// Quotes a present value, so an empty string shows as '' and an absent one as none; the table
// relies on that difference, for example in the two installs without a daemon.
std::string show(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "none"; }
std::string show(const std::optional<fs::path>& v) { return v ? "'" + v->string() + "'" : "none"; }

// Entry points that record how they were called and fail with a chained
// error, so that the result is seen to come back unchanged.
struct Recorder {
    // Holds one line per call in call order. ElementsAre on this list therefore also shows that no
    // second entry point ran.
    std::vector<std::string> calls;

    // The two levels join in chain() as "entry failed: root cause"; an extra wrapper or a dropped
    // cause would change that text.
    Status result() const { return Error("entry failed", Error("root cause")); }

    // The lambdas capture this, so the Recorder must outlive the returned EntryPoints and must not
    // be moved in the meantime.
    EntryPoints entry_points() {
        EntryPoints e;
        e.install = [this](const SelfInstall& c) {
            calls.push_back("install " + show(c.prefix) + " " + std::to_string(c.daemon) + " " +
                            std::to_string(c.interval) + " " + show(c.api_key) + " '" + c.endpoint + "' " +
                            std::to_string(c.skip_deps));
            return result();
        };
        e.uninstall = [this](const SelfUninstall& c) {
            calls.push_back("uninstall " + show(c.prefix));
            return result();
        };
        e.update = [this](const SelfUpdate& c) {
            calls.push_back("update " + show(c.prefix));
            return result();
        };
        e.reconfigure = [this](const SelfReconfigure& c) {
            calls.push_back("reconfigure " + show(c.api_key) + " " + show(c.endpoint) + " " + show(c.plist_path) + " " +
                            show(c.env_file) + " " + show(c.service_file));
            return result();
        };
        e.set_interval = [this](const SetInterval& c) {
            calls.push_back("set_interval " + std::to_string(c.interval) + " " + show(c.plist_path) + " " +
                            show(c.timer_path));
            return result();
        };
        e.collect = [this](const Collect& c) {
            calls.push_back("collect " + show(c.api_key) + " " + std::string(dataset_debug_name(c.dataset)));
            return result();
        };
        e.policy_sync = [this](const PolicySync& c) {
            // An absent key and an empty one look the same here, which loses nothing because
            // dispatch must refuse both before this call.
            calls.push_back("policy_sync " + show(c.api_url) + " '" + c.api_key.value_or("") + "'");
            return result();
        };
        return e;
    }
};

// Parses as if from a shell: the program name goes in as the first argument, and variables come
// from the given map, so a key set in the tester's own environment has no effect.
Command parsed(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), "nimbrel-endpoint-cli");
    ParseOutcome o = parse_command_line(args, [env](const std::string& n) -> std::optional<std::string> {
        auto it = env.find(n);
        // A variable set to "" is returned as an empty string, not as absent; the empty-variable
        // test needs the two kept apart.
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    // ADD_FAILURE marks the test as failed but lets it go on, since GoogleTest's fatal assertions
    // cannot be used in a function that returns a value. The Collect is only there to have
    // something to return.
    if (const auto* e = std::get_if<ExitRequest>(&o)) {
        ADD_FAILURE() << "parse failed: " << e->stderr_text;
        return Collect{};
    }
    return std::get<Command>(o);
}

// Each row fills either call or refusal and leaves the other empty; the test picks its branch by
// refusal alone.
struct DispatchCase {
    const char* label;
    Command command;
    const char* call;     // the recorded call, or "" when none is made
    const char* refusal;  // the precondition message, when refused
};

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, ChecksThePreconditionAndPassesTheFields) {
    const DispatchCase& c = GetParam();
    Recorder r;
    Status s = dispatch(c.command, r.entry_points());
    // Holds in both branches, because the recording entry points fail too.
    ASSERT_FALSE(s.ok());
    if (*c.refusal != '\0') {
        EXPECT_TRUE(r.calls.empty());
        EXPECT_EQ(s.error().chain(), c.refusal);
        // A refusal is a single error without a cause, unlike the chained failure of the entry
        // points.
        EXPECT_EQ(s.error().cause(), nullptr);
    } else {
        EXPECT_THAT(r.calls, ::testing::ElementsAre(c.call));
        EXPECT_EQ(s.error().chain(), "entry failed: root cause");
    }
}

// Only an absent or empty key counts as missing: "  " is passed on unchanged, and an install
// without the daemon goes ahead even with no key. The labels become test names, so they must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Dispatch,
    ::testing::Values(
        DispatchCase{"install_daemon_no_key", SelfInstall{{}, true, 600, {}, "https://e", false}, "", kInstallMessage},
        DispatchCase{"install_daemon_empty_key", SelfInstall{{}, true, 600, "", "https://e", false}, "",
                     kInstallMessage},
        DispatchCase{"install_daemon_blank_key", SelfInstall{"/opt/n", true, 600, "  ", "https://e", true},
                     "install '/opt/n' 1 600 '  ' 'https://e' 1", ""},
        DispatchCase{"install_without_daemon_no_key", SelfInstall{{}, false, 43200, {}, "https://e", false},
                     "install none 0 43200 none 'https://e' 0", ""},
        DispatchCase{"install_without_daemon_empty_key", SelfInstall{{}, false, 1, "", "u", false},
                     "install none 0 1 '' 'u' 0", ""},
        DispatchCase{"uninstall", SelfUninstall{"/p"}, "uninstall '/p'", ""},
        DispatchCase{"update", SelfUpdate{}, "update none", ""},
        DispatchCase{"reconfigure", SelfReconfigure{"k", {}, "/a", "/b", "/c"}, "reconfigure 'k' none '/a' '/b' '/c'",
                     ""},
        DispatchCase{"set_interval", SetInterval{600, {}, "/t"}, "set_interval 600 none '/t'", ""},
        DispatchCase{"collect_without_key", Collect{}, "collect none All", ""},
        DispatchCase{"policy_sync_no_key", PolicySync{{}, "https://dev"}, "", kPolicyMessage},
        DispatchCase{"policy_sync_empty_key", PolicySync{"", {}}, "", kPolicyMessage},
        DispatchCase{"policy_sync_blank_key", PolicySync{" ", "https://dev"}, "policy_sync 'https://dev' ' '", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// "--api-key=" gives a key that is present but empty. It is not replaced by env-key from the
// variable, so the daemon install is refused.
TEST(DispatchParsed, EmptyCommandLineKeyWinsOverTheVariable) {
    Recorder r;
    Status s = dispatch(parsed({"self-install", "--daemon", "--api-key="}, {{"NIMBREL_API_KEY", "env-key"}}),
                        r.entry_points());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain(), kInstallMessage);
    EXPECT_TRUE(r.calls.empty());
}

// One Recorder serves all three calls; the refused one leaves no trace, so the final list holds
// exactly the two that went through.
TEST(DispatchParsed, EmptyVariableRefusesPolicySyncAndAKeyFromTheVariableIsPassed) {
    Recorder r;
    Status s = dispatch(parsed({"policy-sync"}, {{"NIMBREL_API_KEY", ""}}), r.entry_points());
    EXPECT_EQ(s.error().chain(), kPolicyMessage);
    EXPECT_TRUE(r.calls.empty());

    (void)dispatch(parsed({"policy-sync"}, {{"NIMBREL_API_KEY", "env-key"}}), r.entry_points());
    (void)dispatch(parsed({"self-install", "--daemon"}, {{"NIMBREL_API_KEY", "env-key"}}), r.entry_points());
    // Also pins the defaults for omitted options: interval 43200, the production URL as endpoint,
    // and no API URL for the policy sync.
    EXPECT_THAT(r.calls, ::testing::ElementsAre("policy_sync none 'env-key'",
                                                "install none 1 43200 'env-key' '" + production_api_url() + "' 0"));
}

// Without a second argument dispatch uses its default entry points, so the key check must come
// before any of them is called.
TEST(DispatchParsed, TheProgramsOwnEntryPointsAreNotReachedWhenRefused) {
    SelfInstall install;
    install.daemon = true;
    EXPECT_EQ(dispatch(install).error().chain(), kInstallMessage);
    EXPECT_EQ(dispatch(PolicySync{}).error().chain(), kPolicyMessage);
}

// ---------------------------------------------------------------------------
// End to end: the built program in a temporary tree, as an unprivileged user.

using nimbrel_test::ProgramSandbox;
using nimbrel_test::Ran;

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running at all.
        if (!box_.usable()) GTEST_SKIP() << "running as root and setpriv is not available";
    }
    Ran run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        return box_.run(args, env);
    }
    ProgramSandbox box_;
};

// Status 2 stands for a command line that gives no runnable command, 1 for a command that was
// understood but failed, and 0 for success.
TEST_F(EndToEnd, ExitStatuses) {
    Ran none = run({}, {});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_THAT(none.err, ::testing::HasSubstr("Usage: nimbrel-endpoint-cli <COMMAND>"));

    Ran version = run({"--version"}, {});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "nimbrel-endpoint-cli 1.4.0\n");

    Ran usage = run({"set-interval", "-1"}, {});
    EXPECT_EQ(usage.status, 2);
    EXPECT_THAT(usage.err, ::testing::StartsWith("error: "));

    Ran install = run({"self-install", "--daemon"}, {});
    EXPECT_EQ(install.status, 1);
    EXPECT_THAT(install.err, ::testing::HasSubstr(std::string("error: ") + kInstallMessage + "\n"));
    // The refusal has to come before anything is copied into the home.
    EXPECT_FALSE(fs::exists(box_.home() / ".local" / "bin" / "nimbrel-endpoint-cli"));

    Ran sync = run({"policy-sync"}, {{"NIMBREL_API_KEY", ""}});
    EXPECT_EQ(sync.status, 1);
    EXPECT_THAT(sync.err, ::testing::HasSubstr(std::string("error: ") + kPolicyMessage + "\n"));
}

}  // namespace
}  // namespace nimbrel_endpoint_cli
