// The scan cache across `collect` runs of the built program: where it lies,
// what later runs take from it, and what a damaged or locked file gives.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "sandbox.hpp"

namespace fs = std::filesystem;
using nimbrel_test::ProgramSandbox;
using nimbrel_test::Ran;
using ordered = nlohmann::ordered_json;

namespace {

// Runs the built program in a sandbox whose git, hostname, whoami and uname are fixed scripts, so
// that two runs can be compared value by value.
class CacheE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and gtest then doesn't run the test body.
        if (!box.usable()) GTEST_SKIP() << "running as root and setpriv is not available";
        box.write_script("git", "#!/bin/sh\nexit 1\n");
        box.write_script("hostname", "#!/bin/sh\necho devbox\n");
        box.write_script("whoami", "#!/bin/sh\necho dev\n");
        box.write_script("uname", "#!/bin/sh\necho 6.1.0\n");
    }
    fs::path db() const { return box.home() / ".cache/NimbrelLabs/scan-cache.db"; }
    Ran collect(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
        // Each run through this helper is a dry run; its standard output has to be one JSON
        // document, which runs() parses.
        std::vector<std::string> args{"collect", "--dry-run"};
        args.insert(args.end(), extra.begin(), extra.end());
        return box.run(args, env);
    }
    static ordered runs(const Ran& r) { return ordered::parse(r.out)["data"]["runs"]; }
    static std::vector<std::string> tool_ids(const Ran& r) {
        std::vector<std::string> ids;
        const ordered all = runs(r);
        for (const auto& run : all) ids.push_back(run["tool_id"]);
        return ids;
    }
    ProgramSandbox box;
};

// Compared as a vector, so the order counts too: it is the order of the runs in the envelope.
const std::vector<std::string> kComponentProbes = {"agents", "cli_agents", "homebrew", "node", "python",
                                                   "mcp_servers", "browser_extensions", "ide_extensions",
                                                   "agent_skills"};

}  // namespace

TEST_F(CacheE2E, LaterRunsTakeTheOtherProbesFromTheCache) {
    Ran first = collect({});
    ASSERT_EQ(first.status, 0) << first.err;
    struct stat st {};
    ASSERT_EQ(stat(db().c_str(), &st), 0) << "the cache lies under XDG_CACHE_HOME/NimbrelLabs";
    // The mask keeps the set-id and sticky bits as well, so the mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    Ran node_only = collect({"--probe", "node"});
    ASSERT_EQ(node_only.status, 0) << node_only.err;
    // Only node was asked for; the other eight ids come from what the first run stored.
    EXPECT_EQ(tool_ids(node_only), kComponentProbes) << "component runs from the cache, no alert run";

    Ran alerts_only = collect({"--probe", "tessit"});
    ASSERT_EQ(alerts_only.status, 0) << alerts_only.err;
    // Neither component runs nor other cached results are added when an alert probe is asked for.
    EXPECT_EQ(tool_ids(alerts_only), (std::vector<std::string>{"node_config", "tessit"}));

    // Without XDG_CACHE_HOME the cache is ~/.cache/NimbrelLabs, the same file.
    Ran plain = box.run({"collect", "--dry-run", "--probe", "python"}, {{"XDG_CACHE_HOME", ""}});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(tool_ids(plain), kComponentProbes);
}

TEST_F(CacheE2E, NoCacheLeavesNoFile) {
    Ran r = collect({"--no-cache"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(db()));
    // Not even the directory of the cache may be made.
    EXPECT_FALSE(fs::exists(db().parent_path()));
}

TEST_F(CacheE2E, DamagedOrLockedFilesStillGiveTheEnvelope) {
    Ran reference = collect({"--no-cache"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    // The runs of a collect that used no cache; each damaged or locked file below must lead to the
    // same ones.
    const ordered expected = runs(reference);

    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
    } cases[] = {
        {"garbage",
         [](const fs::path& p) { std::ofstream(p, std::ios::binary) << std::string(4096, '\x5a'); }},
        {"truncated",
         [this](const fs::path& p) {
             // Fills a real cache first and then cuts it to 100 bytes, the length of the header of
             // an SQLite file. A failing ASSERT here leaves only the lambda, not the test.
             ASSERT_EQ(collect({}).status, 0);
             fs::resize_file(p, 100);
         }},
        {"older schema",
         [](const fs::path& p) {
             // Makes a sound SQLite file whose tables have only the columns given here, so opening
             // it succeeds and the difference lies in the schema.
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(db,
                                    "CREATE TABLE probe_cache (probe TEXT PRIMARY KEY, output_json TEXT);"
                                    "CREATE TABLE dir_cache (tool TEXT, dir TEXT);",
                                    nullptr, nullptr, nullptr),
                       SQLITE_OK);
             sqlite3_close(db);
         }},
        {"read-only",
         [this](const fs::path& p) {
             ASSERT_EQ(collect({}).status, 0);
             fs::permissions(p, fs::perms::owner_read);
         }},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Each case starts without the directory, so no file or mode is left from the case before.
        fs::remove_all(db().parent_path(), ec);
        fs::create_directories(db().parent_path());
        // Called on both sides of the damage: some cases run the program inside it, which needs
        // the directory, and others create the file from the test process.
        box.hand_over(box.home() / ".cache");
        c.damage(db());
        box.hand_over(box.home() / ".cache");
        Ran r = collect({}, {{"NIMBREL_LOG", "debug"}});
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(runs(r), expected) << c.what;
    }

    // Locked by another process: an exclusive transaction held open while the
    // program runs.
    std::error_code ec;
    fs::remove_all(db().parent_path(), ec);
    ASSERT_EQ(collect({}).status, 0);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &holder), SQLITE_OK);
    // With a rollback journal an exclusive transaction shuts out readers too; in WAL mode they
    // could still read, and the file would not be fully locked.
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    Ran locked = collect({}, {{"NIMBREL_LOG", "debug"}});
    // The lock is held until the program has ended, and is released before the results are
    // checked.
    sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(locked.status, 0) << locked.err;
    EXPECT_EQ(runs(locked), expected);
}
