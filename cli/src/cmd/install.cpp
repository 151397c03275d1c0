#include "cmd/install.hpp"

namespace nimbrel_endpoint_cli::cmd::install {

Status run(const SelfInstall& /*options*/) {
    return Error("the `self-install` command is not available in this build");
}

}  // namespace nimbrel_endpoint_cli::cmd::install
