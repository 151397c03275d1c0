// yarn's global packages.
#include "collectors/yarn.hpp"

namespace nimbrel_endpoint_cli::collectors::yarn {

Result<std::vector<Component>> YarnGlobalCollector::collect() const {
    auto dir = npm::tool_output_text(options_, "yarn", {"global", "dir"}, kTimeout);
    if (!dir) return std::vector<Component>{};
    return npm::scan_node_modules(std::filesystem::path(*dir) / "node_modules", npm::kUserScopedPackagesTag,
                                  npm::kUserScopedScopedTag);
}

}  // namespace nimbrel_endpoint_cli::collectors::yarn
