#include "cmd/set_interval.hpp"

namespace nimbrel_endpoint_cli::cmd::set_interval {

Status run(std::uint64_t /*interval*/, const std::optional<std::filesystem::path>& /*plist_path*/,
           const std::optional<std::filesystem::path>& /*timer_path*/) {
    return Error("the `set-interval` command is not available in this build");
}

}  // namespace nimbrel_endpoint_cli::cmd::set_interval
