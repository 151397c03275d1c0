/*
 * Runs the collect command by passing its arguments on with the system environment.
 */
#include "collect.hpp"

#include "pipeline.hpp"

namespace nimbrel_endpoint_cli {

Status run_collect_command(const Collect& args) {
    return run_collect_command_with(args, CollectEnvironment::system());
}

}  // namespace nimbrel_endpoint_cli
