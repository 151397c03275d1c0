// The `self-reconfigure` command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::reconfigure {

// Rewrites the daemon's environment file and service unit with the new key
// and/or endpoint and restarts the timer. `plist_path` has no effect on Linux.
Status run(const std::optional<std::string>& api_key, const std::optional<std::string>& endpoint,
           const std::optional<std::filesystem::path>& plist_path, const std::optional<std::filesystem::path>& env_file,
           const std::optional<std::filesystem::path>& service_file);

}  // namespace nimbrel_endpoint_cli::cmd::reconfigure
