#include "cache/sqlite.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "cache/entries.hpp"
#include "log.hpp"
#include "paths/paths.hpp"
#include "users/users.hpp"
#include "utils/fs.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::cache {

namespace {

constexpr std::string_view kTarget = "nimbrel_endpoint_cli::cache";

using Clock = std::chrono::steady_clock;

// An error of the database layer. `code` is SQLite's extended result code
// when SQLite reported the error; errors of the pool itself carry none.
struct DbError {
    std::string message;
    std::optional<int> code;

    Error to_error() const { return Error(message); }
    // Exactly SQLITE_BUSY or SQLITE_LOCKED.
    bool lock_conflict() const { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }
};

DbError db_error(int code, std::string_view text) {
    return DbError{fmt::format("error returned from database: (code: {}) {}", code, text), code};
}

// Takes the text from the connection when there is one, else the general text for the code. The
// message is copied, so it outlives the connection.
DbError db_error(sqlite3* db, int code) {
    const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return db_error(code, text != nullptr ? text : "unknown error");
}

CacheOpenError open_error(const DbError& e) { return CacheOpenError{e.to_error(), e.code}; }

using Bind = std::variant<std::string_view, std::int64_t>;

// One SQLite connection with its prepared statements. Used by one thread at
// a time (the pool lends it to one caller).
class Connection {
public:
    static Result<std::unique_ptr<Connection>, DbError> open(const std::filesystem::path& path,
                                                      const SqliteCacheOptions& options) {
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
            DbError e = db_error(db, code);
            sqlite3_close_v2(db);
            return e;
        }
        sqlite3_extended_result_codes(db, 1);
        std::unique_ptr<Connection> conn(new Connection(db));
        conn->busy_limit_ = std::chrono::duration_cast<std::chrono::microseconds>(options.busy_timeout);
        if (conn->busy_limit_.count() < 0) conn->busy_limit_ = std::chrono::microseconds(0);
        sqlite3_busy_handler(db, &Connection::on_busy, conn.get());
        for (const char* setting : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"}) {
            auto r = conn->exec_batch(setting);
            if (!r.ok()) return r.error();
        }
        return conn;
    }

    ~Connection() {
        for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
        sqlite3_close_v2(db_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs a script of statements in order; the first failure ends it.
    Result<void, DbError> exec_batch(const char* sql) {
        int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return db_error(db_, sqlite3_extended_errcode(db_));
        return {};
    }

    // Runs one statement with its parameters bound in order and hands each
    // result row to `row`.
    template <class RowFn>
    Result<void, DbError> run(const std::string& sql, const std::vector<Bind>& binds, RowFn&& row) {
        auto prepared = prepare(sql);
        if (!prepared.ok()) return prepared.error();
        sqlite3_stmt* stmt = prepared.value();
        struct Reset {
            sqlite3_stmt* s;
            ~Reset() {
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
            }
        } reset{stmt};
        for (std::size_t i = 0; i < binds.size(); ++i) {
            int idx = static_cast<int>(i + 1);
            int rc;
            if (const auto* text = std::get_if<std::string_view>(&binds[i])) {
                // The texts outlive the statement's run (reset below), so
                // SQLite can use them where they are.
                const char* data = text->data() != nullptr ? text->data() : "";
                rc = sqlite3_bind_text64(stmt, idx, data, text->size(), SQLITE_STATIC, SQLITE_UTF8);
            } else {
                rc = sqlite3_bind_int64(stmt, idx, std::get<std::int64_t>(binds[i]));
            }
            if (rc != SQLITE_OK) return db_error(db_, sqlite3_extended_errcode(db_));
        }
        for (;;) {
            int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) return {};
            if (rc != SQLITE_ROW) return db_error(db_, sqlite3_extended_errcode(db_));
            if (!row(stmt)) return {};
        }
    }

    Result<void, DbError> execute(const std::string& sql, const std::vector<Bind>& binds) {
        return run(sql, binds, [](sqlite3_stmt*) { return true; });
    }

    // True when the statement can be prepared and run (used by the staleness
    // check, whose statements return no rows).
    bool runs(const std::string& sql) { return execute(sql, {}).ok(); }

    // A connection without an open transaction can be lent out.
    bool healthy() const { return sqlite3_get_autocommit(db_) != 0; }

    Clock::time_point created_at = Clock::now();
    Clock::time_point idle_since = Clock::now();

    // Whether probe_cache holds, under `probe`, exactly the text that `output`
    // would be stored as, with this kind and the current layout version.
    // The stored text is read and compared part by part as the output is
    // written out, so neither text is held whole.
    bool stored_output_equals(std::string_view probe, std::string_view kind, const ProbeOutput& output);

private:
    explicit Connection(sqlite3* db) : db_(db) {}

    // SQLite's busy handler: a locked database is tried again after a few
    // microseconds, then at growing intervals up to a millisecond, until the
    // busy time-out has been spent waiting (SQLite's own handler waits a
    // millisecond and more from the first retry, which holds up the walk's
    // threads storing side by side).
    static int on_busy(void* self, int count) {
        auto* conn = static_cast<Connection*>(self);
        static constexpr std::int64_t kSteps[] = {10, 20, 50, 100, 200, 500};
        constexpr std::size_t kLast = sizeof kSteps / sizeof kSteps[0];
        const std::size_t i = count < 0 ? 0 : static_cast<std::size_t>(count);
        std::int64_t waited = 0;
        for (std::size_t k = 0; k < std::min(i, kLast); ++k) waited += kSteps[k];
        if (i > kLast) waited += static_cast<std::int64_t>(i - kLast) * 1000;
        const std::int64_t limit = conn->busy_limit_.count();
        if (waited >= limit) return 0;
        const std::int64_t step = std::min<std::int64_t>(i < kLast ? kSteps[i] : 1000, limit - waited);
        std::this_thread::sleep_for(std::chrono::microseconds(step));
        return 1;
    }

    // Compiles each SQL text once per connection and keeps the statement under that text. A failed
    // one is not kept, so the same text can succeed later, for instance once a stale table has
    // been recreated.
    Result<sqlite3_stmt*, DbError> prepare(const std::string& sql) {
        auto it = statements_.find(sql);
        if (it != statements_.end()) return it->second;
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return db_error(db_, sqlite3_extended_errcode(db_));
        }
        statements_.emplace(sql, stmt);
        return stmt;
    }

    sqlite3* db_;
    std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
    std::chrono::microseconds busy_limit_{0};
};

const std::string kFindProbeRow =
    "SELECT rowid FROM probe_cache WHERE tool_id = ?1 AND kind = ?2 AND schema_version = ?3";

bool Connection::stored_output_equals(std::string_view probe, std::string_view kind, const ProbeOutput& output) {
    std::optional<sqlite3_int64> rowid;
    auto found = run(kFindProbeRow, {probe, kind, kProbeCacheSchemaVersion}, [&](sqlite3_stmt* s) {
        rowid = sqlite3_column_int64(s, 0);
        return false;
    });
    if (!found.ok() || !rowid) return false;
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db_, "main", "probe_cache", "output_json", *rowid, 0, &blob) != SQLITE_OK) {
        sqlite3_blob_close(blob);
        return false;
    }
    struct Close {
        sqlite3_blob* b;
        ~Close() { sqlite3_blob_close(b); }
    } close{blob};
    const std::int64_t total = sqlite3_blob_bytes(blob);
    std::int64_t offset = 0;
    std::string stored;
    const bool whole = stream_probe_output_json(output, 64 * 1024, [&](std::string_view chunk) {
        const auto n = static_cast<std::int64_t>(chunk.size());
        if (n > total - offset) return false;
        stored.resize(chunk.size());
        if (sqlite3_blob_read(blob, stored.data(), static_cast<int>(n), static_cast<int>(offset)) != SQLITE_OK)
            return false;
        if (std::memcmp(stored.data(), chunk.data(), chunk.size()) != 0) return false;
        offset += n;
        return true;
    });
    return whole && offset == total;
}

// Copies the column, because SQLite's pointer is valid only until the next step or reset. The text
// is fetched before the length, so the byte count is that of the UTF-8 form. SQL NULL gives an
// empty string.
std::string column_text(sqlite3_stmt* stmt, int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    if (p == nullptr) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
}

}  // namespace

// A blocking pool of at most `max_connections` connections. Callers wait in
// the order in which they came, at most `acquire_timeout`; no connection is
// kept open beyond need (idle and old ones are closed).
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    // Holds a connection for as long as it lives and returns it on destruction. It shares
    // ownership of the pool, so the pool cannot go away while a connection is out.
    class Lease {
    public:
        Lease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn)
            : pool_(std::move(pool)), conn_(std::move(conn)) {}
        Lease(Lease&&) = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (pool_ && conn_) pool_->release(std::move(conn_));
        }
        Connection* operator->() const { return conn_.get(); }

    private:
        std::shared_ptr<ConnectionPool> pool_;
        std::unique_ptr<Connection> conn_;
    };

    ConnectionPool(std::filesystem::path path, SqliteCacheOptions options)
        : path_(std::move(path)), options_(std::move(options)) {
        if (options_.max_connections == 0) options_.max_connections = 1;
    }

    Result<Lease, DbError> acquire() {
        const auto started = Clock::now();
        const auto deadline = started + options_.acquire_timeout;
        std::unique_lock lock(mutex_);
        Waiter me;
        waiters_.push_back(&me);
        for (;;) {
            if (waiters_.front() == &me) {
                std::vector<std::unique_ptr<Connection>> expired;
                std::unique_ptr<Connection> found;
                while (!idle_.empty() && !found) {
                    std::unique_ptr<Connection> c = std::move(idle_.back());
                    idle_.pop_back();
                    const auto now = Clock::now();
                    if (now - c->created_at >= options_.max_lifetime || now - c->idle_since >= options_.idle_timeout ||
                        !c->healthy()) {
                        expired.push_back(std::move(c));
                        --open_;
                    } else {
                        found = std::move(c);
                    }
                }
                if (found) {
                    waiters_.pop_front();
                    wake_first();
                    lock.unlock();
                    expired.clear();
                    note_wait(started);
                    return Lease(shared_from_this(), std::move(found));
                }
                if (open_ < options_.max_connections) {
                    ++open_;
                    waiters_.pop_front();
                    wake_first();
                    lock.unlock();
                    expired.clear();
                    if (options_.before_connect) options_.before_connect();
                    auto opened = Connection::open(path_, options_);
                    if (!opened.ok()) {
                        std::lock_guard relock(mutex_);
                        --open_;
                        wake_first();
                        return opened.error();
                    }
                    note_wait(started);
                    return Lease(shared_from_this(), std::move(opened).value());
                }
            }
            if (me.cv.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
                waiters_.remove(&me);
                wake_first();
                return DbError{"pool timed out while waiting for an open connection", std::nullopt};
            }
        }
    }

    ~ConnectionPool() = default;

private:
    void release(std::unique_ptr<Connection> conn) {
        if (!conn->healthy()) (void)conn->exec_batch("ROLLBACK");
        conn->idle_since = Clock::now();
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(conn));
        wake_first();
    }

    void note_wait(Clock::time_point started) const {
        auto waited = Clock::now() - started;
        if (waited > options_.slow_acquire_threshold) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
            NLOG_WARN(kTarget, "slow acquisition of a database connection", log::field("elapsed_ms", ms));
        }
    }

    std::filesystem::path path_;
    SqliteCacheOptions options_;
    // A caller waiting for a connection. Only the first in line is woken
    // (when a connection comes back, or the one before it leaves), so a
    // return wakes one thread, not every waiting one.
    struct Waiter {
        std::condition_variable cv;
    };
    void wake_first() {
        if (!waiters_.empty()) waiters_.front()->cv.notify_one();
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t open_ = 0;
    std::list<Waiter*> waiters_;  // in the order callers came
};

namespace {

// Can run on each opening, since existing tables and the index are left alone. The key on tool_id
// and path allows one row per tool and directory, so a store with a new mtime_ns replaces the old
// row instead of adding another.
constexpr const char* kSchemaScript =
    "CREATE TABLE IF NOT EXISTS directory_cache (\n"
    "    tool_id         TEXT    NOT NULL,\n"
    "    path            TEXT    NOT NULL,\n"
    "    schema_version  TEXT    NOT NULL,\n"
    "    mtime_ns        INTEGER NOT NULL,\n"
    "    components_json TEXT    NOT NULL,\n"
    "    cached_at       INTEGER NOT NULL,\n"
    "    PRIMARY KEY (tool_id, path)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS probe_cache (\n"
    "    tool_id        TEXT    PRIMARY KEY,\n"
    "    kind           TEXT    NOT NULL,\n"
    "    schema_version TEXT    NOT NULL,\n"
    "    output_json    TEXT    NOT NULL,\n"
    "    cached_at      INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS probe_cache_kind_idx ON probe_cache(kind);\n";

// Names every column of the table in use, so it fails to compile when one is absent, while LIMIT 0
// keeps it from returning rows.
const std::string kDirectoryCacheCheck =
    "SELECT tool_id, path, schema_version, mtime_ns, components_json, cached_at FROM directory_cache LIMIT 0";
const std::string kProbeCacheCheck = "SELECT tool_id, kind, schema_version, output_json, cached_at FROM probe_cache LIMIT 0";

// Time and version must match as well as the key, so a changed directory is simply a miss. A row
// stored with mtime_ns 100 is not found for 200, and the next store for that directory overwrites
// it.
const std::string kGetDir =
    "SELECT components_json FROM directory_cache WHERE tool_id = ?1 AND path = ?2 AND mtime_ns = ?3 AND "
    "schema_version = ?4";
const std::string kPutDir =
    "INSERT OR REPLACE INTO directory_cache (tool_id, path, schema_version, mtime_ns, components_json, cached_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
const std::string kGetProbe = "SELECT output_json FROM probe_cache WHERE tool_id = ?1 AND schema_version = ?2";
const std::string kPutProbe =
    "INSERT OR REPLACE INTO probe_cache (tool_id, kind, schema_version, output_json, cached_at) VALUES (?1, ?2, ?3, "
    "?4, ?5)";
const std::string kListProbes =
    "SELECT tool_id, output_json FROM probe_cache WHERE kind = ?1 AND schema_version = ?2";

// The time of a store: whole seconds since the epoch, 0 before it.
std::int64_t write_time() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// Applies the schema and recreates stale tables on one connection.
Result<void, DbError> prepare_schema(Connection& conn) {
    auto script = conn.exec_batch(kSchemaScript);
    // A table of an older layout can make the script itself fail (an old
    // probe_cache without `kind` breaks the index statement). Such a plain SQL
    // error goes on to the staleness check, which repairs the table; any other
    // failure ends the opening.
    if (!script.ok() && script.error().code != SQLITE_ERROR) return script;

    // Checked even when the script succeeded, because CREATE TABLE IF NOT EXISTS accepts an
    // existing table with other columns.
    const bool dir_stale = !conn.runs(kDirectoryCacheCheck);
    const bool probe_stale = !conn.runs(kProbeCacheCheck);
    if (!script.ok() && !dir_stale && !probe_stale) return script;

    if (dir_stale) {
        NLOG_WARN(kTarget, "directory_cache schema is stale \u2014 dropping and recreating");
        auto r = conn.exec_batch("DROP TABLE IF EXISTS directory_cache");
        if (!r.ok()) return r;
    }
    if (probe_stale) {
        NLOG_WARN(kTarget, "probe_cache schema is stale \u2014 dropping and recreating");
        auto r = conn.exec_batch("DROP TABLE IF EXISTS probe_cache");
        if (!r.ok()) return r;
    }
    // The script runs again to put back what was dropped, including the index, which SQLite
    // removes together with probe_cache.
    if (dir_stale || probe_stale) return conn.exec_batch(kSchemaScript);
    return {};
}

// Other processes may share the file, so a lock conflict is logged at debug level only. Anything
// else is a warning, including a pool timeout, which carries no code.
void log_dir_write_failure(bool lock_conflict, std::string_view tool_id, std::string_view path, const DbError& e) {
    if (lock_conflict) {
        NLOG_DEBUG(kTarget, "scan cache: write skipped (db locked)", log::display("tool_id", tool_id),
                   log::display("path", path));
    } else {
        NLOG_WARN(kTarget, "scan cache: failed to write entry", log::display("tool_id", tool_id),
                  log::display("path", path), log::display("error", e.message));
    }
}

void log_probe_write_failure(bool lock_conflict, std::string_view tool_id, const DbError& e) {
    if (lock_conflict) {
        NLOG_DEBUG(kTarget, "probe cache: write skipped (db locked)", log::display("tool_id", tool_id));
    } else {
        NLOG_WARN(kTarget, "probe cache: failed to write entry", log::display("tool_id", tool_id),
                  log::display("error", e.message));
    }
}

// Sets the database file to 0600, creating it so when it is missing, and
// sets side files that an earlier run left behind to 0600 as well. Done before
// the first connection: SQLite creates the write-ahead log and its
// shared-memory file with the database file's mode, so no side file of this
// run is ever readable by others. The error is the system's text.
Status make_cache_files_private(const std::filesystem::path& db_path) {
    if (::chmod(db_path.c_str(), 0600) != 0) {
        if (errno != ENOENT) return Error(utils::os_error_text(errno));
        // O_EXCL means that only a new file is created here. EEXIST shows that another process
        // made it in between, and the chmod below then sets its mode. A umask of 0200 would turn
        // 0600 into 0400, hence the fchmod. SQLite accepts the empty file as a new database.
        const int fd = ::open(db_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return Error(utils::os_error_text(errno));
        if (fd >= 0) {
            // The umask may have narrowed the mode further; 0600 it is.
            const int rc = ::fchmod(fd, 0600);
            const int err = errno;
            ::close(fd);
            if (rc != 0) return Error(utils::os_error_text(err));
        } else if (::chmod(db_path.c_str(), 0600) != 0) {
            return Error(utils::os_error_text(errno));
        }
    }
    for (const char* side : {"-wal", "-shm"}) {
        const std::string path = db_path.string() + side;
        if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) return Error(utils::os_error_text(errno));
    }
    return {};
}

}  // namespace

SqliteCache::SqliteCache(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

SqliteCache::~SqliteCache() = default;

// The order matters: the directory must exist before the file can be made, the file must be
// private before SQLite opens it, and the tables must be ready before a caller gets the cache.
// Standard exceptions become the error result.
Result<std::shared_ptr<SqliteCache>, CacheOpenError> SqliteCache::open(const std::filesystem::path& db_path, const SqliteCacheOptions& options) {
    try {
        if (db_path.has_parent_path()) {
            std::error_code ec;
            std::filesystem::create_directories(db_path.parent_path(), ec);
            if (ec) return CacheOpenError{Error(utils::os_error_text(ec.value())), std::nullopt};
        }

        if (auto made_private = make_cache_files_private(db_path); !made_private.ok()) {
            return CacheOpenError{std::move(made_private).error(), std::nullopt};
        }
        auto pool = std::make_shared<ConnectionPool>(db_path, options);
        {
            // The first connection opens at once and goes back to the idle set.
            auto first = pool->acquire();
            // The lease ends with this block. With max_connections at 1, holding it longer would
            // make the next acquire wait until it timed out.
            if (!first.ok()) return open_error(first.error());
        }
        {
            auto conn = pool->acquire();
            if (!conn.ok()) return open_error(conn.error());
            auto schema = prepare_schema(*conn.value().operator->());
            if (!schema.ok()) return open_error(schema.error());
        }
        return std::shared_ptr<SqliteCache>(new SqliteCache(std::move(pool)));
    } catch (const std::exception& e) {
        return CacheOpenError{Error(e.what()), std::nullopt};
    }
}

std::optional<std::vector<collectors::Component>> SqliteCache::get(std::string_view tool_id,
                                                                   const std::filesystem::path& dir,
                                                                   std::int64_t mtime_ns) {
    try {
        const std::string path = utils::path_text(dir);
        std::optional<std::string> stored;
        {
            auto lease = pool_->acquire();
            if (!lease.ok()) return std::nullopt;
            auto r = lease.value()->run(kGetDir,
                                             {tool_id, std::string_view(path), mtime_ns,
                                              kDirectoryCacheSchemaVersion},
                                             [&](sqlite3_stmt* s) {
                                                 stored = column_text(s, 0);
                                                 return false;
                                             });
            if (!r.ok() || !stored) return std::nullopt;
        }
        auto parsed = read_stored_components(*stored);
        if (!parsed) {
            NLOG_WARN(kTarget, "scan cache: failed to deserialize entry", log::display("tool_id", tool_id),
                      log::display("path", path), log::display("error", parsed.error().display()));
            return std::nullopt;
        }
        NLOG_DEBUG(kTarget, "scan cache hit", log::display("tool_id", tool_id), log::display("path", path));
        return std::move(parsed).value();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Serializes before taking a connection, so that it is held just for the write. The single
// statement commits by itself, so other connections see either the old row or the whole new one.
void SqliteCache::put(std::string_view tool_id, const std::filesystem::path& dir, std::int64_t mtime_ns,
                      const std::vector<collectors::Component>& components) {
    try {
        const std::string path = utils::path_text(dir);
        std::string json;
        try {
            json = collectors::components_to_json_text(components);
        } catch (const std::exception&) {
            return;
        }
        const std::int64_t now = write_time();
        auto lease = pool_->acquire();
        if (!lease.ok()) {
            // Opening a connection can meet the lock too.
            log_dir_write_failure(lease.error().lock_conflict(), tool_id, path, lease.error());
            return;
        }
        auto r = lease.value()->execute(
            kPutDir, {tool_id, std::string_view(path), kDirectoryCacheSchemaVersion, mtime_ns, std::string_view(json),
                      now});
        if (!r.ok()) log_dir_write_failure(r.error().lock_conflict(), tool_id, path, r.error());
    } catch (const std::exception&) {
    }
}

std::optional<ProbeOutput> SqliteCache::get_probe_output(std::string_view probe) {
    try {
        std::optional<std::string> stored;
        {
            auto lease = pool_->acquire();
            if (!lease.ok()) return std::nullopt;
            auto r = lease.value()->run(kGetProbe, {probe, kProbeCacheSchemaVersion}, [&](sqlite3_stmt* s) {
                stored = column_text(s, 0);
                return false;
            });
            if (!r.ok() || !stored) return std::nullopt;
        }
        auto parsed = read_stored_probe_output(*stored);
        if (!parsed) {
            NLOG_WARN(kTarget, "probe cache: failed to deserialize entry", log::display("tool_id", probe),
                      log::display("error", parsed.error().display()));
            return std::nullopt;
        }
        NLOG_DEBUG(kTarget, "probe cache hit", log::display("tool_id", probe));
        return std::move(parsed).value();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void SqliteCache::put_probe_output(std::string_view probe, const ProbeOutput& output) {
    try {
        const std::string_view kind = to_string(output.kind());
        auto lease = pool_->acquire();
        if (!lease.ok()) {
            log_probe_write_failure(lease.error().lock_conflict(), probe, lease.error());
            return;
        }
        // The row already holds exactly this output (the usual case of a run
        // that found nothing new): it stays as it is, written when the output
        // was last different. Rewriting it would cost a rewrite of the whole
        // text and, with it, a checkpoint of the write-ahead log.
        try {
            if (lease.value()->stored_output_equals(probe, kind, output)) return;
        } catch (const std::exception&) {
            // Not compared: written as usual.
        }
        // A long list's text and SQLite's copy of it in the row it builds
        // are the run's largest allocations: what the run has freed so far
        // goes back to the system first, so that they do not come on top of
        // it (a few milliseconds, spent only where the text is megabytes).
        constexpr std::size_t kLongList = 4096;
        const std::size_t items = std::visit([](const auto& list) { return list.size(); }, output.value);
        if (items >= kLongList) ::malloc_trim(0);
        std::string json;
        try {
            json = probe_output_to_json_text(output);
        } catch (const std::exception&) {
            NLOG_WARN(kTarget, "probe cache: failed to serialize output", log::display("tool_id", probe));
            return;
        }
        const std::int64_t now = write_time();
        auto r = lease.value()->execute(kPutProbe,
                                             {probe, kind, kProbeCacheSchemaVersion, std::string_view(json), now});
        if (!r.ok()) log_probe_write_failure(r.error().lock_conflict(), probe, r.error());
    } catch (const std::exception&) {
    }
}

std::vector<std::pair<std::string, ProbeOutput>> SqliteCache::get_probe_outputs_by_kind(OutputKind kind) {
    std::vector<std::pair<std::string, ProbeOutput>> out;
    const std::string_view kind_text = to_string(kind);
    try {
        std::vector<std::pair<std::string, std::string>> rows;
        {
            auto lease = pool_->acquire();
            Result<void, DbError> r;
            if (!lease.ok()) {
                r = lease.error();
            } else {
                r = lease.value()->run(kListProbes, {kind_text, kProbeCacheSchemaVersion},
                                            [&](sqlite3_stmt* s) {
                                                rows.emplace_back(column_text(s, 0), column_text(s, 1));
                                                return true;
                                            });
            }
            if (!r.ok()) {
                NLOG_WARN(kTarget, "probe cache: failed to list entries", log::display("kind", kind_text),
                          log::display("error", r.error().message));
                return {};
            }
        }
        for (auto& [tool_id, json] : rows) {
            auto parsed = read_stored_probe_output(json);
            if (!parsed) {
                NLOG_WARN(kTarget, "probe cache: failed to deserialize entry", log::display("tool_id", tool_id),
                          log::display("error", parsed.error().display()));
                continue;
            }
            out.emplace_back(std::move(tool_id), std::move(parsed).value());
        }
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

// Root uses the system directory, other users their own. With an empty result open_cache_at falls
// back to NoopCache.
std::optional<std::filesystem::path> default_cache_dir() {
    if (nimbrel_endpoint_users::is_running_as_root()) return nimbrel_endpoint_paths::system_cache_dir();
    return nimbrel_endpoint_paths::user_cache_dir();
}

SharedCache open_cache_from(std::shared_ptr<SqliteCache> cache) {
    NLOG_DEBUG(kTarget, "scan cache ready");
    return cache;
}

void log_cache_open_failure(const CacheOpenError& failure) {
    if (failure.locked_by_another_process()) {
        NLOG_DEBUG(kTarget, "scan cache locked by another process; skipping cache for this run",
                   log::display("error", failure.error.display()));
    } else {
        NLOG_WARN(kTarget, "scan cache unavailable; caching disabled", log::display("error", failure.error.display()));
    }
}

namespace {

Result<std::shared_ptr<SqliteCache>, CacheOpenError> try_open_cache(const std::optional<std::filesystem::path>& cache_dir,
                                       const SqliteCacheOptions& options) {
    if (!cache_dir) return CacheOpenError{Error("cannot determine user cache directory"), std::nullopt};
    const std::filesystem::path path = *cache_dir / kCacheFileName;
    NLOG_DEBUG(kTarget, "opening scan cache", log::display("path", utils::path_text(path)));
    return SqliteCache::open(path, options);
}

}  // namespace

// A failed opening is logged and gives a NoopCache instead of null, so callers need no null check.
// Its may_store is false, which lets them skip work meant only for a lookup.
SharedCache open_cache_at(const std::optional<std::filesystem::path>& cache_dir, const SqliteCacheOptions& options) {
    auto opened = try_open_cache(cache_dir, options);
    if (opened.ok()) return open_cache_from(std::move(opened).value());
    log_cache_open_failure(opened.error());
    return std::make_shared<NoopCache>();
}

// An exception while finding the directory counts as having none, so it ends in the same logged
// fallback.
SharedCache open_cache() {
    std::optional<std::filesystem::path> dir;
    try {
        dir = default_cache_dir();
    } catch (const std::exception&) {
        dir.reset();
    }
    return open_cache_at(dir);
}

}  // namespace nimbrel_endpoint_cli::cache
