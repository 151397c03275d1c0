// The UTF-8 helpers. Input: any bytes.
//
// Properties: decoding step by step agrees with validation and with the
// lossy decoder; lossy output is valid and a fixed point; trimming and
// cutting keep valid text valid and do what they say.
#include <string>

#include "support/fuzz.hpp"
#include "utils/utf8.hpp"

namespace utils = nimbrel_endpoint_cli::utils;

namespace {

// Decodes the input step by step to get a separate verdict on validity and a separate lossy text,
// and holds is_valid_utf8 and utf8_lossy to both. The lossy text must be valid whatever the input
// was, so the trimming, cutting and lower-casing checks run on it for every input. Of those
// helpers, only trim_unicode also gets the raw bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string lossy_by_steps(std::string_view s, bool& valid) {
    std::string out;
    valid = true;
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t len = utils::decode_utf8_at(s, pos, cp, bad);
        if (len == 0) {
            // A bad run of at least one byte keeps the loop moving, and the upper bounds keep pos
            // inside s. Each run adds one replacement: 41 FF 42 with bad = 1 gives "A", U+FFFD,
            // "B".
            FUZZ_CHECK(bad >= 1 && bad <= 4 && pos + bad <= s.size());
            valid = false;
            out += kReplacement;
            pos += bad;
        } else {
            FUZZ_CHECK(len <= 4 && pos + len <= s.size());
            FUZZ_CHECK(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF));
            out.append(s.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

// First and last scalar values of valid, non-empty text.
char32_t first_cp(std::string_view s) {
    char32_t cp = 0;
    std::size_t bad = 0;
    FUZZ_CHECK(utils::decode_utf8_at(s, 0, cp, bad) > 0);
    return cp;
}

char32_t last_cp(std::string_view s) {
    // Needs non-empty text, or the subtraction wraps. Steps back over continuation bytes
    // (10xxxxxx) to the lead byte: for 61 E2 82 AC start goes 3, 2, 1, and decoding there must use
    // the remaining 3 bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    std::size_t bad = 0;
    FUZZ_CHECK(utils::decode_utf8_at(s, start, cp, bad) == s.size() - start);
    return cp;
}

void check_valid_text(std::string_view text) {
    FUZZ_CHECK(utils::is_valid_utf8(text));
    FUZZ_CHECK(utils::utf8_lossy(text) == text);

    const std::string_view trimmed = utils::trim_unicode(text);
    FUZZ_CHECK(text.find(trimmed) != std::string_view::npos);
    FUZZ_CHECK(utils::is_valid_utf8(trimmed));
    if (!trimmed.empty()) {
        FUZZ_CHECK(!utils::is_unicode_white_space(first_cp(trimmed)));
        FUZZ_CHECK(!utils::is_unicode_white_space(last_cp(trimmed)));
    }
    FUZZ_CHECK(utils::trim_unicode(trimmed) == trimmed);

    const std::string_view ascii = utils::trim_ascii(text);
    FUZZ_CHECK(utils::trim_ascii(ascii) == ascii);

    const std::size_t n = utils::count_chars(text);
    FUZZ_CHECK(n <= text.size());
    FUZZ_CHECK(utils::truncate_chars(text, n) == text);
    // For n = 5 this tries 0, 1, 2 and 4; for n = 0 the fixed 1 exceeds the count, so the cut must
    // hold min(1, 0) = 0 characters.
    for (std::size_t k : {std::size_t{0}, std::size_t{1}, n / 2, n > 0 ? n - 1 : 0}) {
        const std::string_view cut = utils::truncate_chars(text, k);
        FUZZ_CHECK(utils::is_valid_utf8(cut));
        FUZZ_CHECK(utils::count_chars(cut) == std::min(k, n));
        FUZZ_CHECK(text.substr(0, cut.size()) == cut);
    }

    const std::string lower = utils::ascii_lower(text);
    FUZZ_CHECK(lower.size() == text.size());
    FUZZ_CHECK(utils::is_valid_utf8(lower));
    // Only validity is checked here, since Unicode lower-casing may change the byte length.
    FUZZ_CHECK(utils::is_valid_utf8(utils::unicode_lower(text)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = nimbrel_fuzz::as_text(data, size);
    bool valid = false;
    const std::string by_steps = lossy_by_steps(bytes, valid);
    FUZZ_CHECK(utils::is_valid_utf8(bytes) == valid);
    const std::string lossy = utils::utf8_lossy(bytes);
    FUZZ_CHECK(lossy == by_steps);
    if (valid) FUZZ_CHECK(lossy == bytes);
    check_valid_text(lossy);
    // Trimming is defined on valid text, but must stay inside any bytes.
    const std::string_view trimmed = utils::trim_unicode(bytes);
    // Compares addresses, so even an empty result must point into the input or just past its end.
    FUZZ_CHECK(trimmed.data() >= bytes.data() && trimmed.data() + trimmed.size() <= bytes.data() + bytes.size());
    for (char32_t cp : {char32_t{0}, char32_t{0x85}, char32_t{0x2028}, char32_t{0x10FFFF}})
        (void)utils::is_unicode_white_space(cp);
    return 0;
}
