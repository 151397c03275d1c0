/*
 * Parses semantic versions and orders them. parse hands the text to a single-use Parser that reads
 * it once from left to right and stops at the first error. Two orders are built on the same
 * identifier comparison: compare_precedence looks at the numbers and the pre-release part, and
 * compare_total adds build metadata to break ties. Numeric identifiers stay text throughout, so
 * their length is not limited by an integer type.
 */
#include "utils/semver.hpp"

#include <fmt/format.h>

namespace nimbrel_endpoint_cli::utils::semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// Empty text does not count as numeric.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return !s.empty();
}

// Bytes outside printable ASCII are shown in hexadecimal to keep messages readable; a multi-byte
// character is reported by the one byte at the current position, such as "byte 0xc3".
std::string describe(char c) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
        return fmt::format("byte 0x{:02x}", static_cast<unsigned char>(c));
    return fmt::format("character '{}'", c);
}

// A cursor over the text. Each helper starts at pos_, moves it past what it accepts and returns an
// empty string on success or the error text otherwise. The text is only viewed, so it must outlive
// the parser.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    Result<Version> run() {
        if (s_.empty()) return Error("empty string, expected a semver version");
        Version v;
        if (auto e = number(v.major, "major"); !e.empty()) return Error(e);
        if (auto e = expect('.', "major"); !e.empty()) return Error(e);
        if (auto e = number(v.minor, "minor"); !e.empty()) return Error(e);
        if (auto e = expect('.', "minor"); !e.empty()) return Error(e);
        if (auto e = number(v.patch, "patch"); !e.empty()) return Error(e);
        // The pre-release part must be tried before the build part. In "1.2.3+a-b" the hyphen
        // comes after the "+", where it is an ordinary identifier character.
        if (pos_ < s_.size() && s_[pos_] == '-') {
            ++pos_;
            if (auto e = identifiers(v.pre, "pre-release", true); !e.empty()) return Error(e);
        }
        if (pos_ < s_.size() && s_[pos_] == '+') {
            ++pos_;
            if (auto e = identifiers(v.build, "build metadata", false); !e.empty()) return Error(e);
        }
        if (pos_ < s_.size()) {
            return Error(fmt::format("unexpected {} after {}", describe(s_[pos_]),
                                     !v.build.empty() ? "build metadata"
                                     : !v.pre.empty() ? "pre-release identifier"
                                                      : "patch version number"));
        }
        return v;
    }

private:
    std::string number(std::uint64_t& out, const char* what) {
        const std::size_t start = pos_;
        if (pos_ >= s_.size()) return fmt::format("unexpected end of input while parsing {} version number", what);
        if (!is_digit(s_[pos_]))
            return fmt::format("unexpected {} while parsing {} version number", describe(s_[pos_]), what);
        std::uint64_t value = 0;
        while (pos_ < s_.size() && is_digit(s_[pos_])) {
            const auto d = static_cast<std::uint64_t>(s_[pos_] - '0');
            // Tests value * 10 + d against the limit without overflowing. With value at
            // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while 6
            // is refused.
            if (value > (UINT64_MAX - d) / 10) return fmt::format("value of {} version number exceeds u64", what);
            value = value * 10 + d;
            ++pos_;
        }
        // A single "0" is valid; "01" is not.
        if (pos_ - start > 1 && s_[start] == '0')
            return fmt::format("invalid leading zero in {} version number", what);
        out = value;
        return {};
    }

    std::string expect(char c, const char* after) {
        if (pos_ >= s_.size()) return fmt::format("unexpected end of input after {} version number", after);
        if (s_[pos_] != c)
            return fmt::format("unexpected {} after {} version number, expected '{}'", describe(s_[pos_]), after, c);
        ++pos_;
        return {};
    }

    std::string identifiers(std::vector<std::string>& out, const char* what, bool numeric_rule) {
        for (;;) {
            const std::size_t start = pos_;
            while (pos_ < s_.size() && is_ident_char(s_[pos_])) ++pos_;
            const std::string_view id = s_.substr(start, pos_ - start);
            // Catches a missing identifier at the start, between two dots or after a trailing dot:
            // "1.0.0-" ends too early, and "1.0.0-a..b" stops at the second dot.
            if (id.empty()) {
                if (pos_ >= s_.size()) return fmt::format("empty identifier segment in {}", what);
                return fmt::format("unexpected {} in {}", describe(s_[pos_]), what);
            }
            // Applies to all-digit pre-release identifiers only: "-01" is refused, while "-0",
            // "-0a" and the build part "+001" pass.
            if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0')
                return fmt::format("invalid leading zero in {} identifier", what);
            out.emplace_back(id);
            if (pos_ < s_.size() && s_[pos_] == '.') {
                ++pos_;
                continue;
            }
            return {};
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// Two all-digit texts by value (leading zeros ignored), then by text so
// that the order stays total.
std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b) {
    // The last digit is kept, so "000" is reduced to "0" and not to nothing.
    auto strip = [](std::string_view s) {
        while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
        return s;
    };
    const std::string_view x = strip(a), y = strip(b);
    // Without leading zeros the longer text is the larger number, and equal lengths compare
    // correctly as text: "10" is above "9" by length alone.
    if (x.size() != y.size()) return x.size() <=> y.size();
    if (auto c = x.compare(y); c != 0) return c <=> 0;
    // Equal values with different spelling, which build metadata allows, still need an order: "01"
    // sorts below "1".
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The kind is decided separately for each pair, so "1" against "alpha" is settled by kind
        // and "2" against "10" by value.
        const bool an = all_digits(a[i]), bn = all_digits(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (an && bn) c = compare_numeric_text(a[i], b[i]);
        else if (an) c = std::strong_ordering::less;
        else if (bn) c = std::strong_ordering::greater;
        else c = a[i].compare(b[i]) <=> 0;
        if (c != 0) return c;
    }
    // All shared positions are equal here, so the shorter list is lower: "alpha" is below
    // "alpha.1", and an empty list is below a non-empty one.
    return a.size() <=> b.size();
}

}  // namespace

std::string Version::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    // The first identifier brings the "-" and later ones a dot, so an empty list adds nothing.
    for (std::size_t i = 0; i < pre.size(); ++i) {
        out += i == 0 ? '-' : '.';
        out += pre[i];
    }
    for (std::size_t i = 0; i < build.size(); ++i) {
        out += i == 0 ? '+' : '.';
        out += build[i];
    }
    return out;
}

Result<Version> parse(std::string_view text) { return Parser(text).run(); }

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release is higher than any of its pre-releases.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // Here both versions are releases or both are pre-releases; two releases compare as two empty
    // lists and are equal.
    return compare_identifiers(a.pre, b.pre);
}

std::strong_ordering compare_total(const Version& a, const Version& b) {
    if (auto c = compare_precedence(a, b); c != 0) return c;
    // Reached only on equal precedence, so build metadata cannot outweigh a version number or
    // pre-release difference.
    return compare_identifiers(a.build, b.build);
}

}  // namespace nimbrel_endpoint_cli::utils::semver
