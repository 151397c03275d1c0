// The `set-interval` command.
#pragma once

#include "command_line.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::set_interval {

Status run(const SetInterval& options);

}  // namespace nimbrel_endpoint_cli::cmd::set_interval
