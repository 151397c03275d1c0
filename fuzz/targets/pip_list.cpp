// The reader of "pip list --format=json" output (pypi parse_pip_list) and
// the components made from it. Input: any bytes, read as pip's output.
//
// Properties: the reader agrees with the strict JSON document read by hand
// (an array of objects, each holding "name" and "version" once as text,
// other members ignored); every component of the listing writes and reads
// back unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collectors/mod.hpp"
#include "collectors/pypi.hpp"
#include "support/fuzz.hpp"
#include "utils/json.hpp"

namespace collectors = nimbrel_endpoint_cli::collectors;
namespace pypi = nimbrel_endpoint_cli::collectors::pypi;
namespace json = nimbrel_endpoint_cli::utils::json;

namespace {

std::optional<std::vector<pypi::NameVersion>> expected(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc.ok() || !doc->is_array()) return std::nullopt;
    std::vector<pypi::NameVersion> out;
    for (const json::Value& item : doc->items()) {
        if (!item.is_object()) return std::nullopt;
        const json::Value* name = nullptr;
        const json::Value* version = nullptr;
        for (const json::Member& m : item.members()) {
            const json::Value** slot = m.key == "name" ? &name : m.key == "version" ? &version : nullptr;
            if (slot == nullptr) continue;
            if (*slot != nullptr || !m.value.is_string()) return std::nullopt;
            *slot = &m.value;
        }
        if (name == nullptr || version == nullptr) return std::nullopt;
        out.push_back(pypi::NameVersion{name->as_string(), version->as_string()});
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = nimbrel_fuzz::as_text(data, size);
    const auto listed = pypi::parse_pip_list(text);
    FUZZ_CHECK(listed == expected(text));
    if (!listed) return 0;
    std::vector<collectors::Component> components;
    for (const pypi::NameVersion& nv : *listed) {
        components.push_back(pypi::pypi_component(nv.name, nv.version, {"/usr/lib/python3/dist-packages"}));
    }
    auto back = collectors::components_from_json_text(collectors::components_to_json_text(components));
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(*back == components);
    return 0;
}
