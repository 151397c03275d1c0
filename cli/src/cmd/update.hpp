// The `self-update` command.
#pragma once

#include "command_line.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::update {

// Compares the latest published version with this one and, as that decides,
// downloads the release and reinstalls the program in place.
Status run(const SelfUpdate& options);

}  // namespace nimbrel_endpoint_cli::cmd::update
