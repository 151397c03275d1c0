// self-update against a loopback release CDN: the latest version in the
// total order of semantic versions, the download, the digest check, and the
// placement over the (possibly running) installed program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "cmd/update.hpp"
#include "cmd_fixture.hpp"
#include "fixtures.hpp"
#include "loopback.hpp"
#include "utils/sha256.hpp"

// POSIX leaves it to the program to declare this; posix_spawn below needs it to hand the test's
// environment to the child.
extern char** environ;

namespace nimbrel_endpoint_cli::cmd::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nimbrel_cmd_test::Machine;
using nimbrel_cmd_test::mode_of;
using nimbrel_cmd_test::tree;
using nimbrel_test::ResourceServer;
using nimbrel_test::read_file;
using nimbrel_test::ScopedEnv;
using nimbrel_test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The latest version is read from a response header of this path, so a HEAD request is enough and
// the body stays empty.
const char* const kLatest = "/cdn/nimbrel-endpoint-cli/linux/x86_64/index/latest";
// The tests compare and hash these bytes but do not run them.
const std::string kNewProgram = "#!/bin/sh\necho nimbrel-endpoint-cli new\n";

// The version appears here without a leading "v", even when the header carries one.
std::string release_path(const std::string& version) { return "/cdn/nimbrel-endpoint-cli/linux/x86_64/" + version + "/nimbrel-endpoint-cli"; }

// Holds a machine with an old program installed and a release server to update from. A test calls
// publish first and update second; between the two it may spoil what was published.
class Update : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test sees the server or
        // sys_ half prepared.
        if (!server_.usable()) GTEST_SKIP() << "no test certificate (openssl) or no loopback port";
        nimbrel_test::use_loopback_only(env_);
        sys_ = m_.system();
        write_file(installed(), "old program");
        fs::permissions(installed(), fs::perms(0755));
    }
    fs::path dir() const { return m_.root() / "opt" / "n"; }
    fs::path installed() const { return dir() / "nimbrel-endpoint-cli"; }
    std::string base() const { return server_.base() + "/cdn"; }
    // The header value and the version are separate because the header may hold a "v" or blanks
    // that must not reach the download path. The checksum file has the sha256sum layout, digest,
    // two spaces and name, and matches `program`, so a plain publish is a release that verifies.
    void publish(const std::string& header_value, const std::string& version, const std::string& program = kNewProgram) {
        server_.put(kLatest, ResourceServer::Resource{200, "", {{"x-amz-meta-version", header_value}}, {}, {}});
        server_.put(release_path(version), program);
        server_.put(release_path(version) + ".sha256", utils::sha256_hex(program) + "  nimbrel-endpoint-cli\n");
    }
    // The running version is passed in, so the comparison does not depend on the version this test
    // was built as.
    Status update(std::string_view current = "1.4.0") { return run_with_base_url(base(), dir(), sys_, current); }

    Machine m_;
    ScopedEnv env_;
    ResourceServer server_{true};
    System sys_;
};

TEST_F(Update, ANewerReleaseIsDownloadedVerifiedAndPlaced) {
    // The header says v1.4.1 but the file lies under 1.4.1, so the update succeeds only if the "v"
    // is stripped.
    publish("v1.4.1", "1.4.1");
    ASSERT_TRUE(update().ok()) << m_.out;
    EXPECT_EQ(read_file(installed()), kNewProgram);
    EXPECT_EQ(mode_of(installed()), 0755u);
    // Exactly three requests in this order: the version, the program, then its checksum.
    EXPECT_THAT(server_.seen_paths(), ElementsAre(std::string("HEAD ") + kLatest, "GET " + release_path("1.4.1"),
                                                  "GET " + release_path("1.4.1") + ".sha256"));
    // Asks caches on the way for a fresh answer, since a stale version header would hide a new
    // release.
    EXPECT_EQ(server_.seen().front().headers["Cache-Control"], "no-cache");
    EXPECT_EQ(m_.out, "Updating 1.4.0 \u2192 1.4.1 ...\nInstalled to: " + installed().string() +
                          "\n\nAdd the following to your shell profile to put the binary on your PATH:\n"
                          "  export PATH='" + dir().string() + "':\"$PATH\"\nUpdated to 1.4.1\n");
    // Nothing but the program may remain, so a temporary file used for the download has to be gone
    // by now.
    EXPECT_EQ(tree(dir()), (std::set<std::string>{"nimbrel-endpoint-cli"}));
}

struct OrderCase {
    const char* label;
    std::string current;
    std::string header;
    // The printed line; an update prints "Updating ..." first.
    std::string line;
    std::string version_downloaded;  // "" when nothing is downloaded
};

class UpdateOrder : public Update, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(UpdateOrder, ComparesInTheTotalSemverOrder) {
    const OrderCase& c = GetParam();
    // When no download is expected, the program is published under "x". An update started by
    // mistake would then ask for a path that does not exist and fail, not pass unnoticed.
    publish(c.header, c.version_downloaded.empty() ? "x" : c.version_downloaded);
    ASSERT_TRUE(update(c.current).ok()) << m_.out;
    EXPECT_THAT(m_.out, ::testing::StartsWith(c.line));
    if (c.version_downloaded.empty()) {
        EXPECT_EQ(read_file(installed()), "old program");
        // The single request is the HEAD, so the decision is made before any download.
        EXPECT_EQ(server_.seen().size(), 1u);
    } else {
        EXPECT_EQ(read_file(installed()), kNewProgram);
        // Index 0 is the HEAD; index 1 is the request for the program.
        EXPECT_EQ(server_.seen().at(1).path, release_path(c.version_downloaded));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateOrder,
    ::testing::Values(
        OrderCase{"equal", "1.4.0", "1.4.0", "Already up to date: 1.4.0\n", ""},
        OrderCase{"equal_with_v", "1.4.0", "v1.4.0", "Already up to date: 1.4.0\n", ""},
        OrderCase{"equal_with_blanks", "1.4.0", "\t1.4.0 ", "Already up to date: 1.4.0\n", ""},
        OrderCase{"older", "1.4.0", "1.3.9", "Already ahead of latest release (1.4.0 > 1.3.9); skipping update\n", ""},
        OrderCase{"pre_release_below_release", "1.4.0", "1.4.0-rc.1",
                  "Already ahead of latest release (1.4.0 > 1.4.0-rc.1); skipping update\n", ""},
        OrderCase{"release_above_pre_release", "1.4.0-rc.1", "1.4.0", "Updating 1.4.0-rc.1 \u2192 1.4.0 ...\n",
                  "1.4.0"},
        OrderCase{"pre_release_identifiers", "1.4.0-alpha.2", "1.4.0-alpha.10",
                  "Updating 1.4.0-alpha.2 \u2192 1.4.0-alpha.10 ...\n", "1.4.0-alpha.10"},
        OrderCase{"build_metadata_above_none", "1.4.0", "1.4.0+build.7", "Updating 1.4.0 \u2192 1.4.0+build.7 ...\n",
                  "1.4.0+build.7"},
        OrderCase{"build_metadata_numeric", "1.4.0+build.7", "1.4.0+build.10",
                  "Updating 1.4.0+build.7 \u2192 1.4.0+build.10 ...\n", "1.4.0+build.10"},
        OrderCase{"no_build_metadata_below_some", "1.4.0+build.7", "1.4.0",
                  "Already ahead of latest release (1.4.0+build.7 > 1.4.0); skipping update\n", ""},
        OrderCase{"equal_build_metadata", "1.4.0+build.7", "1.4.0+build.7", "Already up to date: 1.4.0+build.7\n", ""},
        OrderCase{"newer", "1.4.0", "v1.10.0", "Updating 1.4.0 \u2192 1.10.0 ...\n", "1.10.0"}),
    [](const auto& info) { return std::string(info.param.label); });

// `serve` changes the server after a good release was published, so each case describes just its
// own deviation.
struct FailureCase {
    const char* label;
    std::function<void(ResourceServer&)> serve;
    std::string message;  // "{base}" filled in; a trailing "*" matches a prefix
};

class UpdateFailures : public Update, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UpdateFailures, LeaveTheInstalledProgramByteIdentical) {
    const FailureCase& c = GetParam();
    // Starts from a newer release that would install, so the change made by `serve` is the only
    // cause of the failure.
    publish("1.5.0", "1.5.0");
    c.serve(server_);
    Status s = update();
    ASSERT_FALSE(s.ok());
    std::string expected = c.message;
    // The base address depends on the running server, so the table cannot contain it. The 6 is the
    // length of "{base}", and the loop ends because the inserted address does not contain that
    // text.
    for (std::size_t pos; (pos = expected.find("{base}")) != std::string::npos;) expected.replace(pos, 6, base());
    // back() requires a non-empty string, so a case must have a message, if only "*".
    if (expected.back() == '*') {
        EXPECT_THAT(s.error().chain(), ::testing::StartsWith(expected.substr(0, expected.size() - 1)));
    } else {
        EXPECT_EQ(s.error().chain(), expected);
    }
    // Each failure has to happen before the placement, and what was downloaded by then must not
    // stay in the directory.
    EXPECT_EQ(read_file(installed()), "old program");
    EXPECT_EQ(tree(dir()), (std::set<std::string>{"nimbrel-endpoint-cli"}));
}

// Spelled out for 1.5.0, the version that the failure test publishes; the two must change
// together.
const std::string kSha = "/cdn/nimbrel-endpoint-cli/linux/x86_64/1.5.0/nimbrel-endpoint-cli.sha256";

// The messages tell the stages apart: resolving the version, parsing it, fetching the program,
// fetching the checksum, comparing. A checksum of nothing but whitespace counts as empty, and
// U+2003 is whitespace here, so a split on ASCII blanks alone would report a mismatch.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateFailures,
    ::testing::Values(
        FailureCase{"head_404", [](ResourceServer& s) { s.remove(kLatest); },
                    "HEAD {base}/nimbrel-endpoint-cli/linux/x86_64/index/latest returned error: HTTP status client "
                    "error (404 Not Found)"},
        FailureCase{"no_version_header",
                    [](ResourceServer& s) { s.put(kLatest, ""); },
                    "failed to resolve latest version from {base}/nimbrel-endpoint-cli/linux/x86_64/index/latest"},
        FailureCase{"version_header_not_ascii",
                    [](ResourceServer& s) {
                        // The two bytes after 1.5.0 are outside ASCII. Such a value is treated
                        // like an absent header and gives the same message, not a parse error.
                        s.put(kLatest, ResourceServer::Resource{200, "", {{"x-amz-meta-version", "1.5.0\xc3\xa9"}}, {}, {}});
                    },
                    "failed to resolve latest version from {base}/nimbrel-endpoint-cli/linux/x86_64/index/latest"},
        FailureCase{"two_part_version",
                    [](ResourceServer& s) {
                        // Semver needs three numbers, so 1.5 is readable as a header but fails in
                        // the parser.
                        s.put(kLatest, ResourceServer::Resource{200, "", {{"x-amz-meta-version", "1.5"}}, {}, {}});
                    },
                    "failed to parse latest version '1.5' as semver: *"},
        FailureCase{"binary_404", [](ResourceServer& s) { s.remove(release_path("1.5.0")); },
                    "failed to download binary from {base}/nimbrel-endpoint-cli/linux/x86_64/1.5.0/"
                    "nimbrel-endpoint-cli: HTTP status client error (404 Not Found)"},
        FailureCase{"checksum_404", [](ResourceServer& s) { s.remove(kSha); },
                    "failed to download checksum from {base}/nimbrel-endpoint-cli/linux/x86_64/1.5.0/"
                    "nimbrel-endpoint-cli.sha256: HTTP status client error (404 Not Found)"},
        FailureCase{"checksum_500",
                    [](ResourceServer& s) { s.put(kSha, ResourceServer::Resource{503, "busy", {}, {}, {}}); },
                    "failed to download checksum from {base}/nimbrel-endpoint-cli/linux/x86_64/1.5.0/"
                    "nimbrel-endpoint-cli.sha256: HTTP status server error (503 Service Unavailable)"},
        FailureCase{"checksum_upper_case",
                    [](ResourceServer& s) {
                        std::string d = utils::sha256_hex(kNewProgram);
                        // The cast to unsigned char is needed because toupper is undefined for
                        // negative values other than EOF.
                        for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                        s.put(kSha, d + "\n");
                    },
                    "SHA-256 mismatch: expected " + [] {
                        // Digests are compared case-sensitively, so the right digest in capitals
                        // is refused. The message quotes it as served and the computed one in
                        // lower case, which is why both forms are built here.
                        std::string d = utils::sha256_hex(kNewProgram);
                        for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                        return d;
                    }() + ", got " + utils::sha256_hex(kNewProgram)},
        FailureCase{"checksum_empty", [](ResourceServer& s) { s.put(kSha, ""); }, "checksum file is empty"},
        FailureCase{"checksum_blank", [](ResourceServer& s) { s.put(kSha, " \n\t \u2003\n"); }, "checksum file is empty"},
        FailureCase{"binary_cut",
                    [](ResourceServer& s) {
                        // The expected message is a read error and not a digest mismatch: an
                        // incomplete body ends the update before the checksum is compared.
                        s.put(release_path("1.5.0"), ResourceServer::Resource{200, kNewProgram, {}, 10, {}});
                    },
                    "error reading response body: *"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Update, TheRunningProgramIsReplacedByRename) {
    // Without --prefix the directory of the running program is the target,
    // and that program is running.
    fs::remove(installed());
    // A real executable is needed: Linux refuses to open a running binary for writing (ETXTBSY),
    // but not a running script. Copying over the installed file would therefore fail here, while a
    // rename swaps the directory entry and leaves the old file to the process. The old program is
    // removed first because copy_file fails on an existing target.
    fs::copy_file("/bin/sleep", installed());
    const fs::path exe = installed();
    sys_.current_exe = [exe]() -> Result<fs::path> { return exe; };
    std::string path = installed().string();
    // posix_spawn takes pointers to mutable characters, so the arguments live in local buffers,
    // and the list ends with a null pointer. Five seconds keep the child alive throughout the
    // update.
    char arg[] = "5";
    char* argv[] = {path.data(), arg, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    std::this_thread::sleep_for(100ms);
    publish("1.4.1", "1.4.1");
    // The result is only stored here and checked after the child has been killed and reaped, so a
    // failed assertion cannot leave the process behind.
    Status s = run_with_base_url(base(), std::nullopt, sys_);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(s.ok()) << s.error().chain();
    EXPECT_EQ(read_file(installed()), kNewProgram);
    EXPECT_EQ(tree(dir()), (std::set<std::string>{"nimbrel-endpoint-cli"}));
}

TEST(VerifySha256, FirstWordOnly) {
    const std::string digest = utils::sha256_hex("bytes");
    EXPECT_TRUE(verify_sha256("bytes", digest).ok());
    EXPECT_TRUE(verify_sha256("bytes", digest + "  nimbrel-endpoint-cli").ok());
    // Any whitespace ends the digest, including the non-ASCII U+2003.
    EXPECT_TRUE(verify_sha256("bytes", digest + "\u2003trailing words").ok());
    // Only "abc" appears as expected; the rest of the line is ignored, and a digest of the wrong
    // length is an ordinary mismatch.
    EXPECT_EQ(verify_sha256("bytes", "abc def").error().chain(), "SHA-256 mismatch: expected abc, got " + digest);
    EXPECT_EQ(verify_sha256("bytes", "").error().chain(), "checksum file is empty");
}

TEST(ResolveInstallPrefix, PrefixOrTheRunningProgramsDirectory) {
    System s;
    // resolve_install_prefix asks the System for the path, so the test can name a program that
    // does not exist.
    s.current_exe = []() -> Result<fs::path> { return fs::path("/opt/x/nimbrel-endpoint-cli"); };
    // A given prefix is returned as it stands and wins over the running program's directory.
    EXPECT_EQ(resolve_install_prefix(fs::path("/p"), s)->string(), "/p");
    EXPECT_EQ(resolve_install_prefix(std::nullopt, s)->string(), "/opt/x");
    // The root path has no program name to strip, so it is an error, not an install into "/".
    s.current_exe = []() -> Result<fs::path> { return fs::path("/"); };
    EXPECT_EQ(resolve_install_prefix(std::nullopt, s).error().chain(),
              "cannot determine install directory from current exe");
}

}  // namespace
}  // namespace nimbrel_endpoint_cli::cmd::update
