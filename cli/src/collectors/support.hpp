// The toolkit of every collector: the one value through which a collector
// reads the machine (Context), the homes it is given, directory listings,
// files read without following links, and the tools it runs.
//
// A collector includes this header, takes a `const Context&` (and a `Home`
// when it reads one home) in its constructor, and reads nothing of the
// process itself: no getenv, no getuid, no current directory, no fixed time
// limit. Context::system() is the real machine; tests build their own.
//
// A collector that reads a home reads it through directory handles
// (utils/home_fs.hpp, included here): it opens the home with Home::open()
// and every start folder, listing and file from there, without following
// links where its rule says so and with the file-size cap. It runs with the
// home's owner's file-system identity already set (the probe's collect_in
// does that when the program runs as root); the cache it is given, and the
// tools it runs, work with the program's own identity.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/mod.hpp"
#include "osquery/client.hpp"
#include "users/users.hpp"
#include "utils/error.hpp"
#include "utils/fs_identity.hpp"
#include "utils/home_fs.hpp"
#include "utils/process.hpp"
#include "utils/walk.hpp"

namespace YAML {
class EventHandler;
}

namespace nimbrel_endpoint_cli::collectors {

// The time limit of every child process a collector runs, by name.
struct TimeLimits {
    std::chrono::nanoseconds npm = std::chrono::seconds(30);
    std::chrono::nanoseconds yarn = std::chrono::seconds(15);
    std::chrono::nanoseconds pnpm = std::chrono::seconds(15);
    std::chrono::nanoseconds pip = std::chrono::seconds(30);
    // The wait before pip is started again while its executable is busy.
    std::chrono::nanoseconds pip_busy_wait = std::chrono::milliseconds(50);
    std::chrono::nanoseconds python = std::chrono::seconds(30);
    // Each of Homebrew's two directory queries.
    std::chrono::nanoseconds brew_dir = std::chrono::seconds(5);
    // Homebrew's two listings together.
    std::chrono::nanoseconds brew_listings = std::chrono::seconds(60);
    // Each "--version" of a command-line agent or a Node tool.
    std::chrono::nanoseconds tool_version = std::chrono::seconds(5);
    // Each osqueryi query.
    std::chrono::nanoseconds osquery = std::chrono::seconds(30);
};

// The bounds of the walk of a home for project trees.
struct ProjectWalk {
    std::chrono::nanoseconds budget = std::chrono::seconds(120);
    unsigned depth_limit = 8;
    utils::Parallelism parallelism = utils::Parallelism::automatic();
};

using OsqueryFactory = std::function<Result<osquery::OsqueryClient, osquery::OsqueryError>()>;
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The real users of the system user database (nimbrel_endpoint_users).
using UserDatabase = std::function<std::vector<nimbrel_endpoint_users::SystemUser>()>;

// What a collector reads from the machine. A plain value, cheap to copy;
// collectors take it by const reference. Default-constructed it is an empty
// machine with the program's limits: no PATH (no tool is found), no
// environment, not root, no home of the running user, no osquery, no users,
// and a cache that always misses.
struct Context {
    // PATH text for finding tools; none: no tool is found.
    std::optional<std::string> path;
    // An environment variable's raw bytes, or none when it is not set.
    EnvLookup env;
    // The real user id is 0.
    bool is_root = false;
    // The running user's own home (HOME, else the user database).
    std::optional<std::filesystem::path> user_home;
    // The working directory of the process; none when it cannot be told.
    std::optional<std::filesystem::path> working_dir;
    // Where machine-wide installations are looked up ("/"; tests give a tree).
    std::filesystem::path system_root = "/";
    // Builds the osquery client; null: osquery is not available.
    OsqueryFactory osquery;
    // The real users of the user database; null: the database has none.
    UserDatabase user_database;
    TimeLimits limits;
    ProjectWalk project_walk;
    // The run's scan cache, shared with the walk's threads.
    cache::SharedCache cache = std::make_shared<cache::NoopCache>();

    // The real machine, with the run's cache.
    static Context system(cache::SharedCache cache);
};

// One home directory to scan, and whose it is.
struct Home {
    std::filesystem::path path;
    // The user the home belongs to (user id, group, supplementary groups
    // from the user database). A root run reads the home with this identity;
    // none: it is read with the program's own.
    std::optional<utils::Owner> owner;
    // The project directory read with this home: the run's working
    // directory, handed to the first home of a run only (so that what lies
    // there is read once per run, not once per home); none otherwise.
    std::optional<std::filesystem::path> project_dir;

    Home(std::filesystem::path p) : path(std::move(p)) {}  // NOLINT: a path is a home
    Home(std::filesystem::path p, std::optional<utils::Owner> o) : path(std::move(p)), owner(std::move(o)) {}
    bool operator==(const Home&) const = default;

    // The home's handle (a link as the home itself is followed, as the
    // path was given).
    Result<utils::Dir, utils::ReadError> open() const { return utils::Dir::open(path, utils::Links::Follow); }
};

// True when `p` is a directory itself (a link is not).
bool is_real_dir(const std::filesystem::path& p);

// ---------------------------------------------------------------------------
// Directory listings and files

struct DirEntry {
    // The entry's own type, links not followed. Unknown: it could not be read.
    enum class Type { Unknown, Directory, Symlink, Other };
    std::string name;  // the raw bytes of the entry's name
    std::filesystem::path path;
    Type type = Type::Unknown;
};

// The target of the event of an unreadable entry. The Node and the Python
// collectors share the event, under the npm collector's target.
inline constexpr const char* kEntryEventTarget = "nimbrel_endpoint_cli::collectors::npm";

// Lists `dir` ("." and ".." left out) and hands each entry to `fn`, in
// listing order. Returns false, logging nothing, when the listing cannot be
// opened. An entry that cannot be read is skipped after DEBUG "read_dir entry
// failed; skipping" (target kEntryEventTarget) with `error` and `context`;
// the listing ends there.
bool iter_entries(const utils::Dir& dir, std::string_view context, const std::function<void(const utils::Entry&)>& fn);

// The same for a directory given by its path (a machine-wide folder; a link
// as the folder itself is followed), with each entry's path.
bool iter_entries(const std::filesystem::path& dir, std::string_view context,
                  const std::function<void(const DirEntry&)>& fn);

// The whole file, read without following a link at its last component and
// only when it is a regular file, up to utils::kHomeFileCap. The error
// carries the system's error text. Logs nothing.
Result<std::string> read_manifest_no_follow(const std::filesystem::path& path);

// The file `rel` below `dir` (one name or steps joined by "/"), read
// without following a link on any step, only when it is a regular file and
// not larger than `cap`. Logs nothing.
Result<std::string> read_manifest_no_follow(const utils::Dir& dir, std::string_view rel,
                                            std::uint64_t cap = utils::kHomeFileCap);

// True when `rel` below `dir` surely does not exist (the look at its name,
// which takes no descriptor, says ENOENT), so that opening it would fail
// too. Links on the way are followed, the last one is not.
bool absent_at(const utils::Dir& dir, const char* rel);

// The raw names of the entries of `dir` in listing order ("." and ".."
// left out); an entry that cannot be read ends the list, silently.
std::vector<std::string> entry_names(const utils::Dir& dir);

// `a` and `b` joined by "/" (a path below a handle); `b` alone when `a` is
// empty.
std::string join_rel(std::string_view a, std::string_view b);

// Whether a manifest may begin with one UTF-8 byte-order mark.
enum class Bom { Refused, Accepted };

// The members `keys` of a manifest's top-level object, in the order of
// `keys`, each as text or none (absent or null), taken from the parser's
// events: the other members are checked and dropped without being built,
// and may repeat. None when the text is not a JSON object (strict: nothing
// but white space after it, at most the reader's depth, a byte-order mark
// only as `bom` allows), or when one of `keys` is given twice or holds
// neither text nor null.
std::optional<std::vector<std::optional<std::string>>> read_text_members(std::string_view text,
                                                                          std::span<const std::string_view> keys,
                                                                          Bom bom = Bom::Refused);

// Appends, for each entry of `dir` that is a real directory (listed under
// the tag `context`), the entry's path joined with `suffix` when every step
// of it is a real directory.
void enumerate_version_dirs(const std::filesystem::path& dir, const std::vector<std::string>& suffix,
                            std::string_view context, std::vector<std::filesystem::path>& result);

// The same below a handle: appends the handle of each such directory, each
// step opened without following a link.
void enumerate_version_dirs(const utils::Dir& dir, const std::vector<std::string>& suffix, std::string_view context,
                            std::vector<utils::Dir>& result);
// The same handing each such directory to `fn` as it is opened; it is closed
// when `fn` returns, so that no more than one is open at a time.
void for_each_version_dir(const utils::Dir& dir, std::span<const std::string> suffix, std::string_view context,
                          const std::function<void(utils::Dir)>& fn);

// ---------------------------------------------------------------------------
// osquery

// Runs `sql` through the context's osquery under its limit; NotFound when
// the context has no osquery.
Result<osquery::Rows, osquery::OsqueryError> query_osquery(const Context& context, std::string_view sql);

// The rows of `sql`, or none when there is no osquery, the query fails or it
// gives no row: the collectors' cue to ask the package manager instead.
std::optional<osquery::Rows> osquery_rows(const Context& context, std::string_view sql);

// ---------------------------------------------------------------------------
// YAML

// A scalar of yaml-cpp's events as the YAML core schema reads it: none for
// null (a plain "", "~", "null", "Null" or "NULL", or the null tag), its
// text otherwise. yaml-cpp tags a plain scalar "?" and a quoted one "!".
std::optional<std::string> yaml_scalar_text(const std::string& tag, const std::string& value);

// How many documents a YAML text holds, as far as read_first_yaml_document
// looks: none, one, or more than one.
enum class YamlDocuments { None, One, More };

// Hands the events of the first document of `text` to `first` and looks
// whether another document starts after it (without reading that one).
// Documents are taken one at a time, never through yaml-cpp's LoadAll,
// which does not end on some malformed input (a lone ","). What yaml-cpp
// or `first` throws goes to the caller.
YamlDocuments read_first_yaml_document(std::string_view text, YAML::EventHandler& first);

// ---------------------------------------------------------------------------
// Tools

// Finds `name` on the context's PATH (empty and relative entries skipped).
std::optional<std::filesystem::path> find_tool(const Context& context, const std::string& name);

// Runs `program` with `args` and the working directory "/" under `limit`;
// none when it cannot be started or times out. A failure status is no
// failure here: the caller looks at it.
std::optional<utils::ProcessOutput> run_tool(const std::filesystem::path& program, std::vector<std::string> args,
                                             std::chrono::nanoseconds limit);
// The same, with the reason when it could not be started (the system's
// error number) or timed out.
Result<utils::ProcessOutput, utils::ProcessError> run_tool_checked(const std::filesystem::path& program,
                                                                  std::vector<std::string> args,
                                                                  std::chrono::nanoseconds limit);

// Runs `name`, found with find_tool, through run_tool, and gives its
// standard output, invalid UTF-8 replaced by U+FFFD, trimmed of white space.
// None when the tool is not found, cannot run, times out, exits with a
// status other than 0 or prints nothing but white space.
std::optional<std::string> tool_output_text(const Context& context, const std::string& name,
                                            std::vector<std::string> args, std::chrono::nanoseconds limit);

}  // namespace nimbrel_endpoint_cli::collectors
