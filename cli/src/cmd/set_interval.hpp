// The `set-interval` command.
#pragma once

#include "command_line.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::set_interval {

// Rewrites the timer unit's interval and restarts the timer. `plist_path` is
// accepted but not used on Linux.
Status run(const SetInterval& options);

}  // namespace nimbrel_endpoint_cli::cmd::set_interval
