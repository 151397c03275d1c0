// The pnpm virtual store of a project, and pnpm's global packages.
#include "collectors/pnpm.hpp"

#include <sys/stat.h>

#include "cache/dir_scan.hpp"
#include "log.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::collectors {

namespace fs = std::filesystem;

namespace pnpm {

std::vector<StoreItem> enumerate_pnpm_virtual_store(const fs::path& store) {
    std::vector<StoreItem> out;
    npm::iter_entries(store, kStoreTag, [&](const npm::DirEntry& entry) {
        if (entry.type != npm::DirEntry::Type::Directory) return;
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

Result<std::vector<Component>> PnpmGlobalCollector::collect() const {
    auto root = npm::tool_output_text(options_, "pnpm", {"root", "-g"}, kTimeout);
    if (!root) return std::vector<Component>{};
    return npm::scan_node_modules(fs::path(*root), npm::kUserScopedPackagesTag, npm::kUserScopedScopedTag);
}

}  // namespace pnpm

namespace npm {

std::vector<Component> collect_pnpm_virtual_store(const fs::path& node_modules, const cache::SharedCache& cache) {
    fs::path store = node_modules / ".pnpm";
    struct stat st {};
    if (::lstat(store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return cache::cached_dir_scan(cache, pnpm::kProjectToolId, store, [&store] {
        std::vector<Component> out;
        for (pnpm::StoreItem& item : pnpm::enumerate_pnpm_virtual_store(store))
            out.push_back(npm_component(item.name, item.version, {utils::utf8_lossy(item.dir.native())}));
        return out;
    });
}

}  // namespace npm

}  // namespace nimbrel_endpoint_cli::collectors
