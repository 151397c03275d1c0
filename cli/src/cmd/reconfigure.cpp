#include "cmd/reconfigure.hpp"

namespace nimbrel_endpoint_cli::cmd::reconfigure {

Status run(const SelfReconfigure& /*options*/) { return Error("the `self-reconfigure` command is not available in this build"); }

}  // namespace nimbrel_endpoint_cli::cmd::reconfigure
