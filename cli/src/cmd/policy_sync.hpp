// The `policy-sync` command.
#pragma once

#include "command_line.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::policy_sync {

// Fetches the package policy, stores it and invokes the guard binary. The
// caller has made sure `api_key` is present and not empty.
Status run(const PolicySync& options);

}  // namespace nimbrel_endpoint_cli::cmd::policy_sync
