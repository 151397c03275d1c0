// The `self-update` command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::update {

// Compares the latest published version with this one and, as that decides,
// downloads the release and reinstalls the program in place.
Status run(const std::optional<std::filesystem::path>& prefix);

}  // namespace nimbrel_endpoint_cli::cmd::update
