// The `self-reconfigure` command.
#pragma once

#include "command_line.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::reconfigure {

// Rewrites the daemon's environment file and service unit with the new key
// and/or endpoint and restarts the timer. `plist_path` has no effect on Linux.
Status run(const SelfReconfigure& options);

}  // namespace nimbrel_endpoint_cli::cmd::reconfigure
