#include "cmd/uninstall.hpp"

namespace nimbrel_endpoint_cli::cmd::uninstall {

Status run(const SelfUninstall& /*options*/) { return Error("the `self-uninstall` command is not available in this build"); }

}  // namespace nimbrel_endpoint_cli::cmd::uninstall
