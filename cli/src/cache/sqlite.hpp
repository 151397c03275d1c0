// The SQLite scan cache: the cache file "scan-cache.db" with its two tables,
// a blocking pool of connections shared by every thread that holds the
// cache, and the opening that never fails (a cache that cannot be opened
// gives way to the one that always misses).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/mod.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cache {

inline constexpr std::string_view kCacheFileName = "scan-cache.db";
inline constexpr std::string_view kDirectoryCacheSchemaVersion = "1";
inline constexpr std::string_view kProbeCacheSchemaVersion = "2";

// Connection and pool settings. The defaults are the program's; tests
// shorten the time limits.
struct SqliteCacheOptions {
    // How long SQLite retries a locked database before it reports it busy.
    std::chrono::milliseconds busy_timeout{500};
    // At most this many connections are open at once (at least 1).
    std::size_t max_connections = 5;
    // How long a caller waits for a free connection.
    std::chrono::milliseconds acquire_timeout{30'000};
    // An acquisition that took longer than this is logged at WARN.
    std::chrono::milliseconds slow_acquire_threshold{2'000};
    // An idle connection is closed after this long.
    std::chrono::seconds idle_timeout{600};
    // A connection is closed once it is this old.
    std::chrono::seconds max_lifetime{1'800};
    // Test hook: runs just before the pool opens a new connection.
    std::function<void()> before_connect;
};

// A failure of the opening. `sqlite_code` is SQLite's extended result code
// when SQLite itself reported the error.
struct CacheOpenError {
    Error error;
    std::optional<int> sqlite_code;

    // Exactly SQLITE_BUSY (5) or SQLITE_LOCKED (6); extended codes built on
    // them do not count.
    bool locked_by_another_process() const { return sqlite_code == 5 || sqlite_code == 6; }
};

class ConnectionPool;

// A ScanCache over one SQLite database. Safe to call from any number of
// threads; every operation blocks its caller until the database work is
// done, and contention is left to the pool and to SQLite's busy time-out.
class SqliteCache final : public ScanCache {
public:
    // Opens (creating when missing) the database at `db_path`: creates the
    // missing parent directories, sets the file's mode (and that of side
    // files left behind) to 0600, opens the first connection, applies the
    // schema and recreates stale tables.
    static Result<std::shared_ptr<SqliteCache>, CacheOpenError> open(const std::filesystem::path& db_path, const SqliteCacheOptions& options = {});

    ~SqliteCache() override;
    SqliteCache(const SqliteCache&) = delete;
    SqliteCache& operator=(const SqliteCache&) = delete;

    std::optional<std::vector<collectors::Component>> get(std::string_view tool_id, const std::filesystem::path& dir,
                                                          std::int64_t mtime_ns) override;
    void put(std::string_view tool_id, const std::filesystem::path& dir, std::int64_t mtime_ns,
             const std::vector<collectors::Component>& components) override;
    std::optional<ProbeOutput> get_probe_output(std::string_view probe) override;
    void put_probe_output(std::string_view probe, const ProbeOutput& output) override;
    std::vector<std::pair<std::string, ProbeOutput>> get_probe_outputs_by_kind(OutputKind kind) override;

private:
    explicit SqliteCache(std::shared_ptr<ConnectionPool> pool);
    std::shared_ptr<ConnectionPool> pool_;
};

// Where the cache file lies: the system cache directory for root, else the
// user cache directory (none when it cannot be determined).
std::optional<std::filesystem::path> default_cache_dir();

// The shared cache of a run: the SQLite cache in the default location, or
// the no-op cache when it cannot be opened. Never fails.
SharedCache open_cache();

// The same in a given directory (none: no directory could be determined,
// which fails with "cannot determine user cache directory").
SharedCache open_cache_at(const std::optional<std::filesystem::path>& cache_dir,
                          const SqliteCacheOptions& options = {});

// Wraps an opened cache as the shared cache and logs "scan cache ready".
SharedCache open_cache_from(std::shared_ptr<SqliteCache> cache);

// Logs a failed opening: DEBUG when the database is locked by another
// process, WARN otherwise.
void log_cache_open_failure(const CacheOpenError& failure);

}  // namespace nimbrel_endpoint_cli::cache
