// .npmrc text: the line parser and the lookup of each tool's setting.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "alerts/node_config.hpp"

// Parses the input once, then evaluates the npm and pnpm settings from the same entries, each as
// if that tool were installed at its minimum version; results are dropped, so a run fails only by
// crashing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace nc = nimbrel_endpoint_cli::alerts::node_config;
    nc::ParsedNpmrc parsed;
    parsed.entries = nc::parse_npmrc(std::string_view(reinterpret_cast<const char*>(data), size));
    for (nc::Tool tool : {nc::Tool::Npm, nc::Tool::Pnpm}) {
        const auto observation = nc::observe_npmrc_field(parsed, nc::setting_name(tool));
        const nc::DetectedTool detected{tool, nc::minimum_version(tool)};
        (void)nc::evaluate_observation(detected, "/home/fuzz/.npmrc", observation);
    }
    return 0;
}
