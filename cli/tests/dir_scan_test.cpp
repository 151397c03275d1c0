// Directory-scan caching: the modification time key and the
// lookup/scan/store protocol.
#include "cache/dir_scan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <tuple>

#include "cache/sqlite.hpp"
#include "fixtures.hpp"

namespace fs = std::filesystem;
using namespace nimbrel_endpoint_cli;
using cache::cached_dir_scan;
using cache::dir_mtime_ns;
using collectors::Component;

using nimbrel_test::TempDir;

namespace {

// Sets the modification time of the path itself (links not followed).
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
    // The first entry is the access time, which UTIME_OMIT leaves as it is; the second is the
    // modification time. A failed ASSERT_EQ returns from this helper only, so the calling test
    // goes on.
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

Component pkg(std::string name) {
    Component c;
    c.name = name;
    c.purl = "pkg:npm/" + name + "@1.0.0";
    c.version = "1.0.0";
    return c;
}

// An in-memory cache that records its calls.
struct RecordingCache : cache::ScanCache {
    // The modification time is part of the key, so a changed directory misses its older row, which
    // stays in the map.
    std::map<std::tuple<std::string, std::string, std::int64_t>, std::vector<Component>> rows;
    int gets = 0;
    int puts = 0;
    // When set, put() still counts the call and records its time but leaves rows alone, so a later
    // get() misses.
    bool drop_stores = false;
    std::optional<std::int64_t> last_put_mtime;

    std::optional<std::vector<Component>> get(std::string_view tool, const fs::path& dir, std::int64_t m) override {
        ++gets;
        auto it = rows.find({std::string(tool), dir.string(), m});
        // A miss is nullopt, distinct from a stored empty vector, which counts as a hit.
        if (it == rows.end()) return std::nullopt;
        return it->second;
    }
    void put(std::string_view tool, const fs::path& dir, std::int64_t m, const std::vector<Component>& c) override {
        ++puts;
        last_put_mtime = m;
        if (!drop_stores) rows[{std::string(tool), dir.string(), m}] = c;
    }
};

// A scan that counts its runs and returns `result`.
struct CountingScan {
    int runs = 0;
    std::vector<Component> result;
    // Optional hook that runs inside a scan, before the result is returned, so a test can change
    // the directory midway.
    std::function<void()> during;
    // The returned function captures this, so the CountingScan must outlive it. It reads result
    // and during when called, so values assigned between calls take effect.
    cache::DirScan fn() {
        return [this] {
            ++runs;
            if (during) during();
            return result;
        };
    }
};

TEST(DirMtime, NanosecondsSinceTheEpochWithinRange) {
    TempDir tmp;
    const fs::path d = tmp.path() / "d";
    fs::create_directory(d);
    // The limit is 9,223,372,036,854,775,807 ns, that is 9,223,372,036 s plus 854,775,807 ns. The
    // last cases cross it once by a single nanosecond and once by the seconds alone.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t sec;
        long nsec;
        std::optional<std::int64_t> want;
    } cases[] = {
        {1'700'000'000, 123'456'789, 1'700'000'000'123'456'789},
        {0, 0, 0},
        {-1, 999'999'999, std::nullopt},             // before 1970
        {9'223'372'036, 854'775'807, kMax},          // 2262-04-11 23:47:16.854775807 UTC
        {9'223'372'036, 854'775'808, std::nullopt},  // one nanosecond later
        {9'223'372'037, 0, std::nullopt},
    };
    for (const auto& k : cases) {
        set_mtime(d, k.sec, k.nsec);
        struct stat st {};
        ASSERT_EQ(::stat(d.c_str(), &st), 0);
        // The time is read back first because a file system may not hold it exactly. Such a case
        // fails the test, yet the loop goes on to the remaining cases.
        if (st.st_mtim.tv_sec != k.sec) {
            ADD_FAILURE() << "file system cannot store " << k.sec;
            continue;
        }
        EXPECT_EQ(dir_mtime_ns(d), k.want) << k.sec << "." << k.nsec;
    }
    EXPECT_EQ(dir_mtime_ns(tmp.path() / "missing"), std::nullopt);
}

TEST(DirMtime, ALinkHandedInIsKeyedByItsTarget) {
    TempDir tmp;
    const fs::path target = tmp.path() / "lib";
    const fs::path link = tmp.path() / "node_modules";
    fs::create_directory(target);
    fs::create_directory_symlink(target, link);
    set_mtime(target, 1'600'000'000, 5);
    // The link gets its own, different time, so a key taken from the link itself would show up as
    // 1,500,000,000,000,000,007.
    set_mtime(link, 1'500'000'000, 7);
    EXPECT_EQ(dir_mtime_ns(link), 1'600'000'000'000'000'005);

    // A change inside the target is seen through the link.
    std::ofstream(target / "new-entry") << "";
    // Creating the entry already moved the time to the current clock; setting it again makes the
    // expected value exact.
    set_mtime(target, 1'600'000'001, 0);
    EXPECT_EQ(dir_mtime_ns(link), 1'600'000'001'000'000'000);

    // A dangling link has no time.
    fs::create_symlink(tmp.path() / "gone", tmp.path() / "dangling");
    EXPECT_EQ(dir_mtime_ns(tmp.path() / "dangling"), std::nullopt);
}

TEST(CachedDirScan, HitMissAndRescanAfterAChange) {
    TempDir tmp;
    const fs::path d = tmp.path() / "node_modules";
    fs::create_directory(d);
    // 1,000 s and 1 ns make the key 1,000,000,000,001, so a key cut to whole seconds would fail
    // the check below.
    set_mtime(d, 1'000, 1);
    RecordingCache c;
    CountingScan scan{0, {pkg("a"), pkg("b")}, {}};

    EXPECT_EQ(cached_dir_scan(c, "npm", d, scan.fn()), scan.result);
    EXPECT_EQ(scan.runs, 1);
    EXPECT_EQ(c.last_put_mtime, 1'000'000'000'001);
    EXPECT_EQ(cached_dir_scan(c, "npm", d, scan.fn()), scan.result);
    EXPECT_EQ(scan.runs, 1) << "a hit does not scan";
    // Another tool id is another entry.
    cached_dir_scan(c, "npm_project", d, scan.fn());
    EXPECT_EQ(scan.runs, 2);

    // The new time makes a new key, so the row stored for 1,000 s no longer matches. The changed
    // result then tells a real rescan from a stale answer.
    set_mtime(d, 1'001, 0);
    scan.result = {pkg("c")};
    EXPECT_EQ(cached_dir_scan(c, "npm", d, scan.fn()), scan.result);
    EXPECT_EQ(scan.runs, 3);
}

TEST(CachedDirScan, TheStoredTimeIsTheOneReadBeforeTheScan) {
    TempDir tmp;
    const fs::path d = tmp.path() / "site-packages";
    fs::create_directory(d);
    set_mtime(d, 2'000, 0);
    RecordingCache c;
    // The hook moves the directory from 2,000 s to 2,001 s while the first scan is running.
    CountingScan scan{0, {pkg("a")}, [&] { set_mtime(d, 2'001, 0); }};
    cached_dir_scan(c, "pypi", d, scan.fn());
    // Had the row been stored under 2,001 s, the next call would hit it and return a list that may
    // predate the change. Under 2,000 s, that call misses and scans again.
    EXPECT_EQ(c.last_put_mtime, 2'000'000'000'000);
    scan.during = nullptr;
    cached_dir_scan(c, "pypi", d, scan.fn());
    EXPECT_EQ(scan.runs, 2) << "the change during the scan is noticed";
}

TEST(CachedDirScan, EmptyResultsAreStoredAndReturned) {
    TempDir tmp;
    RecordingCache c;
    // A default CountingScan returns an empty vector, so the single run expected below proves that
    // an empty list is cached rather than taken for a miss.
    CountingScan scan;
    EXPECT_TRUE(cached_dir_scan(c, "npm", tmp.path(), scan.fn()).empty());
    EXPECT_TRUE(cached_dir_scan(c, "npm", tmp.path(), scan.fn()).empty());
    EXPECT_EQ(scan.runs, 1);
}

TEST(CachedDirScan, UnreadableTimeScansEveryTimeWithoutTheCache) {
    TempDir tmp;
    const fs::path d = tmp.path() / "old";
    fs::create_directory(d);
    // Ten seconds before 1970 is outside the key's range, so dir_mtime_ns gives nullopt for it, as
    // it does for a missing path.
    set_mtime(d, -10, 0);
    RecordingCache c;
    CountingScan scan{0, {pkg("a")}, {}};
    // The old directory comes twice, so a result remembered from its first visit would lower the
    // run count. The scan ignores the path, so the missing one yields the same list.
    for (const fs::path& p : {d, tmp.path() / "missing", d}) EXPECT_EQ(cached_dir_scan(c, "npm", p, scan.fn()), scan.result);
    EXPECT_EQ(scan.runs, 3);
    // Neither counter can be negative, so a zero sum means that neither get() nor put() was
    // called.
    EXPECT_EQ(c.gets + c.puts, 0);
}

TEST(CachedDirScan, CachesThatDoNotStoreOnlyCostTheRescan) {
    TempDir tmp;
    RecordingCache dropping;
    dropping.drop_stores = true;
    cache::NoopCache noop;
    // A default-constructed handle holds no cache; the call must still scan and return the result.
    const cache::SharedCache null_handle;
    CountingScan scan{0, {pkg("a")}, {}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(cached_dir_scan(dropping, "npm", tmp.path(), scan.fn()), scan.result);
        EXPECT_EQ(cached_dir_scan(noop, "npm", tmp.path(), scan.fn()), scan.result);
        EXPECT_EQ(cached_dir_scan(null_handle, "npm", tmp.path(), scan.fn()), scan.result);
    }
    // Two rounds over three caches, with no hit in any of them, make six runs.
    EXPECT_EQ(scan.runs, 6);
}

// With the SQLite cache, through a linked package root: the target's changes
// lead to a rescan.
TEST(CachedDirScan, SqliteCacheThroughALinkedRoot) {
    TempDir tmp;
    auto c = cache::open_cache_at(tmp.path() / "cache");
    // Makes sure the SQLite cache was really opened, since the checks below are meant for that
    // implementation.
    ASSERT_TRUE(std::dynamic_pointer_cast<cache::SqliteCache>(c));
    const fs::path target = tmp.path() / "lib" / "node_modules";
    const fs::path link = tmp.path() / "node_modules";
    fs::create_directories(target);
    fs::create_directory_symlink(target, link);
    // A time far in the past guarantees that the current clock time, set when an entry is added
    // later, differs from it.
    set_mtime(target, 3'000, 0);

    CountingScan scan{0, {pkg("a")}, {}};
    EXPECT_EQ(cached_dir_scan(c, "npm", link, scan.fn()), scan.result);
    EXPECT_EQ(cached_dir_scan(c, "npm", link, scan.fn()), scan.result);
    EXPECT_EQ(scan.runs, 1);

    // Adding a subdirectory makes the system update the target's modification time, so no
    // set_mtime is needed here.
    fs::create_directory(target / "b");
    scan.result = {pkg("a"), pkg("b")};
    EXPECT_EQ(cached_dir_scan(c, "npm", link, scan.fn()), scan.result);
    EXPECT_EQ(scan.runs, 2);
    // The rescan was stored under the new time, so this call is a hit and the count stays at two.
    EXPECT_EQ(cached_dir_scan(c, "npm", link, scan.fn()), scan.result);
    EXPECT_EQ(scan.runs, 2);
}

}  // namespace
