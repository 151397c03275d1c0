// The probe output reader ({"Components":[...]} or {"Alerts":[...]}, as the
// probe cache stores it). Input: any bytes.
//
// Properties: an output that reads, written back, reads to the same output.
#include <string>

#include "probes/output.hpp"
#include "support/fuzz.hpp"

namespace probes = nimbrel_endpoint_cli::probes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto out = probes::probe_output_from_json_text(nimbrel_fuzz::as_text(data, size));
    if (!out.ok()) return 0;
    const std::string text = probes::probe_output_to_json_text(out.value());
    auto back = probes::probe_output_from_json_text(text);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(back.value() == out.value());
    return 0;
}
