// Environment variables of the running process.
#include "utils/env.hpp"

#include <cstdlib>

namespace nimbrel_endpoint_cli::utils {

std::optional<std::string> env_var(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // Building a std::string from a null pointer is undefined, so an unset variable has to be
    // caught first. The copy below stays valid if the environment changes later.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> non_empty_env_var(const std::string& name) {
    std::optional<std::string> value = env_var(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

}  // namespace nimbrel_endpoint_cli::utils
