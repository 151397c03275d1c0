// Secret-looking query parameters and user information removed from URLs.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "utils/secret_strip.hpp"

namespace ss = nimbrel_endpoint_cli::utils::secret_strip;

namespace {

TEST(IsSecretParam, Verdicts) {
    struct Case {
        const char* name;
        bool secret;
    };
    const Case cases[] = {
        // Words on their own and camel case split into words.
        {"token", true},
        {"key2", true},
        {"auth_code", true},
        {"refreshToken", true},
        {"Authorization", true},
        {"bearerToken", true},
        {"JWT", true},
        {"x-api-key", true},
        {"pass_phrase", true},
        {"apiKey", true},
        {"APIKey", true},
        {"accessToken", true},
        {"myJWTToken", true},
        {"SECRET_KEY", true},
        {"client.secret", true},
        {"credentials", true},
        {"passwd", true},
        {"\xC3\xA9token", true},  // a non-ASCII character is no letter
        // A word inside a longer word is no secret.
        {"monkey", false},
        {"keyboard", false},
        {"tokens", false},
        {"oauth", false},
        {"passphrase", false},
        {"page", false},
        {"tokenizer", false},
        {"", false},
        {"KEY", true},
        {"Kx", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ss::is_secret_param(c.name), c.secret) << c.name;
}

TEST(StripUrlSecrets, Table) {
    struct Case {
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        // User information, the secret parameter and nothing else go.
        {"https://user:pw@example.com/p/a?token=abc&x=1#frag", "https://example.com/p/a?x=1#frag"},
        {"https://example.com/mcp?apiKey=abc", "https://example.com/mcp"},
        {"https://example.com/mcp?apiKey=abc#f", "https://example.com/mcp#f"},
        // No secret: the query stays byte for byte.
        {"https://example.com/?a=1&&b=%7e", "https://example.com/?a=1&&b=%7e"},
        {"https://example.com/?", "https://example.com/?"},
        {"https://example.com/?q=a b", "https://example.com/?q=a%20b"},
        // A secret removed: the kept pairs are re-encoded.
        {"https://example.com/?q=a%20b&key=1", "https://example.com/?q=a+b"},
        {"https://example.com/?flag&secret=1", "https://example.com/?flag="},
        {"https://example.com/?a=1&&&password=x&&b=2", "https://example.com/?a=1&b=2"},
        {"https://example.com/?n=%C3%A9~&Token=1", "https://example.com/?n=%C3%A9%7E"},
        {"https://example.com/?x-api-key=1&access%5Ftoken=2&api+key=3&v=%FF",
         "https://example.com/?v=%EF%BF%BD"},
        // A password without a user name loses the password and the "@".
        {"https://:pw@example.com/", "https://example.com/"},
        {"https://user@example.com/", "https://example.com/"},
        // Normalised form even when nothing was removed.
        {"HTTPS://Example.COM:443", "https://example.com/"},
        {"ws://h:80/a/../b", "ws://h/b"},
        // URLs that cannot carry user information keep their paths.
        {"file:///home/u/.env?token=1", "file:///home/u/.env"},
        {"mailto:someone@example.com?auth=1&subject=hi", "mailto:someone@example.com?subject=hi"},
        {"sc:user@host?jwt=1", "sc:user@host"},
        {"sc://u:p@host/x?bearer=1", "sc://host/x"},
        // Not an absolute URL: unchanged, credentials and all.
        {"/relative/path?token=1", "/relative/path?token=1"},
        {"example.com/?token=1", "example.com/?token=1"},
        {"user:pw@example.com", "user:pw@example.com"},
        {"https://us er@exa mple.com/?token=1", "https://us er@exa mple.com/?token=1"},
        {"", ""},
        {"http://[::1/?key=1", "http://[::1/?key=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(ss::strip_url_secrets(c.input), c.output) << c.input;
}

// Hosts that the URL parser accepts lose their secrets too: ASCII "xn--"
// labels that are no valid Punycode, and labels far longer than DNS allows.
TEST(StripUrlSecrets, UnusualHosts) {
    std::string e_1001;
    for (int i = 0; i < 1001; ++i) e_1001 += "\xC3\xA9";
    const std::string long_ace = "xn--9ca" + std::string(1000, 'a');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://user:pw@a.b.c.xn--pokxncvks/?token=1", "https://a.b.c.xn--pokxncvks/"},
        {"https://user:pw@10.0.0.XN--pokxncvks/x?key=1&a=2", "https://10.0.0.xn--pokxncvks/x?a=2"},
        {"https://user:pw@xn--/?jwt=1#f", "https://xn--/#f"},
        {"https://user:pw@\xC3\xBC.xn--pokxncvks/?token=1", "https://xn--tda.xn--pokxncvks/"},
        {"https://user:pw@" + e_1001 + ".example/?token=1", "https://" + long_ace + ".example/"},
        {"https://user:pw@" + e_1001 + "/mcp?apiKey=1&q=x", "https://" + long_ace + "/mcp?q=x"},
    };
    for (const auto& [input, output] : cases) EXPECT_EQ(ss::strip_url_secrets(input), output) << input.substr(0, 60);
}

// Text that did not parse as a URL, shown in an error: the part of the
// authority up to its last "@", and the query and fragment, are cut out.
TEST(StripUnparsedUrl, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://user:pw@exa mple.com/p?token=1#f", "https://@exa mple.com/p"},
        {"https://a:b@c@h/x@y", "https://@h/x@y"},
        {"https://h/x@y", "https://h/x@y"},
        {"https://u:p@h?x@y", "https://@h"},
        {"https://u:p@h#x@y", "https://@h"},
        {"ht tp://u:p@h", "ht tp://@h"},
        {"https://u:p@", "https://@"},
        {"user:pw@host", "user:pw@host"},
        {"no url at all?token=1", "no url at all"},
        {"#only", ""},
        {"", ""},
        {"a b://u:p@h/?q", "a b://@h/"},
    };
    for (const auto& [input, output] : cases) EXPECT_EQ(ss::strip_unparsed_url(input), output) << input;
}

}  // namespace
