// self-install: the install directory, the binary placement and the PATH
// advice, the scanner and osquery downloads against a loopback HTTPS server,
// and the daemon's unit files and systemctl calls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/install.hpp"
#include "cmd_fixture.hpp"
#include "fixtures.hpp"
#include "loopback.hpp"
#include "utils/sha256.hpp"

// Runs the self-install command inside a throwaway machine and compares what it leaves behind:
// files, modes, printed text, systemctl calls and requests seen by a loopback HTTPS server. The
// Install fixture holds that machine, the server and the System settings, and a test changes the
// settings, calls one installer function and then looks at the results. Several suites derive from
// the fixture to run tables of failing downloads, unit files and refused inputs. Expected texts
// are spelled out in full, so changing a message, a file name or the order of downloads in the
// installer means changing them here too.
extern char** environ;

namespace nimbrel_endpoint_cli::cmd::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nimbrel_cmd_test::Machine;
using nimbrel_cmd_test::mode_of;
using nimbrel_cmd_test::tree;
using nimbrel_test::ResourceServer;
using nimbrel_test::read_file;
using nimbrel_test::ScopedEnv;
using nimbrel_test::TarEntry;
using nimbrel_test::write_file;
using nimbrel_test::write_script;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// This text is both the payload packed into the archive and a program the installer can run after
// placing it. A second install therefore finds a tool that really answers with the expected
// version.
const std::string kTessitScript = "#!/bin/sh\necho tessit version 0.6.1\n";
const std::string kOsqueryScript = "#!/bin/sh\necho osqueryi version 5.22.1\n";
// These paths name the Linux x86_64 release files, so the tests that download expect an installer
// that asks for that platform. The version appears twice in each path, in the folder and in the
// file name or its inner folder, and both must follow a version change.
const char* const kTessitArchivePath = "/tessit/v0.6.1/tessit_Linux_x86_64.tar.gz";
const char* const kTessitSumsPath = "/tessit/v0.6.1/tessit_0.6.1_checksums.txt";
const char* const kOsqueryArchivePath = "/osquery/5.22.1/osquery-5.22.1_1.linux_x86_64.tar.gz";

// The release archive of the scanner: the tool one directory deep.
const std::string& tessit_archive() {
    // Built on first use and kept, so the bytes that are served and the bytes that are hashed for
    // the checksum list are the same object on every call.
    static const std::string archive =
        nimbrel_test::make_tar_gz({{"tessit_0.6.1", "", TarEntry::Kind::Directory, "", 0755},
                                   {"tessit_0.6.1/README.md", "readme", TarEntry::Kind::File, "", 0644},
                                   {"tessit_0.6.1/tessit", kTessitScript, TarEntry::Kind::File, "", 0755}});
    return archive;
}

// The archive also carries a link named osqueryi that points at osqueryd. The installer has to
// take the regular osqueryd file and store it under the name osqueryi, and `entry` lets a test
// move that file to a path that should not match.
std::string osquery_archive(const std::string& entry, const std::string& data = kOsqueryScript) {
    return nimbrel_test::make_tar_gz({{"./opt/osquery/bin/osqueryi", "", TarEntry::Kind::Symlink, "osqueryd", 0777},
                                      {entry, data, TarEntry::Kind::File, "", 0755}});
}

// osquery's release layout, with a leading "./".
const std::string& osquery_archive() {
    // The one-argument call picks the overload above, with kOsqueryScript as the contents, and not
    // this function again.
    static const std::string archive = osquery_archive("./opt/osquery/bin/osqueryd");
    return archive;
}

std::string sums_for(const std::string& archive) {
    // The first row belongs to another architecture, so a lookup that took the first digest
    // without comparing file names would report a mismatch against a good archive. The digest in
    // the second row is computed from the archive passed in, which makes that row correct by
    // construction.
    return "0000000000000000000000000000000000000000000000000000000000000000  tessit_Linux_arm64.tar.gz\n" +
           utils::sha256_hex(archive) + "  tessit_Linux_x86_64.tar.gz\n";
}

// A machine with a loopback HTTPS server for the downloads, trusted through
// SSL_CERT_FILE.
class Install : public ::testing::Test {
protected:
    // Skipping here also keeps the test body from running, so no test goes on without a working
    // server. The base addresses are set after the usable() check because they are built from the
    // server's own address.
    void SetUp() override {
        if (!server_.usable()) GTEST_SKIP() << "no test certificate (openssl) or no loopback port";
        nimbrel_test::use_loopback_only(env_);
        sys_ = m_.system();
        sys_.tessit_base = server_.base() + "/tessit";
        sys_.osquery_base = server_.base() + "/osquery";
        // The digest is stored in a member and not in a local, so its text stays alive through the
        // whole test body next to the table built from it.
        digest_ = utils::sha256_hex(osquery_archive());
        // The unrelated first row makes the lookup by file name matter: taking the first row would
        // compare the archive with "ffff" and fail.
        sys_.osquery_checksums = {{"osquery-5.22.1.pkg", "ffff"}, {OSQUERY_ASSET, digest_}};
    }
    // Both files are needed for a successful scanner install. A test that wants one of them to be
    // missing puts the other on the server itself.
    void serve_tessit(const std::string& archive, const std::string& sums) {
        server_.put(kTessitArchivePath, archive);
        server_.put(kTessitSumsPath, sums);
    }
    // Nothing creates this directory in SetUp. Tests can therefore use its absence as proof that
    // the installer stopped before copying anything.
    fs::path dir() const { return m_.root() / "opt" / "nimbrel"; }

    // Members are destroyed in reverse order, so the machine declared first outlives the server,
    // the environment and the settings taken from it.
    Machine m_;
    ScopedEnv env_;
    ResourceServer server_{true};
    System sys_;
    std::string digest_;
};

// ---------------------------------------------------------------------------
// Install directory

struct PrefixCase {
    // The label becomes part of the generated test name, so it has to be unique in its table and
    // may hold only letters, digits and underscores.
    const char* label;
    std::optional<std::string> sudo_user;
    std::optional<std::string> home;
    std::string expected;  // "SYSTEM" for the system directory
};

class DefaultPrefix : public ::testing::TestWithParam<PrefixCase> {};

// No fixture is needed, since the result is computed from the System values alone. For example,
// sudo_user "alice" with home "/root" gives /home/alice/.local/bin, while home "/root" without a
// sudo user gives /usr/local/bin.
TEST_P(DefaultPrefix, FollowsSudoUserAndHome) {
    const PrefixCase& c = GetParam();
    System s;
    s.system_bin_dir = "/usr/local/bin";
    s.sudo_user = c.sudo_user;
    // An absent home leaves the field of the fresh System untouched, which is how the no_home row
    // reaches the fallback to the system directory.
    if (c.home) s.home = fs::path(*c.home);
    EXPECT_EQ(default_prefix(s).string(), c.expected == "SYSTEM" ? "/usr/local/bin" : c.expected);
}

// A sudo user other than root wins over home, even when home is /srv/alice, and an empty sudo user
// counts as none. Root is recognised by whole path components: /root/x still means the system
// directory, but /rootfoo is an ordinary home and gets /rootfoo/.local/bin.
INSTANTIATE_TEST_SUITE_P(
    Table, DefaultPrefix,
    ::testing::Values(PrefixCase{"user", std::nullopt, "/home/bob", "/home/bob/.local/bin"},
                      PrefixCase{"sudo_user", "alice", "/root", "/home/alice/.local/bin"},
                      PrefixCase{"sudo_user_elsewhere", "alice", "/srv/alice", "/home/alice/.local/bin"},
                      PrefixCase{"sudo_empty", "", "/home/bob", "/home/bob/.local/bin"},
                      PrefixCase{"sudo_root", "root", "/root", "SYSTEM"},
                      PrefixCase{"root_home", std::nullopt, "/root", "SYSTEM"},
                      PrefixCase{"root_subdir", std::nullopt, "/root/x", "SYSTEM"},
                      PrefixCase{"var_root", std::nullopt, "/var/root", "SYSTEM"},
                      PrefixCase{"rootfoo_is_not_root", std::nullopt, "/rootfoo", "/rootfoo/.local/bin"},
                      PrefixCase{"no_home", std::nullopt, std::nullopt, "SYSTEM"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Install, ChoosesTheDirectoryAndChecksTheKeyFirst) {
    // Without --daemon and --prefix: the per-user directory.
    SelfInstall plain;
    // With the dependencies skipped, the run only has to place the binary. This test serves no
    // downloads, so an attempt to fetch a tool would fail the run and also show up in the request
    // list checked at the end.
    plain.skip_deps = true;
    ASSERT_TRUE(run_with(plain, sys_).ok());
    EXPECT_TRUE(fs::exists(m_.home() / ".local" / "bin" / BINARY_NAME));

    // --daemon without --prefix: the system directory, also under sudo.
    sys_.sudo_user = "alice";
    SelfInstall daemon;
    daemon.daemon = true;
    daemon.skip_deps = true;
    daemon.api_key = "k";
    ASSERT_TRUE(run_with(daemon, sys_).ok()) << m_.err;
    EXPECT_TRUE(fs::exists(m_.system_bin() / BINARY_NAME));

    // --prefix wins.
    daemon.prefix = dir();
    // The earlier daemon run already put a binary in the system directory, so the check looks in
    // dir(), which only the explicit prefix can have filled.
    ASSERT_TRUE(run_with(daemon, sys_).ok());
    EXPECT_TRUE(fs::exists(dir() / BINARY_NAME));

    // The key checks come before anything is copied.
    fs::remove_all(dir());
    // A missing key and an empty key give the same message. Carriage return and line feed are
    // tried separately, because a check for "\n" alone would let "k\rx" through.
    for (const auto& [key, message] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::nullopt, "NIMBREL_API_KEY must be set for daemon installation"},
             {"", "NIMBREL_API_KEY must be set for daemon installation"},
             {"k\rx", "NIMBREL_API_KEY must not contain newline characters"},
             {"k\nx", "NIMBREL_API_KEY must not contain newline characters"}}) {
        daemon.api_key = key;
        Status s = run_with(daemon, sys_);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().chain(), message);
        EXPECT_FALSE(fs::exists(dir()));
    }
    // So do the interval bounds and an install directory systemd refuses.
    daemon.api_key = "k";
    // One value from each end of the range: zero and a very large count are both refused, and the
    // directory stays absent. The key was set back to a good value first, otherwise the key error
    // would come before the interval error.
    for (std::uint64_t interval : {std::uint64_t{0}, std::uint64_t{18'446'744'073'709ULL}}) {
        daemon.interval = interval;
        EXPECT_THAT(run_with(daemon, sys_).error().chain(), StartsWith("interval must be"));
        EXPECT_FALSE(fs::exists(dir()));
    }
    daemon.interval = 600;
    for (const char* bad : {"it's", "back\\slash"}) {
        // The prefix itself carries the refused character, and the binary path is built from it.
        // That the folder does not exist afterwards shows the path check runs before the copy, not
        // just before the unit file is written.
        daemon.prefix = m_.root() / bad;
        EXPECT_THAT(run_with(daemon, sys_).error().chain(),
                    StartsWith("binary path must not contain backslash or single-quote characters"));
        EXPECT_FALSE(fs::exists(m_.root() / bad));
    }
    EXPECT_TRUE(server_.seen().empty());
}

TEST_F(Install, WithoutDaemonTheScannerIsInstalledButNotOsquery) {
    serve_tessit(tessit_archive(), sums_for(tessit_archive()));
    SelfInstall options;
    options.prefix = dir();
    ASSERT_TRUE(run_with(options, sys_).ok()) << m_.out;
    // ElementsAre fixes the order as well as the set: the archive is requested first, then its
    // checksum list, and nothing from the osquery paths.
    EXPECT_THAT(server_.seen_paths(),
                ElementsAre(std::string("GET ") + kTessitArchivePath, std::string("GET ") + kTessitSumsPath));
    // The tool gets a marker file beside it while the installed binary gets none. An exact set
    // also catches a temporary file left behind.
    EXPECT_EQ(tree(dir()), (std::set<std::string>{BINARY_NAME, "tessit", ".nimbrel-managed-tessit"}));
    EXPECT_TRUE(m_.systemctl_calls().empty());

    // --skip-deps: the binary alone, nothing downloaded.
    fs::remove_all(dir());
    options.skip_deps = true;
    ASSERT_TRUE(run_with(options, sys_).ok());
    EXPECT_EQ(tree(dir()), (std::set<std::string>{BINARY_NAME}));
    // The request list grows over the whole test, so a count that is still 2 means the second run
    // downloaded nothing.
    EXPECT_EQ(server_.seen().size(), 2u);
}

// ---------------------------------------------------------------------------
// Binary placement

TEST_F(Install, BinaryGetsItsModePlus0755AndThePathAdvice) {
    // Source and old destination both start at 0700, so neither can supply the missing bits. The
    // result has to come from adding 0755 to the source mode: 0700 | 0755 = 0755.
    fs::permissions(m_.exe(), fs::perms(0700));
    write_file(dir() / BINARY_NAME, "old");
    fs::permissions(dir() / BINARY_NAME, fs::perms(0700));
    // The directory is listed with a trailing slash and must still count as being on PATH. That is
    // why the output below is the "Installed to" line and nothing more.
    sys_.path_var = "/usr/bin:" + dir().string() + "/";
    ASSERT_TRUE(install_binary(m_.exe(), dir(), sys_).ok());
    EXPECT_EQ(read_file(dir() / BINARY_NAME), read_file(m_.exe()));
    EXPECT_EQ(mode_of(dir() / BINARY_NAME), 0755u);
    EXPECT_EQ(m_.out, "Installed to: " + (dir() / BINARY_NAME).string() + "\n");
    EXPECT_EQ(tree(dir()), (std::set<std::string>{BINARY_NAME}));

    struct AdviceCase {
        std::optional<std::string> path_var;
        bool advised;
    };
    const std::string d = dir().string();
    // Entries are compared as paths, so the extra slashes before and after the directory do not
    // matter. A PATH with bytes that are not UTF-8 gets the advice even though the directory is in
    // it, the same result as an unset PATH.
    for (const AdviceCase& c : {AdviceCase{std::nullopt, true}, AdviceCase{"/usr/bin:/bin", true},
                                AdviceCase{"/usr/bin:/" + d + "//", false}, AdviceCase{d, false},
                                AdviceCase{std::string("/x:\xff\xfe:") + d, true}}) {
        m_.out.clear();
        sys_.path_var = c.path_var;
        ASSERT_TRUE(install_binary(m_.exe(), dir(), sys_).ok());
        // The directory stands in single quotes, so the shell takes it literally, while $PATH
        // stands in double quotes, so it still expands when the profile is read.
        const std::string advice = "\nAdd the following to your shell profile to put the binary on your PATH:\n"
                                   "  export PATH='" + d + "':\"$PATH\"\n";
        EXPECT_EQ(m_.out, "Installed to: " + (dir() / BINARY_NAME).string() + "\n" + (c.advised ? advice : ""))
            << c.path_var.value_or("(unset)");
    }

    m_.out.clear();
    const fs::path quoted = m_.root() / "it's";
    ASSERT_TRUE(install_binary(m_.exe(), quoted, sys_).ok());
    // A single quote cannot be escaped inside single quotes. The text closes the quoted part, adds
    // an escaped quote and opens a new part, so it's becomes 'it'\''s' and the shell reads back
    // the original name.
    EXPECT_THAT(m_.out, HasSubstr("  export PATH='" + m_.root().string() + "/it'\\''s':\"$PATH\"\n"));
}

TEST_F(Install, APlantedLinkIsReplacedAndARunningProgramToo) {
    // A link at the destination is replaced, not written through.
    const fs::path victim = m_.root() / "victim";
    // The contents of the link's target tell the two behaviours apart: a copy that opened the
    // destination for writing would follow the link and overwrite "precious".
    write_file(victim, "precious");
    fs::create_directories(dir());
    fs::create_symlink(victim, dir() / BINARY_NAME);
    ASSERT_TRUE(install_binary(m_.exe(), dir(), sys_).ok());
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(dir() / BINARY_NAME));
    EXPECT_EQ(read_file(dir() / BINARY_NAME), read_file(m_.exe()));

    // The destination is a program that is running (Linux refuses to open it
    // for writing): the new file takes its place by rename.
    fs::remove(dir() / BINARY_NAME);
    // The old file had to be removed first, because copy_file without options throws when the
    // destination exists. A real executable is used because the kernel would run a script through
    // /bin/sh, and the script file itself would not be the running program.
    fs::copy_file("/bin/sleep", dir() / BINARY_NAME);
    std::string path = (dir() / BINARY_NAME).string();
    // posix_spawn takes an array of non-const char pointers, so the arguments live in a writable
    // array and a writable string and not in string literals.
    char arg[] = "5";
    char* argv[] = {path.data(), arg, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    // The pause gives the child time to be executing this file when the install starts. The sleep
    // of 5 seconds keeps it running well past that point.
    std::this_thread::sleep_for(100ms);
    // The status is kept and checked only after the child has been killed and reaped. An ASSERT
    // here would return from the test on failure and leave the child behind.
    const Status s = install_binary(m_.exe(), dir(), sys_);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(s.ok()) << s.error().chain();
    EXPECT_EQ(read_file(dir() / BINARY_NAME), read_file(m_.exe()));
    EXPECT_EQ(tree(dir()), (std::set<std::string>{BINARY_NAME}));
}

TEST_F(Install, UnreadableSourceOrUnwritableDirectoryFailsWithTheSystemsText) {
    // The texts are those of the system errors ENOENT (2) for a missing source and ENOTDIR (20)
    // for a directory that would have to lie below a regular file.
    EXPECT_EQ(install_binary(m_.root() / "absent", dir(), sys_).error().chain(),
              "No such file or directory (os error 2)");
    write_file(m_.root() / "file", "x");
    EXPECT_EQ(install_binary(m_.exe(), m_.root() / "file" / "sub", sys_).error().chain(),
              "Not a directory (os error 20)");
}

// ---------------------------------------------------------------------------
// tessit

TEST_F(Install, TessitIsDownloadedVerifiedExtractedAndMarked) {
    const std::string archive = tessit_archive();
    serve_tessit(archive, sums_for(archive));
    ASSERT_TRUE(ensure_tessit(dir(), sys_).ok()) << m_.out;
    EXPECT_THAT(server_.seen_paths(),
                ElementsAre(std::string("GET ") + kTessitArchivePath, std::string("GET ") + kTessitSumsPath));
    // Checking contents and mode together shows that the regular file came out of the nested
    // folder in the archive and is ready to run.
    EXPECT_EQ(read_file(dir() / "tessit"), kTessitScript);
    EXPECT_EQ(mode_of(dir() / "tessit"), 0755u);
    EXPECT_TRUE(fs::is_regular_file(dir() / ".nimbrel-managed-tessit"));
    // The marker's existence is the whole message, so it is expected to be empty.
    EXPECT_EQ(fs::file_size(dir() / ".nimbrel-managed-tessit"), 0u);
    EXPECT_EQ(m_.out, "Installing tessit v0.6.1 ...\ntessit installed to " + (dir() / "tessit").string() + "\n");

    // Now it answers with the pinned version: kept, nothing downloaded.
    m_.out.clear();
    // Removing the marker first shows that a tool which was already there is not marked: the
    // second run keeps the tool, prints that it is installed and does not create the marker again.
    fs::remove(dir() / ".nimbrel-managed-tessit");
    ASSERT_TRUE(ensure_tessit(dir(), sys_).ok());
    EXPECT_EQ(m_.out, "tessit v0.6.1 already installed at " + (dir() / "tessit").string() + "\n");
    EXPECT_EQ(server_.seen().size(), 2u);
    EXPECT_FALSE(fs::exists(dir() / ".nimbrel-managed-tessit"));
}

// A link planted where a marker goes (an install directory its owner may
// write, installed into by root) is replaced by the empty marker, not
// written through.
TEST_F(Install, AMarkerReplacesAPlantedLink) {
    const fs::path victim = m_.root() / "victim";
    write_file(victim, "precious");
    fs::create_directories(dir());
    // The link sits exactly where the marker goes. Opening that name for writing would follow it
    // and truncate the victim, which the comparison with "precious" would catch.
    fs::create_symlink(victim, dir() / ".nimbrel-managed-tessit");
    record_managed_dep(dir(), "tessit");
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(dir() / ".nimbrel-managed-tessit"));
    EXPECT_TRUE(fs::is_regular_file(dir() / ".nimbrel-managed-tessit"));
    EXPECT_EQ(fs::file_size(dir() / ".nimbrel-managed-tessit"), 0u);
    EXPECT_EQ(tree(dir()), (std::set<std::string>{".nimbrel-managed-tessit"}));
}

// The version must appear as a word of its own, so "v0.6.1" and "0.6.10" are both rejected
// although they contain the digits. Output on standard error does not count, and neither does a
// right answer followed by a non-zero exit.
TEST_F(Install, TessitPresenceCheckNeedsTheBareVersionOnStandardOutput) {
    const std::string archive = tessit_archive();
    serve_tessit(archive, sums_for(archive));
    struct Case {
        std::string body;
        bool kept;
    };
    for (const Case& c : {Case{"echo 'tessit version 0.6.1'", true}, Case{"echo 0.6.1; exit 0", true},
                          Case{"echo v0.6.1", false}, Case{"echo 0.6.1 >&2", false},
                          Case{"echo tessit version 0.6.1; exit 1", false}, Case{"echo 0.6.10", false}}) {
        write_script(dir() / "tessit", c.body);
        // The count is taken afresh for each case because requests add up over the loop. An
        // unchanged count means the tool was kept without a download.
        const std::size_t before = server_.seen().size();
        ASSERT_TRUE(ensure_tessit(dir(), sys_).ok()) << c.body;
        EXPECT_EQ(server_.seen().size() == before, c.kept) << c.body;
        // The kept scripts never equal kTessitScript, since write_script stores the quotes of echo
        // 'tessit version 0.6.1' as they are. The comparison can therefore tell a kept file from a
        // freshly installed one.
        EXPECT_EQ(read_file(dir() / "tessit") == kTessitScript, !c.kept) << c.body;
    }
}

// Shared by the scanner and the osquery suites, which read the `sums` field differently.
struct DownloadFailure {
    const char* label;
    std::string archive;  // "" for a 404
    // In the scanner suite "auto" stands for a correct list computed from the archive. In the
    // osquery suite "wrong" and "shipped" choose the digest table, and an empty value there means
    // the right digest, because osquery has no checksum file to download.
    std::string sums;     // "" for a 404
    // Handed to the server together with the archive. Only the cut_connection rows set it, and
    // they expect an error while the body is being read.
    std::optional<std::size_t> cut_archive;
    std::string message;  // "{base}" and "{digest}" are filled in; a trailing "*" matches a prefix
};

// The failure's text ("{base}" and "{digest}" filled in; a trailing "*"
// matches a prefix), and the tool file `name` in `dir` as it was, alone.
void expect_failure(const Status& s, const std::string& message, const std::string& base, const std::string& archive,
                    const fs::path& dir, const std::string& name, const std::string& old) {
    // An ASSERT returns from this helper only, not from the test that called it. Both callers make
    // this their last step, so nothing runs on after a failure.
    ASSERT_FALSE(s.ok());
    std::string expected = message;
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{base}", base}, {"{digest}", utils::sha256_hex(archive)}}) {
        // The search starts from the beginning after each replacement, so it ends only because
        // neither a server address nor a hex digest contains its own placeholder.
        for (std::size_t pos; (pos = expected.find(key)) != std::string::npos;) expected.replace(pos, key.size(), value);
    }
    // A message of "*" alone leaves an empty prefix, which matches any text. The not_an_archive
    // row uses this to ask for a failure without fixing its wording.
    if (!expected.empty() && expected.back() == '*') {
        EXPECT_THAT(s.error().chain(), StartsWith(expected.substr(0, expected.size() - 1)));
    } else {
        EXPECT_EQ(s.error().chain(), expected);
    }
    EXPECT_EQ(read_file(dir / name), old);
    // With the old file as the only entry, a failed install has left neither a temporary file nor
    // a marker that would claim the old tool as installed by this program.
    EXPECT_EQ(tree(dir), (std::set<std::string>{name}));
}

// Install already derives from testing::Test, so the parameter comes through WithParamInterface.
// TestWithParam would bring in Test a second time.
class TessitFailures : public Install, public ::testing::WithParamInterface<DownloadFailure> {};

TEST_P(TessitFailures, GiveTheirTextAndLeaveNothingHalfWritten) {
    const DownloadFailure& c = GetParam();
    if (!c.archive.empty()) {
        // An empty archive is never registered, and the server then answers 404 for its path. That
        // is how the archive_404 row works without a flag of its own.
        server_.put(kTessitArchivePath, ResourceServer::Resource{200, c.archive, {}, c.cut_archive, {}});
    }
    // An empty `sums` matches neither branch, so the checksum path stays unregistered and gives a
    // 404 while the archive itself downloads normally.
    if (c.sums == "auto") server_.put(kTessitSumsPath, sums_for(c.archive));
    else if (!c.sums.empty()) server_.put(kTessitSumsPath, c.sums);
    // An old tessit that no longer answers.
    write_script(dir() / "tessit", "exit 1");
    // Read after the script is written, so the later comparison is with the exact bytes on disk
    // before the install was tried.
    const std::string old = read_file(dir() / "tessit");

    expect_failure(ensure_tessit(dir(), sys_), c.message, server_.base(), c.archive, dir(), "tessit", old);
}

// Parentheses matter here: they select the constructor for 64 copies of 'a', while braces would
// make a string of two characters. The length is that of a real SHA-256 in hex, so it fails as a
// wrong digest and not as a malformed one.
const std::string kWrong(64, 'a');

// The digest comparison is case sensitive, and the first line naming the file decides even when a
// correct line follows. That first line has a single space between digest and name and is still
// recognised, while a line with one word is passed over. An entry named tessit counts only when it
// is a regular file: links, directories and tessit.exe all end in "not found". The "auto" rows
// have a matching checksum, so their errors come from unpacking.
INSTANTIATE_TEST_SUITE_P(
    Table, TessitFailures,
    ::testing::Values(
        DownloadFailure{"digest_mismatch", tessit_archive(), kWrong + "  tessit_Linux_x86_64.tar.gz\n", std::nullopt,
                        "SHA256 mismatch for tessit_Linux_x86_64.tar.gz: expected " + kWrong + ", got {digest}"},
        DownloadFailure{"upper_case_digest", tessit_archive(),
                        [] {
                            std::string d = utils::sha256_hex(tessit_archive());
                            // The cast to unsigned char is needed because toupper is undefined for
                            // negative values other than EOF, and char may be signed.
                            for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                            return d + "  tessit_Linux_x86_64.tar.gz\n";
                        }(),
                        std::nullopt, "SHA256 mismatch for tessit_Linux_x86_64.tar.gz: expected *"},
        DownloadFailure{"first_line_wins", tessit_archive(),
                        kWrong + " tessit_Linux_x86_64.tar.gz\n" + sums_for(tessit_archive()), std::nullopt,
                        "SHA256 mismatch for tessit_Linux_x86_64.tar.gz: expected " + kWrong + ", got {digest}"},
        DownloadFailure{"no_checksum_line", tessit_archive(), kWrong + "  tessit_Linux_arm64.tar.gz\nlonely\n",
                        std::nullopt, "no checksum entry found for tessit_Linux_x86_64.tar.gz"},
        DownloadFailure{"no_entry",
                        nimbrel_test::make_tar_gz({{"tessit_0.6.1/tessit.exe", "MZ", TarEntry::Kind::File, "", 0755}}),
                        "auto", std::nullopt, "tessit binary not found in archive"},
        DownloadFailure{"only_links_and_directories",
                        nimbrel_test::make_tar_gz({{"a/tessit", "", TarEntry::Kind::Symlink, "/etc/passwd", 0777},
                                                   {"b/tessit", "", TarEntry::Kind::Directory, "", 0755},
                                                   {"c/tessit", "", TarEntry::Kind::Hardlink, "a/tessit", 0755}}),
                        "auto", std::nullopt, "tessit binary not found in archive"},
        DownloadFailure{"not_an_archive", "plain text, not gzip", "auto", std::nullopt, "*"},
        DownloadFailure{"archive_404", "", "", std::nullopt,
                        "failed to download tessit from {base}/tessit/v0.6.1/tessit_Linux_x86_64.tar.gz: HTTP status "
                        "client error (404 Not Found)"},
        DownloadFailure{"checksums_404", tessit_archive(), "", std::nullopt,
                        "failed to download tessit checksums from {base}/tessit/v0.6.1/tessit_0.6.1_checksums.txt: "
                        "HTTP status client error (404 Not Found)"},
        DownloadFailure{"cut_connection", tessit_archive(), sums_for(tessit_archive()), 40,
                        "error reading response body: *"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Install, DownloadsAreHttpOrHttpsOnlyAndShowNoCredentials) {
    // A good release behind a file URL is still refused.
    write_file(m_.root() / "v0.6.1" / "tessit_Linux_x86_64.tar.gz", tessit_archive());
    write_file(m_.root() / "v0.6.1" / "tessit_0.6.1_checksums.txt", sums_for(tessit_archive()));
    // An empty base must fail as well, but only the two named schemes are held to the "not
    // supported" wording.
    for (const std::string& base : {"file://" + m_.root().string(), std::string("ftp://127.0.0.1/x"), std::string("")}) {
        sys_.tessit_base = base;
        Status s = ensure_tessit(dir(), sys_);
        ASSERT_FALSE(s.ok()) << base;
        EXPECT_FALSE(fs::exists(dir() / "tessit")) << base;
        if (!base.empty()) {
            EXPECT_THAT(s.error().chain(), HasSubstr("not supported")) << base;
        }
    }
    // A mirror named with credentials: the request is made, the message
    // names the URL without them.
    sys_.tessit_base = "https://mirror-user:mirror-secret@" + server_.base().substr(8) + "/tessit";
    Status s = ensure_tessit(dir(), sys_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain(), "failed to download tessit from " + server_.base() +
                                     "/tessit/v0.6.1/tessit_Linux_x86_64.tar.gz: HTTP status client error (404 Not "
                                     "Found)");
    // Nothing is registered on the server in this test, so the 404 is expected. The recorded
    // request shows that the address with credentials was really contacted and not refused
    // beforehand.
    EXPECT_EQ(server_.seen_paths().back(), std::string("GET ") + kTessitArchivePath);
}

// ---------------------------------------------------------------------------
// osquery

TEST_F(Install, OsqueryIsDownloadedVerifiedAndPlacedAsOsqueryi) {
    server_.put(kOsqueryArchivePath, osquery_archive());
    // PATH is narrowed to the machine's own bin folder, so an osqueryi installed on the host
    // running the tests cannot be found and accepted in place of a download.
    sys_.path_var = m_.bin().string();
    ASSERT_TRUE(ensure_osquery(dir(), sys_).ok()) << m_.out;
    // A single request is expected: the digest comes from the table in the settings, so no
    // checksum file is fetched as it is for the scanner.
    EXPECT_THAT(server_.seen_paths(), ElementsAre(std::string("GET ") + kOsqueryArchivePath));
    EXPECT_EQ(read_file(dir() / "osqueryi"), kOsqueryScript);
    EXPECT_EQ(mode_of(dir() / "osqueryi"), 0755u);
    EXPECT_TRUE(fs::exists(dir() / ".nimbrel-managed-osqueryi"));
    EXPECT_EQ(m_.out, "Installing osquery 5.22.1 ...\nosqueryi installed to " + (dir() / "osqueryi").string() + "\n");

    m_.out.clear();
    ASSERT_TRUE(ensure_osquery(dir(), sys_).ok());
    EXPECT_EQ(m_.out, "osqueryi 5.22.1 already installed at " + (dir() / "osqueryi").string() + "\n");
    EXPECT_EQ(server_.seen().size(), 1u);
}

TEST_F(Install, OsqueryOnPathOfThePinnedVersionIsAcceptedWithoutACopy) {
    // The copy in the install directory is too old, but a good one exists on PATH. The warning
    // about the old copy is printed, then the PATH copy is accepted and the old file stays as it
    // was, without a marker.
    write_script(dir() / "osqueryi", "echo 'osqueryi version 5.21.0'");
    // This script answers on standard error and is still accepted, unlike the scanner, whose
    // version must come on standard output.
    write_script(m_.bin() / "osqueryi", "echo osqueryi version 5.22.1 >&2");
    ASSERT_TRUE(ensure_osquery(dir(), sys_).ok());
    const std::string d = (dir() / "osqueryi").string();
    EXPECT_EQ(m_.out, "Warning: osqueryi at " + d +
                          " reports version 'osqueryi version 5.21.0', expected 5.22.1; reinstalling.\n"
                          "osqueryi 5.22.1 already available on PATH\n");
    EXPECT_TRUE(server_.seen().empty());
    EXPECT_FALSE(fs::exists(dir() / ".nimbrel-managed-osqueryi"));
    EXPECT_EQ(read_file(dir() / "osqueryi"), "#!/bin/sh\necho 'osqueryi version 5.21.0'\n");
}

TEST_F(Install, BrokenOrHangingOsqueryiIsReplaced) {
    server_.put(kOsqueryArchivePath, osquery_archive());
    // Short enough to keep the test quick, and also the source of the "0.3s" in the expected
    // warning.
    sys_.osquery_check_timeout = 300ms;
    const std::string d = (dir() / "osqueryi").string();
    struct Case {
        // Each setup is a function and not a script body, because one case needs a link in place
        // of a file. It runs only after the loop has emptied the directory.
        std::function<void()> make;
        std::string warning;
    };
    // The first script uses exec, so the shell becomes the sleep and killing the process ends the
    // sleep itself. The link that points to itself fails with ELOOP (40) before anything runs. A
    // program that succeeds without printing is reported with an empty version between the quotes.
    const std::vector<Case> cases = {
        {[&] { write_script(dir() / "osqueryi", "exec sleep 30"); },
         "Warning: osqueryi at " + d + " timed out after 0.3s; process killed. Reinstalling."},
        {[&] { write_script(dir() / "osqueryi", "exit 3"); },
         "Warning: osqueryi at " + d + " failed to run (exit 3); may be a broken or circular symlink. Reinstalling."},
        {[&] { fs::create_symlink(dir() / "osqueryi", dir() / "osqueryi"); },
         "Warning: osqueryi at " + d +
             " could not be executed: Too many levels of symbolic links (os error 40). Reinstalling."},
        {[&] { write_script(dir() / "osqueryi", "true"); },
         "Warning: osqueryi at " + d + " reports version '', expected 5.22.1; reinstalling."},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir());
        // The directory has to exist before make() runs, because creating a link does not create
        // its parent folders.
        fs::create_directories(dir());
        c.make();
        m_.out.clear();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(ensure_osquery(dir(), sys_).ok()) << c.warning;
        // The hanging script would sleep for 30 seconds, so finishing within 5 shows that the
        // process was stopped and not waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_THAT(m_.out, StartsWith(c.warning + "\nInstalling osquery 5.22.1 ...\n"));
        // The new file replaces whatever was there, a link included.
        EXPECT_FALSE(fs::is_symlink(dir() / "osqueryi"));
        EXPECT_EQ(read_file(dir() / "osqueryi"), kOsqueryScript);
    }
}

class OsqueryFailures : public Install, public ::testing::WithParamInterface<DownloadFailure> {};

TEST_P(OsqueryFailures, GiveTheirTextAndLeaveNothingHalfWritten) {
    const DownloadFailure& c = GetParam();
    if (!c.archive.empty()) {
        server_.put(kOsqueryArchivePath, ResourceServer::Resource{200, c.archive, {}, c.cut_archive, {}});
    }
    // The test's own table names the served archive, a wrong digest, or the
    // shipped table is used.
    digest_ = c.sums == "wrong" ? kWrong : utils::sha256_hex(c.archive);
    // The table is rebuilt after digest_ changes, so its row is made from the digest of this case
    // and not from the one SetUp stored.
    sys_.osquery_checksums = {{OSQUERY_ASSET, digest_}};
    // Replaces the one-row table with the rows compiled into the program, which lets this case run
    // the lookup against the real table.
    if (c.sums == "shipped") sys_.osquery_checksums.assign(OSQUERY_CHECKSUMS.begin(), OSQUERY_CHECKSUMS.end());
    // A tool that exits with 1 fails the presence check, so the installer goes on to the download
    // and its failure.
    write_script(dir() / "osqueryi", "exit 1");
    const std::string old = read_file(dir() / "osqueryi");

    expect_failure(ensure_osquery(dir(), sys_), c.message, server_.base(), c.archive, dir(), "osqueryi", old);
}

// Rows with an empty `sums` carry the right digest, so entry errors come after the checksum has
// passed. "./opt/..." counts as the wanted entry, but "/opt/..." does not, and a link at the right
// path is treated as not found. An entry without data has its own message, so an empty program is
// never installed.
INSTANTIATE_TEST_SUITE_P(
    Table, OsqueryFailures,
    ::testing::Values(
        DownloadFailure{"digest_mismatch", osquery_archive(), "wrong", std::nullopt,
                        "SHA256 mismatch: expected " + kWrong + ", got {digest}"},
        DownloadFailure{"shipped_table_has_no_verified_digest", osquery_archive(), "shipped", std::nullopt,
                        "no checksum entry found for osquery-5.22.1_1.linux_x86_64.tar.gz; update OSQUERY_CHECKSUMS in "
                        "src/cmd/install when bumping osquery-version.txt"},
        DownloadFailure{"empty_entry", osquery_archive("./opt/osquery/bin/osqueryd", ""), "", std::nullopt,
                        "osquery archive contained an empty `opt/osquery/bin/osqueryd` entry"},
        DownloadFailure{"no_entry", osquery_archive("opt/osquery/bin/osqueryctl"), "", std::nullopt,
                        "`opt/osquery/bin/osqueryd` entry not found in archive"},
        DownloadFailure{"absolute_entry_is_another_path", osquery_archive("/opt/osquery/bin/osqueryd"), "",
                        std::nullopt, "`opt/osquery/bin/osqueryd` entry not found in archive"},
        DownloadFailure{"entry_is_a_link",
                        nimbrel_test::make_tar_gz(
                            {{"opt/osquery/bin/osqueryd", "", TarEntry::Kind::Symlink, "/bin/sh", 0777}}),
                        "", std::nullopt, "`opt/osquery/bin/osqueryd` entry not found in archive"},
        DownloadFailure{"archive_404", "", "", std::nullopt,
                        "failed to download osquery from {base}/osquery/5.22.1/osquery-5.22.1_1.linux_x86_64.tar.gz: "
                        "HTTP status client error (404 Not Found)"},
        DownloadFailure{"cut_connection", osquery_archive(), "", 30, "error reading response body: *"}),
    [](const auto& info) { return std::string(info.param.label); });

// The order of the rows is checked along with the names, so a version change in the table has to
// be repeated here.
TEST(OsqueryTable, NamesTheFiveReleaseFiles) {
    std::vector<std::string> names;
    for (const ChecksumRow& row : OSQUERY_CHECKSUMS) {
        names.emplace_back(row.file_name);
        // Unverified digests stay empty rather than guessed.
        EXPECT_TRUE(row.sha256.empty() || row.sha256.size() == 64) << row.file_name;
    }
    EXPECT_THAT(names, ElementsAre("osquery-5.22.1.pkg", "osquery-5.22.1_1.linux_x86_64.tar.gz",
                                   "osquery-5.22.1_1.linux_aarch64.tar.gz", "osquery-5.22.1.windows_x86_64.zip",
                                   "osquery-5.22.1.windows_arm64.zip"));
}

// ---------------------------------------------------------------------------
// Daemon

std::string expected_service(const Machine& m, const std::string& log_filter, const std::string& exec_start) {
    // The API key does not appear in this text. The unit file is readable by everyone (0644), so
    // it only names the environment file, which holds the key with mode 0600. With Type=oneshot
    // the service runs one collection and exits, and the timer starts the next one.
    return "[Unit]\n"
           "Description=Nimbrel Labs endpoint collector\n"
           "After=network-online.target\n"
           "Wants=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=oneshot\n"
           "Environment=\"NIMBREL_LOG=" + log_filter + "\"\n"
           "Environment=\"NIMBREL_LOG_DIR=" + m.log_dir().string() + "\"\n"
           "EnvironmentFile=" + (m.unit_dir() / "nimbrel-endpoint-run.env").string() + "\n"
           "ExecStart=" + exec_start + "\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

std::string expected_timer(const std::string& interval) {
    // The interval is a bare number, which systemd reads as seconds. OnBootSec gives the first run
    // after a boot, and OnUnitActiveSec counts from the last time the service was started.
    return "[Unit]\n"
           "Description=Nimbrel Labs endpoint collector timer\n"
           "\n"
           "[Timer]\n"
           "OnBootSec=60\n"
           "OnUnitActiveSec=" + interval + "\n"
           "Unit=nimbrel-endpoint-run.service\n"
           "\n"
           "[Install]\n"
           "WantedBy=timers.target\n";
}

// One row gives the inputs of a daemon install and the two values that vary in the service file:
// the command line and the log filter.
struct UnitCase {
    const char* label;
    std::string subdir;  // the install directory below the root
    bool skip_deps;
    std::string endpoint;
    std::optional<std::string> log_filter;
    // ExecStart= with "{root}" for the temporary root (which holds no
    // character that needs an escape).
    std::string exec_start;
    // Kept apart from the input because an unset filter is written as "info".
    std::string log_filter_written;
};

class DaemonUnits : public Install, public ::testing::WithParamInterface<UnitCase> {};

TEST_P(DaemonUnits, AreWrittenByteForByteAndVerify) {
    const UnitCase& c = GetParam();
    const fs::path install_dir = m_.root() / c.subdir;
    // A runnable file must be in place because systemd-analyze verify complains about an ExecStart
    // program that does not exist. It is written directly, since this test calls the unit step
    // without the binary step before it.
    write_script(install_dir / BINARY_NAME, "exit 0");
    sys_.log_filter = c.log_filter;
    ASSERT_TRUE(install_systemd_daemon(install_dir, c.skip_deps, 3600, "secret-key", c.endpoint, sys_).ok())
        << m_.out;

    std::string exec_start = c.exec_start;
    for (std::size_t pos; (pos = exec_start.find("{root}")) != std::string::npos;) {
        // 6 is the length of "{root}". The loop ends because the temporary root does not contain
        // that text itself.
        exec_start.replace(pos, 6, m_.root().string());
    }
    EXPECT_EQ(read_file(sys_.service_file()), expected_service(m_, c.log_filter_written, exec_start));
    EXPECT_EQ(read_file(sys_.timer_file()), expected_timer("3600"));
    EXPECT_EQ(read_file(sys_.env_file()), "NIMBREL_API_KEY=\"secret-key\"\n");
    EXPECT_EQ(mode_of(sys_.env_file()), 0600u);
    EXPECT_EQ(mode_of(sys_.service_file()), 0644u);
    EXPECT_EQ(mode_of(sys_.timer_file()), 0644u);
    EXPECT_EQ(mode_of(m_.log_dir()), 0750u);
    // The reload has to come first, so that systemd knows the new files when the timer is enabled.
    // The timer is enabled and not the service, because the timer is what starts the service.
    EXPECT_THAT(m_.systemctl_calls(), ElementsAre("daemon-reload", "enable --now nimbrel-endpoint-run.timer"));
    EXPECT_EQ(m_.out, "Daemon installed and started (interval: 3600s).\n");
    EXPECT_EQ(tree(m_.unit_dir()), (std::set<std::string>{"nimbrel-endpoint-run.env", "nimbrel-endpoint-run.service",
                                                          "nimbrel-endpoint-run.timer"}));

    // The byte, mode and call checks have all run by this point, so a host without systemd-analyze
    // loses only the verification by systemd's own parser.
    if (!nimbrel_cmd_test::have_systemd_analyze()) GTEST_SKIP() << "systemd-analyze is not installed";
    auto v = nimbrel_cmd_test::systemd_verify({sys_.service_file(), sys_.timer_file()}, m_.root());
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.err, "");
}

// Skipping the dependencies drops the --tessit-path argument. In the last row "%" is doubled
// everywhere because systemd expands specifiers, and the backslash in the endpoint is doubled
// because it escapes inside quotes. "$" is doubled only in the arguments: the install folder n%x$y
// becomes n%%x$y in the program path but n%%x$$y in the scanner path.
INSTANTIATE_TEST_SUITE_P(
    Table, DaemonUnits,
    ::testing::Values(
        UnitCase{"default", "usr/local/bin", false, "https://api.nimbrellabs.com", std::nullopt,
                 "\"{root}/usr/local/bin/nimbrel-endpoint-cli\" collect --endpoint \"https://api.nimbrellabs.com\" "
                 "--tessit-path \"{root}/usr/local/bin/tessit\"",
                 "info"},
        UnitCase{"skip_deps", "usr/local/bin", true, "https://api.nimbrellabs.com",
                 "warn,nimbrel_endpoint_cli::coordinator=debug",
                 "\"{root}/usr/local/bin/nimbrel-endpoint-cli\" collect --endpoint \"https://api.nimbrellabs.com\"",
                 "warn,nimbrel_endpoint_cli::coordinator=debug"},
        UnitCase{"percent_and_dollar", "opt/n%x$y", false, "https://e.example/a%7E$HOME\\b", "info",
                 "\"{root}/opt/n%%x$y/nimbrel-endpoint-cli\" collect --endpoint \"https://e.example/a%%7E$$HOME\\\\b\" "
                 "--tessit-path \"{root}/opt/n%%x$$y/tessit\"",
                 "info"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Install, DaemonFilesGetTheirModesEveryTime) {
    write_script(dir() / BINARY_NAME, "exit 0");
    write_file(sys_.env_file(), "NIMBREL_API_KEY=\"old\"\n");
    // Each item starts with a mode other than the wanted one: the key file too open, the service
    // file too closed, the log folder open to all. An installer that set modes only when creating
    // files would leave them that way.
    fs::permissions(sys_.env_file(), fs::perms(0644));
    write_file(sys_.service_file(), "old");
    fs::permissions(sys_.service_file(), fs::perms(0600));
    fs::create_directories(m_.log_dir());
    fs::permissions(m_.log_dir(), fs::perms(0777));
    ASSERT_TRUE(install_systemd_daemon(dir(), true, 60, "k", "https://e", sys_).ok());
    EXPECT_EQ(mode_of(sys_.env_file()), 0600u);
    EXPECT_EQ(mode_of(sys_.service_file()), 0644u);
    EXPECT_EQ(mode_of(m_.log_dir()), 0750u);
    EXPECT_EQ(read_file(sys_.env_file()), "NIMBREL_API_KEY=\"k\"\n");
}

struct ValidationCase {
    const char* label;
    std::optional<std::string> log_filter;
    std::string subdir;
    std::string endpoint;
    std::string key;
    std::string message;
};

// Calls the unit step directly, so these checks are shown to hold without the earlier ones in
// run_with.
class DaemonValidation : public Install, public ::testing::WithParamInterface<ValidationCase> {};

TEST_P(DaemonValidation, RefusesBeforeAnyFileIsWritten) {
    const ValidationCase& c = GetParam();
    sys_.log_filter = c.log_filter;
    const fs::path install_dir = m_.root() / c.subdir;
    // The install directory is never created here. The refusal must come from looking at the
    // strings alone, before the binary or the scanner is looked for.
    Status s = install_systemd_daemon(install_dir, false, 600, c.key, c.endpoint, sys_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain(), c.message);
    // No unit file, no log folder and no systemctl call together mean that a refused install
    // leaves the earlier state of the machine as it was.
    EXPECT_TRUE(tree(m_.unit_dir()).empty());
    EXPECT_FALSE(fs::exists(m_.log_dir()));
    EXPECT_TRUE(m_.systemctl_calls().empty());
}

// Each row has one bad field and valid values elsewhere, so its message can come only from that
// field. A "%" in the log filter is refused, while in the endpoint and the install path it is
// accepted and doubled. Carriage return and line feed have separate rows, since either one alone
// must be caught.
INSTANTIATE_TEST_SUITE_P(
    Table, DaemonValidation,
    ::testing::Values(
        ValidationCase{"filter_cr", "info\r", "ok", "https://e", "k", "NIMBREL_LOG must not contain newline characters"},
        ValidationCase{"filter_lf", "info\nx", "ok", "https://e", "k", "NIMBREL_LOG must not contain newline characters"},
        ValidationCase{"filter_quote", "in\"fo", "ok", "https://e", "k",
                       "NIMBREL_LOG must not contain double-quote characters"},
        ValidationCase{"filter_percent", "info%n", "ok", "https://e", "k",
                       "NIMBREL_LOG must not contain '%' (systemd expands %-specifiers in Environment= values)"},
        ValidationCase{"path_not_utf8", "info", "bad\xff", "https://e", "k", "binary path is not valid UTF-8"},
        ValidationCase{"path_cr", "info", "bad\rdir", "https://e", "k", "binary path must not contain newline characters"},
        ValidationCase{"path_lf", "info", "bad\ndir", "https://e", "k", "binary path must not contain newline characters"},
        ValidationCase{"path_quote", "info", "bad\"dir", "https://e", "k",
                       "binary path must not contain double-quote characters"},
        ValidationCase{"path_single_quote", "info", "it's", "https://e", "k",
                       "binary path must not contain backslash or single-quote characters (systemd refuses such an "
                       "executable path)"},
        ValidationCase{"endpoint_cr", "info", "ok", "https://e\r", "k", "endpoint must not contain newline characters"},
        ValidationCase{"endpoint_lf", "info", "ok", "https://e\n", "k", "endpoint must not contain newline characters"},
        ValidationCase{"endpoint_quote", "info", "ok", "https://e\"", "k",
                       "endpoint must not contain double-quote characters"},
        ValidationCase{"key_quote", "info", "ok", "https://e", "k\"ey",
                       "api key must not contain double-quote characters"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Install, SystemctlFailuresGiveTheirTexts) {
    write_script(dir() / BINARY_NAME, "exit 0");
    m_.set_systemctl({{"daemon-reload", 1}});
    EXPECT_EQ(install_systemd_daemon(dir(), true, 60, "k", "https://e", sys_).error().chain(),
              "systemctl daemon-reload failed");
    // After a failed reload the timer is not enabled, so the list ends there. The files written
    // before the call stay on disk and are not rolled back.
    EXPECT_THAT(m_.systemctl_calls(), ElementsAre("daemon-reload"));
    EXPECT_TRUE(fs::exists(sys_.timer_file()));

    // The recorded calls are cleared so that the next list shows only the second attempt.
    m_.clear_calls();
    m_.set_systemctl({{"enable", 5}});
    EXPECT_EQ(install_systemd_daemon(dir(), true, 60, "k", "https://e", sys_).error().chain(),
              "systemctl enable --now nimbrel-endpoint-run.timer failed");
    EXPECT_THAT(m_.systemctl_calls(), ElementsAre("daemon-reload", "enable --now nimbrel-endpoint-run.timer"));

    // The unit files of the earlier attempts are removed first, so the existence checks below can
    // be met only by files from this last attempt.
    fs::remove_all(m_.unit_dir());
    fs::create_directories(m_.unit_dir());
    // PATH now names a folder without a systemctl, so the call fails at starting the program and
    // gives the system's error text in place of a "systemctl ... failed" message.
    sys_.path_var = (m_.root() / "empty").string();
    EXPECT_EQ(install_systemd_daemon(dir(), true, 60, "k", "https://e", sys_).error().chain(),
              "No such file or directory (os error 2)");
    EXPECT_TRUE(fs::exists(sys_.service_file()));
    EXPECT_TRUE(fs::exists(sys_.timer_file()));
}

// systemd runs only an absolute executable path: a relative --prefix for
// the daemon ("." in the folder of a downloaded copy) names the folder it
// means, from the working directory.
TEST_F(Install, ARelativeDaemonPrefixIsTakenFromTheWorkingDirectory) {
    // The working directory belongs to the whole process. It is saved here and restored before the
    // first ASSERT that could leave the test, since later tests would otherwise run from inside
    // this temporary folder.
    const fs::path cwd = fs::current_path();
    fs::create_directories(m_.root() / "work");
    fs::current_path(m_.root() / "work");
    SelfInstall options;
    options.daemon = true;
    options.skip_deps = true;
    options.api_key = "k";
    options.endpoint = "https://e";
    // From root/work this leads to root/opt/rel. The "..", the "." and the trailing slash are all
    // there to show up in the output if the path is only prefixed and not tidied.
    options.prefix = fs::path("../opt/./rel/");
    const Status s = run_with(options, sys_);
    fs::current_path(cwd);
    ASSERT_TRUE(s.ok()) << s.error().chain();
    // Taken as the kernel takes it: "." and ".." are not resolved by hand.
    const fs::path installed = m_.root() / "work" / "../opt/./rel/" / BINARY_NAME;
    // The same file reached by its short path, which shows that the untidied spelling names the
    // intended folder.
    EXPECT_TRUE(fs::exists(m_.root() / "opt" / "rel" / BINARY_NAME));
    EXPECT_THAT(m_.out, HasSubstr("Installed to: " + installed.string() + "\n"));
    // The text starts at the line break before ExecStart and ends after the endpoint, so it covers
    // the whole line. There is no --tessit-path because the dependencies were skipped.
    EXPECT_THAT(read_file(sys_.service_file()),
                HasSubstr("\nExecStart=\"" + installed.string() + "\" collect --endpoint \"https://e\"\n"));
    if (!nimbrel_cmd_test::have_systemd_analyze()) GTEST_SKIP() << "systemd-analyze is not installed";
    auto v = nimbrel_cmd_test::systemd_verify({sys_.service_file(), sys_.timer_file()}, m_.root());
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.err, "");
}

TEST_F(Install, DaemonRunInstallsEverythingInOrder) {
    // Everything this run needs is served, and the requests below show the order: the scanner's
    // archive, its checksum list, then osquery. A daemon install is what adds osquery to the list.
    serve_tessit(tessit_archive(), sums_for(tessit_archive()));
    server_.put(kOsqueryArchivePath, osquery_archive());
    SelfInstall options;
    options.prefix = dir();
    options.daemon = true;
    options.interval = 900;
    options.api_key = "key";
    options.endpoint = "https://api.example";
    ASSERT_TRUE(run_with(options, sys_).ok()) << m_.out;
    EXPECT_THAT(server_.seen_paths(), ElementsAre(std::string("GET ") + kTessitArchivePath,
                                                  std::string("GET ") + kTessitSumsPath,
                                                  std::string("GET ") + kOsqueryArchivePath));
    EXPECT_EQ(tree(dir()), (std::set<std::string>{BINARY_NAME, "tessit", ".nimbrel-managed-tessit", "osqueryi",
                                                  ".nimbrel-managed-osqueryi"}));
    EXPECT_THAT(m_.out, HasSubstr("Daemon installed and started (interval: 900s).\n"));
    // The interval 900 travels from the options through run_with into the timer file, which the
    // tests that call the unit step directly do not cover.
    EXPECT_EQ(read_file(sys_.timer_file()), expected_timer("900"));
}

}  // namespace
}  // namespace nimbrel_endpoint_cli::cmd::install
