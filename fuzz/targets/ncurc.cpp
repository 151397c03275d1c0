// .ncurc.json and .ncurc.yml text: the first byte chooses the reader (even:
// JSON, odd: YAML), the rest is the file.
//
// Properties: the JSON reader, which builds only the one member it reads,
// observes what the whole strict document says of that member (the last of
// repeated keys; unreadable exactly when the document is; absent when it is
// no object or lacks the key); every observation evaluates.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "alerts/node_config.hpp"
#include "support/fuzz.hpp"
#include "utils/json.hpp"

namespace nc = nimbrel_endpoint_cli::alerts::node_config;
namespace json = nimbrel_endpoint_cli::utils::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool is_json = (data[0] & 1) == 0;
    const std::string_view setting = nc::setting_name(nc::Tool::Ncu);
    const auto observation = is_json ? nc::extract_json_field(text, setting) : nc::extract_yaml_field(text, setting);
    if (is_json) {
        const auto doc = json::parse(text);
        const json::Value* found = nullptr;
        if (doc.ok() && doc->is_object()) {
            for (const json::Member& m : doc->members())
                if (m.key == setting) found = &m.value;
        }
        if (!doc.ok()) {
            FUZZ_CHECK(std::holds_alternative<nc::observation::Unreadable>(observation));
        } else if (found == nullptr) {
            FUZZ_CHECK(std::holds_alternative<nc::observation::KeyAbsent>(observation));
        } else if (found->is_string()) {
            const auto* value = std::get_if<nc::observation::Value>(&observation);
            FUZZ_CHECK(value != nullptr && value->raw == found->as_string());
        } else if (found->is_number()) {
            FUZZ_CHECK(std::holds_alternative<nc::observation::Value>(observation));
        } else {
            FUZZ_CHECK(std::holds_alternative<nc::observation::Unreadable>(observation));
        }
    }
    (void)nc::evaluate_observation(nc::DetectedTool{nc::Tool::Ncu, nc::minimum_version(nc::Tool::Ncu)},
                                   is_json ? "/home/fuzz/.ncurc.json" : "/home/fuzz/.ncurc.yml", observation);
    return 0;
}
