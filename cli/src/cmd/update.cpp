#include "cmd/update.hpp"

namespace nimbrel_endpoint_cli::cmd::update {

Status run(const SelfUpdate& /*options*/) { return Error("the `self-update` command is not available in this build"); }

}  // namespace nimbrel_endpoint_cli::cmd::update
