// Tools installed beside the running program.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::utils::bundled {

// The path of the running program (from /proc/self/exe, links resolved), or
// the system's error.
Result<std::filesystem::path> current_exe();

// The directory of the running program (from /proc/self/exe, links
// resolved), or none.
std::optional<std::filesystem::path> program_dir();

// The file `name` beside the running program, when it is a regular file
// (links followed; execute permission is not checked).
std::optional<std::filesystem::path> resolve(std::string_view name);

// The same lookup in a given program directory (none: nothing is found).
std::optional<std::filesystem::path> resolve_in(const std::optional<std::filesystem::path>& dir,
                                                std::string_view name);

}  // namespace nimbrel_endpoint_cli::utils::bundled
