// The application/x-www-form-urlencoded parser and serializer (query
// parameters). Input: any bytes, read as a form-encoded text.
//
// Properties: every name and value read is valid UTF-8; the pairs written
// back read to the same pairs, and that text is written the same again.
#include <string>

#include "support/fuzz.hpp"
#include "utils/url.hpp"
#include "utils/utf8.hpp"

namespace url = nimbrel_endpoint_cli::utils::url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto pairs = url::form_urlencoded_parse(nimbrel_fuzz::as_text(data, size));
    for (const auto& [name, value] : pairs) {
        FUZZ_CHECK(nimbrel_endpoint_cli::utils::is_valid_utf8(name));
        FUZZ_CHECK(nimbrel_endpoint_cli::utils::is_valid_utf8(value));
    }
    const std::string text = url::form_urlencoded_serialize(pairs);
    for (unsigned char c : text) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        FUZZ_CHECK(plain || c == '*' || c == '-' || c == '.' || c == '_' || c == '%' || c == '+' || c == '=' ||
                   c == '&');
    }
    const auto again = url::form_urlencoded_parse(text);
    FUZZ_CHECK(again == pairs);
    FUZZ_CHECK(url::form_urlencoded_serialize(again) == text);
    return 0;
}
