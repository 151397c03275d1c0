// Real users from a user database in passwd format.
#include "users/users.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace fs = std::filesystem;
using nimbrel_endpoint_users::enumerate_real_users_from_passwd;
using nimbrel_endpoint_users::SystemUser;

namespace {

// Checks the account filter against files in a temporary directory, so the machine's own accounts
// do not decide the results. The fixture makes a home, a second directory and a link to it; read()
// writes passwd text to a file and runs the stream-based enumeration on it. Other tests call the
// shared predicates directly, and the last forks a child whose real and effective user ids differ.
class UsersTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(dir_ / "home");
        fs::create_directory(dir_ / "real");
        fs::create_symlink(dir_ / "real", dir_ / "linked");
    }
    // Overwrites the same file on each call. The enumeration leaves the stream open, so it is
    // closed here.
    std::vector<SystemUser> read(const std::string& passwd) {
        auto file = dir_ / "passwd";
        nimbrel_test::write_file(file, passwd);
        std::FILE* f = std::fopen(file.c_str(), "r");
        EXPECT_NE(f, nullptr);
        auto users = enumerate_real_users_from_passwd(f);
        std::fclose(f);
        return users;
    }
    nimbrel_test::TempDir tmp_{"nimbrel-users"};
    // Initialised from tmp_, so it must stay declared after it.
    const fs::path dir_ = tmp_.path();
};

TEST_F(UsersTest, KeepsHumanAccountsWithExistingHomes) {
    const std::string home = (dir_ / "home").string();
    const std::string linked = (dir_ / "linked").string();
    // Uids 0 and 999 fall below the limit of 1000, while 4294967294 passes because the comparison
    // is unsigned. An empty shell matches no no-login entry, so noshell stays.
    const std::string passwd =
        "root:x:0:0:root:" + home + ":/bin/bash\n"
        "sys:x:999:999::" + home + ":/bin/bash\n"
        "alice:x:1000:1000:Alice:" + home + ":/bin/bash\n"
        "nobody2:x:4294967294:100::" + linked + ":/bin/sh\n"   // -2 as a signed number
        "nl1:x:1001:1001::" + home + ":/usr/sbin/nologin\n"
        "nl2:x:1002:1002::" + home + ":/sbin/nologin\n"
        "nl3:x:1003:1003::" + home + ":/bin/false\n"
        "nl4:x:1004:1004::" + home + ":/usr/bin/false\n"
        "gone:x:1005:1005::" + (dir_ / "missing").string() + ":/bin/bash\n"
        "noshell:x:1006:1006::" + home + ":\n"
        "caf\xc3\xa9:x:1007:1007::" + home + ":/bin/zsh\n"
        "bad\xff:x:1008:1008::" + home + ":/bin/zsh\n";
    // Order follows the database. The byte ff is not valid UTF-8 and becomes U+FFFD (ef bf bd);
    // the valid pair c3 a9 is unchanged.
    std::vector<SystemUser> expected = {
        {"alice", home}, {"nobody2", linked}, {"noshell", home}, {"caf\xc3\xa9", home}, {"bad\xef\xbf\xbd", home}};
    EXPECT_EQ(read(passwd), expected);
}

TEST_F(UsersTest, EmptyOrMissingDatabaseGivesNoUsers) {
    EXPECT_TRUE(read("").empty());
    EXPECT_TRUE(enumerate_real_users_from_passwd(nullptr).empty());
}

TEST_F(UsersTest, SharedRulesOfBothEnumerations) {
    for (const char* shell : {"/sbin/nologin", "/usr/sbin/nologin", "/bin/false", "/usr/bin/false"})
        EXPECT_TRUE(nimbrel_endpoint_users::is_no_login_shell(shell)) << shell;
    for (const char* shell : {"", "/bin/bash", "/bin/false ", "/usr/local/sbin/nologin"})
        EXPECT_FALSE(nimbrel_endpoint_users::is_no_login_shell(shell)) << shell;
    std::ofstream(dir_ / "file") << "x";
    EXPECT_TRUE(nimbrel_endpoint_users::home_exists(dir_ / "home"));
    EXPECT_TRUE(nimbrel_endpoint_users::home_exists(dir_ / "linked")) << "links are followed";
    EXPECT_TRUE(nimbrel_endpoint_users::home_exists(dir_ / "file")) << "the kind of file is not checked";
    EXPECT_FALSE(nimbrel_endpoint_users::home_exists(dir_ / "missing"));
}

TEST(IsRunningAsRoot, FollowsTheRealUserId) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up a set-user-id like process";
    EXPECT_TRUE(nimbrel_endpoint_users::is_running_as_root());
    // A child whose real uid is not 0 while the effective one stays 0.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit code 2 means the setup failed, 1 that root was still reported, 0 success. _exit
        // skips the exit handlers and unflushed stdio buffers inherited from the parent.
        if (::setresuid(65534, 0, 0) != 0) ::_exit(2);
        ::_exit(nimbrel_endpoint_users::is_running_as_root() ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    // WEXITSTATUS is meaningful only after a normal exit, not after a signal.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
