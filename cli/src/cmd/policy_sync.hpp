// The `policy-sync` command.
#pragma once

#include "command_line.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::policy_sync {

Status run(const PolicySync& options);

}  // namespace nimbrel_endpoint_cli::cmd::policy_sync
