// .yarnrc.yml text: the YAML reader and the evaluation of the value it
// gives, by both yarn grammars.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "alerts/node_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace nc = nimbrel_endpoint_cli::alerts::node_config;
    const auto observation = nc::extract_yaml_field(std::string_view(reinterpret_cast<const char*>(data), size),
                                                    nc::setting_name(nc::Tool::Yarn));
    for (auto version : {nc::minimum_version(nc::Tool::Yarn), nimbrel_endpoint_cli::utils::semver::Version{4, 11, 0, {}, {}}}) {
        (void)nc::evaluate_observation(nc::DetectedTool{nc::Tool::Yarn, version}, "/home/fuzz/.yarnrc.yml", observation);
    }
    return 0;
}
