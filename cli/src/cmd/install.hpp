// The `self-install` command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::install {

// Installs the program into the install directory (with its helper tools unless
// `skip_deps`), and with `daemon` the systemd service and timer that run
// `collect` every `interval` seconds. With `daemon` the caller has made sure
// `api_key` is present and not empty.
Status run(const std::optional<std::filesystem::path>& prefix, bool daemon, std::uint64_t interval,
           const std::optional<std::string>& api_key, const std::string& endpoint, bool skip_deps);

}  // namespace nimbrel_endpoint_cli::cmd::install
