// The component record reader (the scan cache's and the probes' stored
// lists). Input: any bytes, read as JSON: an array is read as a component
// list, anything else as one component.
//
// Properties: the text reader and the document reader agree; a list that
// reads, written back (compact and indented), reads back to the same list.
#include <string>
#include <vector>

#include "collectors/mod.hpp"
#include "support/fuzz.hpp"
#include "utils/json.hpp"
#include "utils/json_writer.hpp"

namespace collectors = nimbrel_endpoint_cli::collectors;
namespace json = nimbrel_endpoint_cli::utils::json;

namespace {

void check_round_trip(const std::vector<collectors::Component>& list) {
    const std::string streamed = collectors::components_to_json_text(list);
    auto back = collectors::components_from_json_text(streamed);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(back.value() == list);

    std::string indented;
    json::Writer w(indented, 2);
    collectors::write_json(w, list);
    auto back_indented = collectors::components_from_json_text(indented);
    FUZZ_CHECK(back_indented.ok());
    FUZZ_CHECK(back_indented.value() == list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = nimbrel_fuzz::as_text(data, size);
    auto from_text = collectors::components_from_json_text(text);
    auto doc = json::parse(text);
    if (!doc.ok()) {
        FUZZ_CHECK(!from_text.ok());
        return 0;
    }
    auto list = collectors::components_from_json(doc.value());
    FUZZ_CHECK(list.ok() == from_text.ok());
    if (list.ok()) {
        FUZZ_CHECK(list.value() == from_text.value());
        check_round_trip(list.value());
    } else {
        FUZZ_CHECK(list.error().display() == from_text.error().display());
    }
    if (!doc->is_array()) {
        auto one = collectors::component_from_json(doc.value());
        if (one.ok()) {
            if (one->details) (void)collectors::details_paths(*one->details);
            check_round_trip({one.value()});
        }
    }
    return 0;
}
