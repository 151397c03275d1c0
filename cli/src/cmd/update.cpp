#include "cmd/update.hpp"

namespace nimbrel_endpoint_cli::cmd::update {

Status run(const std::optional<std::filesystem::path>& /*prefix*/) {
    return Error("the `self-update` command is not available in this build");
}

}  // namespace nimbrel_endpoint_cli::cmd::update
