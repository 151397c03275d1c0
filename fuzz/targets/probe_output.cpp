// The probe output reader ({"Components":[...]} or {"Alerts":[...]}, as the
// probe cache stores it). Input: any bytes.
//
// Properties: an output that reads, written back, reads to the same output
// (an alert entropy that is not finite comes back absent, as it is written
// as null).
#include <cmath>
#include <string>

#include "probe_output.hpp"
#include "support/fuzz.hpp"

namespace cli = nimbrel_endpoint_cli;

namespace {

cli::ProbeOutput without_infinite_entropies(cli::ProbeOutput out) {
    if (auto* alerts = std::get_if<std::vector<cli::alerts::Alert>>(&out.value)) {
        for (auto& a : *alerts) {
            if (a.details.entropy && !std::isfinite(*a.details.entropy)) a.details.entropy.reset();
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto out = cli::probe_output_from_json_text(nimbrel_fuzz::as_text(data, size));
    if (!out.ok()) return 0;
    const std::string text = cli::probe_output_to_json_text(out.value());
    auto back = cli::probe_output_from_json_text(text);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(back.value() == without_infinite_entropies(out.value()));
    return 0;
}
