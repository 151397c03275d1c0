// OS user accounts: a fake osqueryi answering the accounts query and the
// real-user query, and the fallback to the machine's user database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "collectors/agents.hpp"
#include "probes/registry.hpp"
#include "users/users.hpp"
#include "fixtures.hpp"

namespace fs = std::filesystem;
using namespace nimbrel_endpoint_cli;
using collectors::Component;
namespace agents = collectors::agents;

using nimbrel_test::read_file;
using nimbrel_test::TempDir;
using nimbrel_test::write_script;

namespace {

// Keeps the components' order and any repeated names, so the comparisons below check both the
// order and the number of components.
std::vector<std::string> names_of(const std::vector<Component>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.name);
    return out;
}

// A machine whose osqueryi answers the accounts query with `accounts` and
// the real-user query with `real_users` (shell text: the body of a case
// branch), and whose user database holds `database`. Each query asked is
// appended to the file "asked".
struct Machine {
    TempDir t;
    // Built from `t`, so `t` has to stay declared above it: members are initialised in the order
    // of their declaration.
    fs::path bin = t.path() / "bin";
    int database_calls = 0;
    std::vector<nimbrel_endpoint_users::SystemUser> database;

    // The script takes the query from its second argument and logs it before choosing a branch, so
    // a query whose branch fails still appears in "asked". The two patterns differ right after
    // "username", a space in one and a comma in the other, so neither query can reach the other's
    // branch. A query of another form exits with 3.
    void osquery(const std::string& accounts, const std::string& real_users) {
        write_script(bin / "osqueryi", "echo \"$2\" >> '" + (t.path() / "asked").string() + "'\ncase \"$2\" in\n" +
                                           "  'SELECT username FROM '*) " + accounts + " ;;\n" +
                                           "  'SELECT username, directory FROM '*) " + real_users + " ;;\n" +
                                           "  *) exit 3 ;;\nesac");
    }

    // The database function holds `this`, so the Machine must outlive the context and stay where
    // it is. Without osquery the `osquery` member keeps its default value, which stands for a
    // machine with no osqueryi.
    collectors::Context context(bool with_osquery = true) {
        collectors::Context c;
        c.path = bin.string();
        if (with_osquery) {
            c.osquery = [b = bin] { return osquery::OsqueryClient::create_with(std::nullopt, b.string()); };
        }
        c.user_database = [this] {
            // Counted per call, so a test can tell "not consulted" from "consulted and empty".
            ++database_calls;
            return database;
        };
        return c;
    }

    std::vector<std::string> asked() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(t.path() / "asked"));
        // Cuts each logged query before " FROM", which leaves the selected columns: "SELECT
        // username FROM users WHERE ..." becomes "SELECT username". A line without " FROM" stays
        // whole, since substr then gets npos as its length.
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.find(" FROM")));
        return out;
    }
};

}  // namespace

// Pins the query text and the record of one account. An empty version gives a purl without "@",
// and neither the version nor the missing details appear in the JSON.
TEST(OsAccounts, TheQueryAndTheComponent) {
    EXPECT_EQ(agents::accounts_query(),
              "SELECT username FROM users WHERE uid_signed >= 500 AND shell NOT IN "
              "('/sbin/nologin','/usr/sbin/nologin','/bin/false','/usr/bin/false')");
    const Component c = agents::user_component("alice");
    EXPECT_EQ(c.type, collectors::ComponentType::Identity);
    EXPECT_EQ(c.provider, collectors::ComponentProvider::Os);
    EXPECT_EQ(c.namespace_, "os");
    EXPECT_EQ(c.name, "alice");
    EXPECT_EQ(c.version, "");
    EXPECT_EQ(c.purl, "pkg:generic/os-user/alice");
    EXPECT_FALSE(c.details);
    EXPECT_EQ(collectors::components_to_json_text({c}),
              R"([{"type":"identity","provider":"os","namespace":"os","name":"alice","purl":"pkg:generic/os-user/alice"}])");
    // A bare "@" in a purl starts the version, so the one in an account name has to be escaped, as
    // does the space.
    EXPECT_EQ(agents::user_component("ad@corp user").purl, "pkg:generic/os-user/ad%40corp%20user");
    EXPECT_EQ(agents::user_component("").purl, "pkg:generic/os-user/");
}

TEST(OsAccounts, OsqueryRowsInTheirOrder) {
    Machine m;
    // The database user acts as a marker: "fromdb" in a result would show that the fallback ran.
    m.database = {{"fromdb", "/"}};
    // The second branch exits with 9, and the check of `asked` below proves that it is not
    // reached.
    m.osquery(R"(echo '[{"username":"zed","uid":"1001"},{"username":"alice"},{"uid":"7"},{"username":""}]')",
              "exit 9");
    auto found = agents::AgentsCollector(m.context()).collect();
    ASSERT_TRUE(found.ok());
    // A row without "username" is passed over; an empty name is a name.
    EXPECT_EQ(names_of(*found), (std::vector<std::string>{"zed", "alice", ""}));
    EXPECT_EQ(m.database_calls, 0);
    EXPECT_EQ(m.asked(), std::vector<std::string>{"SELECT username"});
}

// Rows that lack a username still count as an answer. This differs from the "no rows" case in the
// next test, where an empty array does start the fallback.
TEST(OsAccounts, RowsWithoutNamesGiveNothingAndNoFallback) {
    Machine m;
    m.database = {{"fromdb", "/"}};
    m.osquery(R"(echo '[{"uid":"1000"},{"shell":"/bin/sh"}]')", "exit 9");
    auto found = agents::AgentsCollector(m.context()).collect();
    EXPECT_TRUE(found->empty());
    EXPECT_EQ(m.database_calls, 0);
}

TEST(OsAccounts, FallbackToTheRealUsers) {
    TempDir homes;
    fs::create_directories(homes.path() / "carol");
    // Each case makes the accounts query yield no row in its own way. Only the first gets a user
    // from the real-user query, "carol", whose home exists, while "gone" is dropped. In the other
    // three that query yields nothing or fails, so the user database is called once and gives
    // "fromdb".
    struct Case {
        std::string name, accounts, real_users;
        std::vector<std::string> want;
        int database_calls;
    };
    const std::string carol = homes.path() / "carol";
    const Case cases[] = {
        // No row: the real-user enumeration, whose osquery rows keep only
        // existing homes.
        {"no rows", "echo '[]'",
         "echo '[{\"username\":\"carol\",\"directory\":\"" + carol +
             "\"},{\"username\":\"gone\",\"directory\":\"/nonexistent/gone\"}]'",
         {"carol"}, 0},
        {"empty output", "true", "echo '[]'", {"fromdb"}, 1},
        {"failure", "echo broken >&2; exit 1", "exit 1", {"fromdb"}, 1},
        {"not json", "echo '{nope'", "echo '[]'", {"fromdb"}, 1},
    };
    for (const Case& c : cases) {
        Machine m;
        m.database = {{"fromdb", homes.path()}};
        m.osquery(c.accounts, c.real_users);
        auto found = agents::AgentsCollector(m.context()).collect();
        ASSERT_TRUE(found.ok()) << c.name;
        EXPECT_EQ(names_of(*found), c.want) << c.name;
        EXPECT_EQ(m.database_calls, c.database_calls) << c.name;
        // Both queries are asked once and in this order, even when the accounts query has failed.
        EXPECT_EQ(m.asked(), (std::vector<std::string>{"SELECT username", "SELECT username, directory"})) << c.name;
    }

    // No osqueryi at all.
    Machine m;
    // With no osquery client the users come straight from the database, in its order.
    m.database = {{"a", "/"}, {"b", "/"}};
    EXPECT_EQ(names_of(*agents::AgentsCollector(m.context(false)).collect()), (std::vector<std::string>{"a", "b"}));
    // Nothing anywhere.
    EXPECT_TRUE(agents::AgentsCollector(collectors::Context{}).collect()->empty());
}

TEST(OsAccounts, FallbackMatchesTheMachinesUserDatabase) {
    // The rules over `getent passwd`: uid of at least 1000, a login shell,
    // an existing home.
    std::vector<std::string> want;
    // The deleter is pclose, so the pipe is closed also when an assertion leaves the test early.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen("getent passwd", "r"), ::pclose);
    ASSERT_TRUE(pipe);
    char line[4096];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::vector<std::string> f;
        // Drops the newline, which would otherwise end up in the shell field. A last line without
        // one is kept whole.
        std::stringstream in(std::string(line).substr(0, std::string(line).find('\n')));
        for (std::string part; std::getline(in, part, ':');) f.push_back(part);
        // A passwd record has seven fields; those used here are the name (0), the uid (2), the
        // home (5) and the shell (6). getline yields nothing after a final colon, so a record with
        // an empty shell gives six parts and is passed over.
        if (f.size() < 7) continue;
        const unsigned long uid = std::stoul(f[2]);
        struct stat st {};
        if (uid >= 1000 && !nimbrel_endpoint_users::is_no_login_shell(f[6]) && ::stat(f[5].c_str(), &st) == 0) {
            want.push_back(f[0]);
        }
    }
    collectors::Context context;  // no osquery
    context.user_database = [] { return nimbrel_endpoint_users::enumerate_real_users_from_database(); };
    // Compares the order too: the names must come as getent lists them.
    EXPECT_EQ(names_of(*agents::AgentsCollector(context).collect()), want);
}

// The rows dev, ops, dev become dev, ops: a repeated login keeps its first place.
TEST(OsAccounts, TheProbeKeepsOneComponentPerLogin) {
    Machine m;
    m.osquery(R"(echo '[{"username":"dev"},{"username":"ops"},{"username":"dev"}]')", "exit 9");
    probes::ProbeInputs inputs;
    inputs.homes = {collectors::Home(m.t.path())};
    inputs.context = m.context();
    for (const auto& p : probes::probe_table()) {
        // The other probes in the table are left out, so nothing but the accounts is collected
        // here.
        if (p.name != "agents") continue;
        auto out = probes::run_probe(p, inputs);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(names_of(std::get<0>(out->value)), (std::vector<std::string>{"dev", "ops"}));
    }
}
