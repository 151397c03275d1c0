// UTF-8 decoding, validation, trimming and cutting.

#include "utils/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>

namespace nimbrel_endpoint_cli::utils {

namespace {

// U+FFFD in UTF-8. It takes three bytes, so replacing a single bad byte makes the text longer.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

}  // namespace

// The lead byte fixes how many continuation bytes follow and which range the second one may take;
// each continuation byte then adds six bits. For E2 82 AC, the value goes from 0x2 to 0x82 to
// 0x20AC, and 3 is returned. `cp` is written only on success and `bad` only on failure.
std::size_t decode_utf8_at(std::string_view s, std::size_t pos, char32_t& cp, std::size_t& bad) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t value = 0;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (in(b0, 0xC2, 0xDF)) {
        need = 1;
        value = b0 & 0x1F;
    } else if (in(b0, 0xE0, 0xEF)) {
        need = 2;
        value = b0 & 0x0F;
        // A second byte below A0 would be an overlong form of a value under U+0800. After ED, one
        // above 9F would give a surrogate (U+D800 to U+DFFF).
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (in(b0, 0xF0, 0xF4)) {
        need = 3;
        value = b0 & 0x07;
        // Below 90 the value would fit in three bytes; after F4, anything above 8F would pass
        // U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= s.size()) {
            // The text ends inside the sequence: E2 82 at the end gives 2, so both bytes count as
            // one bad part.
            bad = i;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[pos + i]);
        // Only the second byte has a narrowed range.
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        if (!in(b, l, h)) {
            // The offending byte is not counted, so the caller decodes it afresh: in E2 41 only E2
            // is bad and the "A" survives.
            bad = i;
            return 0;
        }
        value = (value << 6) | (b & 0x3F);
    }
    cp = value;
    return need + 1;
}

namespace {

// Decodes the scalar value that ends at `end` (exclusive), for trimming from
// the back. Returns its length, or 0 when the bytes before `end` do not end
// in a well-formed sequence.
std::size_t decode_before(std::string_view s, std::size_t end, char32_t& cp) {
    std::size_t start = end;
    // A well-formed sequence has at most four bytes, so its lead byte is found within four steps
    // back or not at all.
    for (std::size_t n = 0; n < 4 && start > 0; ++n) {
        --start;
        const auto b = static_cast<unsigned char>(s[start]);
        if ((b & 0xC0) != 0x80) {
            std::size_t bad = 0;
            const std::size_t len = decode_utf8_at(s, start, cp, bad);
            // The sequence must end exactly at `end`. For 41 80 the decoder returns 1 for the "A",
            // but the distance is 2, so the stray 80 yields 0.
            return len == end - start ? len : 0;
        }
    }
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    const std::size_t n = bytes.size();
    std::size_t pos = 0;
    while (pos < n) {
        // Runs of ASCII go by eight bytes at a time; sequences are decoded
        // from the first byte with the high bit set.
        for (std::uint64_t word; pos + 8 <= n; pos += 8) {
            std::memcpy(&word, bytes.data() + pos, 8);
            if ((word & 0x8080808080808080ull) != 0) break;
        }
        while (pos < n && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
        if (pos == n) break;
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t len = decode_utf8_at(bytes, pos, cp, bad);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t len = decode_utf8_at(bytes, pos, cp, bad);
        if (len == 0) {
            out += kReplacement;
            // `bad` is at least 1, so the loop always advances.
            pos += bad;
        } else {
            out.append(bytes.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

bool is_unicode_white_space(char32_t cp) {
    // The White_Space property (PropList.txt); the set has not changed since
    // Unicode 6.3.
    switch (cp) {
        case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
        case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t len = decode_utf8_at(text, begin, cp, bad);
        if (len == 0 || !is_unicode_white_space(cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        char32_t cp = 0;
        const std::size_t len = decode_before(text, end, cp);
        // The length is compared with `begin` so that the back scan cannot reach into what the
        // front scan removed.
        if (len == 0 || end - len < begin || !is_unicode_white_space(cp)) break;
        end -= len;
    }
    return text.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    const auto begin = text.find_first_not_of(ws);
    // Text that is empty or all blanks gives an empty view positioned at the end of the input.
    if (begin == std::string_view::npos) return text.substr(text.size());
    const auto end = text.find_last_not_of(ws);
    return text.substr(begin, end - begin + 1);
}

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) {
            // The cut waits for the next lead byte, so the last kept character retains its
            // continuation bytes. With "éa" and a limit of 1, the "a" at index 2 ends the scan and
            // both bytes of "é" stay.
            if (count == max_chars) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t len = decode_utf8_at(text, pos, cp, bad);
        if (len > 0 && is_unicode_white_space(cp)) {
            // The words are views into `text`, so its storage must outlive them.
            if (start != std::string_view::npos) words.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = pos;
        }
        pos += len > 0 ? len : bad;
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

bool has_control_character(std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes of multi-byte sequences are all 0x80 or above, so testing single bytes cannot
        // misfire on them.
        if (b < 0x20 || b == 0x7F) return true;
    }
    return false;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string unicode_lower(std::string_view text) {
    // ICU takes at most INT32_MAX code units at once.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return ascii_lower(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale keeps the result independent of the user's language settings, such as
    // Turkish rules for "I". The byte length may change.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace nimbrel_endpoint_cli::utils
