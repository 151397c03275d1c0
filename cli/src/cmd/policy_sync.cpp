#include "cmd/policy_sync.hpp"

namespace nimbrel_endpoint_cli::cmd::policy_sync {

Status run(const PolicySync& /*options*/) { return Error("the `policy-sync` command is not available in this build"); }

}  // namespace nimbrel_endpoint_cli::cmd::policy_sync
