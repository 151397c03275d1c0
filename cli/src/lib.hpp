// The library's entry: parse the command line and dispatch.
#pragma once

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli {

// Parses the process arguments and runs the command. Usage errors, help and
// version output end the process inside (status 2, or 0 for help/version).
Status run(int argc, char** argv);

}  // namespace nimbrel_endpoint_cli
