/*
 * Parses URL text into a Url record, writes the record back as text, and handles percent escapes
 * and form-urlencoded pairs. Both parse overloads end in basic_parse, a state machine that looks
 * at one code point per turn, passes the host text to parse_host and gives nullopt at the first
 * error. parse_host picks the IPv6, IPv4, opaque or domain route and returns serialized text, so
 * the record holds parts that are already normalised. A relative reference takes the parts it
 * lacks from a base that has to be parsed beforehand. The ICU handle is opened on first need and
 * then shared by later calls.
 */
#include "utils/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <exception>
#include <memory>

#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::utils::url {

namespace {

// End-of-input marker for the parsers. It lies above U+10FFFF, so it cannot be mistaken for a
// decoded character, and the is_ascii_ tests answer false for it.
constexpr char32_t kEof = 0xFFFFFFFF;

// ---------------------------------------------------------------------------
// Code points

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char32_t ascii_lower_cp(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
// The caller must have checked the digit with is_ascii_hex: whatever is not 0-9 or a-f is treated
// as A-F, so another character would give a meaningless number instead of an error.
int hex_value(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    return static_cast<int>(c - 'A' + 10);
}

// Picks the sequence length from the size of the value and spreads its bits, six to a continuation
// byte. U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29. Surrogates and values above U+10FFFF are
// not checked for here.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes UTF-8 (ill-formed sequences already replaced) into code points.
std::u32string decode_valid_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        char32_t cp = 0;
        std::size_t n = 1;
        // The lead byte alone decides the length n and which of its bits belong to the value.
        // Anything that is not a one-, two- or three-byte lead is taken as a four-byte one, which
        // is why the input has to be well formed.
        if (b < 0x80) {
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            n = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            n = 3;
        } else {
            cp = b & 0x07;
            n = 4;
        }
        // The bound on i + k keeps a sequence cut off at the end from being read past the text.
        for (std::size_t k = 1; k < n && i + k < s.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        out += cp;
        i += n;
    }
    return out;
}

// Counts the bytes that are not continuation bytes (10xxxxxx). The parser needs this because its
// pointer moves in code points while its buffer holds UTF-8 bytes.
std::size_t count_code_points(std::string_view s) {
    std::size_t n = 0;
    for (char ch : s) {
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Percent-encode sets

bool in_encode_set(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7E) return true;  // C0 controls and non-ASCII
    // From here on b is printable ASCII. The query, path, userinfo and component sets are nested,
    // so the code below adds the extra characters of one set after another and returns once the
    // requested set is complete. '%' belongs to the form and component sets but not to the others,
    // so escapes already present in a path or query are kept as they stand.
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::FormUrlencoded:
            return !(is_ascii_alnum(b) || b == '*' || b == '-' || b == '.' || b == '_');
        default:
            break;
    }
    // Handled apart from the chain because it is not a subset of the query set: it has the
    // backtick, which the query set lacks, and leaves out '#'.
    if (set == EncodeSet::Fragment) {
        return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    }
    // query
    if (b == ' ' || b == '"' || b == '#' || b == '<' || b == '>') return true;
    if (set == EncodeSet::Query) return false;
    if (set == EncodeSet::SpecialQuery) return b == '\'';
    // path
    if (b == '?' || b == '^' || b == '`' || b == '{' || b == '}') return true;
    if (set == EncodeSet::Path) return false;
    // userinfo
    if (b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= ']') ||
        b == '|') {
        return true;
    }
    if (set == EncodeSet::Userinfo) return false;
    // component
    return (b >= '$' && b <= '&') || b == '+' || b == ',';
}

void percent_encode_byte(std::string& out, unsigned char b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set, bool space_as_plus = false) {
    for (char ch : text) {
        auto b = static_cast<unsigned char>(ch);
        // This test has to come first: the space is also in the form set and would otherwise be
        // written as "%20".
        if (space_as_plus && b == ' ') {
            out += '+';
        } else if (in_encode_set(b, set)) {
            // Works byte by byte, so a character outside ASCII gives one escape per UTF-8 byte:
            // U+00E9 becomes "%C3%A9".
            percent_encode_byte(out, b);
        } else {
            out += ch;
        }
    }
}

void append_encoded_cp(std::string& out, char32_t c, EncodeSet set) {
    std::string bytes;
    append_utf8(bytes, c);
    append_encoded(out, bytes, set);
}

// ---------------------------------------------------------------------------
// Hosts

bool is_forbidden_host_cp(char32_t c) {
    // '%' is absent on purpose of this list: an opaque host may carry percent escapes. The domain
    // check below adds it, because a domain has been percent-decoded before it is checked.
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_cp(char32_t c) {
    return is_forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The result holds at least one part, even for empty text, so callers may use back() without a
// check. A dot at the end gives an empty last part: "1.2." becomes "1", "2" and "".
std::vector<std::string_view> split_on_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            break;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

// The IPv4 number parser; values saturate far above 2^32 so that no input
// overflows.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    // The prefix selects the base: "0x1F" is hexadecimal and "017" octal. A lone "0" is too short
    // for either prefix and stays decimal.
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // The text was just a prefix, as in "0x", which counts as zero and not as an error.
    if (input.empty()) return 0;
    std::uint64_t value = 0;
    constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
    for (char ch : input) {
        char32_t c = static_cast<unsigned char>(ch);
        int digit = 0;
        if (radix == 16 && is_ascii_hex(c)) {
            digit = hex_value(c);
        } else if (radix == 10 && is_ascii_digit(c)) {
            digit = static_cast<int>(c - '0');
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = static_cast<int>(c - '0');
        } else {
            return std::nullopt;
        }
        // Once the value reaches 2^40 further digits are checked but no longer added, so it stays
        // below 2^44. That is still above the largest limit in parse_ipv4, 2^32, so such a number
        // is refused there.
        if (value < kCap) value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    }
    return value;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, so "a.1." counts as
// ending in a number.
bool ends_in_a_number(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char ch : last) {
            if (!is_ascii_digit(static_cast<unsigned char>(ch))) {
                all_digits = false;
                break;
            }
        }
        // All digits is enough, even when the number is not valid: "09" is bad octal, yet
        // answering true sends the host to parse_ipv4, which refuses it, instead of letting it
        // pass as a domain name.
        if (all_digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last part fills all the bytes that the parts before it leave over. In "192.168.257"
    // there are three parts, so the limit is 2^16, and 257 becomes the last two bytes:
    // 192.168.1.1.
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        // Part i is byte i from the left: the first is shifted by 24 bits, the second by 16, the
        // third by 8.
        ipv4 += numbers[i] << (8 * (3 - i));
    }
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
        if (i != 0) out += '.';
    }
    return out;
}

// Reads the text between the brackets into eight 16-bit pieces. Pieces are stored from the left as
// they come; if "::" was seen, its position is kept in `compress` and the pieces after it are
// moved to the right end at the close.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : kEof; };

    // A colon at the start is valid just as part of "::". The piece index still moves to 1, since
    // the run stands for at least one zero piece.
    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') return std::nullopt;
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(pointer) != kEof) {
        if (piece_index == 8) return std::nullopt;
        if (at(pointer) == ':') {
            // A second "::" would leave the lengths of both runs undetermined.
            if (compress) return std::nullopt;
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        std::uint32_t value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex(at(pointer))) {
            value = value * 16 + static_cast<std::uint32_t>(hex_value(at(pointer)));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            // A dot means that the digits just read belong to an embedded IPv4 address. The
            // pointer goes back over them so that they are read again as decimal.
            if (length == 0) return std::nullopt;
            pointer -= length;
            // The IPv4 part takes two pieces, so index 6 is the last at which it can start.
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(pointer) != kEof) {
                std::optional<std::uint32_t> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_ascii_digit(at(pointer))) return std::nullopt;
                while (is_ascii_digit(at(pointer))) {
                    std::uint32_t number = at(pointer) - '0';
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        // Another digit after a zero is a leading zero, as in "01", and is
                        // refused. A single "0" is fine.
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++pointer;
                }
                // Two decimal numbers share one piece, the first in the high byte: 1.2 gives
                // 0x0102. The index therefore moves on after the second and the fourth number.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            // A single colon at the end is refused. For "1::" the next character is the second
            // colon, which the top of the loop turns into the compressed run.
            if (at(pointer) == kEof) return std::nullopt;
        } else if (at(pointer) != kEof) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        // Swaps the pieces after "::" with the zeros at the right end, last piece first. For
        // "1::2" the pieces are 1, 0, 2 with compress 2 and piece_index 3, so one swap moves the 2
        // from index 2 to index 7.
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // Without "::" all eight pieces must have been written out.
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero 16-bit groups is compressed.
    std::optional<std::size_t> compress;
    // Starting at 1 leaves a single zero group uncompressed, and the strict comparison below keeps
    // the first of two equally long runs.
    std::size_t best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) {
            best_len = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress && *compress == i) {
            // A group before the run has already written its own colon, so one more completes the
            // "::". At index 0 there is none, so both are written here. 1, six zeros and 2 give
            // "1::2".
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string group;
        std::uint16_t v = address[i];
        // A do loop, so that a zero group still yields "0". Digits are taken from the low end and
        // put in front, which leaves no leading zeros.
        do {
            group.insert(group.begin(), kHex[v & 0xF]);
            v = static_cast<std::uint16_t>(v >> 4);
        } while (v != 0);
        out += group;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// Releases the handle with the close call that ICU pairs with uidna_openUTS46.
struct IdnaDeleter {
    void operator()(UIDNA* p) const { uidna_close(p); }
};

// Opens the ICU processor on the first call and keeps it for the later ones; initialisation of a
// local static is thread-safe. If opening fails, the null is kept too, and uts46_process then
// gives nullopt on each call.
const UIDNA* uts46() {
    static const std::unique_ptr<UIDNA, IdnaDeleter> instance = [] {
        UErrorCode err = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                   &err);
        if (U_FAILURE(err)) p = nullptr;
        return std::unique_ptr<UIDNA, IdnaDeleter>(p);
    }();
    return instance.get();
}

// UTS #46 processing of `domain` (mapping, normalisation, validation) with
// CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off: ICU reports the
// hyphen and length errors regardless, so they are ignored here. This is ICU's
// ToUnicode, which encodes nothing and so has no limit on a label's length
// (its ToASCII refuses labels of more than 1,000 code points). Nullopt when
// an error that counts is found.
std::optional<std::string> uts46_process(std::string_view domain) {
    const UIDNA* idna = uts46();
    // The size limit keeps the buffer length computed below, three times the input plus 64, within
    // the int32_t that ICU takes.
    if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string out(domain.size() * 3 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t len = uidna_nameToUnicodeUTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                              static_cast<int32_t>(out.size()), &info, &err);
        if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            // On overflow ICU returns the length it needs, so the second attempt gets a buffer
            // that fits. A second overflow is treated as a failure.
            out.assign(static_cast<std::size_t>(len) + 1, '\0');
            continue;
        }
        if (U_FAILURE(err)) return std::nullopt;
        // ICU reports problems in the domain itself through info.errors, while err covers the
        // call, so both have to be looked at.
        if ((info.errors & ~kIgnored) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(len));
        return out;
    }
    return std::nullopt;
}

// Counts of marked positions, for the Punycode encoder below.
class PositionCounts {
public:
    // A binary indexed tree: slot i holds the count for a block of positions that ends at i and is
    // as long as the lowest set bit of i. Slot 0 is unused, so position p is stored from slot p +
    // 1.
    explicit PositionCounts(std::size_t size) : tree_(size + 1, 0) {}
    void mark(std::size_t pos) {
        // i & (~i + 1) is the lowest set bit. Marking position 4 in a tree for 8 positions updates
        // slots 5, 6 and 8.
        for (std::size_t i = pos + 1; i < tree_.size(); i += i & (~i + 1)) ++tree_[i];
    }
    // Marked positions in [from, to).
    std::uint64_t count(std::size_t from, std::size_t to) const { return before(to) - before(from); }

private:
    // Sums disjoint blocks downwards: before(6) adds slot 6 (positions 4 and 5) and slot 4
    // (positions 0 to 3).
    std::uint64_t before(std::size_t pos) const {
        std::uint64_t n = 0;
        for (std::size_t i = pos; i > 0; i -= i & (~i + 1)) n += tree_[i];
        return n;
    }
    std::vector<std::uint64_t> tree_;
};

// Punycode (RFC 3492) of one label, without the "xn--" prefix. Each code
// point's pass counts the smaller code points between its occurrences with a
// tree of positions instead of rescanning the label, so a long label takes
// O(n log n), not O(n^2). Nullopt on overflow.
std::optional<std::string> punycode_encode(const std::u32string& label) {
    constexpr std::uint64_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
    auto digit = [](std::uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
    // Sets the bias for the next number from the size of the current one, so that the digit
    // thresholds follow the expected size. The first delta is usually far larger than the rest and
    // is divided by 700 instead of 2.
    auto adapt = [&](std::uint64_t delta, std::uint64_t points, bool first) {
        delta = first ? delta / kDamp : delta / 2;
        delta += delta / points;
        std::uint64_t k = 0;
        while (delta > ((kBase - kTmin) * kTmax) / 2) {
            delta /= kBase - kTmin;
            k += kBase;
        }
        return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
    };

    std::string out;
    PositionCounts smaller(label.size());
    // After sorting, equal code points are adjacent with their positions ascending, so each group
    // can be encoded in one walk from left to right.
    std::vector<std::pair<char32_t, std::size_t>> rest;  // the other code points with their positions
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] < 0x80) {
            out += static_cast<char>(label[i]);
            smaller.mark(i);
        } else {
            rest.emplace_back(label[i], i);
        }
    }
    std::sort(rest.begin(), rest.end());
    const std::uint64_t basic = out.size();
    // The hyphen separates the copied ASCII characters from the encoded digits and is left out
    // when there are none to copy.
    if (basic > 0) out += '-';

    std::uint64_t n = 0x80, delta = 0, bias = 72, handled = basic;
    std::size_t group = 0;
    while (group < rest.size()) {
        const char32_t m = rest[group].first;
        std::uint64_t step = 0;
        // Moving from n up to m skips (m - n) code point values, each worth handled + 1 insertion
        // places. For "bücher", five characters are copied and m is 0xFC, so the step is (252 -
        // 128) * 6 = 744.
        if (__builtin_mul_overflow(static_cast<std::uint64_t>(m) - n, handled + 1, &step) ||
            __builtin_add_overflow(delta, step, &delta)) {
            return std::nullopt;
        }
        n = m;
        std::size_t from = 0;
        std::size_t end = group;
        for (; end < rest.size() && rest[end].first == m; ++end) {
            const std::size_t pos = rest[end].second;
            // Adds the smaller code points passed since the previous occurrence. In "bücher" the
            // "b" before the "ü" makes delta 745.
            if (__builtin_add_overflow(delta, smaller.count(from, pos), &delta)) return std::nullopt;
            std::uint64_t q = delta;
            for (std::uint64_t k = kBase;; k += kBase) {
                // Writes delta as a number with variable digit weights; the threshold t is held
                // between 1 and 26, and a digit below t ends the number. 745 with bias 72 gives
                // 10, 21 and 0, that is "kva", so the label becomes "bcher-kva".
                const std::uint64_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
                if (q < t) break;
                out += digit(t + (q - t) % (kBase - t));
                q = (q - t) / (kBase - t);
            }
            out += digit(q);
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
            from = pos + 1;
        }
        // Counts the smaller code points behind the last occurrence, plus one for the step to the
        // next value of n, so that delta carries over to the next group.
        if (__builtin_add_overflow(delta, smaller.count(from, label.size()) + 1, &delta)) return std::nullopt;
        // Marked after the whole group is done: these code points are smaller than those of later
        // groups, but not than each other.
        for (std::size_t i = group; i < end; ++i) smaller.mark(rest[i].second);
        ++n;
        group = end;
    }
    return out;
}

bool is_ascii_text(std::string_view s) {
    for (char ch : s) {
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
    }
    return true;
}

// The prefix test ignores case, since labels reach it before they are lowercased.
bool has_ace_prefix(std::string_view label) {
    return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
           label[2] == '-' && label[3] == '-';
}

// Splits UTF-8 text at the label separators of UTS #46: U+002E and the
// three full stops that map to it (U+3002, U+FF0E, U+FF61).
std::vector<std::string_view> split_on_full_stops(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 0;
        if (s[i] == '.') {
            // The length of the separator found, 1 or 3 bytes, or 0 for none. Comparing bytes is
            // enough: the three-byte separators start with a lead byte, so in valid UTF-8 they
            // cannot match in the middle of another character.
            len = 1;
        } else if (s.compare(i, 3, "\xE3\x80\x82") == 0 || s.compare(i, 3, "\xEF\xBC\x8E") == 0 ||
                   s.compare(i, 3, "\xEF\xBD\xA1") == 0) {
            len = 3;
        }
        if (len == 0) {
            ++i;
            continue;
        }
        parts.push_back(s.substr(start, i - start));
        i += len;
        start = i;
    }
    parts.push_back(s.substr(start));
    return parts;
}

// The URL Standard's domain to ASCII with beStrict false. A label written in
// ASCII is only lowercased, as the Standard does for an ASCII domain: ICU
// would also decode and validate an "xn--" label ("xn--", "xn--pokxncvks")
// and refuse hosts that the Standard accepts. The other labels go through
// UTS #46 processing and are encoded with Punycode here.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    std::string result;
    if (is_ascii_text(domain)) {
        result = ascii_lower(domain);
    } else {
        const std::vector<std::string_view> parts = split_on_full_stops(domain);
        // The whole domain is validated at once (the Bidi rule looks across
        // labels), each ASCII "xn--" label standing in as a plain one.
        std::string checked;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) checked += '.';
            checked += is_ascii_text(parts[i]) && has_ace_prefix(parts[i]) ? std::string_view("a") : parts[i];
        }
        // The result is used just as a verdict. The text is built from the separate parts below,
        // because `checked` no longer has the original "xn--" labels.
        if (!uts46_process(checked)) return std::nullopt;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) result += '.';
            if (is_ascii_text(parts[i])) {
                result += ascii_lower(parts[i]);
                continue;
            }
            // Whatever the mapping makes of a part is split into labels
            // again, so that no dot ends up inside an encoded label.
            const auto mapped = uts46_process(parts[i]);
            if (!mapped) return std::nullopt;
            const std::vector<std::string_view> labels = split_on_dots(*mapped);
            for (std::size_t j = 0; j < labels.size(); ++j) {
                if (j > 0) result += '.';
                // Mapping can turn a label into plain ASCII, for example full-width letters into
                // ordinary ones. Such a label is already in its final form and takes no "xn--".
                if (is_ascii_text(labels[j])) {
                    result += labels[j];
                    continue;
                }
                const auto encoded = punycode_encode(decode_valid_utf8(labels[j]));
                if (!encoded) return std::nullopt;
                result += "xn--";
                result += *encoded;
            }
        }
    }
    // Checked on the finished text because percent-decoding and mapping can both bring in
    // forbidden characters: U+FF0F, the full-width slash, maps to "/". A domain from which nothing
    // is left is refused as well.
    if (result.empty()) return std::nullopt;
    for (char ch : result) {
        if (is_forbidden_domain_cp(static_cast<unsigned char>(ch))) return std::nullopt;
    }
    return result;
}

// Hosts of non-special schemes are not decoded, mapped or lowercased. Controls and non-ASCII bytes
// are escaped, and the rest keeps its spelling. Empty text gives an empty host.
std::optional<std::string> parse_opaque_host(std::string_view input) {
    for (char32_t c : decode_valid_utf8(input)) {
        if (is_forbidden_host_cp(c)) return std::nullopt;
    }
    std::string out;
    append_encoded(out, input, EncodeSet::C0Control);
    return out;
}

// The host parser; `input` is UTF-8.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        // The brackets must enclose the whole host; a lone "[" fails because its last character is
        // not "]".
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        auto address = parse_ipv6(decode_valid_utf8(input.substr(1, input.size() - 2)));
        if (!address) return std::nullopt;
        return serialize_ipv6(*address);
    }
    if (is_opaque) return parse_opaque_host(input);
    // Escapes are decoded before the domain is checked, so "ex%61mple.com" and "example.com" give
    // the same host, and an escaped "/" is found by the forbidden-character check.
    std::string domain = utf8_lossy(percent_decode(input));
    auto ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain) return std::nullopt;
    // A host that ends in a number is an IPv4 address or an error, with no way back to a domain:
    // "1.2.3.4.5" is refused for its five parts.
    if (ends_in_a_number(*ascii_domain)) return parse_ipv4(*ascii_domain);
    return ascii_domain;
}

// ---------------------------------------------------------------------------
// Paths

bool is_windows_drive_letter(std::u32string_view s, bool normalized) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool is_windows_drive_letter(std::string_view s, bool normalized) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
           (s[1] == ':' || (!normalized && s[1] == '|'));
}

// The letter must be followed by the end of the text or a delimiter, so "C:/x" qualifies and "C:x"
// does not.
bool starts_with_windows_drive_letter(std::u32string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2), false)) return false;
    if (s.size() == 2) return true;
    char32_t c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Escaped dots count as dots, because the path encode set leaves "%2e" in the buffer as it was
// written.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }

bool is_double_dot(std::string_view s) {
    // The accepted spellings are 2 to 6 bytes long, so other segments are ruled out without making
    // a lowercase copy.
    if (s.size() < 2 || s.size() > 6) return false;
    std::string l = ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Valid while the path is a segment list; std::get throws when the path is opaque.
std::vector<std::string>& path_list(Url& url) { return std::get<std::vector<std::string>>(url.path); }

void shorten_path(Url& url) {
    auto& path = path_list(url);
    if (url.scheme == "file" && path.size() == 1 && is_windows_drive_letter(path[0], true)) return;
    if (!path.empty()) path.pop_back();
}

// ---------------------------------------------------------------------------
// The basic URL parser

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

std::optional<Url> basic_parse(std::string_view raw, const Url* base) {
    // Leading and trailing C0 controls and blanks are trimmed, every tab and
    // newline removed.
    std::u32string decoded = decode_valid_utf8(utf8_lossy(raw));
    std::size_t begin = 0;
    std::size_t end = decoded.size();
    while (begin < end && decoded[begin] <= 0x20) ++begin;
    while (end > begin && decoded[end - 1] <= 0x20) --end;
    std::u32string input;
    input.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        char32_t c = decoded[i];
        if (c != 0x09 && c != 0x0A && c != 0x0D) input += c;
    }

    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    // Signed, because the pointer is compared with it and can be -1 for a moment when a state
    // steps back from the first position.
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(input.size());
    std::u32string_view view(input);

    // Looks at the code point after the current one, without moving the pointer.
    auto remaining_starts_with = [&](std::ptrdiff_t pointer, char32_t c) {
        return pointer + 1 < size && input[static_cast<std::size_t>(pointer + 1)] == c;
    };
    auto rest_from = [&](std::ptrdiff_t pointer) {
        return pointer >= size ? std::u32string_view{} : view.substr(static_cast<std::size_t>(pointer));
    };

    // Each turn handles one code point, and a final turn sees kEof. A state that wants its
    // successor to read the same code point decrements the pointer, which the loop then raises
    // again. This works at the end too: the pointer is then below size, so the exit test after the
    // switch fails and the next state also gets kEof.
    for (std::ptrdiff_t pointer = 0;; ++pointer) {
        const char32_t c = pointer < size ? input[static_cast<std::size_t>(pointer)] : kEof;
        // Taken before the switch. The states that set url.scheme during their turn have to call
        // is_special() again.
        const bool special = url.is_special();
        switch (state) {
            case State::SchemeStart:
                if (is_ascii_alpha(c)) {
                    buffer += static_cast<char>(ascii_lower_cp(c));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --pointer;
                }
                break;

            case State::Scheme:
                if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
                    buffer += static_cast<char>(ascii_lower_cp(c));
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (url.is_special() && base != nullptr && base->scheme == url.scheme) {
                        // "https:x" with an https base may be relative to it, so the text after
                        // the colon decides.
                        state = State::SpecialRelativeOrAuthority;
                    } else if (url.is_special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with(pointer, '/')) {
                        state = State::PathOrAuthority;
                        // The slash has been peeked at already and is skipped, so the next state
                        // starts behind it.
                        ++pointer;
                    } else {
                        // No slash after the scheme, as in "mailto:a@b": the rest is kept as one
                        // string and not split into segments.
                        url.path = std::string{};
                        state = State::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    // The text had no scheme after all, so it is read again from the start; the
                    // loop raises -1 to 0. "foo/bar" gets here at the slash.
                    pointer = -1;
                }
                break;

            case State::NoScheme:
                // Relative text needs a base. A base with an opaque path has no segments to
                // resolve against, so it can take a new fragment and nothing else.
                if (base == nullptr || (base->has_opaque_path() && c != '#')) return std::nullopt;
                if (base->has_opaque_path() && c == '#') {
                    url.scheme = base->scheme;
                    url.path = base->path;
                    url.query = base->query;
                    url.fragment = std::string{};
                    state = State::Fragment;
                } else if (base->scheme != "file") {
                    state = State::Relative;
                    --pointer;
                } else {
                    state = State::File;
                    --pointer;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && remaining_starts_with(pointer, '/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer;
                } else {
                    state = State::Relative;
                    --pointer;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --pointer;
                }
                break;

            case State::Relative:
                // Relative and RelativeSlash use base without a null check, because the
                // transitions that lead here have already established that there is one.
                url.scheme = base->scheme;
                if (c == '/' || (url.is_special() && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    // Copies everything but the fragment, then drops what the reference replaces.
                    // Empty text therefore gives the base with its query and without its fragment.
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = std::string{};
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = std::string{};
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        // Removes the last segment of the base: "c" against "/a/b" gives "/a/c".
                        // The current code point already belongs to the new path and is read
                        // again.
                        shorten_path(url);
                        state = State::Path;
                        --pointer;
                    }
                }
                break;

            case State::RelativeSlash:
                if (special && (c == '/' || c == '\\')) {
                    // Two slashes start a new authority, so the scheme is all that is taken from
                    // the base.
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    // One slash keeps the base's authority and starts an empty path, so "/x"
                    // replaces the whole path and the query.
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = State::Path;
                    --pointer;
                }
                break;

            case State::SpecialAuthoritySlashes:
                if (c == '/' && remaining_starts_with(pointer, '/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --pointer;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --pointer;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // The last "@" ends the credentials, so an earlier one turns out to be part of
                    // them and is put back escaped: "a@b@host" has the user name "a%40b".
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char32_t cp : decode_valid_utf8(buffer)) {
                        // The first colon separates user name and password. Later ones belong to
                        // the password and are escaped as "%3A".
                        if (cp == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded_cp(password_token_seen ? url.password : url.username, cp,
                                          EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    pointer -= static_cast<std::ptrdiff_t>(count_code_points(buffer)) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    append_utf8(buffer, c);
                }
                break;

            case State::Host:
                // Inside brackets a colon is part of an IPv6 address and does not start the port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !special);
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --pointer;
                    if (special && buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !special);
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    append_utf8(buffer, c);
                }
                break;

            case State::Port:
                if (is_ascii_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    // A colon without digits is allowed and leaves the port unset.
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Tested after each digit, so a long run of digits cannot overflow the
                            // 32-bit value. Leading zeros do no harm: "0080" is 80.
                            if (port > 65535) return std::nullopt;
                        }
                        auto def = default_port(url.scheme);
                        if (def && *def == port) {
                            url.port.reset();
                        } else {
                            url.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --pointer;
                } else {
                    return std::nullopt;
                }
                break;

            case State::File:
                url.scheme = "file";
                url.host = std::string{};
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base != nullptr && base->scheme == "file") {
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = std::string{};
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = std::string{};
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        if (!starts_with_windows_drive_letter(rest_from(pointer))) {
                            shorten_path(url);
                        } else {
                            // The reference brings its own drive letter, so nothing of the base
                            // path is kept.
                            path_list(url).clear();
                        }
                        state = State::Path;
                        --pointer;
                    }
                } else {
                    state = State::Path;
                    --pointer;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base != nullptr && base->scheme == "file") {
                        url.host = base->host;
                        if (!starts_with_windows_drive_letter(rest_from(pointer)) && !base->has_opaque_path()) {
                            const auto& base_path = std::get<std::vector<std::string>>(base->path);
                            if (!base_path.empty() && is_windows_drive_letter(base_path[0], true)) {
                                path_list(url).push_back(base_path[0]);
                            }
                        }
                    }
                    state = State::Path;
                    --pointer;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer;
                    if (is_windows_drive_letter(std::string_view(buffer), false)) {
                        // The buffer is kept: it becomes the first path segment.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host = std::string{};
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return std::nullopt;
                        if (*host == "localhost") host->clear();
                        url.host = std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    append_utf8(buffer, c);
                }
                break;

            case State::PathStart:
                if (special) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --pointer;
                } else if (c == '?') {
                    url.query = std::string{};
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = std::string{};
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --pointer;
                }
                break;

            case State::Path:
                if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    // Tells whether the segment was ended by a slash or by the end of the path; a
                    // dot segment is handled differently in the two cases.
                    const bool slash = c == '/' || (special && c == '\\');
                    if (is_double_dot(buffer)) {
                        shorten_path(url);
                        // A ".." or "." that ends the path leaves a trailing slash, represented by
                        // an empty segment: "/a/b/.." becomes "/a/". When a slash follows, the
                        // next segment provides it.
                        if (!slash) path_list(url).emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        path_list(url).emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        if (url.scheme == "file" && path_list(url).empty() &&
                            is_windows_drive_letter(std::string_view(buffer), false)) {
                            // Brings a drive letter in the first segment of a file URL to its
                            // normal form, "C|" to "C:", which shorten_path and the base checks
                            // look for.
                            buffer[1] = ':';
                        }
                        path_list(url).push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = std::string{};
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = std::string{};
                        state = State::Fragment;
                    }
                } else {
                    // Escaped on the way into the buffer, so the finished segment can be stored as
                    // it is.
                    append_encoded_cp(buffer, c, EncodeSet::Path);
                }
                break;

            case State::OpaquePath: {
                auto& opaque = std::get<std::string>(url.path);
                if (c == '?') {
                    url.query = std::string{};
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = std::string{};
                    state = State::Fragment;
                } else if (c == ' ') {
                    // A blank before "?" or "#" is escaped so that it survives
                    // a later removal of the query or fragment.
                    if (remaining_starts_with(pointer, '?') || remaining_starts_with(pointer, '#')) {
                        opaque += "%20";
                    } else {
                        opaque += ' ';
                    }
                } else if (c != kEof) {
                    // Apart from the spaces handled above, printable ASCII is copied unchanged.
                    append_encoded_cp(opaque, c, EncodeSet::C0Control);
                }
                break;
            }

            case State::Query:
                if (c == '#' || c == kEof) {
                    // The transitions into this state first set the query to an empty string, so
                    // it can be dereferenced. The text is gathered raw and encoded in one go, with
                    // "'" escaped as well for special schemes.
                    append_encoded(*url.query, buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = std::string{};
                        state = State::Fragment;
                    }
                } else {
                    append_utf8(buffer, c);
                }
                break;

            case State::Fragment:
                // As with the query, the fragment was set before this state was entered. A later
                // "#" is ordinary text here.
                if (c != kEof) append_encoded_cp(*url.fragment, c, EncodeSet::Fragment);
                break;
        }
        if (c == kEof && pointer >= size) break;
    }
    return url;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public helpers

std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus) {
    std::string out;
    out.reserve(text.size());
    append_encoded(out, text, set, space_as_plus);
    return out;
}

std::string percent_decode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A "%" without two hexadecimal digits after it is copied as it stands: "%4" and "%zz" do
        // not change and are no error.
        if (bytes[i] == '%' && i + 2 < bytes.size() && is_ascii_hex(static_cast<unsigned char>(bytes[i + 1])) &&
            is_ascii_hex(static_cast<unsigned char>(bytes[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(bytes[i + 2])));
            // Skips the two digits. Decoded bytes are not examined again, so "%2541" gives "%41"
            // and not "A".
            i += 2;
        } else {
            out += bytes[i];
        }
    }
    return out;
}

// "file" is special but has no default port, so it gives nullopt like the unknown schemes. The
// comparison is case-sensitive and expects the lowercase scheme the parser stores.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
           scheme == "wss";
}

// ---------------------------------------------------------------------------
// Url

bool Url::cannot_have_username_password_port() const {
    // Credentials and a port need a real host to attach to, which an absent or empty host and the
    // file scheme do not offer.
    return !host.has_value() || host->empty() || scheme == "file";
}

std::string Url::pathname() const {
    // An opaque path is returned as it is, while list segments each get a slash in front: "a" and
    // an empty segment give "/a/".
    if (const auto* opaque = std::get_if<std::string>(&path)) return *opaque;
    std::string out;
    for (const auto& segment : std::get<std::vector<std::string>>(path)) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href(bool exclude_fragment) const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (includes_credentials()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += '@';
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    }
    if (!host && !has_opaque_path()) {
        const auto& segments = std::get<std::vector<std::string>>(path);
        // Without a host, a path that starts with an empty segment would begin with "//" and be
        // read back as a host. The "/." prevents this: the segments "" and "x" give "foo:/.//x",
        // which parses to the same path again.
        if (segments.size() > 1 && segments[0].empty()) out += "/.";
    }
    out += pathname();
    if (query) out += "?" + *query;
    if (!exclude_fragment && fragment) out += "#" + *fragment;
    return out;
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::get_host() const {
    if (!host) return {};
    if (!port) return *host;
    // The port appears when it is set, and the parser leaves it unset for the scheme's default.
    return *host + ":" + std::to_string(*port);
}

std::string Url::get_hostname() const { return host.value_or(std::string{}); }

std::string Url::get_port() const { return port ? std::to_string(*port) : std::string{}; }

std::string Url::search() const { return (query && !query->empty()) ? "?" + *query : std::string{}; }

std::string Url::hash() const { return (fragment && !fragment->empty()) ? "#" + *fragment : std::string{}; }

void Url::set_username(std::string_view value) {
    // Without a usable host the call has no effect and nothing is reported.
    if (cannot_have_username_password_port()) return;
    // ":" and "@" in the value are escaped, so it cannot run into the password or host when the
    // URL is written. An escape already in the value is kept.
    username = percent_encode(utf8_lossy(value), EncodeSet::Userinfo);
}

void Url::set_password(std::string_view value) {
    if (cannot_have_username_password_port()) return;
    password = percent_encode(utf8_lossy(value), EncodeSet::Userinfo);
}

void Url::set_search(std::string_view value) {
    if (value.empty()) {
        // Empty text removes the query together with its "?", whereas "?" alone leaves an empty
        // query that href() still writes.
        query.reset();
        return;
    }
    if (value.front() == '?') value.remove_prefix(1);
    // Tabs and newlines are dropped as the parser does for a whole URL. A "#" is escaped by the
    // query set and cannot start a fragment.
    std::string cleaned;
    for (char ch : utf8_lossy(value)) {
        if (ch != '\t' && ch != '\n' && ch != '\r') cleaned += ch;
    }
    query = percent_encode(cleaned, is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
}

std::optional<Url> parse(std::string_view input, const Url* base) {
    try {
        return basic_parse(input, base);
    } catch (const std::exception&) {
        // Only allocation can throw here; treat it as a failed parse.
        return std::nullopt;
    }
}

std::optional<Url> parse(std::string_view input, std::string_view base) {
    auto parsed_base = parse(base, nullptr);
    // The base must be a valid absolute URL, even when the input is absolute itself and would not
    // need it.
    if (!parsed_base) return std::nullopt;
    // The address of the local base may be passed because the parser copies what it takes from it
    // into the result.
    return parse(input, &*parsed_base);
}

std::string parse_failure_reason(std::string_view input) {
    // The parser drops leading C0 controls and blanks before the scheme.
    std::size_t i = 0;
    while (i < input.size() && static_cast<unsigned char>(input[i]) <= 0x20) ++i;
    const std::size_t start = i;
    if (i < input.size() && is_ascii_alpha(static_cast<unsigned char>(input[i]))) {
        ++i;
        while (i < input.size() && (is_ascii_alpha(static_cast<unsigned char>(input[i])) ||
                                    is_ascii_digit(static_cast<unsigned char>(input[i])) || input[i] == '+' ||
                                    input[i] == '-' || input[i] == '.')) {
            ++i;
        }
        if (i < input.size() && input[i] == ':' && i > start) return "invalid URL";
    }
    return "relative URL without a base";
}

// ---------------------------------------------------------------------------
// application/x-www-form-urlencoded

std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view bytes) {
    std::vector<std::pair<std::string, std::string>> out;
    auto decode = [](std::string_view part) {
        std::string plus_free(part);
        for (char& ch : plus_free) {
            // Done before percent-decoding, so that an escaped plus, "%2B", stays a plus and does
            // not become a space.
            if (ch == '+') ch = ' ';
        }
        return utf8_lossy(percent_decode(plus_free));
    };
    std::size_t start = 0;
    // With <=, empty input and the position behind a trailing "&" get one more turn, in which the
    // empty piece is skipped. Then start passes the size and the loop ends.
    while (start <= bytes.size()) {
        std::size_t amp = bytes.find('&', start);
        if (amp == std::string_view::npos) amp = bytes.size();
        std::string_view sequence = bytes.substr(start, amp - start);
        if (!sequence.empty()) {
            // The first "=" separates name and value, so "a=b=c" gives "a" and "b=c". Without one,
            // the whole piece is the name and the value is empty.
            std::size_t eq = sequence.find('=');
            std::string_view name = sequence.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
            out.emplace_back(decode(name), decode(value));
        }
        start = amp + 1;
    }
    return out;
}

// Keeps the order and any duplicate names, and writes "=" even for an empty value. The pair "a b"
// and "c&d" becomes "a+b=c%26d", which form_urlencoded_parse turns back into the same pair.
std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    bool first = true;
    for (const auto& [name, value] : pairs) {
        if (!first) out += '&';
        first = false;
        append_encoded(out, name, EncodeSet::FormUrlencoded, true);
        out += '=';
        append_encoded(out, value, EncodeSet::FormUrlencoded, true);
    }
    return out;
}

}  // namespace nimbrel_endpoint_cli::utils::url
