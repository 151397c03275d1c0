// The `self-reconfigure` command.
#pragma once

#include "command_line.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::reconfigure {

Status run(const SelfReconfigure& options);

}  // namespace nimbrel_endpoint_cli::cmd::reconfigure
