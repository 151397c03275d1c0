// The `self-uninstall` command.
#pragma once

#include "command_line.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::uninstall {

Status run(const SelfUninstall& options);

}  // namespace nimbrel_endpoint_cli::cmd::uninstall
