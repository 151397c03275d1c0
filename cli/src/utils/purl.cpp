/*
 * Turns a type, a name and an optional namespace and version into package URL text.
 * PackageUrl::create checks the type and adapts the name to it, the with_ setters store their text
 * as given, and to_string does the escaping, so the accessors return unescaped values. Names,
 * namespace segments and versions go through one byte-wise encoder whose flag decides whether "/"
 * survives.
 */
#include "utils/purl.hpp"

#include <fmt/format.h>

#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::utils::purl {

namespace {

bool must_escape(unsigned char c, bool slash_allowed) {
    if (c < 0x20 || c >= 0x7F) return true;  // controls, DEL, every byte of non-ASCII text
    switch (c) {
        case ' ': case '"': case '`':
        case '#': case '%': case '+': case ';': case '<': case '=': case '>': case '?': case '@':
        case '[': case '\\': case ']': case '^': case '{': case '|': case '}':
            return true;
        case '/':
            return !slash_allowed;
        default:
            return false;
    }
}

std::string encode(std::string_view text, bool slash_allowed) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, a byte from 0x80 up would be negative and c >> 4 would index
        // before kHex.
        const auto c = static_cast<unsigned char>(ch);
        if (must_escape(c, slash_allowed)) {
            // High digit first: "@" is 0x40 and becomes "%40"; a two-byte character becomes two
            // escapes.
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

bool valid_type(std::string_view type) {
    if (type.empty()) return false;
    if (type.front() >= '0' && type.front() <= '9') return false;
    for (char c : type) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '+' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string lower(std::string_view text) {
    // Names that are not UTF-8 are folded in their ASCII letters only.
    return is_valid_utf8(text) ? unicode_lower(text) : ascii_lower(text);
}

}  // namespace

std::string encode_segment(std::string_view text) { return encode(text, false); }
std::string encode_version(std::string_view text) { return encode(text, true); }

Result<PackageUrl> PackageUrl::create(std::string_view type, std::string_view name) {
    // Only the type can make this fail; the name is not checked, even when empty.
    if (!valid_type(type)) return Error(fmt::format("invalid package URL type \"{}\"", type));
    PackageUrl p;
    // Lower-casing comes before the comparisons, so "NPM" gets the npm name rule too.
    p.type_ = ascii_lower(type);
    if (p.type_ == "npm") {
        p.name_ = lower(name);
    } else if (p.type_ == "pypi") {
        p.name_ = lower(name);
        // Each underscore is replaced on its own, so "My__Pkg" becomes "my--pkg".
        for (char& c : p.name_)
            if (c == '_') c = '-';
    } else {
        p.name_ = std::string(name);
    }
    return p;
}

PackageUrl& PackageUrl::with_namespace(std::string_view ns) {
    namespace_ = std::string(ns);
    return *this;
}

PackageUrl& PackageUrl::with_version(std::string_view version) {
    version_ = std::string(version);
    return *this;
}

std::string PackageUrl::to_string() const {
    std::string out = "pkg:";
    out += type_;
    out += '/';
    if (namespace_) {
        std::string_view rest = *namespace_;
        // "/a//b/" yields "a/b/": empty segments are skipped, and the slash after each kept one
        // also separates the last from the name.
        while (!rest.empty()) {
            const auto slash = rest.find('/');
            std::string_view segment = rest.substr(0, slash);
            if (!segment.empty()) {
                out += encode_segment(segment);
                out += '/';
            }
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
    }
    // A slash inside the name becomes "%2F", so it cannot be read as a namespace separator.
    out += encode_segment(name_);
    if (version_) {
        out += '@';
        out += encode_version(*version_);
    }
    return out;
}

}  // namespace nimbrel_endpoint_cli::utils::purl
