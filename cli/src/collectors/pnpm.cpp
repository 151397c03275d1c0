// The pnpm virtual store of a project, and pnpm's global packages.
#include "collectors/pnpm.hpp"

#include "cache/dir_scan.hpp"
#include "collectors/npm.hpp"
#include "log.hpp"
#include "utils/fs.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::collectors::pnpm {

namespace fs = std::filesystem;

std::vector<StoreItem> enumerate_pnpm_virtual_store(const utils::Dir& store) {
    std::vector<StoreItem> out;
    iter_entries(store, kStoreTag, [&](const utils::Entry& entry) {
        if (entry.type != utils::EntryType::Directory) return;
        if (!utils::is_valid_utf8(entry.name)) return;
        const std::string_view name = entry.name;
        std::string derived;
        // The package directory below the store: the entry's node_modules,
        // then the name (a scope folder and the name for a scoped one).
        std::string rel(name);
        rel += "/node_modules/";
        if (name.front() != '@') {
            derived = std::string(name.substr(0, name.find('@')));
            rel += derived;
        } else {
            const auto plus = name.find('+', 1);
            if (plus == std::string_view::npos) {
                NLOG_DEBUG(kTarget, "pnpm_virtual_store: skipping malformed scoped entry (no '+' separator)",
                           log::field("entry", name));
                return;
            }
            const std::string_view scope = name.substr(1, plus - 1);
            const std::string_view rest = name.substr(plus + 1);
            const std::string_view package = rest.substr(0, rest.find('@'));
            derived = "@";
            derived += scope;
            derived += '/';
            derived += package;
            rel += derived;
        }
        // Every step inside the store is examined without following a link:
        // a store entry whose node_modules or package is a link reads
        // nothing.
        auto manifest = npm::read_package_manifest(store, rel);
        if (!manifest) return;
        out.push_back(StoreItem{manifest->name ? std::move(*manifest->name) : std::move(derived),
                                std::move(manifest->version), store.path_of(rel)});
    });
    return out;
}

std::vector<StoreItem> enumerate_pnpm_virtual_store(const fs::path& store) {
    auto dir = utils::Dir::open(store, utils::Links::Follow);
    if (!dir.ok()) return {};
    return enumerate_pnpm_virtual_store(dir.value());
}

std::vector<Component> collect_pnpm_virtual_store(const utils::Dir& node_modules, const cache::SharedCache& cache) {
    // Most node_modules have no store: a look at the name settles that
    // without taking a descriptor.
    if (absent_at(node_modules, ".pnpm")) return {};
    auto store = node_modules.open_dir(".pnpm");  // a link there is no store
    if (!store.ok()) return {};
    const utils::Dir& dir = store.value();
    return cache::cached_dir_scan(cache, kProjectToolId, dir, [&dir] {
        std::vector<Component> out;
        for (StoreItem& item : enumerate_pnpm_virtual_store(dir))
            out.push_back(npm::npm_component(item.name, item.version, {utils::path_text(item.dir)}));
        return out;
    });
}

std::vector<Component> collect_pnpm_virtual_store(const fs::path& node_modules, const cache::SharedCache& cache) {
    auto dir = utils::Dir::open(node_modules, utils::Links::Follow);
    if (!dir.ok()) return {};
    return collect_pnpm_virtual_store(dir.value(), cache);
}

Result<std::vector<Component>> PnpmGlobalCollector::collect() const {
    auto root = tool_output_text(context_, "pnpm", {"root", "-g"}, context_.limits.pnpm);
    if (!root) return std::vector<Component>{};
    return npm::scan_node_modules(fs::path(*root), npm::kUserScopedPackagesTag, npm::kUserScopedScopedTag);
}

}  // namespace nimbrel_endpoint_cli::collectors::pnpm
