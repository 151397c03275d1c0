// The quick reader of the scan cache's own compact layout. Input: any bytes,
// read as a stored component list and as a stored probe output.
//
// Properties: whatever the quick reader accepts, the strict reader reads to
// equal records (it never accepts more than the strict reader); the stored
// readers give exactly the strict reader's result or error; and a list the
// strict reader reads, written back in the compact layout, is read quickly
// to the same list.
#include <string>

#include "cache/entries.hpp"
#include "collectors/mod.hpp"
#include "probe_output.hpp"
#include "support/fuzz.hpp"

namespace cache = nimbrel_endpoint_cli::cache;
namespace collectors = nimbrel_endpoint_cli::collectors;

namespace {

// The quick reader (when it accepts) and the stored reader (always) give
// the strict reader's result, or its error.
template <class Strict, class Quick, class Stored>
void agree(const Strict& strict, const Quick& quick, const Stored& stored) {
    if (quick) {
        FUZZ_CHECK(strict.ok());
        FUZZ_CHECK(*quick == strict.value());
    }
    FUZZ_CHECK(stored.ok() == strict.ok());
    if (strict.ok()) {
        FUZZ_CHECK(stored.value() == strict.value());
    } else {
        FUZZ_CHECK(stored.error().display() == strict.error().display());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = nimbrel_fuzz::as_text(data, size);

    const auto strict = collectors::components_from_json_text(text);
    agree(strict, cache::read_compact_components(text), cache::read_stored_components(text));
    if (strict.ok()) {
        const std::string compact = collectors::components_to_json_text(strict.value());
        const auto again = cache::read_compact_components(compact);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == collectors::components_from_json_text(compact).value());
    }

    agree(nimbrel_endpoint_cli::probe_output_from_json_text(text), cache::read_compact_probe_output(text),
          cache::read_stored_probe_output(text));
    return 0;
}
