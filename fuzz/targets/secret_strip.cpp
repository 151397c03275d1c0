// Removing credentials from URLs (strip_url_secrets, is_secret_param,
// strip_unparsed_url). Input: any bytes, read as a URL and as a parameter
// name.
//
// Properties: text that is not a URL comes back unchanged; otherwise the
// result is a URL without user name, password or secret-looking query
// parameter, and stripping it again changes nothing; a URL without any of
// them comes back as the parser writes it. The text shown for an unparsed
// URL has no query or fragment, is no longer than the text, and stays as it
// is when cut again.
#include <string>

#include "support/fuzz.hpp"
#include "utils/secret_strip.hpp"
#include "utils/url.hpp"

namespace url = nimbrel_endpoint_cli::utils::url;
namespace strip = nimbrel_endpoint_cli::utils::secret_strip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = nimbrel_fuzz::as_text(data, size);
    (void)strip::is_secret_param(text);
    const std::string shown = strip::strip_unparsed_url(text);
    FUZZ_CHECK(shown.find_first_of("?#") == std::string::npos);
    FUZZ_CHECK(shown.size() <= text.size());
    FUZZ_CHECK(strip::strip_unparsed_url(shown) == shown);
    const std::string stripped = strip::strip_url_secrets(text);
    const auto original = url::parse(text);
    if (!original) {
        FUZZ_CHECK(stripped == text);
        return 0;
    }
    // Nothing to remove: the URL comes back as the parser writes it.
    bool secret_query = false;
    for (const auto& [name, value] : url::form_urlencoded_parse(original->query.value_or(std::string()))) {
        secret_query = secret_query || strip::is_secret_param(name);
    }
    if (!original->includes_credentials() && !secret_query) FUZZ_CHECK(stripped == original->href());
    auto u = url::parse(stripped);
    FUZZ_CHECK(u.has_value());
    FUZZ_CHECK(u->username.empty());
    FUZZ_CHECK(u->password.empty());
    for (const auto& [name, value] : url::form_urlencoded_parse(u->query.value_or(std::string()))) {
        FUZZ_CHECK(!strip::is_secret_param(name));
    }
    FUZZ_CHECK(strip::strip_url_secrets(stripped) == stripped);
    return 0;
}
