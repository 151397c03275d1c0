// The probe types of the registry.
#pragma once

#include "probes/mod.hpp"

namespace nimbrel_endpoint_cli::probes {

// Names in registry order.
inline constexpr const char* kProbeNames[] = {
    "agents", "cli_agents", "homebrew", "node", "python", "mcp_servers",
    "browser_extensions", "ide_extensions", "agent_skills", "node_config", "tessit",
};

}  // namespace nimbrel_endpoint_cli::probes
