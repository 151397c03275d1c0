// .ncurc.json and .ncurc.yml text: the first byte chooses the reader (even:
// JSON, odd: YAML), the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "alerts/node_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace nc = nimbrel_endpoint_cli::alerts::node_config;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool json = (data[0] & 1) == 0;
    const auto observation = json ? nc::extract_json_field(text, nc::setting_name(nc::Tool::Ncu))
                                  : nc::extract_yaml_field(text, nc::setting_name(nc::Tool::Ncu));
    (void)nc::evaluate_observation(nc::DetectedTool{nc::Tool::Ncu, nc::minimum_version(nc::Tool::Ncu)},
                                   json ? "/home/fuzz/.ncurc.json" : "/home/fuzz/.ncurc.yml", observation);
    return 0;
}
