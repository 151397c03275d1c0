// The alert record reader (the probes' stored alerts). Input: any bytes,
// read as JSON: an array is read as an alert list, anything else as one alert.
//
// Properties: a list that reads, written back, reads to the same list.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alerts/mod.hpp"
#include "support/fuzz.hpp"
#include "utils/json.hpp"

namespace alerts = nimbrel_endpoint_cli::alerts;
namespace json = nimbrel_endpoint_cli::utils::json;

namespace {

void check_round_trip(const std::vector<alerts::Alert>& list) {
    const std::string text = json::dump_compact(alerts::to_json(list));
    auto doc = json::parse(text);
    FUZZ_CHECK(doc.ok());
    auto back = alerts::alerts_from_json(doc.value());
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(back.value() == list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto doc = json::parse(nimbrel_fuzz::as_text(data, size));
    if (!doc.ok()) return 0;
    if (doc->is_array()) {
        auto list = alerts::alerts_from_json(doc.value());
        if (list.ok()) check_round_trip(list.value());
    } else {
        auto one = alerts::alert_from_json(doc.value());
        if (one.ok()) {
            (void)alerts::to_string(one->severity);
            check_round_trip({one.value()});
        }
    }
    return 0;
}
