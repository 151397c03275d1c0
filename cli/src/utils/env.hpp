// Environment variables of the running process.
#pragma once

#include <optional>
#include <string>

namespace nimbrel_endpoint_cli::utils {

// The variable's value; absent when it is not set. A variable that is set
// but empty gives the empty text.
std::optional<std::string> env_var(const std::string& name);

// The variable's value; absent when it is not set or empty.
std::optional<std::string> non_empty_env_var(const std::string& name);

}  // namespace nimbrel_endpoint_cli::utils
