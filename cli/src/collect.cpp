#include "collect.hpp"

namespace nimbrel_endpoint_cli {

Status run_collect_command(const Collect& /*args*/) {
    return Error("the `collect` command is not available in this build");
}

}  // namespace nimbrel_endpoint_cli
