// yarn's global packages.
#include "collectors/yarn.hpp"

#include "collectors/npm.hpp"

namespace nimbrel_endpoint_cli::collectors::yarn {

// Asks yarn for its global directory and scans the node_modules below it; no answer from the tool
// gives an empty list, not an error.
Result<std::vector<Component>> YarnGlobalCollector::collect() const {
    auto dir = tool_output_text(context_, "yarn", {"global", "dir"}, context_.limits.yarn);
    if (!dir) return std::vector<Component>{};
    return npm::scan_node_modules(std::filesystem::path(*dir) / "node_modules", npm::kUserScopedPackagesTag,
                                  npm::kUserScopedScopedTag);
}

}  // namespace nimbrel_endpoint_cli::collectors::yarn
