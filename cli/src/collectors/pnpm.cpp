// The pnpm virtual store of a project, and pnpm's global packages.
#include "collectors/pnpm.hpp"

#include "cache/dir_scan.hpp"
#include "collectors/npm.hpp"
#include "log.hpp"
#include "utils/fs.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::collectors::pnpm {

namespace fs = std::filesystem;

std::vector<StoreItem> enumerate_pnpm_virtual_store(const fs::path& store) {
    std::vector<StoreItem> out;
    iter_entries(store, kStoreTag, [&](const DirEntry& entry) {
        if (entry.type != DirEntry::Type::Directory) return;
        if (!utils::is_valid_utf8(entry.name)) return;
        const std::string_view name = entry.name;
        std::string derived;
        fs::path dir = entry.path / "node_modules";
        if (name.front() != '@') {
            derived = std::string(name.substr(0, name.find('@')));
            dir /= derived;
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
            dir /= "@" + std::string(scope);
            dir /= std::string(package);
        }
        auto manifest = npm::read_package_manifest(dir);
        if (!manifest) return;
        out.push_back(StoreItem{manifest->name ? std::move(*manifest->name) : std::move(derived),
                                std::move(manifest->version), std::move(dir)});
    });
    return out;
}

std::vector<Component> collect_pnpm_virtual_store(const fs::path& node_modules, const cache::SharedCache& cache) {
    fs::path store = node_modules / ".pnpm";
    if (!is_real_dir(store)) return {};
    return cache::cached_dir_scan(cache, kProjectToolId, store, [&store] {
        std::vector<Component> out;
        for (StoreItem& item : enumerate_pnpm_virtual_store(store))
            out.push_back(npm::npm_component(item.name, item.version, {utils::path_text(item.dir)}));
        return out;
    });
}

Result<std::vector<Component>> PnpmGlobalCollector::collect() const {
    auto root = tool_output_text(context_, "pnpm", {"root", "-g"}, context_.limits.pnpm);
    if (!root) return std::vector<Component>{};
    return npm::scan_node_modules(fs::path(*root), npm::kUserScopedPackagesTag, npm::kUserScopedScopedTag);
}

}  // namespace nimbrel_endpoint_cli::collectors::pnpm
