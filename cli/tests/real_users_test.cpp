// Real users: osquery first, the user database as the fallback.
#include "users.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace nimbrel_endpoint_cli;
using nimbrel_endpoint_users::SystemUser;

namespace {

class RealUsersTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "nimbrel-real-users-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        fs::create_directories(dir_ / "home" / "mac501");
        fs::create_directories(dir_ / "home" / "dora");
        fs::create_directories(dir_ / "bin");
        home501_ = (dir_ / "home" / "mac501").string();
        dora_ = (dir_ / "home" / "dora").string();
        // The user database: uid 501 is not a real user there, uid 2^32-2 is.
        std::ofstream(dir_ / "passwd") << "mac501:x:501:20::" << home501_ << ":/bin/zsh\n"
                                       << "dora:x:4294967294:100::" << dora_ << ":/bin/bash\n";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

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
        { std::ofstream(out) << json; }
        auto p = dir_ / "bin" / "osqueryi";
        {
            std::ofstream(p) << "#!/bin/sh\nprintf '%s' \"$2\" > '" << (dir_ / "sql").string() << "'\ncat '"
                             << out.string() << "'\nexit " << exit_code << "\n";
        }
        fs::permissions(p, fs::perms::owner_all);
        return [p](std::string_view sql) { return osquery::OsqueryClient(p).query(sql); };
    }
    std::vector<SystemUser> run(const users::QueryFn& q) {
        return users::enumerate_real_users_with(q, [this] { return database(); });
    }
    std::string recorded_sql() const {
        std::ifstream in(dir_ / "sql");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_;
    std::string home501_, dora_;
};

TEST_F(RealUsersTest, OsqueryRowsAreUsedWhenTheyNameExistingHomes) {
    auto q = osquery("[{\"username\":\"mac501\",\"directory\":\"" + home501_ +
                     "\"},{\"username\":\"nohome\",\"directory\":\"/nonexistent/x\"},"
                     "{\"username\":\"nodir\"},{\"directory\":\"" + dora_ + "\"}]");
    EXPECT_EQ(run(q), (std::vector<SystemUser>{{"mac501", home501_}}));
    EXPECT_EQ(recorded_sql(),
              "SELECT username, directory FROM users WHERE uid_signed >= 500 AND shell NOT IN "
              "('/sbin/nologin','/usr/sbin/nologin','/bin/false','/usr/bin/false')");
}

TEST_F(RealUsersTest, DatabaseIsUsedWhenOsqueryGivesNoUsableUser) {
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
    EXPECT_EQ(run(osquery("[" + row + "," + row + "]")).size(), 2u);
}

}  // namespace
