// Node packages: how one installed package becomes a Component, how a
// node_modules directory is listed, and the npm collectors (the machine's
// global packages, the Node version managers of one home, and the projects
// found by walking one home).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/dir_scan.hpp"
#include "cache/mod.hpp"
#include "collectors/mod.hpp"
#include "collectors/support.hpp"
#include "utils/error.hpp"
#include "utils/home_fs.hpp"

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
// Manifests

// What a package.json says of the package.
struct Manifest {
    std::optional<std::string> name;  // trimmed; none when missing or blank
    std::string version;              // as written, never blank
    bool operator==(const Manifest&) const = default;
};

// Reads the "name" and "version" members of a package.json document from
// the parser's events (other members are checked and dropped unbuilt; a
// member given twice, a value that is neither text nor null, or text that
// is not a JSON object makes it unreadable). One leading UTF-8 byte-order
// mark is accepted, as npm accepts it. None when unreadable or when the
// version is missing or blank.
std::optional<Manifest> parse_manifest(std::string_view bytes);

// parse_manifest of "package.json" in `dir`, read with
// read_manifest_no_follow (collectors/support.hpp); none when that fails.
std::optional<Manifest> read_package_manifest(const std::filesystem::path& dir);
// parse_manifest of "package.json" in the package directory `rel` below
// `parent` ("" for `parent` itself), no step followed, capped at
// utils::kHomeFileCap.
std::optional<Manifest> read_package_manifest(const utils::Dir& parent, std::string_view rel);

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

// A package directory as listed below a handle: its name and its path
// relative to the listed directory ("lodash", "@babel/core").
struct ListedPackage {
    std::string name;
    std::string rel;
};

// package_dirs below a handle, appending to `out`; each scope folder is
// opened without following a link and, with a stamp, added to it (as `rel`
// joined with its name). False when `dir` cannot be listed.
bool list_packages(const utils::Dir& dir, std::string_view top_tag, std::string_view scoped_tag,
                   std::vector<ListedPackage>& out, cache::FolderStamp* stamp = nullptr, std::string_view rel = {});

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

// scan_node_modules below a handle, every step opened without following a
// link. With a stamp, each folder listed (the directory, its scope folders,
// every nested node_modules, also those of packages without a readable
// manifest) is added to it before it is listed; with `check_only` nothing
// but those folders is read and no component is given (the check of
// cached_tree_scan).
std::vector<Component> scan_node_modules(const utils::Dir& dir, std::string_view top_tag, std::string_view scoped_tag,
                                         cache::FolderStamp* stamp = nullptr, bool check_only = false);

// The packages in the node_modules nested inside the package directory
// `package_rel` below `parent`, and below them, as scan_node_modules lists
// nested trees (the package itself is not included).
std::vector<Component> scan_nested_node_modules(const utils::Dir& parent, std::string_view package_rel,
                                                std::string_view top_tag, std::string_view scoped_tag);

// scan_node_modules of `dir` through the scan cache under `tool_id`, valid
// while every folder the scan lists is unchanged (cache::cached_tree_scan).
std::vector<Component> cached_node_modules_scan(const cache::SharedCache& cache, std::string_view tool_id,
                                                const utils::Dir& dir, std::string_view top_tag,
                                                std::string_view scoped_tag);

// ---------------------------------------------------------------------------
// Collectors

// The machine's global npm packages: osquery's npm_packages table, else
// "npm list --global --json --depth=0" (with "npm root -g" for the paths),
// followed by the packages nested inside each package of that root.
class NpmCollector {
public:
    explicit NpmCollector(const Context& context) : context_(context) {}

    Result<std::vector<Component>> collect() const;

private:
    Context context_;
};

// The global package trees of the Node installations that version managers
// (nvm, fnm, volta) keep in one home, and ~/.npm-global.
class NpmUserScopedCollector {
public:
    NpmUserScopedCollector(const Context& context, Home home) : context_(context), home_(std::move(home)) {}

    // The roots searched, in order: their handles, and their paths.
    std::vector<utils::Dir> open_roots() const;
    std::vector<std::filesystem::path> roots() const;
    Result<std::vector<Component>> collect() const;

private:
    Context context_;
    Home home_;
};

// The node_modules directories of every project found by walking one home
// within the context's project walk bounds. The components come merged by
// package URL, as the probe merges them, with the trees taken in the order
// of their paths.
class NpmProjectCollector {
public:
    NpmProjectCollector(const Context& context, Home home) : context_(context), home_(std::move(home)) {}

    Result<std::vector<Component>> collect() const;

    // What the walk's visitor does with one directory: nothing (none) unless
    // its last component is exactly "node_modules"; then the cached scan of
    // it followed by its pnpm virtual store.
    static std::optional<std::vector<Component>> visit(const utils::Dir& dir, const cache::SharedCache& cache);

private:
    Context context_;
    Home home_;
};

}  // namespace nimbrel_endpoint_cli::collectors::npm
