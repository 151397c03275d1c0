#include "cmd/policy_sync.hpp"

namespace nimbrel_endpoint_cli::cmd::policy_sync {

Status run(const std::optional<std::string>& /*api_url*/, const std::string& /*api_key*/) {
    return Error("the `policy-sync` command is not available in this build");
}

}  // namespace nimbrel_endpoint_cli::cmd::policy_sync
