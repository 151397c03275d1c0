// The `self-update` command.
#pragma once

#include "command_line.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::update {

Status run(const SelfUpdate& options);

}  // namespace nimbrel_endpoint_cli::cmd::update
