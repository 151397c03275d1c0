// The `collect` command.
#pragma once

#include "command_line.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli {

// Collects the inventory and the alerts of the real users' homes and
// publishes them as one envelope.
Status run_collect_command(const Collect& args);

}  // namespace nimbrel_endpoint_cli
