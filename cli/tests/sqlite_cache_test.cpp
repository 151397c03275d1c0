// The SQLite scan cache: round trips, misses, the file's mode, and every
// kind of unusable, locked or old file.
#include "cache/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.hpp"
#include "fixtures.hpp"

namespace fs = std::filesystem;
using namespace nimbrel_endpoint_cli;
using cache::SqliteCache;
using cache::SqliteCacheOptions;
using collectors::Component;

using nimbrel_test::mode_of;
using nimbrel_test::TempDir;

namespace {

// Collects the lines of the cache's log target at DEBUG while alive.
class LogCapture : public nimbrel_test::LogCapture {
public:
    LogCapture() : nimbrel_test::LogCapture("nimbrel_endpoint_cli::cache=debug") {}
    // Matches the level with its surrounding spaces. Most tests expect zero here, which pins down
    // that an ordinary miss or a skipped store stays below WARN.
    int warnings() const { return count(" WARN "); }
};

// A short wait on a locked file keeps the lock tests quick. A test where real writers compete
// needs the default time-out instead, or stores could be dropped after 50 ms.
SqliteCacheOptions fast_options() {
    SqliteCacheOptions o;
    o.busy_timeout = std::chrono::milliseconds(50);
    return o;
}

Component npm(std::string name, std::string version, std::string path) {
    Component c;
    c.type = collectors::ComponentType::Package;
    c.provider = collectors::ComponentProvider::Npm;
    c.name = name;
    c.version = version;
    c.purl = "pkg:npm/" + name + "@" + version;
    c.details = collectors::PackageDetails{{std::move(path)}, std::nullopt, std::nullopt};
    return c;
}

// Fills the nested path, line number, rule and category as well, so that comparing a stored alert
// with the original covers those fields too. Alerts made here differ in their id alone.
alerts::Alert alert(std::string id) {
    alerts::Alert a;
    a.alert_id = std::move(id);
    a.severity = alerts::Severity::High;
    a.description = "a secret";
    a.details.path = "/home/u/.env";
    a.details.line_number = 3;
    a.rule = {"r1", "rule", "desc"};
    a.category = {"c1", "secrets"};
    return a;
}

// Gives null when the opening fell back to another cache type. Tests assert on it first, since a
// cache that stores nothing would make later checks for a miss pass for the wrong reason.
std::shared_ptr<SqliteCache> as_sqlite(const cache::SharedCache& c) {
    return std::dynamic_pointer_cast<SqliteCache>(c);
}

// Runs SQL on the file with a connection of the test's own.
void raw_exec(const fs::path& db, const std::string& sql) {
    // An ASSERT that fails in here leaves this helper, not the calling test. The message is copied
    // before SQLite frees it, and the connection is closed before the result is checked, so a
    // failing statement does not keep the file open.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(h);
    ASSERT_EQ(rc, SQLITE_OK) << msg << " in " << sql;
}

// Returns the first column of every row as text, with NULL as an empty string. A file that cannot
// be opened or SQL that does not compile gives an empty list instead of a failure, so callers
// compare with a list that has at least one element.
std::vector<std::string> raw_column(const fs::path& db, const std::string& sql) {
    sqlite3* h = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) return out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW) {
            auto t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            out.emplace_back(t ? t : "");
        }
    }
    // Finalizing a null statement does nothing, so this also holds when the prepare step failed.
    sqlite3_finalize(s);
    sqlite3_close(h);
    return out;
}

class SqliteCacheTest : public ::testing::Test {
protected:
    // Must name the file that open_cache_at creates inside the folder open() passes to it: tests
    // change this file behind the cache's back.
    fs::path db() const { return tmp.path() / "cache" / "scan-cache.db"; }
    // Gives a new cache on the same file at each call. A test that wants a real reopening has to
    // drop the earlier cache first.
    cache::SharedCache open() { return cache::open_cache_at(tmp.path() / "cache", fast_options()); }

    // Two stores while the file is locked: each dropped with its DEBUG event
    // only.
    void expect_stores_skipped_quietly(cache::ScanCache& c) {
        // Uses the path /other and the tool tessit, so callers can keep /n and node as the rows
        // that must stay readable. The counts below run over the whole log of the test, so this
        // helper can be called once per test.
        c.put("npm", "/other", 2, {});
        c.put_probe_output("tessit", ProbeOutput::alerts({}));
        EXPECT_EQ(logs.count("DEBUG nimbrel_endpoint_cli::cache: scan cache: write skipped (db locked) "
                             "tool_id=npm path=/other"),
                  1);
        EXPECT_EQ(logs.count("DEBUG nimbrel_endpoint_cli::cache: probe cache: write skipped (db locked) "
                             "tool_id=tessit"),
                  1);
        EXPECT_EQ(logs.warnings(), 0) << logs.text();
    }

    TempDir tmp;
    // Being a member, it listens from before the first opening to the end of the test, and its
    // counts add up over all the caches a test opens.
    LogCapture logs;
};

TEST_F(SqliteCacheTest, FreshFileGetsSchemaAndPrivateMode) {
    // Two missing levels of directories are created.
    auto c = cache::open_cache_at(tmp.path() / "a" / "b", fast_options());
    ASSERT_TRUE(as_sqlite(c));
    const fs::path file = tmp.path() / "a" / "b" / "scan-cache.db";
    EXPECT_EQ(mode_of(file), 0600u);
    c->put("npm", "/x", 1, {});  // makes SQLite write its side files
    for (const char* side : {"-wal", "-shm"}) {
        fs::path p = file.string() + side;
        // SQLite may have removed its side files by now, so their absence is accepted here.
        if (fs::exists(p)) {
            // The mask keeps the group and other bits: 0600 & 077 is 0, while 0644 & 077 would
            // leave 044.
            EXPECT_EQ(mode_of(p) & 077, 0u) << p;
        }
    }
    // The two autoindex entries are made by SQLite itself for the primary keys of the tables. Both
    // keys need one, as neither is a plain INTEGER PRIMARY KEY.
    EXPECT_EQ(raw_column(file, "SELECT name FROM sqlite_master ORDER BY name"),
              (std::vector<std::string>{"directory_cache", "probe_cache", "probe_cache_kind_idx",
                                        "sqlite_autoindex_directory_cache_1", "sqlite_autoindex_probe_cache_1"}));
    // Write-ahead logging is recorded in the file, so a separate connection sees the mode that the
    // cache chose.
    EXPECT_EQ(raw_column(file, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(logs.count("DEBUG nimbrel_endpoint_cli::cache: opening scan cache path=" + file.string()), 1);
    EXPECT_EQ(logs.count("scan cache ready"), 1);
    EXPECT_EQ(logs.warnings(), 0);
}

TEST_F(SqliteCacheTest, WiderModeIsSetBackTo0600) {
    ASSERT_TRUE(as_sqlite(open()));
    // The file is widened between two openings, so the 0600 found at the end must come from the
    // second one.
    ASSERT_EQ(::chmod(db().c_str(), 0666), 0);
    ASSERT_TRUE(as_sqlite(open()));
    EXPECT_EQ(mode_of(db()), 0600u);
}

// The side files of the write-ahead log are created with the database
// file's mode: that mode is 0600 before the first connection, and side files
// left by an earlier run are set back too.
TEST_F(SqliteCacheTest, SideFilesAreNeverWiderThanTheDatabase) {
    // With this mask a file created with default permissions becomes 0644, so a result of 0600
    // cannot come from a stricter mask inherited from the shell. The mask belongs to the whole
    // process, hence the destructor that puts the old one back.
    struct Umask {
        mode_t old = ::umask(022);
        ~Umask() { ::umask(old); }
    } umask_022;
    struct Case {
        const char* label;
        bool existing;       // a database from an earlier run, widened
        bool leftover_side;  // side files of that run left behind, widened
    } cases[] = {{"fresh", false, false}, {"existing", true, false}, {"leftovers", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one folder, so the database and side files of the case before have to go
        // first.
        fs::remove_all(db().parent_path());
        if (c.existing) {
            {
                // The inner scope closes this cache before the modes are changed; otherwise its
                // open connection would still be using the files.
                auto first = open();
                ASSERT_TRUE(as_sqlite(first));
                first->put("npm", "/n", 1, {npm("a", "1", "/n/a")});
            }
            ASSERT_EQ(::chmod(db().c_str(), 0644), 0);
            for (const char* side : {"-wal", "-shm"}) {
                const fs::path p = db().string() + side;
                if (c.leftover_side) {
                    // SQLite normally deletes the side files when the last connection closes. An
                    // empty file stands in for a leftover, and SQLite accepts an empty write-ahead
                    // log.
                    if (!fs::exists(p)) nimbrel_test::write_file(p, "");
                    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
                } else {
                    // Makes sure this case starts from the database file alone, so its side files
                    // are created by the opening below.
                    fs::remove(p);
                }
            }
        }
        auto cache = open();
        ASSERT_TRUE(as_sqlite(cache));
        EXPECT_EQ(mode_of(db()), 0600u);
        // The pool keeps its first connection: the side files exist now.
        for (const char* side : {"-wal", "-shm"}) {
            const fs::path p = db().string() + side;
            ASSERT_TRUE(fs::exists(p)) << p;
            EXPECT_EQ(mode_of(p), 0600u) << p;
        }
        cache->put("npm", "/m", 2, {});
        EXPECT_TRUE(cache->get("npm", "/m", 2));
        if (c.existing) {
            // The row of the earlier run is still found, so narrowing the modes does not cost the
            // stored data.
            EXPECT_TRUE(cache->get("npm", "/n", 1));
        }
    }
}

TEST_F(SqliteCacheTest, DirectoryEntriesAreKeyedByToolPathAndTime) {
    auto c = open();
    ASSERT_TRUE(as_sqlite(c));
    const std::vector<Component> list{npm("a", "1.0.0", "/n/a"), npm("b", "2.0.0", "/n/b")};
    c->put("npm", "/n", 100, list);
    // An empty list is a result worth storing: the lookup below must give back an empty list and
    // not a miss, or folders without components would be scanned again.
    c->put("pypi", "/empty", 7, {});

    struct Case {
        const char* tool;
        const char* dir;
        std::int64_t mtime;
        // nullopt stands for a miss, as opposed to a hit with no components.
        std::optional<std::vector<Component>> want;
    } cases[] = {
        {"npm", "/n", 100, list},
        {"npm_project", "/n", 100, std::nullopt},  // another tool id
        {"npm", "/n/", 100, std::nullopt},         // the path text as given
        {"npm", "/n", 101, std::nullopt},          // another time
        {"pypi", "/empty", 7, std::vector<Component>{}},
    };
    for (const auto& k : cases) EXPECT_EQ(c->get(k.tool, k.dir, k.mtime), k.want) << k.tool << " " << k.dir;
    // Two of the five lookups hit, but the other hit belongs to pypi and /empty, so this line
    // appears once.
    EXPECT_EQ(logs.count("DEBUG nimbrel_endpoint_cli::cache: scan cache hit tool_id=npm path=/n"), 1);

    // A store under a new time replaces the row.
    c->put("npm", "/n", 200, {list[0]});
    // The time is a compared column and not part of the key. Storing time 200 therefore overwrites
    // the row for time 100, and a folder that changes often does not pile up rows.
    EXPECT_EQ(c->get("npm", "/n", 100), std::nullopt);
    EXPECT_EQ(c->get("npm", "/n", 200), std::vector<Component>{list[0]});
    EXPECT_EQ(raw_column(db(), "SELECT count(*) FROM directory_cache WHERE tool_id='npm'"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(logs.warnings(), 0);
}

TEST_F(SqliteCacheTest, PathsThatAreNotUtf8AreStoredUnderTheirLossyText) {
    auto c = open();
    c->put("npm", fs::path("/n/\xff"), 1, {npm("a", "1", "/n/a")});
    // The expected bytes are the UTF-8 form of U+FFFD, the replacement character, put in place of
    // the invalid byte.
    EXPECT_EQ(raw_column(db(), "SELECT path FROM directory_cache"), std::vector<std::string>{"/n/\xEF\xBF\xBD"});
    // Another invalid byte has the same text, so it finds the same row.
    EXPECT_TRUE(c->get("npm", fs::path("/n/\xfe"), 1));
}

TEST_F(SqliteCacheTest, ProbeOutputsRoundTripWithTheirKind) {
    auto c = open();
    ASSERT_TRUE(as_sqlite(c));
    const auto node = ProbeOutput::components({npm("a", "1.0.0", "/n/a")});
    const auto tessit = ProbeOutput::alerts({alert("x"), alert("y")});
    // Asking an empty table for a listing gives an empty list rather than an error.
    EXPECT_TRUE(c->get_probe_outputs_by_kind(OutputKind::Asset).empty());
    c->put_probe_output("node", node);
    c->put_probe_output("tessit", tessit);
    c->put_probe_output("python", ProbeOutput::components({}));

    EXPECT_EQ(c->get_probe_output("node"), node);
    EXPECT_EQ(c->get_probe_output("tessit"), tessit);
    EXPECT_EQ(c->get_probe_output("homebrew"), std::nullopt);
    // Reads the columns directly, because the listing by kind depends on the kind column and not
    // on the JSON alone. An output without components is still filed as an asset.
    EXPECT_EQ(raw_column(db(), "SELECT tool_id || ':' || kind || ':' || schema_version FROM probe_cache ORDER BY 1"),
              (std::vector<std::string>{"node:asset:2", "python:asset:2", "tessit:alert:2"}));
    EXPECT_EQ(logs.count("DEBUG nimbrel_endpoint_cli::cache: probe cache hit tool_id=node"), 1);

    auto assets = c->get_probe_outputs_by_kind(OutputKind::Asset);
    // Sorted here so that the checks by index do not rest on the order in which the cache returns
    // rows.
    std::sort(assets.begin(), assets.end(), [](auto& a, auto& b) { return a.first < b.first; });
    ASSERT_EQ(assets.size(), 2u);
    EXPECT_EQ(assets[0], std::make_pair(std::string("node"), node));
    EXPECT_EQ(assets[1].first, "python");

    // A new output replaces the row, and its kind with it.
    c->put_probe_output("node", tessit);
    // The tool id alone is the key, so node moves from the assets to the alerts: the alerts are
    // now node and tessit, and python is the one asset left.
    EXPECT_EQ(c->get_probe_output("node"), tessit);
    EXPECT_EQ(c->get_probe_outputs_by_kind(OutputKind::Alert).size(), 2u);
    EXPECT_EQ(c->get_probe_outputs_by_kind(OutputKind::Asset).size(), 1u);
    EXPECT_EQ(logs.warnings(), 0);
}

TEST_F(SqliteCacheTest, AnOutputEqualToTheStoredOneLeavesTheRowAsItIs) {
    // Large enough for the comparison to go over many chunks.
    std::vector<Component> list;
    for (int i = 0; i < 3000; ++i) list.push_back(npm("p" + std::to_string(i), "1.0.0", "/n/p" + std::to_string(i)));
    // Changing the last version from 1.0.0 to 1.0.1 keeps the serialized length the same, so a
    // comparison of lengths, or one that stops early, would miss the difference.
    auto changed_last = list;
    changed_last.back().version = "1.0.1";
    // The longer and the shorter list share their beginning with the stored one, so a comparison
    // that ends with the shorter text would wrongly call them equal.
    auto one_more = list;
    one_more.push_back(npm("extra", "1", "/n/extra"));
    auto one_less = list;
    one_less.pop_back();
    struct Case {
        const char* what;
        ProbeOutput next;
        const char* before;  // SQL run on the stored row before the second store
        bool rewritten;
    } cases[] = {
        {"equal", ProbeOutput::components(list), "", false},
        {"last component differs", ProbeOutput::components(changed_last), "", true},
        {"one component more", ProbeOutput::components(one_more), "", true},
        {"one component less", ProbeOutput::components(one_less), "", true},
        {"other kind", ProbeOutput::alerts({alert("x")}), "", true},
        {"stored kind differs", ProbeOutput::components(list), "UPDATE probe_cache SET kind='alert'", true},
        {"stored layout differs", ProbeOutput::components(list), "UPDATE probe_cache SET schema_version='1'", true},
    };
    for (const Case& k : cases) {
        auto c = open();
        // Removes the row of the previous case, so the next store writes a new one from the full
        // list.
        raw_exec(db(), "DELETE FROM probe_cache");
        c->put_probe_output("node", ProbeOutput::components(list));
        // Plants 7 as a mark in the time column. A store that rewrites the row replaces it with
        // another value, so the query below gives 1 for an untouched row and 0 for a rewritten
        // one.
        raw_exec(db(), std::string("UPDATE probe_cache SET cached_at=7;") + k.before);
        c->put_probe_output("node", k.next);
        EXPECT_EQ(raw_column(db(), "SELECT cached_at = 7 FROM probe_cache"),
                  (std::vector<std::string>{k.rewritten ? "0" : "1"}))
            << k.what;
        // Whether or not the row was written again, a lookup must give the newest output. For the
        // two cases that alter the stored columns, this works only because the store did not go by
        // equal JSON alone.
        EXPECT_EQ(c->get_probe_output("node"), k.next) << k.what;
        EXPECT_EQ(raw_column(db(), "SELECT kind || ':' || schema_version FROM probe_cache"),
                  (std::vector<std::string>{k.next.is_components() ? "asset:2" : "alert:2"}))
            << k.what;
    }
    EXPECT_EQ(logs.warnings(), 0);
}

TEST_F(SqliteCacheTest, RowsOfAnotherLayoutVersionAreInvisible) {
    auto c = open();
    c->put("npm", "/n", 1, {});
    c->put_probe_output("node", ProbeOutput::components({}));
    // The two tables count their versions separately. The value '1' is outdated for probe_cache,
    // whose rows carry '2', while a directory_cache row with '1' is current, so that table needs
    // '0' here.
    raw_exec(db(), "UPDATE directory_cache SET schema_version='0'; UPDATE probe_cache SET schema_version='1'");
    EXPECT_EQ(c->get("npm", "/n", 1), std::nullopt);
    EXPECT_EQ(c->get_probe_output("node"), std::nullopt);
    EXPECT_TRUE(c->get_probe_outputs_by_kind(OutputKind::Asset).empty());
    // A row of another version is an expected miss after an update and must not raise a warning.
    EXPECT_EQ(logs.warnings(), 0);
    // The next store replaces them.
    c->put("npm", "/n", 1, {});
    EXPECT_TRUE(c->get("npm", "/n", 1));
}

TEST_F(SqliteCacheTest, StoredRowsThatDoNotParseAreLoggedMisses) {
    auto c = open();
    c->put("npm", "/n", 1, {npm("a", "1", "/n/a")});
    c->put_probe_output("node", ProbeOutput::components({}));
    c->put_probe_output("python", ProbeOutput::components({}));
    c->put_probe_output("tessit", ProbeOutput::alerts({}));
    // Three kinds of damage: valid JSON of the wrong shape, JSON cut off inside a list, and a
    // complete value with more text behind it. The python row stays intact as a control.
    raw_exec(db(), "UPDATE directory_cache SET components_json='{\"not\":\"a list\"}';"
                   "UPDATE probe_cache SET output_json='{\"Components\":[' WHERE tool_id='node';"
                   "UPDATE probe_cache SET output_json='{\"Alerts\":[]} x' WHERE tool_id='tessit'");
    EXPECT_EQ(c->get_probe_output("tessit"), std::nullopt);
    // The column can be counted: {"Alerts":[]} takes 13 characters and the space is the 14th, so
    // the stray x stands at column 15.
    EXPECT_EQ(logs.count("WARN nimbrel_endpoint_cli::cache: probe cache: failed to deserialize entry tool_id=tessit "
                         "error=trailing characters at line 1 column 15"),
              1);

    EXPECT_EQ(c->get("npm", "/n", 1), std::nullopt);
    // The second lookup warns again, hence the count of two below: a failed read neither removes
    // the row nor remembers the failure.
    EXPECT_EQ(c->get("npm", "/n", 1), std::nullopt);
    EXPECT_EQ(logs.count("WARN nimbrel_endpoint_cli::cache: scan cache: failed to deserialize entry tool_id=npm "
                         "path=/n error="),
              2);
    EXPECT_EQ(c->get_probe_output("node"), std::nullopt);
    EXPECT_EQ(logs.count("WARN nimbrel_endpoint_cli::cache: probe cache: failed to deserialize entry tool_id=node "
                         "error="),
              1);
    // The listing skips the unreadable row and keeps the other.
    auto listed = c->get_probe_outputs_by_kind(OutputKind::Asset);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].first, "python");
    // One warning comes from the direct lookup and one from the listing. The damaged tessit row is
    // filed as an alert, so the asset listing does not touch it.
    EXPECT_EQ(logs.count("probe cache: failed to deserialize entry tool_id=node"), 2);
    EXPECT_EQ(logs.count("scan cache hit"), 0);
}

TEST_F(SqliteCacheTest, RowsSurviveReopening) {
    {
        auto c = open();
        c->put("npm", "/n", 5, {npm("a", "1", "/n/a")});
        c->put_probe_output("node", ProbeOutput::components({npm("b", "2", "/m/b")}));
    }
    auto c = open();
    EXPECT_TRUE(c->get("npm", "/n", 5));
    EXPECT_TRUE(c->get_probe_output("node"));
}

// The parameter is the largest number of connections the pool may open.
class SqliteCacheThreads : public SqliteCacheTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SqliteCacheThreads, EightThreadsShareTheCache) {
    // Keeps the default time-out on purpose: writers have to wait for one another here, and a
    // store that gave up on the lock would make the lookup after it count as wrong.
    SqliteCacheOptions o;  // the program's busy time-out
    o.max_connections = GetParam();
    auto c = cache::open_cache_at(tmp.path() / "cache", o);
    ASSERT_TRUE(as_sqlite(c));
    // Threads count their mismatches here, and the test checks the sum once they are done.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is copied, since the loop changes it while threads run. The cache and
        // the counter are taken by reference and stay alive until the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // The folder names differ for each pair of thread and step, 320 in all, and a
                // thread is alone in writing its probe name. What a thread reads back must
                // therefore be what it has just stored, whatever the others do.
                std::string dir = "/t" + std::to_string(t) + "/" + std::to_string(i);
                std::vector<Component> list{npm("p" + std::to_string(i), "1", dir)};
                c->put("npm_project", dir, i, list);
                if (c->get("npm_project", dir, i) != list) ++wrong;
                std::string probe = "probe" + std::to_string(t);
                auto out = ProbeOutput::components(list);
                c->put_probe_output(probe, out);
                if (c->get_probe_output(probe) != out) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // Each thread overwrote its one probe row 40 times, so eight rows remain and not 320.
    EXPECT_EQ(c->get_probe_outputs_by_kind(OutputKind::Asset).size(), 8u);
    EXPECT_EQ(logs.warnings(), 0);
}

// With 5, threads work on several connections and meet the file's locks; with 1, all eight take
// turns at a single connection.
INSTANTIATE_TEST_SUITE_P(PoolSizes, SqliteCacheThreads, ::testing::Values(5, 1));

// --- files that cannot serve as the cache ---------------------------------

TEST_F(SqliteCacheTest, NoDirectoryGivesTheMissingCache) {
    auto c = cache::open_cache_at(std::nullopt, fast_options());
    EXPECT_TRUE(std::dynamic_pointer_cast<cache::NoopCache>(c));
    // The warning is the whole log: without a folder there is no event about opening a file.
    EXPECT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.count("WARN nimbrel_endpoint_cli::cache: scan cache unavailable; caching disabled "
                         "error=cannot determine user cache directory"),
              1);
}

TEST_F(SqliteCacheTest, UncreatableDirectoryGivesTheMissingCache) {
    // A regular file in the middle of the path makes creating the folder fail even for root, which
    // a folder with narrow permissions would not.
    std::ofstream(tmp.path() / "file") << "x";
    auto c = cache::open_cache_at(tmp.path() / "file" / "cache", fast_options());
    EXPECT_TRUE(std::dynamic_pointer_cast<cache::NoopCache>(c));
    EXPECT_EQ(logs.count("scan cache unavailable; caching disabled"), 1);
}

TEST_F(SqliteCacheTest, GarbageAndTruncatedFilesAreLeftAloneAndMissed) {
    // A real cache file with a row, cut short after its first page.
    {
        // 200 rows make the file grow over several pages, so that a cut can leave a valid header
        // with its later pages lost. The scope closes the cache before the file is copied.
        auto c = open();
        for (int i = 0; i < 200; ++i)
            c->put("npm", "/n" + std::to_string(i), i, {npm("a", "1", "/n/a"), npm("b", "2", "/n/b")});
    }
    // Moves anything left in the write-ahead log into the main file, because the copy below is
    // taken from that file alone.
    raw_exec(db(), "PRAGMA wal_checkpoint(TRUNCATE)");
    const std::string full = nimbrel_test::read_file(db());
    // More than two pages of 4096 bytes are needed. The truncated case keeps 4196 bytes, which is
    // the first page and 100 bytes of the second.
    ASSERT_GT(full.size(), 8192u);

    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"garbage", std::string(10000, '\x5a')},
        {"text", "this is not a database\n"},
        {"truncated", full.substr(0, 4096 + 100)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A side file left by the case before belongs to other contents, and SQLite could apply
        // its log to the bytes written below.
        for (const char* side : {"-wal", "-shm"}) fs::remove(db().string() + side);
        std::ofstream(db(), std::ios::binary | std::ios::trunc) << k.bytes;
        // The log is shared by the three cases, so each compares with the count from before its
        // own opening.
        const int warned = logs.count("scan cache unavailable; caching disabled");
        auto c = open();
        EXPECT_TRUE(std::dynamic_pointer_cast<cache::NoopCache>(c));
        EXPECT_EQ(logs.count("scan cache unavailable; caching disabled"), warned + 1);
        c.reset();
        // The bytes must match exactly: an unusable file is neither repaired, emptied nor
        // replaced, since it might not be a cache at all.
        EXPECT_EQ(nimbrel_test::read_file(db()), k.bytes);
    }
    // The path that drops and recreates tables is for a readable database with an old layout and
    // must not be taken for these files.
    EXPECT_EQ(logs.count("stale"), 0);
}

// An old table is created by hand before the first opening.
struct OldSchemaCase {
    // Becomes part of the test's name, for which GoogleTest accepts letters, digits and
    // underscores but no spaces.
    const char* name;
    // Creates the tables together with one row each where the case needs it, so the test can tell
    // a kept table from a recreated one.
    std::string create;
    bool dir_stale;
    bool probe_stale;
};

class SqliteCacheOldSchema : public SqliteCacheTest, public ::testing::WithParamInterface<OldSchemaCase> {};

// The row carries the current version and time 1, so get("npm", "/kept", 1) finds it for as long
// as the table is kept.
constexpr const char* kGoodDir =
    "CREATE TABLE directory_cache (tool_id TEXT NOT NULL, path TEXT NOT NULL, schema_version TEXT NOT NULL, "
    "mtime_ns INTEGER NOT NULL, components_json TEXT NOT NULL, cached_at INTEGER NOT NULL, "
    "PRIMARY KEY (tool_id, path));"
    "INSERT INTO directory_cache VALUES ('npm', '/kept', '1', 1, '[]', 0);";
// Leaves out the index on kind. The cache has to add it on opening, even when the table itself is
// kept.
constexpr const char* kGoodProbe =
    "CREATE TABLE probe_cache (tool_id TEXT PRIMARY KEY, kind TEXT NOT NULL, schema_version TEXT NOT NULL, "
    "output_json TEXT NOT NULL, cached_at INTEGER NOT NULL);"
    "INSERT INTO probe_cache VALUES ('node', 'asset', '2', '{\"Components\":[]}', 0);";

TEST_P(SqliteCacheOldSchema, StaleTablesAreRecreatedAndTheOthersKeepTheirRows) {
    const auto& k = GetParam();
    // The database is written before the cache has run, so its folder has to be made by hand.
    fs::create_directories(db().parent_path());
    raw_exec(db(), k.create);

    auto c = open();
    ASSERT_TRUE(as_sqlite(c)) << "the cache stays usable";
    // index_of gives the position of the line in the log, or a negative number when there is none,
    // so the two positions also show the order of the repairs.
    const int dir_warn = logs.index_of(
        "WARN nimbrel_endpoint_cli::cache: directory_cache schema is stale \u2014 dropping and recreating");
    const int probe_warn =
        logs.index_of("WARN nimbrel_endpoint_cli::cache: probe_cache schema is stale \u2014 dropping and recreating");
    EXPECT_EQ(dir_warn >= 0, k.dir_stale);
    EXPECT_EQ(probe_warn >= 0, k.probe_stale);
    if (k.dir_stale && k.probe_stale) {
        EXPECT_LT(dir_warn, probe_warn);
    }
    // Counts the repairs and leaves no room for other warnings: BothStale gives 1 + 1 = 2, and
    // ExtraColumnsAreNotStale gives 0.
    EXPECT_EQ(logs.warnings(), int(k.dir_stale) + int(k.probe_stale));

    // A stale table starts empty; a sound one keeps its row.
    EXPECT_EQ(c->get("npm", "/kept", 1).has_value(), !k.dir_stale);
    // Each table is judged on its own, so a stale probe table does not cost the directory rows,
    // nor the other way round.
    EXPECT_EQ(c->get_probe_output("node").has_value(), !k.probe_stale);
    // Both tables work afterwards.
    c->put("npm", "/new", 2, {npm("a", "1", "/new/a")});
    c->put_probe_output("tessit", ProbeOutput::alerts({alert("z")}));
    EXPECT_TRUE(c->get("npm", "/new", 2));
    EXPECT_EQ(c->get_probe_outputs_by_kind(OutputKind::Alert).size(), 1u);
    // Dropping a table drops its indexes too, so a repair has to create this one again together
    // with the table.
    EXPECT_EQ(raw_column(db(), "SELECT count(*) FROM sqlite_master WHERE name='probe_cache_kind_idx'"),
              std::vector<std::string>{"1"});

    // The next opening finds nothing stale.
    c.reset();
    // Taken after the repair, so the comparison shows that the new tables were saved and a later
    // run does not drop its rows again.
    const int warnings = logs.warnings();
    EXPECT_TRUE(as_sqlite(open()));
    EXPECT_EQ(logs.warnings(), warnings);
}

// A table is stale when a needed column is missing; columns beyond those are tolerated. The empty
// std::string() in some cases is there because two C string literals or pointers cannot be joined
// with +.
INSTANTIATE_TEST_SUITE_P(
    Tables, SqliteCacheOldSchema,
    ::testing::Values(
        OldSchemaCase{"DirLacksColumn",
                      "CREATE TABLE directory_cache (tool_id TEXT NOT NULL, path TEXT NOT NULL, "
                      "mtime_ns INTEGER NOT NULL, components_json TEXT NOT NULL, cached_at INTEGER NOT NULL, "
                      "PRIMARY KEY (tool_id, path));"
                      "INSERT INTO directory_cache VALUES ('npm', '/kept', 1, '[]', 0);" +
                          std::string() + kGoodProbe,
                      true, false},
        OldSchemaCase{"ProbeHasKindButLacksOutput",
                      std::string(kGoodDir) +
                          "CREATE TABLE probe_cache (tool_id TEXT PRIMARY KEY, kind TEXT NOT NULL, "
                          "schema_version TEXT NOT NULL, cached_at INTEGER NOT NULL);"
                          "INSERT INTO probe_cache VALUES ('node', 'asset', '2', 0);",
                      false, true},
        // Without `kind` the schema's index statement fails; the table is
        // repaired all the same instead of leaving the cache off.
        OldSchemaCase{"ProbeLacksKind",
                      std::string(kGoodDir) +
                          "CREATE TABLE probe_cache (tool_id TEXT PRIMARY KEY, schema_version TEXT NOT NULL, "
                          "output_json TEXT NOT NULL, cached_at INTEGER NOT NULL);"
                          "INSERT INTO probe_cache VALUES ('node', '2', '{\"Components\":[]}', 0);",
                      false, true},
        OldSchemaCase{"BothStale",
                      "CREATE TABLE directory_cache (tool_id TEXT, path TEXT);"
                      "CREATE TABLE probe_cache (tool_id TEXT PRIMARY KEY, output_json TEXT);"
                      "INSERT INTO probe_cache VALUES ('node', '{\"Components\":[]}');",
                      true, true},
        OldSchemaCase{"ExtraColumnsAreNotStale",
                      "CREATE TABLE directory_cache (tool_id TEXT NOT NULL, path TEXT NOT NULL, "
                      "schema_version TEXT NOT NULL, mtime_ns INTEGER NOT NULL, components_json TEXT NOT NULL, "
                      "cached_at INTEGER NOT NULL, extra TEXT, PRIMARY KEY (tool_id, path));"
                      "INSERT INTO directory_cache VALUES ('npm', '/kept', '1', 1, '[]', 0, 'x');" +
                          std::string() + kGoodProbe,
                      false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- locks -------------------------------------------------------------------

// Holds an exclusive transaction on the file from a connection of its own.
class ExclusiveHolder {
public:
    // With `exclusive_mode`, the connection's locking mode is EXCLUSIVE, so that
    // even readers of a write-ahead-log file are locked out.
    explicit ExclusiveHolder(const fs::path& db, const char* journal_mode = nullptr, bool exclusive_mode = false) {
        // EXPECT is used because GoogleTest's ASSERT macros return from the function and cannot
        // stand in a constructor.
        EXPECT_EQ(sqlite3_open(db.c_str(), &h_), SQLITE_OK);
        if (journal_mode) exec(std::string("PRAGMA journal_mode=") + journal_mode);
        if (exclusive_mode) exec("PRAGMA locking_mode=EXCLUSIVE");
        exec("BEGIN EXCLUSIVE");
        // A write inside the open transaction. The destructor rolls it back, so the marker table
        // does not stay in the file.
        exec("CREATE TABLE IF NOT EXISTS holder_marker (x)");
    }
    ~ExclusiveHolder() {
        // Ends the transaction before closing, which frees the lock. The lock therefore lasts
        // exactly as long as the object, and tests set its length with a scope or reset().
        exec("ROLLBACK");
        sqlite3_close(h_);
    }
    void exec(const std::string& sql) { EXPECT_EQ(sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

private:
    sqlite3* h_ = nullptr;
};

TEST_F(SqliteCacheTest, FileLockedWhileOpeningGivesTheMissingCacheQuietly) {
    // A file in rollback-journal mode that another connection holds
    // exclusively: switching it to WAL meets the lock.
    fs::create_directories(db().parent_path());
    // Both tables have the current layout, so the lock is the one obstacle the opening can meet.
    raw_exec(db(), std::string(kGoodDir) + kGoodProbe);
    {
        ExclusiveHolder holder(db(), "DELETE");
        auto c = open();
        EXPECT_TRUE(std::dynamic_pointer_cast<cache::NoopCache>(c));
        // Code 5 is SQLite's busy error. Another process at work is no defect of the file, so it
        // is logged at DEBUG, unlike the unusable files above.
        EXPECT_EQ(logs.count("DEBUG nimbrel_endpoint_cli::cache: scan cache locked by another process; skipping "
                             "cache for this run error=error returned from database: (code: 5) database is locked"),
                  1);
        EXPECT_EQ(logs.warnings(), 0);
    }
    // Nothing was lost: the next opening finds the rows.
    auto c = open();
    ASSERT_TRUE(as_sqlite(c));
    EXPECT_TRUE(c->get("npm", "/kept", 1));
    EXPECT_TRUE(c->get_probe_output("node"));
}

TEST_F(SqliteCacheTest, StoresMeetingALockAreSkippedAndLookupsStillWork) {
    auto c = open();
    ASSERT_TRUE(as_sqlite(c));
    c->put("npm", "/n", 1, {npm("a", "1", "/n/a")});
    c->put_probe_output("node", ProbeOutput::components({}));
    {
        // Keeps the journal mode as the cache left it. In write-ahead mode an exclusive
        // transaction shuts out other writers but not readers.
        ExclusiveHolder holder(db());
        expect_stores_skipped_quietly(*c);
        // Readers go on beside the writer (write-ahead log).
        EXPECT_TRUE(c->get("npm", "/n", 1));
        EXPECT_TRUE(c->get_probe_output("node"));
    }
    // The dropped store is not kept for later: the row is missing after the lock is gone, until
    // the next store writes it.
    EXPECT_EQ(c->get("npm", "/other", 2), std::nullopt);
    // The same cache object works again, so meeting a lock once does not switch it off.
    c->put("npm", "/other", 2, {});
    EXPECT_TRUE(c->get("npm", "/other", 2));
}

// A store whose connection is being opened when another process holds the
// file exclusively meets SQLITE_BUSY there: logged like a lock met by the
// statement itself, at DEBUG only.
TEST_F(SqliteCacheTest, LockMetWhileAPooledConnectionOpensIsSkippedQuietly) {
    SqliteCacheOptions o = fast_options();
    o.idle_timeout = std::chrono::seconds(0);  // each operation opens a fresh connection
    // Stays false while the cache is first opened, or the hook would lock the file too early and
    // the test would get the missing cache. Declared before the cache, as is the holder, because
    // the hook refers to both.
    bool armed = false;
    std::unique_ptr<ExclusiveHolder> holder;
    // Runs before a connection is opened. The check for an existing holder makes the lock be taken
    // once, so the second store meets the same one.
    o.before_connect = [&] {
        // The pool has closed its idle connection: the file is free to lock.
        if (armed && !holder) holder = std::make_unique<ExclusiveHolder>(db(), nullptr, true);
    };
    auto c = cache::open_cache_at(db().parent_path(), o);
    ASSERT_TRUE(as_sqlite(c));
    armed = true;
    expect_stores_skipped_quietly(*c);
    // Proves that the hook ran; without it, the stores would not have met the lock during a
    // connection's opening.
    EXPECT_TRUE(holder);
    // Has to come before the reset. Otherwise the next connection would call the hook with no
    // holder present, and the file would be locked again.
    armed = false;
    holder.reset();
    c->put("npm", "/other", 2, {});
    EXPECT_TRUE(c->get("npm", "/other", 2));
}

TEST(SqliteCacheClassification, OnlyPlainBusyAndLockedCountAsLocked) {
    struct Case {
        // nullopt stands for a failure that carries no SQLite code.
        std::optional<int> code;
        bool locked;
    } cases[] = {{5, true}, {6, true}, {261, false}, {517, false}, {262, false},
                 {26, false}, {14, false}, {std::nullopt, false}};
    // The whole code is compared, not its low byte: 261 is 5 + 256 and 517 is 5 + 512, and 262 is
    // 6 + 256, yet these extended codes are reported as an unavailable cache.
    for (const auto& k : cases) {
        // A new capture for each case lets the counts below start at zero.
        LogCapture logs;
        cache::log_cache_open_failure({Error("boom"), k.code});
        EXPECT_EQ(logs.count("DEBUG nimbrel_endpoint_cli::cache: scan cache locked by another process; skipping "
                             "cache for this run error=boom"),
                  k.locked ? 1 : 0)
            << k.code.value_or(-1);
        // Complements the check above: a failure gives one of the two events, not both and not
        // neither.
        EXPECT_EQ(logs.count("WARN nimbrel_endpoint_cli::cache: scan cache unavailable; caching disabled error=boom"),
                  k.locked ? 0 : 1)
            << k.code.value_or(-1);
    }
}

// --- a file another user owns ------------------------------------------------

// Opens the cache in a child that has dropped to an unprivileged user; the
// child's exit status tells which cache it got (0: the missing cache, 1: the
// SQLite cache, 2: could not drop privileges).
int open_as_nobody(const fs::path& dir) {
    // A child process is needed because dropping from root cannot be undone, and the remaining
    // tests still run in this one.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group. _exit leaves without running the test program's exit handlers a second time in
        // the child.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        auto c = cache::open_cache_at(dir, fast_options());
        ::_exit(std::dynamic_pointer_cast<cache::NoopCache>(c) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, so a crash is not mistaken for one of the three
    // answers.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SqliteCacheTest, FileOfAnotherUserGivesTheMissingCacheAndStaysIntact) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
    {
        auto c = open();
        c->put("npm", "/n", 1, {npm("a", "1", "/n/a")});
    }
    // The child needs search permission on this folder to get through to the cache at all; without
    // it, the file's own mode would not be what is tested.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const fs::path dir = db().parent_path();
    // Readable but not writable by the child (its mode cannot be changed
    // either), and then not readable at all.
    for (unsigned mode : {0644u, 0600u}) {
        // The mode is printed in decimal in a failure message: 0644 shows as 420 and 0600 as 384.
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(db().c_str(), mode), 0);
        // Read as root, which the file's mode does not stop, so the same comparison serves for
        // both modes.
        const std::string before = nimbrel_test::read_file(db());
        EXPECT_EQ(open_as_nobody(dir), 0);
        EXPECT_EQ(nimbrel_test::read_file(db()), before);
        EXPECT_EQ(mode_of(db()), mode);
    }
    ASSERT_EQ(::chmod(db().c_str(), 0600), 0);
    // The owner still finds the row afterwards, so the failed attempts of the other user did no
    // lasting harm.
    EXPECT_TRUE(open()->get("npm", "/n", 1));
}

}  // namespace
