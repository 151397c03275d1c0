// The alert record reader (the probes' stored alerts). Input: any bytes,
// read as JSON: an array is read as an alert list, anything else as one alert.
//
// Properties: a list that reads, written back (compact and indented), reads
// to the same list.
#include <cmath>
#include <string>
#include <vector>

#include "alerts/mod.hpp"
#include "support/fuzz.hpp"
#include "utils/json.hpp"
#include "utils/json_writer.hpp"

namespace alerts = nimbrel_endpoint_cli::alerts;
namespace json = nimbrel_endpoint_cli::utils::json;

namespace {

// An entropy that is not finite (a number too large for a double reads as
// infinity) is written as null and reads back as absent.
bool same_but_not_finite(std::vector<alerts::Alert> a, const std::vector<alerts::Alert>& b) {
    for (auto& alert : a) {
        if (alert.details.entropy && !std::isfinite(*alert.details.entropy)) alert.details.entropy.reset();
    }
    return a == b;
}

void check_round_trip(const std::vector<alerts::Alert>& list) {
    for (int indent : {-1, 2}) {
        std::string text;
        json::Writer w(text, indent);
        alerts::write_json(w, list);
        auto doc = json::parse(text);
        FUZZ_CHECK(doc.ok());
        auto back = alerts::alerts_from_json(doc.value());
        FUZZ_CHECK(back.ok());
        FUZZ_CHECK(same_but_not_finite(list, back.value()));
    }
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
