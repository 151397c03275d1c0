// Real users: osquery first, the user database as the fallback.
#include "users.hpp"

#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace fs = std::filesystem;
using namespace nimbrel_endpoint_cli;
using nimbrel_endpoint_users::SystemUser;

namespace {

// Runs the user listing against a fake osqueryi and a passwd file, both in a temporary folder.
// run() hands enumerate_real_users_with the query function under test and database() as the
// fallback, so a result can be traced to its source: mac501 can come from osquery rows, while the
// passwd file yields dora alone.
class RealUsersTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "home" / "mac501");
        fs::create_directories(dir_ / "home" / "dora");
        fs::create_directories(dir_ / "bin");
        home501_ = (dir_ / "home" / "mac501").string();
        dora_ = (dir_ / "home" / "dora").string();
        // The user database: uid 501 is not a real user there, uid 2^32-2 is.
        nimbrel_test::write_file(dir_ / "passwd", "mac501:x:501:20::" + home501_ + ":/bin/zsh\n" +
                                                      "dora:x:4294967294:100::" + dora_ + ":/bin/bash\n");
    }

    // Opens the file anew on each call, so parsing starts at its first line, and closes it here
    // once the list is built.
    std::vector<SystemUser> database() const {
        std::FILE* f = std::fopen((dir_ / "passwd").c_str(), "r");
        auto users = nimbrel_endpoint_users::enumerate_real_users_from_passwd(f);
        if (f) std::fclose(f);
        return users;
    }

    // A fake osqueryi printing `json` (and recording its SQL argument), or
    // failing with `exit_code`.
    users::QueryFn osquery(const std::string& json, int exit_code = 0) {
        auto out = dir_ / "out.json";
        nimbrel_test::write_file(out, json);
        // The script saves its second argument, so recorded_sql() rests on the client passing the
        // SQL in that position.
        auto p = nimbrel_test::write_script(dir_ / "bin" / "osqueryi",
                                            "printf '%s' \"$2\" > '" + (dir_ / "sql").string() + "'\ncat '" +
                                                out.string() + "'\nexit " + std::to_string(exit_code));
        // The script's path is captured by value, because the query runs after this helper has
        // returned.
        return [p](std::string_view sql) { return osquery::OsqueryClient(p).query(sql); };
    }
    std::vector<SystemUser> run(const users::QueryFn& q) {
        return users::enumerate_real_users_with(q, [this] { return database(); });
    }
    // printf '%s' adds no newline, so the text can be compared exactly. The file exists once a
    // query has run the script.
    std::string recorded_sql() const { return nimbrel_test::read_file(dir_ / "sql"); }

    // Declared before dir_, whose initializer reads it: members are initialized in declaration
    // order.
    nimbrel_test::TempDir tmp_{"nimbrel-real-users"};
    const fs::path dir_ = tmp_.path();
    std::string home501_, dora_;
};

TEST_F(RealUsersTest, OsqueryRowsAreUsedWhenTheyNameExistingHomes) {
    // One row of four is usable: nohome's folder does not exist, nodir has no directory, and the
    // last row has an existing home but no username.
    auto q = osquery("[{\"username\":\"mac501\",\"directory\":\"" + home501_ +
                     "\"},{\"username\":\"nohome\",\"directory\":\"/nonexistent/x\"},"
                     "{\"username\":\"nodir\"},{\"directory\":\"" + dora_ + "\"}]");
    // dora is in the passwd file, so her absence shows that the database is not merged in once
    // osquery gives a usable user.
    EXPECT_EQ(run(q), (std::vector<SystemUser>{{"mac501", home501_}}));
    EXPECT_EQ(recorded_sql(),
              "SELECT username, directory FROM users WHERE uid_signed >= 500 AND shell NOT IN "
              "('/sbin/nologin','/usr/sbin/nologin','/bin/false','/usr/bin/false')");
}

TEST_F(RealUsersTest, DatabaseIsUsedWhenOsqueryGivesNoUsableUser) {
    // dora marks a fallback result, since no osquery row in this test names her.
    const std::vector<SystemUser> from_database = {{"dora", dora_}};
    ASSERT_EQ(database(), from_database);  // 501 is below the database's bound
    const std::pair<const char*, users::QueryFn> cases[] = {
        {"no osquery", [](std::string_view) -> Result<osquery::Rows, osquery::OsqueryError> {
             return osquery::OsqueryError::not_found();
         }},
        {"failed query", osquery("", 1)},
        {"no rows", osquery("[]")},
        {"unparseable rows", osquery("[{\"username\":\"x\",\"uid\":501}]")},
        {"no existing home", osquery("[{\"username\":\"ghost\",\"directory\":\"/nonexistent/ghost\"}]")},
        {"no source", users::QueryFn{}},
    };
    for (const auto& [label, q] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(run(q), from_database);
    }
}

TEST_F(RealUsersTest, DuplicatesAreKept) {
    const std::string row = "{\"username\":\"mac501\",\"directory\":\"" + home501_ + "\"}";
    // The same row twice yields two users: neither name nor home is used to merge entries.
    EXPECT_EQ(run(osquery("[" + row + "," + row + "]")).size(), 2u);
}

}  // namespace
