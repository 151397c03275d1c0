#include "utils/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::utils::json {

namespace {

// A finite double in the shortest decimal form that identifies it: the
// digits of the shortest round trip, laid out as Rust's serde_json (ryu)
// does: "100.0" and "12.5" while the decimal point falls within 16 digits,
// "0.00123" down to four leading zeros, otherwise "1e-7" or "1.5e30" (no "+",
// no leading zeros in the exponent).
void append_double(std::string& out, double d) {
    char buf[40];
    // Without a precision, to_chars gives the shortest digits that read back as the same double,
    // at most 24 characters, so the buffer suffices.
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "-1.25e-07"
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;  // of the first digit
    // from_chars accepts a minus but no plus, so a plus is stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    // 100 has digits "1" and point 3, so two zeros are padded: "100.0". 12.5 has point 2 and
    // splits "125" below. 0.00123 has point -2, giving two zeros after "0.". 1e-7 has point -6 and
    // keeps its exponent.
    if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(exponent);
    }
}

}  // namespace

void Writer::newline_indent(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

void Writer::before_value() {
    // The key already wrote the comma and indentation for this member, so its value follows
    // directly.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Level& level = stack_.back();
    if (!level.empty) out_ += ',';
    level.empty = false;
    if (indent_ >= 0) newline_indent(stack_.size());
}

void Writer::open(char c) {
    before_value();
    out_ += c;
    stack_.push_back(Level{});
}

void Writer::close(char c) {
    const bool empty = stack_.back().empty;
    stack_.pop_back();
    if (!empty && indent_ >= 0) newline_indent(stack_.size());
    out_ += c;
    if (sink_ && out_.size() >= spill_at_) spill();
}

void Writer::spill_to(std::size_t chunk, std::function<bool(std::string_view)> sink) {
    sink_ = std::move(sink);
    spill_at_ = chunk;
}

void Writer::spill() {
    if (!spill_failed_ && !out_.empty() && !sink_(out_)) spill_failed_ = true;
    out_.clear();
}

Writer Writer::continuing(std::string& out, const Writer& array, bool first) {
    Writer w(out, array.indent_);
    w.stack_.assign(array.stack_.size(), Level{false});
    if (!w.stack_.empty()) w.stack_.back().empty = first;
    return w;
}

void Writer::splice(std::string_view elements) {
    if (elements.empty()) return;
    out_.append(elements);
    if (!stack_.empty()) stack_.back().empty = false;
    if (sink_ && out_.size() >= spill_at_) spill();
}

bool Writer::finish_spill() {
    if (sink_) spill();
    return !spill_failed_;
}

void Writer::key(std::string_view k) {
    before_value();
    escaped(k);
    out_ += indent_ >= 0 ? ": " : ":";
    after_key_ = true;
}

void Writer::string(std::string_view s) {
    before_value();
    escaped(s);
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::number(std::uint64_t n) {
    before_value();
    out_ += std::to_string(n);
}

void Writer::number(double d) {
    // Comes before the finite check because the null written instead also needs its separator.
    before_value();
    if (!std::isfinite(d)) {
        out_ += "null";
        return;
    }
    append_double(out_, d);
}

void Writer::list_member(std::string_view k, const std::vector<std::string>& items) {
    if (items.empty()) return;
    key(k);
    begin_array();
    // The texts of a long list (the paths of a package seen in many
    // projects) lie apart from each other in memory: each is asked for a few
    // texts ahead of its turn.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i + kAhead < items.size()) __builtin_prefetch(items[i + kAhead].data());
        string(items[i]);
    }
    end_array();
}

void Writer::value(const nlohmann::ordered_json& j) {
    before_value();
    std::string text = j.dump(indent_, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Scalars and empty containers come out on one line and need no shifting.
    if (indent_ < 0 || text.find('\n') == std::string::npos) {
        out_ += text;
        return;
    }
    // Strings never hold a raw line feed, so every one is structural: shift
    // the nested lines to this writer's depth.
    const std::string pad(stack_.size() * static_cast<std::size_t>(indent_), ' ');
    for (char c : text) {
        out_ += c;
        if (c == '\n') out_ += pad;
    }
}

namespace {

// Whether any of the eight bytes of `w` is a control character, '"', '\\'
// or not ASCII: the bytes that need a closer look.
bool needs_look(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    return ((w & kHigh) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

void Writer::escaped(std::string_view s) {
    // Plain runs (the usual text: names, versions, paths) are found eight
    // bytes at a time and copied whole.
    std::size_t start = 0;
    for (std::uint64_t word; start + 8 <= s.size(); start += 8) {
        std::memcpy(&word, s.data() + start, 8);
        if (needs_look(word)) break;
    }
    while (start < s.size() && plain(static_cast<unsigned char>(s[start]))) ++start;
    if (start == s.size()) {
        out_ += '"';
        out_.append(s);
        out_ += '"';
        return;
    }
    // What came before is ASCII, so validity is a question of the rest.
    if (!is_valid_utf8(s.substr(start))) {
        out_ += nlohmann::ordered_json(std::string(s)).dump(-1, ' ', false,
                                                            nlohmann::ordered_json::error_handler_t::replace);
        return;
    }
    static const char* const kHex = "0123456789abcdef";
    out_ += '"';
    std::size_t run = 0;
    for (std::size_t i = start; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out_.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                out_ += "\\u00";
                out_ += kHex[c >> 4];
                out_ += kHex[c & 0xF];
        }
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
}

}  // namespace nimbrel_endpoint_cli::utils::json
