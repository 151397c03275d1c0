#include "cmd/set_interval.hpp"

namespace nimbrel_endpoint_cli::cmd::set_interval {

Status run(const SetInterval& /*options*/) { return Error("the `set-interval` command is not available in this build"); }

}  // namespace nimbrel_endpoint_cli::cmd::set_interval
