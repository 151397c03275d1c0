// The WHATWG URL parser and serializer. Input: the URL text; when it holds a
// line feed, the text before the first one is parsed against the URL after
// it (the parser drops line feeds from its input anyway).
//
// Properties: a parsed URL's serialization parses again, to the same
// serialization; so do the URLs the setters make; the getters agree with the
// serialization; percent-decoding undoes percent-encoding.
#include <array>
#include <optional>
#include <string>

#include "support/fuzz.hpp"
#include "utils/url.hpp"
#include "utils/utf8.hpp"

namespace url = nimbrel_endpoint_cli::utils::url;

namespace {

// The serialization of `u` is a fixed point of parse-then-serialize.
void check_stable(const url::Url& u) {
    const std::string href = u.href();
    auto again = url::parse(href);
    if (!again) std::fprintf(stderr, "serialization does not parse: %s\n", href.c_str());
    FUZZ_CHECK(again.has_value());
    if (again->href() != href)
        std::fprintf(stderr, "serialization changes: %s -> %s\n", href.c_str(), again->href().c_str());
    FUZZ_CHECK(again->href() == href);
    FUZZ_CHECK(nimbrel_endpoint_cli::utils::is_valid_utf8(href));
}

void check_getters(const url::Url& u) {
    const std::string href = u.href();
    FUZZ_CHECK(href.rfind(u.protocol(), 0) == 0);
    FUZZ_CHECK(u.href(true) + u.hash() == href || (u.fragment && u.fragment->empty()));
    FUZZ_CHECK(href.find(u.pathname()) != std::string::npos);
    FUZZ_CHECK(href.find(u.get_host()) != std::string::npos);
    FUZZ_CHECK(u.get_hostname().size() <= u.get_host().size());
    FUZZ_CHECK(!u.port || u.port != url::default_port(u.scheme));
    FUZZ_CHECK(u.get_port().empty() == !u.port.has_value());
    (void)u.search();
    (void)u.cannot_have_username_password_port();
    (void)u.includes_credentials();
}

void check_setters(const url::Url& u, std::string_view value) {
    url::Url a = u;
    a.set_username(value);
    check_stable(a);
    url::Url b = u;
    b.set_password(value);
    check_stable(b);
    url::Url c = u;
    c.set_search(value);
    check_stable(c);
    url::Url d = u;
    d.set_search("");
    check_stable(d);
    url::Url e = u;
    e.set_encoded_fragment(std::nullopt);
    e.set_encoded_query(std::nullopt);
    check_stable(e);
}

constexpr std::array<url::EncodeSet, 8> kSets = {
    url::EncodeSet::C0Control, url::EncodeSet::Fragment, url::EncodeSet::Query,     url::EncodeSet::SpecialQuery,
    url::EncodeSet::Path,      url::EncodeSet::Userinfo, url::EncodeSet::Component, url::EncodeSet::FormUrlencoded,
};

void check_percent(std::string_view text) {
    const std::string decoded = url::percent_decode(text);
    for (url::EncodeSet set : kSets) {
        const std::string encoded = url::percent_encode(text, set);
        for (unsigned char c : encoded) FUZZ_CHECK(c >= 0x20 && c < 0x7F);
        // A set that escapes "%" is undone exactly; one that does not leaves
        // the escapes already in the text for the decoder.
        const bool escapes_percent = url::percent_encode("%", set) == "%25";
        FUZZ_CHECK(url::percent_decode(encoded) == (escapes_percent ? std::string(text) : decoded));
    }
    FUZZ_CHECK(url::percent_encode("%", url::EncodeSet::FormUrlencoded) == "%25");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = nimbrel_fuzz::as_text(data, size);
    const auto parts = nimbrel_fuzz::split(text, '\n', 2);
    check_percent(text);
    (void)url::is_special_scheme(parts[0]);
    (void)url::default_port(parts[0]);

    std::optional<url::Url> u;
    if (parts.size() == 2) {
        auto base = url::parse(parts[1]);
        if (base) {
            check_stable(*base);
            u = url::parse(parts[0], &*base);
            // The overload that takes the base as text gives the same.
            auto same = url::parse(parts[0], parts[1]);
            FUZZ_CHECK(same.has_value() == u.has_value());
            if (u) FUZZ_CHECK(same->href() == u->href());
        }
    } else {
        u = url::parse(text);
    }
    if (!u) return 0;
    check_stable(*u);
    check_getters(*u);
    check_setters(*u, parts[0]);
    return 0;
}
