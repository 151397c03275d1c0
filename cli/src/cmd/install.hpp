// The `self-install` command.
#pragma once

#include "command_line.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::install {

// Installs the program into the install directory (with its helper tools unless
// `skip_deps`), and with `daemon` the systemd service and timer that run
// `collect` every `interval` seconds. With `daemon` the caller has made sure
// `api_key` is present and not empty.
Status run(const SelfInstall& options);

}  // namespace nimbrel_endpoint_cli::cmd::install
