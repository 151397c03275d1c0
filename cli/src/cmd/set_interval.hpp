// The `set-interval` command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::set_interval {

// Rewrites the timer unit's interval and restarts the timer. `plist_path` is
// accepted but not used on Linux.
Status run(std::uint64_t interval, const std::optional<std::filesystem::path>& plist_path,
           const std::optional<std::filesystem::path>& timer_path);

}  // namespace nimbrel_endpoint_cli::cmd::set_interval
