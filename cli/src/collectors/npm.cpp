// Node package manifests and components, the node_modules scan, and the npm
// collectors.
#include "collectors/npm.hpp"

#include <cerrno>
#include <unordered_map>
#include <utility>

#include "cache/dir_scan.hpp"
#include "utils/home_fs.hpp"
#include "collectors/merge.hpp"
#include "collectors/pnpm.hpp"
#include "log.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/purl.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::collectors::npm {

namespace fs = std::filesystem;
namespace json = utils::json;

namespace {

bool starts_with(std::string_view s, char c) { return !s.empty() && s.front() == c; }

std::string trimmed(std::string_view text) { return std::string(utils::trim_unicode(text)); }

// {"name": text|null, "version": text|null}, other members ignored.
struct NameVersion {
    // Both members stay empty for a missing or null value, so callers choose the fallback
    // themselves.
    std::optional<std::string> name;
    std::optional<std::string> version;
};

// Used for one entry of the npm list output; parse_manifest fills the same struct from parser
// events instead. A value that is not an object is an error, which makes parse_npm_list give up on
// the whole output.
Result<NameVersion> read_name_version(const json::Value& v) {
    if (!v.is_object()) return json::invalid_type(v, "struct");
    NameVersion out;
    const json::FieldRule rules[] = {
        {"name", false, json::optional_into(out.name)},
        {"version", false, json::optional_into(out.version)},
    };
    Status st = json::read_fields(v, rules);
    if (!st.ok()) return std::move(st).error();
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Manifests

std::optional<Manifest> parse_manifest(std::string_view bytes) {
    // The two members are taken from the parser's events; the rest of the
    // document is checked and dropped without being built. npm itself reads
    // a manifest that begins with a byte-order mark.
    static constexpr std::string_view kKeys[] = {"name", "version"};
    auto members = read_text_members(bytes, kKeys, Bom::Accepted);
    if (!members) return std::nullopt;
    std::optional<std::string>& name = (*members)[0];
    std::optional<std::string>& version = (*members)[1];
    if (!version || utils::trim_unicode(*version).empty()) return std::nullopt;
    Manifest m;
    m.version = std::move(*version);
    if (name) {
        std::string trimmed_name = trimmed(*name);
        if (!trimmed_name.empty()) m.name = std::move(trimmed_name);
    }
    return m;
}

std::optional<Manifest> read_package_manifest(const fs::path& dir) {
    auto bytes = read_manifest_no_follow(dir / "package.json");
    if (!bytes.ok()) return std::nullopt;
    return parse_manifest(bytes.value());
}

std::optional<Manifest> read_package_manifest(const utils::Dir& parent, std::string_view rel) {
    std::string file;
    // 13 is the slash plus the 12 characters of "package.json", so the appends below need no
    // second allocation.
    file.reserve(rel.size() + 13);
    file.append(rel);
    // An empty `rel` must not gain a slash: "/package.json" would be an absolute path instead of
    // one below `parent`.
    if (!file.empty()) file += '/';
    file += "package.json";
    auto bytes = parent.read_file(file, utils::Links::NoFollow);
    if (!bytes.ok()) return std::nullopt;
    return parse_manifest(bytes.value());
}

// ---------------------------------------------------------------------------
// Components and node_modules listings

std::string npm_purl(std::string_view name, std::string_view version) {
    std::string_view scope;
    std::string_view part = name;
    bool scoped = false;
    if (starts_with(name, '@')) {
        // The search starts after the "@". For "@babel/core" the slash is at 6, so the scope is
        // substr(1, 5) = "babel" and the part is "core". A name such as "@babel" with no slash is
        // not split and goes into the URL whole, "@" included.
        const auto slash = name.find('/', 1);
        if (slash != std::string_view::npos) {
            scoped = true;
            scope = name.substr(1, slash - 1);
            part = name.substr(slash + 1);
        }
    }
    // "npm" is a valid type, and every name and namespace is accepted for it.
    auto purl = utils::purl::PackageUrl::create("npm", part);
    // A name the URL type refuses gives an empty string, so the component is still reported, only
    // without a package URL.
    if (!purl.ok()) return {};
    if (scoped) purl->with_namespace(scope);
    if (!version.empty()) purl->with_version(version);
    return purl->to_string();
}

Component npm_component(std::string_view name, std::string_view version, std::vector<std::string> paths) {
    Component c;
    c.type = ComponentType::Package;
    c.provider = ComponentProvider::Npm;
    c.namespace_ = "npm";
    c.name = std::string(name);
    c.version = std::string(version);
    // Built from the same name and version as the fields above, so the URL and the fields cannot
    // disagree. An empty version leaves the version part out of the URL.
    c.purl = npm_purl(name, version);
    PackageDetails details;
    details.paths = std::move(paths);
    c.details = ComponentDetails(std::move(details));
    return c;
}

namespace {

// Adds the folder `rel` (just opened as `dir`) to the stamp.
void stamp_folder(cache::FolderStamp* stamp, std::string_view rel, const utils::Dir& dir) {
    // A null stamp means that the caller does not cache, and nothing is recorded.
    if (stamp == nullptr) return;
    // Without a stat there is nothing to compare later, so the whole stamp is given up rather than
    // left with a gap.
    if (auto st = dir.stat()) stamp->add(rel, *st);
    else stamp->invalidate();
}

// A folder that was to be listed and could not be opened: a missing one is
// no folder, anything else (a link, no permission) is part of the state.
void stamp_unopened(cache::FolderStamp* stamp, std::string_view rel, const utils::ReadError& error) {
    if (stamp == nullptr || error.kind == utils::ReadError::Kind::NotFound) return;
    // An error that carries no system error number is recorded as EIO, so it still differs from a
    // folder that is simply missing.
    stamp->add_unlistable(rel, error.os_errno != 0 ? error.os_errno : EIO);
}

}  // namespace

bool list_packages(const utils::Dir& dir, std::string_view top_tag, std::string_view scoped_tag,
                   std::vector<ListedPackage>& out, cache::FolderStamp* stamp, std::string_view rel) {
    return iter_entries(dir, top_tag, [&](const utils::Entry& entry) {
        if (entry.type != utils::EntryType::Directory) return;
        if (!utils::is_valid_utf8(entry.name) || starts_with(entry.name, '.')) return;
        if (!starts_with(entry.name, '@')) {
            out.push_back(ListedPackage{std::string(entry.name), std::string(entry.name)});
            return;
        }
        const std::string scope_name(entry.name);
        auto scope = dir.open_dir(scope_name);
        if (!scope.ok()) {
            stamp_unopened(stamp, join_rel(rel, scope_name), scope.error());
            return;
        }
        stamp_folder(stamp, join_rel(rel, scope_name), scope.value());
        const std::string_view scope_text = std::string_view(scope_name).substr(1);
        const bool listed = iter_entries(scope.value(), scoped_tag, [&](const utils::Entry& inner) {
            if (inner.type != utils::EntryType::Directory) return;
            if (!utils::is_valid_utf8(inner.name) || starts_with(inner.name, '.')) return;
            std::string name = "@";
            name += scope_text;
            name += '/';
            name += inner.name;
            std::string at = scope_name;
            at += '/';
            at += inner.name;
            out.push_back(ListedPackage{std::move(name), std::move(at)});
        });
        if (!listed && stamp != nullptr) stamp->add_unlistable(join_rel(rel, scope_name), EACCES);
    });
}

std::vector<PackageDir> package_dirs(const fs::path& dir, std::string_view top_tag, std::string_view scoped_tag) {
    std::vector<PackageDir> out;
    // The directory given by the caller may be reached through a link; the rules against links
    // apply to the entries inside it.
    auto opened = utils::Dir::open(dir, utils::Links::Follow);
    if (!opened.ok()) return out;
    std::vector<ListedPackage> listed;
    list_packages(opened.value(), top_tag, scoped_tag, listed);
    out.reserve(listed.size());
    for (ListedPackage& p : listed) out.push_back(PackageDir{std::move(p.name), dir / p.rel});
    return out;
}

namespace {

struct Level {
    std::string_view top_tag;
    std::string_view scoped_tag;
    // Null when the result is not cached.
    cache::FolderStamp* stamp;
    std::vector<Component>* out;  // null: only the folders are listed (a check)
};

// One node_modules folder, `rel` below the scanned directory, `level` levels
// of nesting down: its packages (with `collect`), then the node_modules
// folders nested inside them. A package without a readable manifest gives
// no component and nothing of its nested folders either, but those folders
// are still listed into the stamp, so that a check, which reads no
// manifest, lists exactly the folders a scan lists.
void scan_level(const utils::Dir& dir, const std::string& rel, unsigned level, bool collect, const Level& how) {
    stamp_folder(how.stamp, rel, dir);
    std::vector<ListedPackage> packages;
    if (!list_packages(dir, how.top_tag, how.scoped_tag, packages, how.stamp, rel)) {
        if (how.stamp != nullptr) how.stamp->add_unlistable(rel, EACCES);
        return;
    }
    struct Nested {
        std::string rel;
        bool collect;
    };
    std::vector<Nested> nested;
    for (ListedPackage& pkg : packages) {
        bool found = false;
        if (collect && how.out != nullptr) {
            if (auto manifest = read_package_manifest(dir, pkg.rel)) {
                const std::string& name = manifest->name ? *manifest->name : pkg.name;
                how.out->push_back(npm_component(name, manifest->version, {utils::path_text(dir.path_of(pkg.rel))}));
                found = true;
            }
        }
        if (level < kMaxNestedLevels) nested.push_back(Nested{std::move(pkg.rel) + "/node_modules", found});
    }
    for (const Nested& n : nested) {
        // Most packages hold no node_modules: a look at the name, without
        // taking a descriptor, settles those (a missing folder is no folder
        // to the stamp either). Anything else is opened as before.
        if (absent_at(dir, n.rel.c_str())) continue;
        auto inner = dir.open_dir(n.rel);  // no link on either step
        if (!inner.ok()) {
            stamp_unopened(how.stamp, join_rel(rel, n.rel), inner.error());
            continue;
        }
        scan_level(inner.value(), join_rel(rel, n.rel), level + 1, n.collect, how);
    }
}

}  // namespace

std::vector<Component> scan_node_modules(const utils::Dir& dir, std::string_view top_tag, std::string_view scoped_tag,
                                         cache::FolderStamp* stamp, bool check_only) {
    std::vector<Component> out;
    // Level 0 and an empty `rel` stand for the directory itself. A check passes a null output and
    // therefore returns an empty vector.
    scan_level(dir, std::string(), 0, true, Level{top_tag, scoped_tag, stamp, check_only ? nullptr : &out});
    return out;
}

std::vector<Component> scan_node_modules(const fs::path& dir, std::string_view top_tag, std::string_view scoped_tag) {
    auto opened = utils::Dir::open(dir, utils::Links::Follow);
    if (!opened.ok()) return {};
    return scan_node_modules(opened.value(), top_tag, scoped_tag);
}

std::vector<Component> scan_nested_node_modules(const utils::Dir& parent, std::string_view package_rel,
                                                std::string_view top_tag, std::string_view scoped_tag) {
    std::vector<Component> out;
    const std::string rel = join_rel(package_rel, "node_modules");
    auto inner = parent.open_dir(rel);
    if (!inner.ok()) return out;
    scan_level(inner.value(), rel, 1, true, Level{top_tag, scoped_tag, nullptr, &out});
    return out;
}

std::vector<Component> cached_node_modules_scan(const cache::SharedCache& cache, std::string_view tool_id,
                                                const utils::Dir& dir, std::string_view top_tag,
                                                std::string_view scoped_tag) {
    // Scan and check run the same function and differ only in `check_only`, which keeps the
    // folders they stamp in step. A change to what one of them lists has to hold for the other
    // too.
    return cache::cached_tree_scan(cache, tool_id, dir, [&](cache::FolderStamp& stamp, bool check_only) {
        return scan_node_modules(dir, top_tag, scoped_tag, &stamp, check_only);
    });
}

// ---------------------------------------------------------------------------
// Collectors

namespace {

std::optional<std::vector<Component>> from_osquery(const Context& context) {
    static constexpr std::string_view kSql = "SELECT name, version, path FROM npm_packages LIMIT 50000";
    auto rows = osquery_rows(context, kSql);
    if (!rows) return std::nullopt;
    std::vector<Component> out;
    for (const osquery::Row& row : *rows) {
        auto name = row.find("name");
        if (name == row.end()) continue;
        if (utils::trim_unicode(name->second).empty()) {
            NLOG_WARN(kTarget, "dropping package with empty name from osquery results", log::field("collector", "npm"));
            continue;
        }
        auto version = row.find("version");
        auto path = row.find("path");
        std::vector<std::string> paths;
        if (path != row.end() && !path->second.empty()) paths.push_back(path->second);
        out.push_back(npm_component(name->second, version != row.end() ? version->second : std::string(),
                                    std::move(paths)));
    }
    return out;
}

struct ListedDep {
    std::string key;
    NameVersion entry;
};

// The `dependencies` of "npm list --json" output, in document order (a key
// given twice keeps its first place and its last entry); none when the
// output is not of that shape or has no dependencies object.
std::optional<std::vector<ListedDep>> parse_npm_list(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc.ok() || !doc->is_object()) return std::nullopt;
    // Points into `doc`, which must therefore stay alive until the loop over the members is done.
    const json::Value* deps = nullptr;
    const json::FieldRule rules[] = {
        {"dependencies", false,
         [&deps](const json::Value& v) -> Status {
             // A null is treated like a missing member: `deps` stays null and the function returns
             // none. Any other value that is not an object is an error with the same outcome.
             if (v.is_null()) return ok_status();
             if (!v.is_object()) return json::invalid_type(v, "a map");
             deps = &v;
             return ok_status();
         }},
    };
    Status st = json::read_fields(doc.value(), rules);
    if (!st.ok() || deps == nullptr) return std::nullopt;
    std::vector<ListedDep> out;
    std::unordered_map<std::string, std::size_t> index;
    for (const json::Member& m : deps->members()) {
        auto entry = read_name_version(m.value);
        // One malformed entry discards the whole output instead of giving a partial list.
        if (!entry.ok()) return std::nullopt;
        // The map holds each key's position in `out`. For the keys a, b, a, the third emplace
        // finds position 0 and replaces that entry, so the result is a (last entry), b.
        auto [it, fresh] = index.emplace(m.key, out.size());
        if (fresh) out.push_back(ListedDep{m.key, std::move(entry).value()});
        else out[it->second].entry = std::move(entry).value();
    }
    return out;
}

std::vector<Component> from_npm(const Context& context) {
    auto npm = find_tool(context, "npm");
    if (!npm) return {};
    const auto limit = context.limits.npm;

    std::optional<fs::path> root;
    // The root is optional: when this call fails or prints nothing usable, the packages below are
    // still reported, but without paths, without the manifest fallback for names and without the
    // nested scan.
    if (auto out = run_tool(*npm, {"root", "-g"}, limit); out && out->status.success()) {
        if (utils::is_valid_utf8(out->stdout_bytes)) {
            // The command ends its output with a newline, which would otherwise become part of the
            // path.
            std::string_view text = utils::trim_unicode(out->stdout_bytes);
            if (!text.empty()) root = fs::path(std::string(text));
        }
    }

    // The exit status is not checked here, unlike above: npm list exits with an error when it
    // finds problems in the tree, such as unmet dependencies, and still prints its JSON. Whether
    // the output is usable is left to parse_npm_list.
    auto listed = run_tool(*npm, {"list", "--global", "--json", "--depth=0"}, limit);
    if (!listed) return {};
    auto deps = parse_npm_list(listed->stdout_bytes);
    if (!deps) return {};

    std::vector<Component> out;
    std::vector<std::string> package_keys;  // of the packages under the root, in order
    for (ListedDep& dep : *deps) {
        if (utils::trim_unicode(dep.key).empty()) {
            NLOG_WARN(kTarget, "dropping package with empty name from npm list output",
                      log::field("collector", "npm"));
            continue;
        }
        std::optional<fs::path> dir;
        if (root) {
            dir = *root / dep.key;
            // Recorded whether or not the package has a readable manifest, so its nested packages
            // are looked for in either case.
            package_keys.push_back(dep.key);
        }
        std::string name;
        if (dep.entry.name) name = trimmed(*dep.entry.name);
        // The name is taken from the npm output first, then from the package's manifest, and last
        // from the key itself. The manifest is read only when the first is missing or blank.
        if (name.empty() && dir) {
            if (auto manifest = read_package_manifest(*dir); manifest && manifest->name) name = *manifest->name;
        }
        if (name.empty()) name = dep.key;
        std::vector<std::string> paths;
        if (dir) paths.push_back(utils::path_text(*dir));
        out.push_back(npm_component(name, dep.entry.version.value_or(std::string()), std::move(paths)));
    }
    // Then the packages npm could not hoist: those in the node_modules
    // nested inside each global package, as scan_node_modules lists them
    // (no link followed on any step, so a package linked into the global
    // root from somewhere else is not entered).
    if (root && !package_keys.empty()) {
        // The global root itself may be a link, so it is followed; the steps below it are not.
        if (auto top = utils::Dir::open(*root, utils::Links::Follow); top.ok()) {
            for (const std::string& key : package_keys) {
                for (Component& c : scan_nested_node_modules(top.value(), key, kUserScopedPackagesTag,
                                                             kUserScopedScopedTag))
                    out.push_back(std::move(c));
            }
        }
    }
    return out;
}

}  // namespace

Result<std::vector<Component>> NpmCollector::collect() const {
    log::Span span(log::Level::Info, kTarget, "collect", {log::field("collector", "npm")});
    // The two sources are alternatives and are never merged, so a package cannot be reported once
    // by each.
    if (auto rows = from_osquery(context_)) return std::move(*rows);
    return from_npm(context_);
}

// The order is fixed: the version managers as listed in the table, then ~/.npm-global. A home that
// cannot be opened, or a manager that is not installed, adds no root and is not an error.
std::vector<utils::Dir> NpmUserScopedCollector::open_roots() const {
    struct VersionManager {
        std::string_view dir;
        // The steps from one version directory down to its packages. With the first entry, a
        // version directory "v20.0.0" leads to ".nvm/versions/node/v20.0.0/lib/node_modules".
        std::vector<std::string> suffix;
    };
    static const VersionManager kManagers[] = {
        {".nvm/versions/node", {"lib", "node_modules"}},
        {".local/share/fnm/node-versions", {"installation", "lib", "node_modules"}},
        {".fnm/node-versions", {"installation", "lib", "node_modules"}},
        {".volta/tools/image/node", {"lib", "node_modules"}},
    };
    std::vector<utils::Dir> roots;
    auto home = home_.open();
    if (!home.ok()) return roots;
    for (const VersionManager& vm : kManagers) {
        // The version manager's own folder is listed as it is reached; the
        // version directories and every step of the suffix must be real
        // directories.
        auto dir = home->open_dir(vm.dir, utils::Links::Follow);
        if (dir.ok()) enumerate_version_dirs(dir.value(), vm.suffix, kVersionDirsTag, roots);
    }
    // ~/.npm-global is accepted through a link (npm's documented set-up
    // often points it elsewhere); read with the home owner's identity.
    if (auto npm_global = home->open_dir(".npm-global/lib/node_modules", utils::Links::Follow); npm_global.ok())
        roots.push_back(std::move(npm_global).value());
    return roots;
}

std::vector<fs::path> NpmUserScopedCollector::roots() const {
    std::vector<fs::path> paths;
    // The handles are opened only to learn which roots exist, and are closed when the loop ends.
    for (const utils::Dir& dir : open_roots()) paths.push_back(dir.path());
    return paths;
}

Result<std::vector<Component>> NpmUserScopedCollector::collect() const {
    log::Span span(log::Level::Info, kTarget, "collect",
                   {log::field("collector", "npm_user_scoped"), log::display("home", utils::path_text(home_.path))});
    std::vector<Component> out;
    for (const utils::Dir& root : open_roots()) {
        // Each root is cached on its own, so a change in one Node version does not force a new
        // scan of the others.
        auto found = cached_node_modules_scan(context_.cache, kUserScopedToolId, root, kUserScopedPackagesTag,
                                              kUserScopedScopedTag);
        for (Component& c : found) out.push_back(std::move(c));
    }
    return out;
}

std::optional<std::vector<Component>> NpmProjectCollector::visit(const utils::Dir& dir,
                                                                 const cache::SharedCache& cache) {
    // None says that this directory is not for this collector, which differs from an empty list
    // for a node_modules without packages. The comparison is exact, so "Node_Modules" does not
    // match.
    if (dir.path().filename().native() != "node_modules") return std::nullopt;
    std::vector<Component> out = cached_node_modules_scan(cache, kProjectToolId, dir, kProjectPackagesTag,
                                                          kProjectScopedTag);
    // The pnpm store is collected separately because its folder name begins with a dot, and
    // list_packages skips such entries.
    std::vector<Component> store = pnpm::collect_pnpm_virtual_store(dir, cache);
    if (out.empty()) return store;
    out.reserve(out.size() + store.size());
    for (Component& c : store) out.push_back(std::move(c));
    return out;
}

Result<std::vector<Component>> NpmProjectCollector::collect() const {
    log::Span span(log::Level::Info, kTarget, "collect",
                   {log::field("collector", "npm_project"), log::display("home", utils::path_text(home_.path))});
    const ProjectWalk& walk = context_.project_walk;
    auto home = home_.open();
    if (!home.ok()) return std::vector<Component>{};
    // Each tree's components are merged as soon as a walk thread has them,
    // and the result is that of the trees in the order of their paths.
    class Trees final : public utils::DirectoryVisitor {
    public:
        explicit Trees(cache::SharedCache cache) : cache_(std::move(cache)) {}
        bool offer(const utils::Dir& dir) override {
            auto found = visit(dir, cache_);
            if (!found) return false;
            merged_.add(dir.path().native(), std::move(*found));
            return true;
        }
        bool may_accept(std::string_view name) const override { return name == "node_modules"; }
        std::vector<Component> take() { return merged_.take(); }

    private:
        cache::SharedCache cache_;
        OrderedMerge merged_;
    } trees(context_.cache);
    utils::walk_directories(home.value(), walk.budget, walk.depth_limit, walk.parallelism, trees);
    return trees.take();
}

}  // namespace nimbrel_endpoint_cli::collectors::npm
