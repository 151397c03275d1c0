// pnpm: the virtual store of a project's node_modules, and the packages of
// pnpm's global root.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cache/mod.hpp"
#include "collectors/mod.hpp"
#include "collectors/support.hpp"
#include "utils/error.hpp"
#include "utils/home_fs.hpp"

namespace nimbrel_endpoint_cli::collectors::pnpm {

inline constexpr const char* kTarget = "nimbrel_endpoint_cli::collectors::pnpm";
inline constexpr std::string_view kStoreTag = "pnpm_virtual_store";
inline constexpr std::string_view kProjectToolId = "pnpm_project";

struct StoreItem {
    std::string name;
    std::string version;
    std::filesystem::path dir;  // the package directory inside the store entry
    bool operator==(const StoreItem&) const = default;
};

// The packages of a pnpm store directory (the ".pnpm" inside a node_modules
// directory), in listing order. Each store entry that is a directory names
// its package: "lodash@4.17.21" (or a name alone) holds
// node_modules/lodash, "@babel+core@7.22.0" holds node_modules/@babel/core;
// a scoped entry without "+" is skipped after a DEBUG event. An entry counts
// when its package directory's manifest gives a version; the name is the
// manifest's, else the one from the entry's name. Never fails. Inside the
// store no link is followed: not as an entry, not as its node_modules, its
// scope folder, its package directory or its manifest.
std::vector<StoreItem> enumerate_pnpm_virtual_store(const utils::Dir& store);
// The same for a store given by its path (a link as the store itself is
// followed).
std::vector<StoreItem> enumerate_pnpm_virtual_store(const std::filesystem::path& store);

// The packages of the pnpm virtual store ".pnpm" directly inside a
// node_modules directory (a real directory, not a link), through the scan
// cache under "pnpm_project" and the store's own modification time; empty
// when there is no such store. Never fails. The npm project collector's
// visitor calls it for every node_modules directory it accepts.
std::vector<Component> collect_pnpm_virtual_store(const utils::Dir& node_modules, const cache::SharedCache& cache);
std::vector<Component> collect_pnpm_virtual_store(const std::filesystem::path& node_modules,
                                                  const cache::SharedCache& cache);

// The packages of pnpm's global root ("pnpm root -g", under the context's
// pnpm limit): the packages of that node_modules directory; empty when pnpm
// is absent or fails.
class PnpmGlobalCollector {
public:
    explicit PnpmGlobalCollector(const Context& context) : context_(context) {}

    Result<std::vector<Component>> collect() const;

private:
    Context context_;
};

}  // namespace nimbrel_endpoint_cli::collectors::pnpm
