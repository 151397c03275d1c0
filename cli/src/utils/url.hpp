// URLs as the WHATWG URL Standard defines them: the basic URL parser, the URL
// serializer, the component getters of the URL API, the
// application/x-www-form-urlencoded parser and serializer, and the
// percent-encoding helpers they share.
//
// All text is UTF-8. Input that is not valid UTF-8 is read with every
// ill-formed sequence replaced by U+FFFD, as a browser does when it turns a
// byte string into a scalar-value string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nimbrel_endpoint_cli::utils::url {

// The code points that a percent-encoding escapes besides the C0 controls and
// everything above U+007E, which every set escapes.
enum class EncodeSet {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    FormUrlencoded,  // escapes everything but ASCII alphanumerics and *-._
};

// UTF-8 percent-encodes `text` with the given set: each byte in the set (every
// byte of a non-ASCII code point included) becomes "%" and two upper-case hex
// digits. With `space_as_plus`, U+0020 becomes "+" instead.
std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus = false);

// Percent-decodes bytes: "%" followed by two hex digits becomes that byte;
// any other "%" stays as it is. The result may be any byte string.
std::string percent_decode(std::string_view bytes);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80,
// "wss" 443, "ftp" 21); none for "file" and for non-special schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// True for the six special schemes: ftp, file, http, https, ws, wss.
bool is_special_scheme(std::string_view scheme);

struct Url {
    // An opaque path is one string; any other path is a list of segments.
    using Path = std::variant<std::string, std::vector<std::string>>;

    std::string scheme;
    std::string username;
    std::string password;
    // The serialized host: a domain, "[IPv6]", dotted IPv4, an opaque host,
    // or the empty host; no host at all is nullopt.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    Path path = std::vector<std::string>{};
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool is_special() const { return is_special_scheme(scheme); }
    bool has_opaque_path() const { return std::holds_alternative<std::string>(path); }
    bool includes_credentials() const { return !username.empty() || !password.empty(); }
    // No host, the empty host, or the "file" scheme.
    bool cannot_have_username_password_port() const;

    // The URL serializer.
    std::string href(bool exclude_fragment = false) const;

    // The getters of the URL API.
    std::string protocol() const;  // scheme ":"
    std::string get_username() const { return username; }
    std::string get_password() const { return password; }
    std::string get_host() const;      // host[":" port], or ""
    std::string get_hostname() const;  // host, or ""
    std::string get_port() const;      // decimal port, or ""
    std::string pathname() const;      // the serialized path
    std::string search() const;        // "?" query, or "" when null or empty
    std::string hash() const;          // "#" fragment, or "" when null or empty

    // Setters of the URL API. Username and password are left alone when the
    // URL cannot carry them; the value is percent-encoded with the userinfo set.
    void set_username(std::string_view value);
    void set_password(std::string_view value);
    // The `search` setter: "" removes the query, otherwise a leading "?" is
    // dropped and the rest encoded as the parser's query state would.
    void set_search(std::string_view value);
    // Sets the query (or the fragment) to text that is already encoded, or
    // removes it (nullopt).
    void set_encoded_query(std::optional<std::string> encoded) { query = std::move(encoded); }
    void set_encoded_fragment(std::optional<std::string> encoded) { fragment = std::move(encoded); }
};

// The basic URL parser: `input` parsed against an optional base URL.
// nullopt means failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
// Parses `base` first (nullopt when it fails), then `input` against it.
std::optional<Url> parse(std::string_view input, std::string_view base);

// The most likely reason why `input` did not parse as an absolute URL (the
// parser itself only says yes or no): "invalid URL" when it begins with a
// scheme and a colon, else "relative URL without a base".
std::string parse_failure_reason(std::string_view input);

// The application/x-www-form-urlencoded parser: pairs split at "&" (empty
// ones skipped), name and value split at the first "=", "+" read as a blank,
// percent-escapes decoded, invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view bytes);

// The application/x-www-form-urlencoded serializer: name "=" value pairs
// joined by "&", each side encoded with the form-urlencoded set and the blank
// written as "+".
std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace nimbrel_endpoint_cli::utils::url
