// Command-line AI coding agents: for each agent of a fixed table, its
// executable on PATH and the version it prints for "--version"; claude-code
// also when only its ".claude" directory exists in the running user's home.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/mod.hpp"
#include "collectors/support.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::collectors::cli_agents {

inline constexpr const char* kTarget = "nimbrel_endpoint_cli::collectors::cli_agents";

// One known agent.
struct CliAgentSpec {
    std::string_view id;                         // component name and package-URL name
    std::vector<std::string_view> binaries;      // tried on PATH in this order
    std::vector<std::string_view> home_dirs;     // relative to the running user's home
    std::optional<std::string_view> version_marker;  // the output must contain it
};

// The agents, in the order they are reported.
const std::vector<CliAgentSpec>& cli_agents();

// The version in a "--version" output: the first word (words are separated
// by runs of Unicode white space) that either starts with an ASCII digit,
// holds a "." and has nothing but digits and "." (the word as it is), or,
// without its leading "v" characters, has before its first "-" at least two
// "."-separated parts that are each an unsigned 32-bit decimal number (the
// word without its leading "v" characters). None when no word qualifies.
std::optional<std::string> extract_version(std::string_view output);

// The component of one agent found at `path`.
Component agent_component(std::string_view id, const std::string& version, const std::string& path);

class CliAgentCollector {
public:
    explicit CliAgentCollector(const Context& context) : context_(context) {}

    // At most one component per agent, in table order; never an error. An
    // agent found on PATH is run with "--version" under the context's
    // tool-version limit (working directory "/", without NIMBREL_API_KEY);
    // a failing or slow run, or an output without the agent's marker or a
    // version, leaves the version empty.
    Result<std::vector<Component>> collect() const;

private:
    Context context_;
};

}  // namespace nimbrel_endpoint_cli::collectors::cli_agents
