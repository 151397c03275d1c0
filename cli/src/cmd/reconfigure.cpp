#include "cmd/reconfigure.hpp"

namespace nimbrel_endpoint_cli::cmd::reconfigure {

Status run(const std::optional<std::string>& /*api_key*/, const std::optional<std::string>& /*endpoint*/,
           const std::optional<std::filesystem::path>& /*plist_path*/,
           const std::optional<std::filesystem::path>& /*env_file*/,
           const std::optional<std::filesystem::path>& /*service_file*/) {
    return Error("the `self-reconfigure` command is not available in this build");
}

}  // namespace nimbrel_endpoint_cli::cmd::reconfigure
