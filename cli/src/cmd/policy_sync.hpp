// The `policy-sync` command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::policy_sync {

// Fetches the package policy, stores it and invokes the guard binary.
// `api_key` is never empty: the caller refuses an absent or empty key.
Status run(const std::optional<std::string>& api_url, const std::string& api_key);

}  // namespace nimbrel_endpoint_cli::cmd::policy_sync
