// Node package manifests and components, the node_modules scan, and the npm
// collectors.
#include "collectors/npm.hpp"

#include <unordered_map>
#include <utility>

#include "cache/dir_scan.hpp"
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
    std::optional<std::string> name;
    std::optional<std::string> version;
};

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
    auto doc = json::parse(bytes);
    if (!doc.ok()) return std::nullopt;
    auto fields = read_name_version(doc.value());
    if (!fields.ok() || !fields->version) return std::nullopt;
    if (utils::trim_unicode(*fields->version).empty()) return std::nullopt;
    Manifest m;
    m.version = std::move(*fields->version);
    if (fields->name) {
        std::string name = trimmed(*fields->name);
        if (!name.empty()) m.name = std::move(name);
    }
    return m;
}

std::optional<Manifest> read_package_manifest(const fs::path& dir) {
    auto bytes = read_manifest_no_follow(dir / "package.json");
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
        const auto slash = name.find('/', 1);
        if (slash != std::string_view::npos) {
            scoped = true;
            scope = name.substr(1, slash - 1);
            part = name.substr(slash + 1);
        }
    }
    // "npm" is a valid type, and every name and namespace is accepted for it.
    auto purl = utils::purl::PackageUrl::create("npm", part);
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
    c.purl = npm_purl(name, version);
    PackageDetails details;
    details.paths = std::move(paths);
    c.details = ComponentDetails(std::move(details));
    return c;
}

std::vector<PackageDir> package_dirs(const fs::path& dir, std::string_view top_tag, std::string_view scoped_tag) {
    std::vector<PackageDir> out;
    iter_entries(dir, top_tag, [&](const DirEntry& entry) {
        if (entry.type != DirEntry::Type::Directory) return;
        if (!utils::is_valid_utf8(entry.name) || starts_with(entry.name, '.')) return;
        if (!starts_with(entry.name, '@')) {
            out.push_back(PackageDir{entry.name, entry.path});
            return;
        }
        const std::string_view scope = std::string_view(entry.name).substr(1);
        iter_entries(entry.path, scoped_tag, [&](const DirEntry& inner) {
            if (inner.type != DirEntry::Type::Directory) return;
            if (!utils::is_valid_utf8(inner.name) || starts_with(inner.name, '.')) return;
            std::string name = "@";
            name += scope;
            name += '/';
            name += inner.name;
            out.push_back(PackageDir{std::move(name), inner.path});
        });
    });
    return out;
}

namespace {

void scan_level(const fs::path& dir, std::string_view top_tag, std::string_view scoped_tag, unsigned level,
                std::vector<Component>& out) {
    std::vector<fs::path> nested;
    for (PackageDir& pkg : package_dirs(dir, top_tag, scoped_tag)) {
        auto manifest = read_package_manifest(pkg.dir);
        if (!manifest) continue;
        const std::string& name = manifest->name ? *manifest->name : pkg.name;
        out.push_back(npm_component(name, manifest->version, {utils::path_text(pkg.dir)}));
        if (level < kMaxNestedLevels) {
            fs::path inner = pkg.dir / "node_modules";
            if (is_real_dir(inner)) nested.push_back(std::move(inner));
        }
    }
    for (const fs::path& inner : nested) scan_level(inner, top_tag, scoped_tag, level + 1, out);
}

}  // namespace

std::vector<Component> scan_node_modules(const fs::path& dir, std::string_view top_tag, std::string_view scoped_tag) {
    std::vector<Component> out;
    scan_level(dir, top_tag, scoped_tag, 0, out);
    return out;
}

// ---------------------------------------------------------------------------
// Collectors

namespace {

std::optional<std::vector<Component>> from_osquery(const Context& context) {
    if (!context.osquery) return std::nullopt;
    auto client = context.osquery();
    if (!client.ok()) return std::nullopt;
    static constexpr std::string_view kSql = "SELECT name, version, path FROM npm_packages LIMIT 50000";
    auto rows = client.value().query_with_timeout(kSql, context.limits.osquery);
    if (!rows.ok() || rows.value().empty()) return std::nullopt;
    std::vector<Component> out;
    for (const osquery::Row& row : rows.value()) {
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
    const json::Value* deps = nullptr;
    const json::FieldRule rules[] = {
        {"dependencies", false,
         [&deps](const json::Value& v) -> Status {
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
        if (!entry.ok()) return std::nullopt;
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
    if (auto out = run_tool(*npm, {"root", "-g"}, limit); out && out->status.success()) {
        if (utils::is_valid_utf8(out->stdout_bytes)) {
            std::string_view text = utils::trim_unicode(out->stdout_bytes);
            if (!text.empty()) root = fs::path(std::string(text));
        }
    }

    auto listed = run_tool(*npm, {"list", "--global", "--json", "--depth=0"}, limit);
    if (!listed) return {};
    auto deps = parse_npm_list(listed->stdout_bytes);
    if (!deps) return {};

    std::vector<Component> out;
    for (ListedDep& dep : *deps) {
        if (utils::trim_unicode(dep.key).empty()) {
            NLOG_WARN(kTarget, "dropping package with empty name from npm list output",
                      log::field("collector", "npm"));
            continue;
        }
        std::optional<fs::path> dir;
        if (root) dir = *root / dep.key;
        std::string name;
        if (dep.entry.name) name = trimmed(*dep.entry.name);
        if (name.empty() && dir) {
            if (auto manifest = read_package_manifest(*dir); manifest && manifest->name) name = *manifest->name;
        }
        if (name.empty()) name = dep.key;
        std::vector<std::string> paths;
        if (dir) paths.push_back(utils::path_text(*dir));
        out.push_back(npm_component(name, dep.entry.version.value_or(std::string()), std::move(paths)));
    }
    return out;
}

}  // namespace

Result<std::vector<Component>> NpmCollector::collect() const {
    log::Span span(log::Level::Info, kTarget, "collect", {log::field("collector", "npm")});
    if (auto rows = from_osquery(context_)) return std::move(*rows);
    return from_npm(context_);
}

std::vector<fs::path> NpmUserScopedCollector::roots() const {
    struct VersionManager {
        std::vector<std::string> dir;
        std::vector<std::string> suffix;
    };
    static const VersionManager kManagers[] = {
        {{".nvm", "versions", "node"}, {"lib", "node_modules"}},
        {{".local", "share", "fnm", "node-versions"}, {"installation", "lib", "node_modules"}},
        {{".fnm", "node-versions"}, {"installation", "lib", "node_modules"}},
        {{".volta", "tools", "image", "node"}, {"lib", "node_modules"}},
    };
    std::vector<fs::path> roots;
    for (const VersionManager& vm : kManagers) {
        fs::path dir = home_.path;
        for (const std::string& step : vm.dir) dir /= step;
        enumerate_version_dirs(dir, vm.suffix, kVersionDirsTag, roots);
    }
    // ~/.npm-global is accepted through a link (npm's documented set-up
    // often points it elsewhere).
    fs::path npm_global = home_.path / ".npm-global" / "lib" / "node_modules";
    std::error_code ec;
    if (fs::is_directory(npm_global, ec)) roots.push_back(std::move(npm_global));
    return roots;
}

Result<std::vector<Component>> NpmUserScopedCollector::collect() const {
    log::Span span(log::Level::Info, kTarget, "collect",
                   {log::field("collector", "npm_user_scoped"), log::display("home", utils::path_text(home_.path))});
    std::vector<Component> out;
    for (const fs::path& root : roots()) {
        auto found = cache::cached_dir_scan(context_.cache, kUserScopedToolId, root, [&root] {
            return scan_node_modules(root, kUserScopedPackagesTag, kUserScopedScopedTag);
        });
        for (Component& c : found) out.push_back(std::move(c));
    }
    return out;
}

std::optional<std::vector<Component>> NpmProjectCollector::visit(const fs::path& dir, const cache::SharedCache& cache) {
    if (dir.filename().native() != "node_modules") return std::nullopt;
    std::vector<Component> out = cache::cached_dir_scan(cache, kProjectToolId, dir, [&dir] {
        return scan_node_modules(dir, kProjectPackagesTag, kProjectScopedTag);
    });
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
    cache::SharedCache cache = context_.cache;
    return utils::walk_home<Component>(home_.path, walk.budget, walk.depth_limit, walk.parallelism,
                                       [cache](const fs::path& dir) { return visit(dir, cache); });
}

}  // namespace nimbrel_endpoint_cli::collectors::npm
