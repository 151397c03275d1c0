// The `self-uninstall` command.
#pragma once

#include "command_line.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::uninstall {

// Stops and removes the daemon, the run logs, the installed program and the
// helper tools it installed.
Status run(const SelfUninstall& options);

}  // namespace nimbrel_endpoint_cli::cmd::uninstall
