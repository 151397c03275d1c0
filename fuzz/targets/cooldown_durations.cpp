// The cooldown value grammars of npm, pnpm, yarn (both) and ncu, and the
// alert each value gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "alerts/node_config.hpp"

// Feeds the same raw bytes to each parser and then to the alert evaluation; results are discarded,
// so only a crash, hang or sanitizer report fails an input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace nc = nimbrel_endpoint_cli::alerts::node_config;
    // Not null-terminated: the parsers must stop at the view's length.
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    (void)nc::parse_integer_units(value, "days", 86'400'000);
    (void)nc::parse_integer_units(value, "minutes", 60'000);
    (void)nc::parse_yarn_duration(value);
    (void)nc::parse_duration_with_default_unit(value);
    const nc::FileObservation observation = nc::observation::Value{std::string(value), 1u};
    // Each tool runs at its own minimum version; Yarn runs again at 4.11.0 after the loop.
    for (nc::Tool tool : nc::kTools) {
        (void)nc::evaluate_observation(nc::DetectedTool{tool, nc::minimum_version(tool)}, "/home/fuzz/x", observation);
    }
    (void)nc::evaluate_observation(nc::DetectedTool{nc::Tool::Yarn, {4, 11, 0, {}, {}}}, "/home/fuzz/x", observation);
    return 0;
}
