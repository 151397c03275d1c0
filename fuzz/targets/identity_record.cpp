// The identity store's record reader (parse_record). Input: any bytes, read
// as the store's text.
//
// Properties: a record that reads, written back, reads to the same record,
// and is written the same again.
#include <string>

#include "identity/src/record.hpp"
#include "support/fuzz.hpp"

namespace record = nimbrel_endpoint_identity::record;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = record::parse_record(nimbrel_fuzz::as_text(data, size));
    if (!r.ok()) {
        FUZZ_CHECK(!r.error().display().empty());
        return 0;
    }
    (void)record::is_valid_developer_id(r->developer_id);
    for (const record::DeveloperAlias& a : r->aliases) {
        FUZZ_CHECK(record::alias_type_from_string(record::to_string(a.type)) == a.type);
    }
    const std::string text = record::record_to_json(r.value());
    auto back = record::parse_record(text);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(back.value() == r.value());
    FUZZ_CHECK(record::record_to_json(back.value()) == text);
    return 0;
}
