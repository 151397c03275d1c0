#include "cmd/install.hpp"

namespace nimbrel_endpoint_cli::cmd::install {

Status run(const std::optional<std::filesystem::path>& /*prefix*/, bool /*daemon*/, std::uint64_t /*interval*/,
           const std::optional<std::string>& /*api_key*/, const std::string& /*endpoint*/, bool /*skip_deps*/) {
    return Error("the `self-install` command is not available in this build");
}

}  // namespace nimbrel_endpoint_cli::cmd::install
