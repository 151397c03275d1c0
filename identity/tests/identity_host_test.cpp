// Host facts: the selection rules, FNV-1a, and the fact commands run against
// fake programs on a test PATH.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "identity/src/host.hpp"
#include "fixtures.hpp"

namespace fs = std::filesystem;
using namespace nimbrel_endpoint_identity::host;

using nimbrel_test::TempDir;

using nimbrel_test::write_file;

namespace {

// Each test gets its own temporary directory, and env_ points the program lookup path, the
// machine-id file and the osrelease file into it, so the facts come from what the test puts there
// and not from the real host. The bin directory starts empty and neither file exists, so a test
// that adds nothing sees a host without programs.
class HostFacts : public ::testing::Test {
protected:
    void SetUp() override {
        env_.path = (dir_.path() / "bin").string();
        env_.machine_id_file = dir_.path() / "machine-id";
        env_.osrelease_file = dir_.path() / "osrelease";
        fs::create_directories(dir_.path() / "bin");
    }
    // A fake program: a shell script with the given body.
    void program(const std::string& name, const std::string& body) {
        // A second call with the same name replaces the earlier script, which tests use to change
        // a program's answer halfway through.
        nimbrel_test::write_script(dir_.path() / "bin" / name, body);
    }
    TempDir dir_;
    HostEnv env_;
};

}  // namespace

// The override wins only if something is left after trimming; otherwise the git address is used.
// Whichever is chosen is trimmed and lower-cased.
TEST(SelectPrimaryEmail, Table) {
    struct Case {
        std::optional<std::string> override_email;
        std::string git_email;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, "  Dev@Example.COM \n", "dev@example.com"},
        {"", "Git@X.org", "git@x.org"},
        {"   \t", "Git@X.org", "git@x.org"},            // blank override falls back
        {" Over@X.org ", "git@x.org", "over@x.org"},
        {"\u3000Ab@C\u2003", "", "ab@c"},                // Unicode white space trimmed
        {"\u00c4B@c", "", "\u00c4b@c"},                  // only A-Z are lower-cased
        {std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(select_primary_email(c.override_email, c.git_email), c.expected) << c.git_email;
    }
}

// The order is email, name, login, machine, and empty values are passed over. The login "root" is
// passed over too because it does not tell hosts apart, but the match is exact, so "Root" is kept.
TEST(SelectIdSource, FirstThatApplies) {
    struct Case {
        std::string email, name;
        std::optional<std::string> login;
        std::string machine, expected;
    };
    const Case cases[] = {
        {"a@b", "Name", "alice", "m", "a@b"},
        {"", "Name", "alice", "m", "Name"},
        {"", "", "alice", "m", "alice"},
        {"", "", "root", "m", "m"},
        {"", "", "Root", "m", "Root"},
        {"", "", "", "m", "m"},
        {"", "", std::nullopt, "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(select_id_source(c.email, c.name, c.login, c.machine), c.expected);
}

// With no input bytes the result is the algorithm's 64-bit offset basis. The values for "" and
// "foobar" come back below as the machine ids expected when only the host name is left to hash.
TEST(Fnv1a, KnownValues) {
    EXPECT_EQ(fnv1a_hex(""), "cbf29ce484222325");
    EXPECT_EQ(fnv1a_hex("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(fnv1a_hex("foobar"), "85944171f73967e8");
}

TEST_F(HostFacts, OutputIsTrimmedAndFailuresGiveNothing) {
    // The doubled backslashes reach the script as \n and \377, and the shell's printf turns them
    // into bytes. Octal 377 is 0xFF, which never occurs in valid UTF-8.
    program("whoami", "printf '  alice \\n'");
    program("hostname", "printf 'bad\\377name\\n'");  // not UTF-8
    // This git answers one exact argument list, so the test also pins the command line; the lookup
    // of the name gets exit status 1.
    program("git", "[ \"$1 $2 $3\" = 'config --global user.email' ] || exit 1\nprintf ' Dev@Example.com \\n'");
    program("uname", "[ \"$1\" = -r ] && echo 6.1.0-18-amd64");
    EXPECT_EQ(get_whoami(env_), std::optional<std::string>("alice"));
    EXPECT_EQ(get_hostname(env_), "");
    EXPECT_EQ(get_git_email(env_), "Dev@Example.com");  // case left alone
    EXPECT_EQ(get_git_name(env_), "");                   // git exits 1 for an unset key
    EXPECT_EQ(get_os_version(env_), "linux 6.1.0-18-amd64");

    program("whoami", "printf ' \\n'");
    program("uname", "exit 1");
    // $$ is the script's own process id, so it dies from a signal instead of exiting. That counts
    // as a failure just like a non-zero status.
    program("hostname", "kill -9 $$");
    EXPECT_EQ(get_whoami(env_), std::nullopt);
    EXPECT_EQ(get_os_version(env_), "linux");
    EXPECT_EQ(get_hostname(env_), "");
}

TEST_F(HostFacts, MissingProgramsAndNoPath) {
    EXPECT_EQ(get_whoami(env_), std::nullopt);
    EXPECT_EQ(get_git_email(env_), "");
    EXPECT_EQ(get_os_version(env_), "linux");
    program("whoami", "echo alice");
    HostEnv no_path = env_;
    // The whoami script still exists, but an unset path must find nothing instead of falling back
    // to a default search path.
    no_path.path.reset();
    EXPECT_EQ(get_whoami(no_path), std::nullopt);
}

TEST_F(HostFacts, OverridesNeverReachTheChildren) {
    nimbrel_test::ScopedEnv env;
    env.set(kEmailOverrideVar, "override@x");
    env.set(kNameOverrideVar, "Override");
    // ${VAR-word} gives the word only for an absent variable, not for an empty one, so
    // "unset|unset" shows that both were removed and not just blanked.
    program("git", "echo \"${NIMBRELLAB_DEVELOPER_EMAIL-unset}|${NIMBRELLAB_DEVELOPER_NAME-unset}\"");
    program("whoami", "echo \"${NIMBRELLAB_DEVELOPER_EMAIL-alice}\"");
    EXPECT_EQ(get_git_email(env_), "unset|unset");
    EXPECT_EQ(get_whoami(env_), std::optional<std::string>("alice"));
}

TEST_F(HostFacts, PerHomeConfigSetsHomeAndUserProfile) {
    program("git", "echo \"$3 $HOME $USERPROFILE\"");
    EXPECT_EQ(get_git_config_for_home("user.email", "/home/bob", env_), "user.email /home/bob /home/bob");
    // No email in that home's configuration: empty, whatever our own says.
    program("git", "[ \"$HOME\" = /home/bob ] && exit 1\necho mine@x");
    EXPECT_EQ(get_git_config_for_home("user.email", "/home/bob", env_), "");
    // The same script answers under our own home, so the empty result above came from the changed
    // HOME and not from a broken fake.
    EXPECT_EQ(get_git_email(env_), "mine@x");
}

TEST_F(HostFacts, CommandThatNeverEndsIsBounded) {
    // With exec the sleep takes the shell's place, so no grandchild is left running to hold the
    // output open.
    program("git", "exec sleep 30");
    env_.timeout = std::chrono::milliseconds(200);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get_git_email(env_), "");
    // Ten seconds is far above the 200 ms limit, to allow for a slow machine, yet well below the
    // 30 seconds that waiting for the sleep would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Either word is enough, whatever its case: the second release has only "Microsoft" and the third
// only "wsl".
TEST_F(HostFacts, WslDetection) {
    EXPECT_FALSE(is_wsl(env_));  // unreadable
    for (const auto& [release, expected] : std::initializer_list<std::pair<std::string, bool>>{
             {"5.15.90.1-microsoft-standard-WSL2\n", true},
             {"4.4.0-19041-Microsoft\n", true},
             {"5.10-wsl", true},
             {"6.1.0-18-amd64\n", false},
         }) {
        write_file(env_.osrelease_file, release);
        EXPECT_EQ(is_wsl(env_), expected) << release;
    }
}

// Inside WSL the Windows host name is asked for first and hashed. If that fails, or outside WSL,
// the machine-id file is used as it stands, and a missing or blank file leaves the hash of the
// host argument.
TEST_F(HostFacts, MachineIdSources) {
    const std::string file_id = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char* name;
        bool wsl;
        std::optional<std::string> cmd_exe;  // body of cmd.exe, none: not installed
        std::optional<std::string> file;     // content of machine-id, none: missing
        std::string host;
        std::string expected;
    };
    const Case cases[] = {
        {"file", false, std::nullopt, file_id + "\n", "h", file_id},
        {"missing file, empty host", false, std::nullopt, std::nullopt, "", "cbf29ce484222325"},
        {"blank file", false, std::nullopt, " \n", "foobar", "85944171f73967e8"},
        {"cmd.exe ignored outside WSL", false, "echo WIN", std::nullopt, "foobar", "85944171f73967e8"},
        {"WSL host name", true, "printf 'DESKTOP-1\\r\\n'", file_id, "h", fnv1a_hex("DESKTOP-1")},
        {"WSL without cmd.exe", true, std::nullopt, file_id, "h", file_id},
        {"WSL cmd.exe fails", true, "exit 1", std::nullopt, "foobar", "85944171f73967e8"},
    };
    for (const Case& c : cases) {
        // The rows share one directory, so what the previous row left must go first. Removing a
        // file that does not exist is not an error here.
        fs::remove(env_.osrelease_file);
        fs::remove(env_.machine_id_file);
        fs::remove(dir_.path() / "bin" / "cmd.exe");
        if (c.wsl) write_file(env_.osrelease_file, "5.15.90.1-microsoft-standard-WSL2\n");
        if (c.file) write_file(env_.machine_id_file, *c.file);
        if (c.cmd_exe) program("cmd.exe", "[ \"$1 $2\" = '/c hostname' ] || exit 9\n" + *c.cmd_exe);
        EXPECT_EQ(get_machine_id(c.host, env_), c.expected) << c.name;
    }
}

TEST_F(HostFacts, MachineIdFileThatIsAFifoFallsBack) {
    // Opening a FIFO to read normally blocks until a writer appears, and none ever does here, so a
    // plain open would hang the test.
    ASSERT_EQ(::mkfifo(env_.machine_id_file.c_str(), 0600), 0);
    EXPECT_EQ(get_machine_id("", env_), "cbf29ce484222325");
}
