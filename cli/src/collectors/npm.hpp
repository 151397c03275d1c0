// Node packages: how one installed package becomes a Component, how a
// node_modules directory is listed, and the npm collectors (the machine's
// global packages, the Node version managers of one home, and the projects
// found by walking one home).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/mod.hpp"
#include "collectors/mod.hpp"
#include "osquery/client.hpp"
#include "utils/error.hpp"
#include "utils/walk.hpp"

namespace nimbrel_endpoint_cli::collectors::npm {

inline constexpr const char* kTarget = "nimbrel_endpoint_cli::collectors::npm";

// Context tags of the directory listings (they appear only in the DEBUG
// event of an entry that cannot be read).
inline constexpr std::string_view kUserScopedPackagesTag = "npm_user_scoped/packages";
inline constexpr std::string_view kUserScopedScopedTag = "npm_user_scoped/scoped_packages";
inline constexpr std::string_view kProjectPackagesTag = "npm_project/node_modules";
inline constexpr std::string_view kProjectScopedTag = "npm_project/scoped";
inline constexpr std::string_view kVersionDirsTag = "npm_user_scoped/version_dirs";

// Scan-cache tool ids.
inline constexpr std::string_view kUserScopedToolId = "npm";
inline constexpr std::string_view kProjectToolId = "npm_project";

// ---------------------------------------------------------------------------
// Directory entries and manifests

struct DirEntry {
    // The entry's own type, links not followed. Unknown: it could not be read.
    enum class Type { Unknown, Directory, Symlink, Other };
    std::string name;  // the raw bytes of the entry's name
    std::filesystem::path path;
    Type type = Type::Unknown;
};

// Lists `dir` ("." and ".." left out) and hands each entry to `fn`, in
// listing order. Returns false, logging nothing, when the listing cannot be
// opened. An entry that cannot be read is skipped after DEBUG "read_dir entry
// failed; skipping" with `error` and `context`; the listing ends there.
bool iter_entries(const std::filesystem::path& dir, std::string_view context,
                  const std::function<void(const DirEntry&)>& fn);

// The whole file, read without following a link at its last component and
// only when it is a regular file; no size limit. The error carries the
// system's error text. Logs nothing.
Result<std::string> read_manifest_no_follow(const std::filesystem::path& path);

// What a package.json says of the package.
struct Manifest {
    std::optional<std::string> name;  // trimmed; none when missing or blank
    std::string version;              // as written, never blank
    bool operator==(const Manifest&) const = default;
};

// Reads the "name" and "version" members of a package.json document (other
// members are ignored; a member given twice, a value that is neither text
// nor null, or text that is not a JSON object makes it unreadable). None
// when unreadable or when the version is missing or blank.
std::optional<Manifest> parse_manifest(std::string_view bytes);

// parse_manifest of "package.json" in `dir`, read with
// read_manifest_no_follow; none when that fails.
std::optional<Manifest> read_package_manifest(const std::filesystem::path& dir);

// ---------------------------------------------------------------------------
// Components and node_modules listings

// The npm component: type package, provider npm, namespace "npm", the name
// and version unchanged, the package URL (a scoped name's scope, without its
// "@", as the URL's namespace; the version only when not empty) and package
// details listing `paths`.
Component npm_component(std::string_view name, std::string_view version, std::vector<std::string> paths);

// The package URL text of npm_component.
std::string npm_purl(std::string_view name, std::string_view version);

struct PackageDir {
    std::string name;  // directory name, or "@scope/name" inside a scope
    std::filesystem::path dir;
    bool operator==(const PackageDir&) const = default;
};

// The package directories of a node_modules directory, in listing order:
// every entry that is itself a directory (links are not) with a UTF-8 name
// that does not begin with "."; a "@scope" entry is replaced by its
// subdirectories under the same rules, named "@scope/name". Never fails.
std::vector<PackageDir> package_dirs(const std::filesystem::path& dir, std::string_view top_tag,
                                     std::string_view scoped_tag);

// How many levels of node_modules nested inside packages scan_node_modules
// lists below the directory it is given.
inline constexpr unsigned kMaxNestedLevels = 32;

// The components of a node_modules directory: one per package directory
// whose manifest gives a version, named by the manifest or else by the
// listing, with the package directory as its one path. After the packages
// of a level come those of the node_modules directories nested inside them
// (real directories only, links never followed), recursively down to
// kMaxNestedLevels levels below `dir`, so that the packages npm could not
// hoist are reported too. Never fails.
std::vector<Component> scan_node_modules(const std::filesystem::path& dir, std::string_view top_tag,
                                         std::string_view scoped_tag);

// The packages of the pnpm virtual store ".pnpm" directly inside a
// node_modules directory (a real directory, not a link), through the scan
// cache under "pnpm_project" and the store's own modification time; empty
// when there is no such store. Never fails. (Defined in pnpm.cpp.)
std::vector<Component> collect_pnpm_virtual_store(const std::filesystem::path& node_modules,
                                                  const cache::SharedCache& cache);

// ---------------------------------------------------------------------------
// Collectors

// Where the global collectors find their package manager, and how long they
// let it run. The defaults are the program's; tests inject their own.
struct ToolOptions {
    // PATH text for the lookup of the executable; none: the process's PATH.
    std::optional<std::string> path_value;
    // The limit of each command; none: the collector's own.
    std::optional<std::chrono::nanoseconds> timeout;
};

// Finds `name` on the options' PATH (empty and relative entries skipped).
std::optional<std::filesystem::path> find_tool(const ToolOptions& options, const std::string& name);

// Runs `name`, found with find_tool, with `args` and the working directory
// "/" under the options' limit (else `default_limit`), and gives its
// standard output, invalid UTF-8 replaced by U+FFFD, trimmed of white space.
// None when the tool is not found, cannot run, times out, exits with a
// status other than 0 or prints nothing but white space.
std::optional<std::string> tool_output_text(const ToolOptions& options, const std::string& name,
                                            std::vector<std::string> args, std::chrono::nanoseconds default_limit);

// The machine's global npm packages: osquery's npm_packages table, else
// "npm list --global --json --depth=0" (with "npm root -g" for the paths).
class NpmCollector {
public:
    using OsqueryFactory = std::function<Result<osquery::OsqueryClient, osquery::OsqueryError>()>;
    static constexpr std::chrono::seconds kNpmTimeout{30};

    struct Options {
        ToolOptions tool;
        OsqueryFactory osquery;  // null: OsqueryClient::create
        std::optional<std::chrono::nanoseconds> osquery_timeout;  // none: the client's 30 s
    };

    NpmCollector() = default;
    explicit NpmCollector(Options options) : options_(std::move(options)) {}

    Result<std::vector<Component>> collect() const;

private:
    Options options_;
};

// Appends, for each entry of `dir` that is a real directory, the entry's
// path joined with `suffix` when every step of it is a real directory.
void enumerate_version_dirs(const std::filesystem::path& dir, const std::vector<std::string>& suffix,
                            std::vector<std::filesystem::path>& result);

// The global package trees of the Node installations that version managers
// (nvm, fnm, volta) keep in one home, and ~/.npm-global.
class NpmUserScopedCollector {
public:
    NpmUserScopedCollector(std::filesystem::path home, cache::SharedCache cache)
        : home_(std::move(home)), cache_(std::move(cache)) {}

    // The roots searched, in order.
    std::vector<std::filesystem::path> roots() const;
    Result<std::vector<Component>> collect() const;

private:
    std::filesystem::path home_;
    cache::SharedCache cache_;
};

// The node_modules directories of every project found by walking one home.
class NpmProjectCollector {
public:
    struct WalkOptions {
        std::chrono::nanoseconds budget = std::chrono::seconds(120);
        unsigned depth_limit = 8;
        utils::Parallelism parallelism = utils::Parallelism::automatic();
    };

    NpmProjectCollector(std::filesystem::path home, cache::SharedCache cache)
        : home_(std::move(home)), cache_(std::move(cache)) {}
    NpmProjectCollector(std::filesystem::path home, cache::SharedCache cache, WalkOptions options)
        : home_(std::move(home)), cache_(std::move(cache)), options_(options) {}

    Result<std::vector<Component>> collect() const;

    // What the walk's visitor does with one directory: nothing (none) unless
    // its last component is exactly "node_modules"; then the cached scan of
    // it followed by its pnpm virtual store.
    static std::optional<std::vector<Component>> visit(const std::filesystem::path& dir,
                                                       const cache::SharedCache& cache);

private:
    std::filesystem::path home_;
    cache::SharedCache cache_;
    WalkOptions options_;
};

}  // namespace nimbrel_endpoint_cli::collectors::npm
