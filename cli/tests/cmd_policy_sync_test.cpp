// policy-sync: the policy stored atomically in the layout, the guard program
// run with the key, and every fetch problem logged without changing
// anything.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "cmd/policy_sync.hpp"
#include "cmd_fixture.hpp"
#include "fixtures.hpp"
#include "log.hpp"
#include "loopback.hpp"

namespace nimbrel_endpoint_cli::cmd::policy_sync {
namespace {

namespace fs = std::filesystem;
namespace nlog = nimbrel_endpoint_cli::log;
namespace paths = nimbrel_endpoint_paths;
using nimbrel_cmd_test::mode_of;
using nimbrel_test::CaptureSink;
using nimbrel_test::ResourceServer;
using nimbrel_test::read_file;
using nimbrel_test::ScopedEnv;
using nimbrel_test::TempDir;
using nimbrel_test::write_file;
using nimbrel_test::write_script;
using ::testing::HasSubstr;

// The names in a directory (not below it).
std::set<std::string> names(const fs::path& dir) {
    // Directory iteration order is unspecified, so the names go into a sorted set and can be
    // compared with a literal one.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// The fixed part of the warning up to its error field. Tests append the error text, and most also
// append a newline so that nothing may follow it on the line.
const char* const kFetchWarn =
    "WARN nimbrel_endpoint_cli::cmd::policy_sync: policy sync: failed to fetch endpoint policy; no action taken error=";

// Runs the command against a loopback server, a temporary layout and a shell script in place of
// the guard program. The tests then judge it by the stored file, the script's log, the captured
// log text and the requests the server saw.
class PolicySyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        nimbrel_test::use_loopback_only(env_, false);
        // This key differs from the one in the options. When the guard log shows `sync-key`, the
        // key came from the options and replaced the inherited variable.
        env_.set("NIMBREL_API_KEY", "not-the-one-passed");
        sink_ = std::make_shared<CaptureSink>();
        nlog::LoggerConfig config;
        config.filter = *nlog::Filter::parse("info");
        config.sink = sink_;
        nlog::install(std::move(config));
        layout_.root = root_.path() / "NimbrelLabs";
        layout_.user_scoped = true;
        // Must come after the root is set, because the script is written to a path computed from
        // the layout.
        guard(0);
    }
    // The logger is installed for the whole process, so a default one takes its place and later
    // tests do not log into this test's sink.
    void TearDown() override { nlog::install(nlog::LoggerConfig{}); }

    // A fake guard program that records its argument and key, then exits.
    void guard(int code) {
        // The script appends, so its log holds one line for each run, even after the script is
        // rewritten with another exit code. `${NIMBREL_API_KEY-unset}` prints `unset` only if the
        // variable is absent; an empty key would show as nothing.
        write_script(layout_.corvex_bin(), "echo \"$1 ${NIMBREL_API_KEY-unset}\" >> '" + guard_log().string() +
                                               "'\nexit " + std::to_string(code));
    }
    fs::path guard_log() const { return root_.path() / "guard.log"; }
    std::string guard_runs() const { return read_file(guard_log()); }
    fs::path policy() const { return layout_.endpoint_policy_path(); }

    Status sync(const std::string& key = "sync-key") {
        PolicySync options;
        options.api_key = key;
        // The extra slash checks how the base is joined: the request must still reach
        // `/endpoint-policy`. The entry point test passes the base without it.
        options.api_url = server_.base() + "/";
        return run_with(options, layout_);
    }
    // Calling it again changes what the next sync fetches, which is how one test moves from one
    // policy to another.
    void serve(const std::string& body, int status = 200) {
        server_.put("/endpoint-policy", ResourceServer::Resource{status, body, {}, {}, {}});
    }

    TempDir root_;
    paths::Paths layout_;
    ScopedEnv env_;
    std::shared_ptr<CaptureSink> sink_;
    ResourceServer server_{false};
};

// Three syncs in a row take the three paths of a successful fetch: no file yet, the same body,
// another body. Each later step relies on the file left by the one before.
TEST_F(PolicySyncTest, CreatedUnchangedChangedAndTheGuardRunsEachTime) {
    serve("{\"deny\":[\"evil\"]}");
    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(read_file(policy()), "{\"deny\":[\"evil\"]}");
    EXPECT_EQ(mode_of(policy()), 0644u);
    EXPECT_EQ(guard_runs(), "instrument sync-key\n");
    const std::string dest = policy().string();
    EXPECT_THAT(sink_->text(), HasSubstr("INFO nimbrel_endpoint_cli::cmd::policy_sync: policy sync: created policy "
                                         "file; invoking corvex dest=" + dest + "\n"));
    EXPECT_THAT(sink_->text(), HasSubstr("INFO nimbrel_endpoint_cli::cmd::policy_sync: policy sync: "
                                         "nimbrel-endpoint-corvex instrument succeeded bin=" +
                                         layout_.corvex_bin().string() + "\n"));

    // The same body: nothing written, modes left alone, the guard runs.
    ::chmod(policy().c_str(), 0600);
    // An atomic replacement would put a new inode at the path, and a newly stored policy gets mode
    // 0644. The same inode with mode 0600 therefore shows that the file was not replaced.
    struct stat before{};
    ::stat(policy().c_str(), &before);
    ASSERT_TRUE(sync().ok());
    struct stat after{};
    ::stat(policy().c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(mode_of(policy()), 0600u);
    EXPECT_THAT(sink_->text(), HasSubstr("policy sync: policy unchanged; invoking corvex dest=" + dest));

    // A trailing newline is a change.
    serve("{\"deny\":[\"evil\"]}\n");
    // The added newline means nothing in JSON, yet it counts as a change: the comparison is on the
    // text, not on the parsed value.
    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(read_file(policy()), "{\"deny\":[\"evil\"]}\n");
    // Replacing the file also resets the mode, from the 0600 set above back to 0644.
    EXPECT_EQ(mode_of(policy()), 0644u);
    EXPECT_THAT(sink_->text(), HasSubstr("policy sync: policy changed; invoking corvex dest=" + dest));
    // Three lines for three syncs, so the unchanged policy did not skip the guard.
    EXPECT_EQ(guard_runs(), "instrument sync-key\ninstrument sync-key\ninstrument sync-key\n");
    EXPECT_EQ(server_.seen().at(0).headers["Authorization"], "ApiKey sync-key");
}

TEST_F(PolicySyncTest, RootLayoutDirectoriesBecomeTraversable) {
    layout_.user_scoped = false;
    // The script is written again because the flag that the layout's paths depend on has just
    // changed.
    guard(0);
    serve("{}");
    // Under this mask a directory requested with 0777 comes out as 0700, so the group and other
    // bits checked below can't come from plain creation. The old mask is put back before the
    // assertion, since a failed one returns at once and would leave it changed for later tests.
    const mode_t mask = ::umask(077);
    Status s = sync();
    ::umask(mask);
    ASSERT_TRUE(s.ok()) << s.error().chain();
    EXPECT_EQ(policy(), layout_.root / "state" / "shared" / "corvane_policy.json");
    // 0055 is read and search for group and others. Only these bits are compared, so the owner's
    // bits and group write do not affect the result.
    for (const fs::path& dir : {layout_.root, layout_.root / "state", layout_.root / "state" / "shared"}) {
        EXPECT_EQ(mode_of(dir) & 0055, 0055u) << dir;
    }
    EXPECT_EQ(mode_of(policy()), 0644u);
}

// One reply from the server that must not become the stored policy. The label becomes part of the
// test name, so it holds only letters, digits and underscores.
struct BodyCase {
    const char* label;
    int status;
    std::string body;
    std::string error;  // the logged error field
};

class PolicyNotFetched : public PolicySyncTest, public ::testing::WithParamInterface<BodyCase> {};

// The command succeeds even though the fetch failed. The problem is visible only in the log, the
// stored policy stays in force and the guard is not started.
TEST_P(PolicyNotFetched, IsLoggedAndChangesNothing) {
    const BodyCase& c = GetParam();
    write_file(policy(), "{\"stored\":true}");
    serve(c.body, c.status);
    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(read_file(policy()), "{\"stored\":true}");
    EXPECT_EQ(guard_runs(), "");
    EXPECT_THAT(sink_->text(), HasSubstr(kFetchWarn + c.error + "\n"));
    // Comparing the whole listing also catches a temporary file left beside the policy.
    EXPECT_EQ(names(policy().parent_path()), (std::set<std::string>{"corvane_policy.json", "packages"}));
}

// Builds nested empty arrays: `deep(2)` is `[[]]`. The text is well formed at any depth above
// zero, so a refusal can only be about the nesting.
std::string deep(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// In the deepest case the body is two million brackets on one line. The error is at column 513,
// the 513th opening bracket, so parsing stops there instead of recursing through the rest.
INSTANTIATE_TEST_SUITE_P(
    Table, PolicyNotFetched,
    ::testing::Values(
        BodyCase{"unauthorized", 401, "", "endpoint-policy API rejected the credentials"},
        BodyCase{"forbidden", 403, "", "endpoint-policy API rejected the credentials"},
        BodyCase{"not_found", 404, "", "endpoint-policy API returned unexpected HTTP status 404"},
        BodyCase{"server_error", 500, "oops", "endpoint-policy API returned unexpected HTTP status 500"},
        BodyCase{"empty_body", 200, "", "endpoint-policy API returned an empty body"},
        BodyCase{"not_json", 200, "<html>maintenance</html>",
                 "endpoint-policy API response is not valid JSON: expected value at line 1 column 1"},
        BodyCase{"million_levels_deep", 200, deep(1'000'000),
                 "endpoint-policy API response is not valid JSON: recursion limit exceeded at line 1 column 513"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(PolicySyncTest, TruncatedJsonIsKeptToo) {
    // (The table cannot match a parser position it does not know; this one
    // checks the outcome alone.)
    write_file(policy(), "kept");
    serve("{\"deny\":[");
    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(read_file(policy()), "kept");
    // The error is matched only up to the parser's own message, with no newline after it.
    EXPECT_THAT(sink_->text(), HasSubstr(std::string(kFetchWarn) + "endpoint-policy API response is not valid JSON: "));
}

// Nothing listens on the chosen port, so there is no HTTP reply at all. That is treated like a bad
// reply: a warning and success. With no earlier policy, none is created.
TEST_F(PolicySyncTest, TransportFailureIsLoggedAndSucceeds) {
    PolicySync options;
    options.api_key = "k";
    options.api_url = "http://127.0.0.1:" + std::to_string(nimbrel_test::unused_loopback_port());
    ASSERT_TRUE(run_with(options, layout_).ok());
    EXPECT_THAT(sink_->text(), HasSubstr(std::string(kFetchWarn) + "request to endpoint-policy API failed\n"));
    EXPECT_FALSE(fs::exists(policy()));
}

// Unlike a fetch problem, a guard that can't be started, exits nonzero or is killed makes the
// command fail. The fetched policy is kept all the same.
TEST_F(PolicySyncTest, GuardFailuresFailTheCommandAfterTheFileIsStored) {
    serve("{}");
    fs::remove(layout_.corvex_bin());
    Status missing = sync();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain(),
              "spawning " + layout_.corvex_bin().string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(read_file(policy()), "{}");
    // The log's error field has only the outer message, `spawning` and the path. The returned
    // chain also carries the system error.
    EXPECT_THAT(sink_->text(), HasSubstr("ERROR nimbrel_endpoint_cli::cmd::policy_sync: policy sync: "
                                         "nimbrel-endpoint-corvex instrument failed bin=" +
                                         layout_.corvex_bin().string() + " error=spawning " +
                                         layout_.corvex_bin().string() + "\n"));

    // The body is the same as before, so this run has nothing to store; the guard's failure is
    // still returned. Its log has one line because the missing program of the first sync never
    // ran.
    guard(3);
    Status failed = sync();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chain(), layout_.corvex_bin().string() + " exited with status exit status: 3");
    EXPECT_EQ(guard_runs(), "instrument sync-key\n");

    // The script kills its own shell, so there is no exit code and the message must name the
    // signal instead.
    write_script(layout_.corvex_bin(), "kill -9 $$");
    EXPECT_EQ(sync().error().chain(), layout_.corvex_bin().string() + " exited with status signal: 9 (SIGKILL)");
}

// The existing file is read to compare it with the fetched body. If that read fails, the command
// stops: the old content is not overwritten, even though a valid policy was fetched, and the guard
// does not run.
TEST_F(PolicySyncTest, AnUnreadableStoredPolicyIsAnErrorAndStays) {
    serve("{}");
    write_file(policy(), "\xff\xfe not text");
    EXPECT_EQ(sync().error().chain(),
              "reading existing policy file " + policy().string() + ": stream did not contain valid UTF-8");
    EXPECT_EQ(read_file(policy()), "\xff\xfe not text");
    fs::remove(policy());
    // A directory at the policy path gets its own message, not a text decoding error.
    fs::create_directories(policy());
    EXPECT_EQ(sync().error().chain(), "reading existing policy file " + policy().string() + ": not a regular file");
    EXPECT_EQ(guard_runs(), "");
}

TEST_F(PolicySyncTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    write_file(policy(), "{\"old\":1}");
    // This body is 510 bytes: 500 for the value and 10 for the JSON around it. It can't be written
    // under the limit of 100 bytes.
    serve("{\"new\":\"" + std::string(500, 'x') + "\"}");
    Status s = nimbrel_cmd_test::with_file_size_limit(100, [&] { return sync(); });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain(), "writing temp policy file in " + policy().parent_path().string() +
                                     ": File too large (os error 27)");
    EXPECT_EQ(read_file(policy()), "{\"old\":1}");
    // The partly written temporary file must be gone after the failure.
    EXPECT_EQ(names(policy().parent_path()), (std::set<std::string>{"corvane_policy.json", "packages"}));
    EXPECT_EQ(guard_runs(), "");
}

TEST_F(PolicySyncTest, BadKeysAndBaseUrls) {
    // A line break in the key would end the Authorization header and begin another one. The key is
    // refused before any request goes out, which the empty request list confirms.
    EXPECT_EQ(sync("k\nX-Injected: 1").error().chain(), "API key contains a control character");
    EXPECT_TRUE(server_.seen().empty());
    PolicySync options;
    options.api_key = "k";
    // A base URL that can't be used is returned as an error, not logged and passed over like a
    // failed fetch.
    options.api_url = "not a url";
    EXPECT_EQ(run_with(options, layout_).error().chain(),
              "building the endpoint-policy client: invalid base URL `not a url`: relative URL without a base");
    options.api_url = "file:///etc";
    EXPECT_EQ(run_with(options, layout_).error().chain(),
              "building the endpoint-policy client: base URL `file:///etc` uses unsupported scheme `file` (expected "
              "http or https)");
}

// `run` takes no layout, so the test resolves one from the same variable and puts the guard script
// where `run` will look for it. The body `[1]` also shows that the policy need not be a JSON
// object.
TEST_F(PolicySyncTest, TheEntryPointResolvesTheLayoutFromTheEnvironment) {
    env_.set("NIMBREL_INSTALL_DIR", layout_.root.string());
    auto resolved = paths::Paths::resolve(std::nullopt);
    ASSERT_TRUE(resolved.ok());
    layout_ = *resolved;
    guard(0);
    serve("[1]");
    PolicySync options;
    options.api_key = "entry-key";
    options.api_url = server_.base();
    ASSERT_TRUE(run(options).ok());
    EXPECT_EQ(read_file(resolved->endpoint_policy_path()), "[1]");
    EXPECT_EQ(guard_runs(), "instrument entry-key\n");
}

// Whitespace around the value is accepted, but there must be exactly one value: a lone space has
// none and `{} {}` has two. Nesting of 500 levels passes and 513 does not.
TEST(PolicyBody, Checks) {
    EXPECT_TRUE(check_policy_body("{}").ok());
    EXPECT_TRUE(check_policy_body(" [1, 2] \n").ok());
    EXPECT_TRUE(check_policy_body(deep(500)).ok());
    EXPECT_EQ(check_policy_body("").error().chain(), "endpoint-policy API returned an empty body");
    EXPECT_FALSE(check_policy_body(" ").ok());
    EXPECT_FALSE(check_policy_body(deep(513)).ok());
    EXPECT_FALSE(check_policy_body("{} {}").ok());
}

}  // namespace
}  // namespace nimbrel_endpoint_cli::cmd::policy_sync
