#include <gtest/gtest.h>

#include <string>

#include "utils/sha256.hpp"
#include "utils/utf8.hpp"

namespace u = nimbrel_endpoint_cli::utils;

namespace {

const std::string kFffd = "\xEF\xBF\xBD";  // U+FFFD

// Where expected equals input, the row also states that the input is well-formed.
struct LossyCase {
    std::string input;
    std::string expected;
};

class Utf8Lossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Utf8Lossy, OneReplacementPerMaximalSubpart) {
    const auto& c = GetParam();
    EXPECT_EQ(u::utf8_lossy(c.input), c.expected);
    EXPECT_TRUE(u::is_valid_utf8(u::utf8_lossy(c.input)));
    EXPECT_EQ(u::is_valid_utf8(c.input), c.input == c.expected);
    // ASCII around it, in runs long and short (validity is checked a word
    // at a time until the first byte with the high bit set).
    for (std::size_t before : {1, 7, 8, 9, 17}) {
        const std::string padded = std::string(before, 'x') + c.input + std::string(before, 'y');
        EXPECT_EQ(u::is_valid_utf8(padded), c.input == c.expected) << before;
    }
}

// In the standard's example F1 80 80, E1 80 and C2 are each the start of a sequence that breaks
// off, so each becomes one U+FFFD. Literals are split before "b", "c", "d" and "A" because those
// are hex digits and would be read as part of the escape before them.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Lossy,
    ::testing::Values(
        LossyCase{"", ""}, LossyCase{"plain ascii", "plain ascii"},
        LossyCase{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        // The Unicode standard's example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64
        LossyCase{"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
                  "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
        LossyCase{"\xF0\x80\x80", kFffd + kFffd + kFffd},              // F0 needs 90..BF next
        LossyCase{"\xF1\x80\x80", kFffd},                              // truncated 4-byte sequence
        LossyCase{"\xE1\x80" "A", kFffd + "A"},                        // truncated, then ASCII
        LossyCase{"\xC0\xAF", kFffd + kFffd},                          // overlong "/"
        LossyCase{"\xE0\x80\xAF", kFffd + kFffd + kFffd},              // overlong 3-byte
        LossyCase{"\xED\xA0\x80", kFffd + kFffd + kFffd},              // surrogate D800
        LossyCase{"\xED\x9F\xBF", "\xED\x9F\xBF"},                     // U+D7FF is fine
        LossyCase{"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
        LossyCase{"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},             // U+10FFFF is fine
        LossyCase{"\xF5\xFF\xFE", kFffd + kFffd + kFffd},              // never-valid bytes
        LossyCase{"\xE2\x82" "\xE2\x82\xAC", kFffd + "\xE2\x82\xAC"}));

TEST(Utf8, WhiteSpaceProperty) {
    for (char32_t cp : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                        U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
        // The cast prints a number, as C++20 deletes stream output of char32_t to a narrow stream.
        EXPECT_TRUE(u::is_unicode_white_space(cp)) << static_cast<unsigned>(cp);
    }
    // U+200B, U+FEFF and U+180E resemble blanks but lack the White_Space property.
    for (char32_t cp : {U'a', U'\0', U'\u200B', U'\uFEFF', U'\u180E', U'\u001F'}) {
        EXPECT_FALSE(u::is_unicode_white_space(cp)) << static_cast<unsigned>(cp);
    }
}

TEST(Utf8, Trims) {
    EXPECT_EQ(u::trim_unicode("\u3000\u00A0 x y\t\u2029\n"), "x y");
    EXPECT_EQ(u::trim_unicode("\u200Bx\u200B"), "\u200Bx\u200B");  // zero-width space is not White_Space
    EXPECT_EQ(u::trim_unicode(" \u00A0 "), "");
    EXPECT_EQ(u::trim_unicode("\xC2\xA0\xC2"), "\xC2");  // invalid tail is kept, not overrun
    EXPECT_EQ(u::trim_ascii("\t\v\f\r\n a b \n"), "a b");
    // The ASCII version leaves the no-break space that trim_unicode removes.
    EXPECT_EQ(u::trim_ascii("\u00A0a\u00A0"), "\u00A0a\u00A0");
    EXPECT_EQ(u::trim_ascii("   "), "");
}

// The text has 11 bytes but 5 scalar values. Limits count scalar values, so a cut at 2 keeps three
// bytes and never splits a character, and a limit beyond the end returns everything.
TEST(Utf8, CutsAndCountsScalarValues) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
    EXPECT_EQ(u::count_chars(text), 5u);
    EXPECT_EQ(u::truncate_chars(text, 0), "");
    EXPECT_EQ(u::truncate_chars(text, 2), "a\xC3\xA9");
    EXPECT_EQ(u::truncate_chars(text, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(u::truncate_chars(text, 5), text);
    EXPECT_EQ(u::truncate_chars(text, 99), text);
}

// ascii_lower leaves "Ä" alone. unicode_lower may change the length and looks at the context: the
// last sigma of a word becomes "ς", so lowering one character at a time would give another result.
TEST(Utf8, LowerCasing) {
    EXPECT_EQ(u::ascii_lower("ÄBC-Def"), "Äbc-def");
    EXPECT_EQ(u::unicode_lower("ÄBC-Def"), "äbc-def");
    // Full mapping: İ (U+0130) lowers to i + combining dot above in the root locale.
    EXPECT_EQ(u::unicode_lower("\u0130"), "i\u0307");
    EXPECT_EQ(u::unicode_lower("ΣΑΣ"), "σας");  // final sigma
}

}  // namespace

namespace {

// Runs of blanks, and blanks at either end, produce no empty words. The words are string_views,
// which own nothing, so the split text must outlive them.
TEST(Utf8, SplitsAtUnicodeWhiteSpace) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(u::split_unicode_white_space(""), V{});
    EXPECT_EQ(u::split_unicode_white_space(" \t\n"), V{});
    EXPECT_EQ(u::split_unicode_white_space("  abc  def\r\nghi"), (V{"abc", "def", "ghi"}));
    // U+2003 EM SPACE separates; U+00A0 NO-BREAK SPACE is White_Space too.
    EXPECT_EQ(u::split_unicode_white_space("a\u2003b\u00a0c"), (V{"a", "b", "c"}));
    // An ill-formed byte stays inside its word.
    EXPECT_EQ(u::split_unicode_white_space("x\xffy z"), (V{"x\xffy", "z"}));
}

TEST(Utf8, ControlCharacters) {
    EXPECT_FALSE(u::has_control_character("plain key with blanks"));
    EXPECT_TRUE(u::has_control_character("a\tb"));
    EXPECT_TRUE(u::has_control_character("a\nb"));
    // The explicit length keeps the NUL and the "b"; built from the literal alone, the string
    // would end after "a".
    EXPECT_TRUE(u::has_control_character(std::string("a\0b", 3)));
    EXPECT_TRUE(u::has_control_character("a\x7f"));
    // The bytes of é lie above 0x7F and must not be taken for control characters.
    EXPECT_FALSE(u::has_control_character("\xc3\xa9"));
}

// Empty input has a digest as well, and the hex digits are lower case.
TEST(Sha256, HexDigests) {
    EXPECT_EQ(u::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(u::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
