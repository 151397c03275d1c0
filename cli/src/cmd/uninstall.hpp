// The `self-uninstall` command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::uninstall {

// Stops and removes the daemon, the run logs, the installed program and the
// helper tools it installed.
Status run(const std::optional<std::filesystem::path>& prefix);

}  // namespace nimbrel_endpoint_cli::cmd::uninstall
