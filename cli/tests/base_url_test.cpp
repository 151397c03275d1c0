// The URL parser against the public web-platform-tests URL data, plus the
// form-urlencoded codec and the setters.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/env.hpp"
#include "utils/url.hpp"

namespace url = nimbrel_endpoint_cli::utils::url;

namespace {

// Adjacent literals are joined at compile time, so the path is fixed by the build and does not
// depend on the working directory.
const char* const kUrlTestData = NIMBREL_SOURCE_DIR "/../shared/testdata/wpt-urltestdata.json";

// Parses each object in the data, with its base if it has one, and compares the serialization and
// every listed component. A mismatch is recorded and the loop goes on, so one run reports many
// broken cases.
TEST(UrlTestData, EveryCase) {
    // Binary mode keeps the bytes as stored, without newline translation on Windows.
    std::ifstream in(kUrlTestData, std::ios::binary);
    if (!in) {
        // A developer's checkout may lack the data; CI must not pass without it.
        if (nimbrel_endpoint_cli::utils::non_empty_env_var("CI")) {
            FAIL() << "URL test data not found at " << kUrlTestData << " (CI is set)";
        }
        GTEST_SKIP() << "URL test data not found at " << kUrlTestData;
    }
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json cases = nlohmann::json::parse(text.str());

    int run = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& tc = cases[i];
        if (!tc.is_object()) continue;  // comments
        const std::string input = tc.at("input").get<std::string>();
        // A case without a "failure" key is expected to parse, hence the default of false.
        const bool expect_failure = tc.value("failure", false);
        std::optional<url::Url> parsed;
        // A null base means the input must stand on its own. Otherwise the base is passed as text
        // and has to parse as well.
        if (tc.at("base").is_null()) {
            parsed = url::parse(input);
        } else {
            parsed = url::parse(input, tc.at("base").get<std::string>());
        }
        // Counted before the outcome is examined, so cases that must fail are part of the total
        // too.
        ++run;
        // Dumping the input as JSON quotes it and escapes control characters, so tabs and newlines
        // inside a URL stay visible in the message.
        const std::string where = "case " + std::to_string(i) + " input " + nlohmann::json(input).dump() +
                                  " base " + tc.at("base").dump();
        if (expect_failure) {
            // The streamed message is evaluated only when the expectation fails, which is when
            // parsed holds a value, so the dereference never meets an empty optional.
            EXPECT_FALSE(parsed.has_value()) << where << " parsed as " << parsed->href();
            continue;
        }
        // Without this exit the component checks below would dereference an empty optional.
        if (!parsed) {
            ADD_FAILURE() << where << " failed, expected " << tc.at("href").get<std::string>();
            continue;
        }
        EXPECT_EQ(parsed->href(), tc.at("href").get<std::string>()) << where;
        EXPECT_EQ(parsed->protocol(), tc.at("protocol").get<std::string>()) << where;
        EXPECT_EQ(parsed->get_username(), tc.at("username").get<std::string>()) << where;
        EXPECT_EQ(parsed->get_password(), tc.at("password").get<std::string>()) << where;
        EXPECT_EQ(parsed->get_host(), tc.at("host").get<std::string>()) << where;
        EXPECT_EQ(parsed->get_hostname(), tc.at("hostname").get<std::string>()) << where;
        EXPECT_EQ(parsed->get_port(), tc.at("port").get<std::string>()) << where;
        EXPECT_EQ(parsed->pathname(), tc.at("pathname").get<std::string>()) << where;
        EXPECT_EQ(parsed->search(), tc.at("search").get<std::string>()) << where;
        EXPECT_EQ(parsed->hash(), tc.at("hash").get<std::string>()) << where;
        // The serialization is a fixed point of the parser.
        auto again = url::parse(parsed->href());
        // Unlike the checks above, ASSERT_TRUE returns from the test, so the remaining cases are
        // not run if a serialization fails to parse again.
        ASSERT_TRUE(again.has_value()) << where;
        EXPECT_EQ(again->href(), parsed->href()) << where;
    }
    // Guards against a data file that is valid JSON but truncated or nearly empty, which would
    // otherwise pass with hardly a case run.
    EXPECT_GT(run, 800);
    std::cout << "ran " << run << " cases\n";
}

// Resolves relative references against a base that has every part, to show which parts each kind
// of reference inherits. "../d" drops "c", climbs out of "b" and gives /a/d. "//other/p" replaces
// the whole authority, so user information and port go as well. An empty input keeps the query but
// loses the fragment.
TEST(UrlParse, AgainstParsedBase) {
    auto base = url::parse("https://user:pw@example.com:8443/a/b/c?q=1#f");
    ASSERT_TRUE(base);
    struct Case {
        const char* input;
        const char* href;
    };
    const Case cases[] = {
        {"../d", "https://user:pw@example.com:8443/a/d"},
        {"?x", "https://user:pw@example.com:8443/a/b/c?x"},
        {"#g", "https://user:pw@example.com:8443/a/b/c?q=1#g"},
        {"//other/p", "https://other/p"},
        {"/%2e%2E/./x", "https://user:pw@example.com:8443/x"},
        {"", "https://user:pw@example.com:8443/a/b/c?q=1"},
    };
    for (const auto& c : cases) {
        // This form takes a pointer to an already parsed base, so the base is parsed once for all
        // cases.
        auto u = url::parse(c.input, &*base);
        ASSERT_TRUE(u) << c.input;
        EXPECT_EQ(u->href(), c.href) << c.input;
    }
    // The base is given as text here and has no scheme, so it cannot parse and the whole call
    // fails.
    EXPECT_FALSE(url::parse("x", "not a url"));
}

// An input and its serialization, or nullopt when it must not parse.
struct HrefCase {
    std::string input;
    std::optional<std::string> href;
};

// ASSERT_TRUE returns from this helper only, so the rest of the table is skipped while the calling
// test carries on after the call.
void expect_hrefs(const std::vector<HrefCase>& cases) {
    for (const auto& c : cases) {
        auto u = url::parse(c.input);
        if (!c.href) {
            // Some inputs run to thousands of bytes, so messages show just the first 80.
            EXPECT_FALSE(u) << c.input.substr(0, 80) << " parsed as " << u->href().substr(0, 80);
        } else {
            ASSERT_TRUE(u) << c.input.substr(0, 80);
            EXPECT_EQ(u->href(), *c.href) << c.input.substr(0, 80);
        }
    }
}

// Numbers far too large for a port or an IPv4 address must be refused rather than wrap round to a
// small valid value. Leading zeros do not count towards the size: the long port ending in 80 is
// the default for http and disappears.
TEST(UrlParse, HostileInputFailsOrParsesWithoutOverflow) {
    expect_hrefs({
        {"http://x/\xff\xfe", "http://x/%EF%BF%BD%EF%BF%BD"},
        {"http://x:0000000000000000000000000080/", "http://x/"},
        {"http://x:99999999999999999999999/", std::nullopt},
        {"http://999999999999999999999999/", std::nullopt},
        {"http://0x1000000000000000000/", std::nullopt},
        {"http://[::1:2:3:4:5:6:7:8]/", std::nullopt},
        {"http://[" + std::string(10000, ':') + "]/", std::nullopt},
        {"http://x/" + std::string(20000, '.') + "/..", "http://x/"},
    });
    // Each "../" at the root has nothing left to remove, so 50000 of them must leave the path at
    // "/".
    std::string deep = "http://x/";
    for (int i = 0; i < 50000; ++i) deep += "../";
    auto u = url::parse(deep);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->href(), "http://x/");
}

// The host parser's domain to ASCII: labels written in ASCII are lowercased
// and taken as written ("xn--" ones too), the others are mapped and checked by
// UTS #46 and encoded with Punycode, however long they are.
TEST(UrlParse, DomainsToAscii) {
    // Each é takes two bytes. In Punycode the first one gives "9ca" and every repeat adds a zero
    // distance, written "a", so 1001 of them become "xn--9ca" followed by 1000 times "a".
    std::string e_1001;
    for (int i = 0; i < 1001; ++i) e_1001 += "\xC3\xA9";
    expect_hrefs({
        {"http://a.b.c.XN--pokxncvks/", "http://a.b.c.xn--pokxncvks/"},
        {"https://Xn--/", "https://xn--/"},
        {"http://\xC3\xBC.xn--pokxncvks/", "http://xn--tda.xn--pokxncvks/"},
        {"http://XN--pokxncvks.\xC3\x9C/", "http://xn--pokxncvks.xn--tda/"},
        {"http://\xC3\xBC\xE3\x80\x82xn--/", "http://xn--tda.xn--/"},  // U+3002 separates labels
        {"http://B\xC3\xBC" "cher.example/", "http://xn--bcher-kva.example/"},
        {"http://m\xC3\xBCnchen.de/", "http://xn--mnchen-3ya.de/"},
        {"http://\xE2\x98\x83.net/", "http://xn--n3h.net/"},
        {"http://a.\xD7\x90/", "http://a.xn--4db/"},
        {"http://xn--tda.\xC3\xBC/", "http://xn--tda.xn--tda/"},
        {"http://" + e_1001 + ".example/p", "http://xn--9ca" + std::string(1000, 'a') + ".example/p"},
        // Still refused by UTS #46: a domain that breaks the Bidi rule, a
        // joiner out of context, a disallowed code point, an "xn--" label
        // that mapping makes of other characters.
        {"http://1.\xD7\x90/", std::nullopt},
        {"http://a\xE2\x80\x8D" "b.\xC3\xBC/", std::nullopt},
        {"http://\xC3\xBC\xEF\xBF\xBD/", std::nullopt},
        {"http://\xEF\xBD\x98\xEF\xBD\x8E--pokxncvks.\xC3\xBC/", std::nullopt},
    });

    // A very long label of many different code points is encoded without
    // rescanning the label for each of them.
    std::string cjk = "http://";
    // 7919 shares no factor with 20000, so the first 20000 steps give 20000 different code points
    // in scattered order, and the full run repeats them five times. For i = 1 the result is 0x4E00
    // + 7919 = 0x6CEF. The largest product stays below 2^32, so nothing wraps.
    for (char32_t i = 0; i < 100000; ++i) {
        const char32_t cp = 0x4E00 + (i * 7919) % 20000;
        // Every code point here lies between U+4E00 and U+9C1F, so the three-byte UTF-8 form fits
        // them all. U+4E00 becomes E4 B8 80.
        cjk += static_cast<char>(0xE0 | (cp >> 12));
        cjk += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        cjk += static_cast<char>(0x80 | (cp & 0x3F));
    }
    // A steady clock is not moved by changes to the system time, which could otherwise break the
    // limit below.
    const auto started = std::chrono::steady_clock::now();
    auto long_host = url::parse(cjk + "/");
    ASSERT_TRUE(long_host);
    // rfind with position 0 can match only at the start, which makes this a prefix test that does
    // not search the long string.
    EXPECT_EQ(long_host->href().rfind("http://xn--", 0), 0u);
    // Scanning 100000 code points again for each of 20000 different ones would take about two
    // billion steps. The limit is generous so that slow machines still pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// The calls on http build on one another, so their order matters: each expected href includes what
// the earlier setters left behind.
TEST(UrlSetters, CredentialsAndSearch) {
    auto http = url::parse("http://a:b@h/p?q#f");
    ASSERT_TRUE(http);
    http->set_username("us er@");
    // An empty password also removes the ":" before it.
    http->set_password("");
    EXPECT_EQ(http->href(), "http://us%20er%40@h/p?q#f");
    // With the password already empty, clearing the user name removes the "@" too.
    http->set_username("");
    EXPECT_EQ(http->href(), "http://h/p?q#f");
    // The leading "?" is not doubled, the tab is dropped, and "'" is encoded because http is a
    // special scheme.
    http->set_search("?a b'#\t");
    EXPECT_EQ(http->search(), "?a%20b%27%23");
    // An empty search removes the "?" itself and leaves the fragment alone.
    http->set_search("");
    EXPECT_EQ(http->href(), "http://h/p#f");

    auto opaque_sc = url::parse("sc://h/p");
    ASSERT_TRUE(opaque_sc);
    // For a scheme that is not special, "'" stays as written.
    opaque_sc->set_search("a'b");
    EXPECT_EQ(opaque_sc->href(), "sc://h/p?a'b");

    // URLs that cannot carry credentials keep what they have.
    for (const char* text : {"file:///etc/passwd", "mailto:someone@example.com", "sc:/path", "sc:///path"}) {
        auto u = url::parse(text);
        ASSERT_TRUE(u) << text;
        EXPECT_TRUE(u->cannot_have_username_password_port()) << text;
        // Neither setter reports a refusal, so the unchanged href is what shows that both calls
        // had no effect.
        u->set_username("x");
        u->set_password("y");
        EXPECT_EQ(u->href(), text);
    }
}

// Pairs are split at "&" and then at the first "=", so "a=b=c" keeps "b=c" as its value, and empty
// pieces give no pair. "+" turns into a space before percent-decoding, which lets "c+d%2B" end as
// "c d+" with its plus intact. Broken escapes stay as text, and decoded bytes that are not UTF-8
// become U+FFFD.
TEST(FormUrlencoded, Parse) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string input;
        Pairs pairs;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"&&", {}},
        {"a=1&&b=%7e", {{"a", "1"}, {"b", "~"}}},
        {"a+b=c+d%2B", {{"a b", "c d+"}}},
        {"name", {{"name", ""}}},
        {"=v", {{"", "v"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"%zz=%&%4=%41", {{"%zz", "%"}, {"%4", "A"}}},
        {"%FF=%C3%A9", {{"\xEF\xBF\xBD", "\xC3\xA9"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(url::form_urlencoded_parse(c.input), c.pairs) << c.input;
}

// The "=" is written even when the name or value is empty, so a pair with neither still leaves a
// mark. Only "*", "-", "." and "_" stay bare among the punctuation tried here.
TEST(FormUrlencoded, Serialize) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        Pairs pairs;
        std::string output;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"a b", "c&d=e"}}, "a+b=c%26d%3De"},
        {{{"*-._", "~!'()+"}}, "*-._=%7E%21%27%28%29%2B"},
        {{{"\xC3\xA9", ""}, {"", "x"}}, "%C3%A9=&=x"},
        {{{"AZaz09", "/?#%"}}, "AZaz09=%2F%3F%23%25"},
    };
    for (const auto& c : cases) EXPECT_EQ(url::form_urlencoded_serialize(c.pairs), c.output) << c.output;
}

TEST(PercentEncode, Sets) {
    // Holds punctuation on which the sets disagree, then DEL and a two-byte character, which every
    // set encodes.
    const std::string all = " \"#$%&'+,/:;<=>?@[\\]^`{|}~\x7f\xc3\xa9";
    struct Case {
        url::EncodeSet set;
        const char* output;
    };
    // "%" is encoded only by Component and FormUrlencoded. The other sets let existing escapes
    // through unchanged, so "%20" is not turned into "%2520".
    const Case cases[] = {
        {url::EncodeSet::C0Control, " \"#$%&'+,/:;<=>?@[\\]^`{|}~%7F%C3%A9"},
        {url::EncodeSet::Fragment, "%20%22#$%&'+,/:;%3C=%3E?@[\\]^%60{|}~%7F%C3%A9"},
        {url::EncodeSet::Query, "%20%22%23$%&'+,/:;%3C=%3E?@[\\]^`{|}~%7F%C3%A9"},
        {url::EncodeSet::SpecialQuery, "%20%22%23$%&%27+,/:;%3C=%3E?@[\\]^`{|}~%7F%C3%A9"},
        {url::EncodeSet::Path, "%20%22%23$%&'+,/:;%3C=%3E%3F@[\\]%5E%60%7B|%7D~%7F%C3%A9"},
        {url::EncodeSet::Userinfo,
         "%20%22%23$%&'+,%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~%7F%C3%A9"},
        {url::EncodeSet::Component,
         "%20%22%23%24%25%26'%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~%7F%C3%A9"},
        {url::EncodeSet::FormUrlencoded,
         "%20%22%23%24%25%26%27%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E%7F%C3%A9"},
    };
    for (const auto& c : cases) EXPECT_EQ(url::percent_encode(all, c.set), c.output) << static_cast<int>(c.set);
    // The last argument writes a space as "+" where the same set gives "%20" in the table above.
    EXPECT_EQ(url::percent_encode("a b", url::EncodeSet::FormUrlencoded, true), "a+b");
    // Hex digits are accepted in either case, so %41 and %4a give "AJ". An escape without two hex
    // digits is copied as it stands.
    EXPECT_EQ(url::percent_decode("%41%4a%zz%4%"), "AJ%zz%4%");
}

}  // namespace

namespace {

// Input without a scheme is told apart from input that has one but is malformed. Leading blanks do
// not hide the scheme, so the unclosed IPv6 host is reported as invalid rather than relative.
TEST(UrlParse, FailureReasons) {
    EXPECT_EQ(url::parse_failure_reason("example.com/path"), "relative URL without a base");
    EXPECT_EQ(url::parse_failure_reason(""), "relative URL without a base");
    EXPECT_EQ(url::parse_failure_reason("  https://[::1"), "invalid URL");
    EXPECT_EQ(url::parse_failure_reason("http://exa mple.com"), "invalid URL");
}

}  // namespace
