#include "cache/entries.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::cache {

namespace {

using collectors::Component;
using collectors::ComponentDetails;

// A cursor over text in the compact layout. Every step either takes exactly
// what the writer writes at that point or fails, and then the whole text
// goes to the strict reader.
class Compact {
public:
    explicit Compact(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool done() const { return p_ == end_; }
    std::string_view rest() const { return std::string_view(p_, static_cast<std::size_t>(end_ - p_)); }

    // Takes `s` when the text goes on with it.
    bool lit(std::string_view s) {
        if (static_cast<std::size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) return false;
        p_ += s.size();
        return true;
    }

    // A JSON string as the writer writes one: raw UTF-8 (checked as the
    // strict reader checks it), with the escapes \" \\ \b \f \n \r \t and
    // \u00XX for the other control characters.
    bool text(std::string& out) {
        if (p_ == end_ || *p_ != '"') return false;
        const char* start = ++p_;
        unsigned char high = 0;
        for (; p_ != end_; ++p_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c == '\\' || c < 0x20) return escaped_text(start, out);
            high |= c;
        }
        if (p_ == end_) return false;
        out.assign(start, p_);
        ++p_;
        return (high & 0x80) == 0 || utils::is_valid_utf8(out);
    }

    // A string without escapes or bytes outside ASCII (the names of types,
    // providers and variants), as a view of the text.
    bool name(std::string_view& out) {
        if (p_ == end_ || *p_ != '"') return false;
        const char* start = ++p_;
        for (; p_ != end_; ++p_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c == '\\' || c < 0x20 || c >= 0x80) return false;
        }
        if (p_ == end_) return false;
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
    }

    bool boolean(bool& out) {
        if (lit("true")) {
            out = true;
            return true;
        }
        if (lit("false")) {
            out = false;
            return true;
        }
        return false;
    }

    // ["a","b"]
    bool list(std::vector<std::string>& out) {
        if (!lit("[")) return false;
        if (lit("]")) return true;
        do {
            out.emplace_back();
            if (!text(out.back())) return false;
        } while (lit(","));
        return lit("]");
    }

    // `key` (written with its leading comma and its colon) and its text.
    bool member(std::string_view key, std::string& out) { return lit(key) && text(out); }
    // The same, for a member the writer leaves out when it is absent or empty.
    bool optional_member(std::string_view key, std::optional<std::string>& out) {
        if (!lit(key)) return true;
        out.emplace();
        return text(*out);
    }
    bool list_member(std::string_view key, std::vector<std::string>& out) { return !lit(key) || list(out); }

private:
    bool escaped_text(const char* start, std::string& out) {
        out.assign(start, p_);
        while (p_ != end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return utils::is_valid_utf8(out);
            }
            if (c < 0x20) return false;  // the strict reader refuses a raw control character
            if (c != '\\') {
                out += static_cast<char>(c);
                ++p_;
                continue;
            }
            if (end_ - p_ < 2) return false;
            char decoded;
            switch (p_[1]) {
                case '"': decoded = '"'; break;
                case '\\': decoded = '\\'; break;
                case 'b': decoded = '\b'; break;
                case 'f': decoded = '\f'; break;
                case 'n': decoded = '\n'; break;
                case 'r': decoded = '\r'; break;
                case 't': decoded = '\t'; break;
                case 'u': {
                    // \u0000 to \u001f only: anything above stands for a
                    // character the writer writes as it is.
                    if (end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0' || (p_[4] != '0' && p_[4] != '1')) return false;
                    const int low = hex(p_[5]);
                    if (low < 0) return false;
                    out += static_cast<char>((p_[4] - '0') * 16 + low);
                    p_ += 6;
                    continue;
                }
                default: return false;
            }
            out += decoded;
            p_ += 2;
        }
        return false;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    const char* p_;
    const char* end_;
};

// The members of each details variant after its "type", in the writer's
// order (collectors::write_json).
bool fields(Compact& r, collectors::PackageDetails& d) {
    if (!r.list_member(",\"paths\":", d.paths)) return false;
    if (r.lit(",\"permissions\":")) {
        auto& list = d.permissions.emplace();
        if (!r.lit("[")) return false;
        if (!r.lit("]")) {
            do {
                collectors::PackagePermission p;
                if (!r.member("{\"name\":", p.name) || !r.member(",\"value\":", p.value) || !r.lit("}")) return false;
                list.push_back(std::move(p));
            } while (r.lit(","));
            if (!r.lit("]")) return false;
        }
    }
    return r.optional_member(",\"path\":", d.path);
}

bool fields(Compact& r, collectors::McpServerDetails& d) {
    return r.member(",\"server_type\":", d.server_type) && r.optional_member(",\"command\":", d.command) &&
           r.list_member(",\"args\":", d.args) && r.list_member(",\"env\":", d.env) &&
           r.optional_member(",\"source\":", d.source) && r.list_member(",\"header_keys\":", d.header_keys) &&
           r.list_member(",\"env_keys\":", d.env_keys) &&
           r.optional_member(",\"source_context\":", d.source_context) && r.list_member(",\"paths\":", d.paths);
}

bool fields(Compact& r, collectors::IdeExtensionDetails& d) {
    return r.member(",\"publisher\":", d.publisher) && r.member(",\"source\":", d.source) &&
           r.lit(",\"enabled\":") && r.boolean(d.enabled) && r.list_member(",\"paths\":", d.paths);
}

bool fields(Compact& r, collectors::BrowserExtensionDetails& d) {
    return r.lit(",\"enabled\":") && r.boolean(d.enabled) && r.list_member(",\"paths\":", d.paths);
}

bool fields(Compact& r, collectors::IdeDetails& d) { return r.list_member(",\"paths\":", d.paths); }

bool fields(Compact& r, collectors::CliAgentDetails& d) { return r.list_member(",\"paths\":", d.paths); }

bool fields(Compact& r, collectors::AgentSkillDetails& d) {
    return r.member(",\"agent\":", d.agent) && r.member(",\"source_path\":", d.source_path);
}

template <std::size_t... I>
bool details_fields(Compact& r, std::size_t index, std::optional<ComponentDetails>& out,
                    std::index_sequence<I...>) {
    bool ok = false;
    const auto one = [&](auto tag) {
        using T = std::variant_alternative_t<decltype(tag)::value, ComponentDetails>;
        T d;
        ok = fields(r, d);
        if (ok) out = ComponentDetails(std::move(d));
    };
    ((index == I ? (one(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
    return ok;
}

bool details(Compact& r, std::optional<ComponentDetails>& out) {
    std::string_view tag;
    if (!r.lit("{\"type\":") || !r.name(tag)) return false;
    const std::optional<std::size_t> index = collectors::details_index_of_tag(tag);
    if (!index) return false;
    if (!details_fields(r, *index, out, std::make_index_sequence<std::variant_size_v<ComponentDetails>>{})) return false;
    return r.lit("}");
}

bool component(Compact& r, Component& c) {
    std::string_view name;
    if (!r.lit("{\"type\":") || !r.name(name)) return false;
    const auto type = collectors::component_type_named(name);
    if (!type) return false;
    c.type = *type;
    if (!r.lit(",\"provider\":") || !r.name(name)) return false;
    const auto provider = collectors::component_provider_named(name);
    if (!provider) return false;
    c.provider = *provider;
    if (!r.member(",\"namespace\":", c.namespace_) || !r.member(",\"name\":", c.name)) return false;
    if (r.lit(",\"version\":") && !r.text(c.version)) return false;
    if (!r.member(",\"purl\":", c.purl)) return false;
    if (r.lit(",\"details\":") && !details(r, c.details)) return false;
    return r.lit("}");
}

// How many components the compact text holds, when it is in the writer's
// layout: one more than the places where one ends and the next begins
// (inside a text that pattern cannot stand: its quotes would be escaped).
// Never more than the text has room for, whatever else it holds.
std::size_t count_components(std::string_view text) {
    static constexpr std::string_view kNext = ",{\"type\":\"";
    constexpr std::size_t kSmallest = 60;  // {"type":"app","provider":"any","namespace":"","name":"","purl":""}
    std::size_t n = 1;
    for (std::size_t at = text.find(kNext); at != std::string_view::npos; at = text.find(kNext, at + kNext.size())) ++n;
    return std::min(n, text.size() / kSmallest + 1);
}

bool components(Compact& r, std::vector<Component>& out) {
    if (!r.lit("[")) return false;
    if (r.lit("]")) return true;
    out.reserve(count_components(r.rest()));
    do {
        out.emplace_back();
        if (!component(r, out.back())) return false;
    } while (r.lit(","));
    return r.lit("]");
}

}  // namespace

std::optional<std::vector<Component>> read_compact_components(std::string_view text) {
    Compact r(text);
    std::vector<Component> out;
    if (!components(r, out) || !r.done()) return std::nullopt;
    return out;
}

std::optional<ProbeOutput> read_compact_probe_output(std::string_view text) {
    Compact r(text);
    std::vector<Component> out;
    if (!r.lit("{\"Components\":") || !components(r, out) || !r.lit("}") || !r.done()) return std::nullopt;
    return ProbeOutput::components(std::move(out));
}

Result<std::vector<Component>> read_stored_components(std::string_view text) {
    if (auto quick = read_compact_components(text)) return std::move(*quick);
    return collectors::components_from_json_text(text);
}

Result<ProbeOutput> read_stored_probe_output(std::string_view text) {
    if (auto quick = read_compact_probe_output(text)) return std::move(*quick);
    return probe_output_from_json_text(text);
}

}  // namespace nimbrel_endpoint_cli::cache
