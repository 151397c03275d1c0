// The strict JSON reader. Input: any bytes, read as one JSON text.
//
// Properties: a document read strictly is also read, the same, with trailing
// text and a byte-order mark allowed; every value's position (line and
// column) names its last character, every key's its closing quote, and an
// error's position lies inside the text;
// the document written back by the streaming writer, compact and indented,
// reads again to the same document.
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fuzz.hpp"
#include "utils/json.hpp"
#include "utils/json_writer.hpp"
#include "utils/utf8.hpp"

namespace json = nimbrel_endpoint_cli::utils::json;
using json::Value;

namespace {

bool same(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::Null: return true;
        case Value::Kind::Bool: return a.as_bool() == b.as_bool();
        case Value::Kind::Int: return a.as_int() == b.as_int();
        case Value::Kind::Uint: return a.as_uint() == b.as_uint();
        case Value::Kind::Float:
            return a.as_double() == b.as_double() && std::signbit(a.as_double()) == std::signbit(b.as_double());
        case Value::Kind::String: return a.as_string() == b.as_string();
        case Value::Kind::Array: {
            if (a.items().size() != b.items().size()) return false;
            for (std::size_t i = 0; i < a.items().size(); ++i)
                if (!same(a.items()[i], b.items()[i])) return false;
            return true;
        }
        case Value::Kind::Object: {
            if (a.members().size() != b.members().size()) return false;
            for (std::size_t i = 0; i < a.members().size(); ++i) {
                if (a.members()[i].key != b.members()[i].key) return false;
                if (!same(a.members()[i].value, b.members()[i].value)) return false;
            }
            return true;
        }
    }
    return false;
}

void write(json::Writer& w, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: w.value(nullptr); break;
        case Value::Kind::Bool: w.boolean(v.as_bool()); break;
        case Value::Kind::Int: w.value(nlohmann::ordered_json(v.as_int())); break;
        case Value::Kind::Uint: w.value(nlohmann::ordered_json(v.as_uint())); break;
        case Value::Kind::Float: w.number(v.as_double()); break;
        case Value::Kind::String: w.string(v.as_string()); break;
        case Value::Kind::Array:
            w.begin_array();
            for (const Value& item : v.items()) write(w, item);
            w.end_array();
            break;
        case Value::Kind::Object:
            w.begin_object();
            for (const json::Member& m : v.members()) {
                w.key(m.key);
                write(w, m.value);
            }
            w.end_object();
            break;
    }
}

// Where each line starts, for turning a position back into an offset.
std::vector<std::size_t> line_starts(std::string_view text) {
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') starts.push_back(i + 1);
    return starts;
}

// The byte a position names: the column-th byte of its line.
char byte_at(std::string_view text, const std::vector<std::size_t>& starts, json::Position p) {
    FUZZ_CHECK(p.line >= 1 && p.line <= starts.size());
    FUZZ_CHECK(p.column >= 1);
    const std::size_t offset = starts[p.line - 1] + p.column - 1;
    FUZZ_CHECK(offset < text.size());
    return text[offset];
}

// Every value's position is that of its last character.
void check_positions(const Value& v, std::string_view text, const std::vector<std::size_t>& starts) {
    const char last = byte_at(text, starts, v.end());
    switch (v.kind()) {
        case Value::Kind::Null: FUZZ_CHECK(last == 'l'); break;
        case Value::Kind::Bool: FUZZ_CHECK(last == 'e'); break;
        case Value::Kind::Int:
        case Value::Kind::Uint:
        case Value::Kind::Float: FUZZ_CHECK(last >= '0' && last <= '9'); break;
        case Value::Kind::String: FUZZ_CHECK(last == '"'); break;
        case Value::Kind::Array: FUZZ_CHECK(last == ']'); break;
        case Value::Kind::Object: FUZZ_CHECK(last == '}'); break;
    }
    (void)v.describe();
    for (const Value& item : v.items()) check_positions(item, text, starts);
    for (const json::Member& m : v.members()) {
        FUZZ_CHECK(byte_at(text, starts, m.key_end) == '"');
        FUZZ_CHECK(nimbrel_endpoint_cli::utils::is_valid_utf8(m.key));
        check_positions(m.value, text, starts);
    }
    if (v.is_string()) FUZZ_CHECK(nimbrel_endpoint_cli::utils::is_valid_utf8(v.as_string()));
}

// A reading error ends in " at line L column C" inside the text (column 0:
// the start of a line, or of the text).
void check_error_position(const std::string& message, std::string_view text) {
    unsigned long line = 0;
    unsigned long column = 0;
    const auto at = message.rfind(" at line ");
    FUZZ_CHECK(at != std::string::npos);
    FUZZ_CHECK(std::sscanf(message.c_str() + at, " at line %lu column %lu", &line, &column) == 2);
    const auto starts = line_starts(text);
    FUZZ_CHECK(line >= 1 && line <= starts.size());
    FUZZ_CHECK(starts[line - 1] + column <= text.size());
}

void check_rewrite(const Value& doc, int indent) {
    std::string text;
    json::Writer w(text, indent);
    write(w, doc);
    auto again = json::parse(text);
    if (!again.ok()) std::fprintf(stderr, "rewritten text %s: %s\n", text.c_str(), again.error().display().c_str());
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(same(doc, again.value()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = nimbrel_fuzz::as_text(data, size);
    auto strict = json::parse(text);
    auto lenient = json::parse(text, {.allow_trailing = true, .allow_bom = true});
    if (!strict.ok()) check_error_position(strict.error().display(), text);
    if (!lenient.ok()) {
        FUZZ_CHECK(!strict.ok());
        return 0;
    }
    check_positions(lenient.value(), text, line_starts(text));
    if (strict.ok()) {
        FUZZ_CHECK(same(strict.value(), lenient.value()));
    }
    check_rewrite(lenient.value(), -1);
    check_rewrite(lenient.value(), 2);
    return 0;
}
