// The one strict JSON reader of the program.
//
// Parses text into an ordered document that keeps every member of an object
// (duplicates included, so that record readers can refuse a repeated field),
// records where each value ends for the " at line {} column {}" messages, and
// stops at a nesting depth of 512 so that no input can overflow the stack.
// Built on nlohmann's SAX parser; nlohmann's own DOM is never used for
// untrusted input.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::utils::json {

inline constexpr int kMaxDepth = 512;

// 1-based line and column of the last character of a token, as the parser saw it.
struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 0;
};

class Value;
struct Member;

class Value {
public:
    enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }
    bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::Uint || kind_ == Kind::Float; }
    // Int holds negative integers, Uint non-negative ones, Float numbers with
    // a fraction or exponent, integers beyond 64 bits and "-0".
    bool as_bool() const { return b_; }
    std::int64_t as_int() const { return i_; }
    std::uint64_t as_uint() const { return u_; }
    double as_double() const;  // any number kind
    const std::string& as_string() const { return s_; }
    const std::vector<Value>& items() const { return items_; }
    const std::vector<Member>& members() const { return members_; }
    // Moves the members out (the value is an empty object afterwards).
    std::vector<Member> take_members();

    // Where the value ends (its last character).
    Position end() const { return end_; }

    // The first member with this key, or null.
    const Value* find(std::string_view key) const;

    // Text for "invalid type: {}, expected {}": `string "x"`, `integer `5``,
    // `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
    std::string describe() const;

    // Builders (used by the parser and by tests).
    static Value make_null();
    static Value make_bool(bool b);
    static Value make_int(std::int64_t i);
    static Value make_uint(std::uint64_t u);
    static Value make_float(double d);
    static Value make_string(std::string s);
    static Value make_array(std::vector<Value> items);
    static Value make_object(std::vector<Member> members);
    void set_end(Position p) { end_ = p; }

private:
    Kind kind_ = Kind::Null;
    bool b_ = false;
    std::int64_t i_ = 0;
    std::uint64_t u_ = 0;
    double d_ = 0;
    std::string s_;
    std::vector<Value> items_;
    std::vector<Member> members_;
    Position end_;
};

struct Member {
    std::string key;
    Position key_end;  // where the key string ends
    Value value;
};

// Defined here, where Member is complete (clang needs it for the move).

struct ParseOptions {
    bool allow_trailing = false;  // text after the value is allowed (not parsed)
    bool allow_bom = false;       // a leading UTF-8 byte-order mark is skipped
};

// Parses one JSON value. Invalid UTF-8 inside a string is an error; a
// leading byte-order mark is refused unless allowed. Errors read like
// "expected value at line 1 column 1", "trailing characters at line 1 column
// 5", "recursion limit exceeded at line {} column {}", "EOF while parsing an
// object at line ..". Positions count bytes: the column is that of the last
// byte read (0 at the start of a line).
Result<Value> parse(std::string_view text, ParseOptions options = {});

// " at line {} column {}"
std::string at(Position p);

// What read_top_members does with a wanted key that the object gives twice.
enum class DuplicateKeys {
    Refuse,     // the document is unreadable: duplicate_field at the second key
    KeepFirst,  // the first value counts
    KeepLast,   // the last value counts (JSON.parse does this)
};

struct MemberOptions {
    bool allow_trailing = false;
    bool allow_bom = false;  // one leading UTF-8 byte-order mark is skipped
    DuplicateKeys duplicates = DuplicateKeys::Refuse;
    // At most this many values are built for the wanted members together
    // (a container counts one, plus what it holds); more fail the reading
    // with "document too large at line {} column {}".
    std::size_t max_values = 100'000;
};

// The wanted members of a document's top-level object.
struct TopMembers {
    // The document is an object. When it is not, every member is absent and
    // `root` is its value (built when it is a scalar, an empty array
    // standing for an array), for invalid_type messages.
    bool is_object = false;
    Value root;  // for an object: an empty object that ends where it ends
    // One per wanted key, in the order of the keys: the member, or none when
    // the object does not hold it.
    std::vector<std::optional<Member>> members;
};

// Reads the members named `keys` of the top-level object of `text` from the
// parser's events, without building the rest of the document: the other
// members' values, and the contents of a top-level array, are checked (the
// JSON grammar, UTF-8, the depth limit of 512) and dropped, so that memory
// stays bounded by the wanted members whatever the document's size. Errors
// as for parse(), and duplicate_field at the second occurrence of a wanted
// key (DuplicateKeys::Refuse; keys that are not wanted may repeat). For the
// manifests and settings files of homes, which need a few members.
Result<TopMembers> read_top_members(std::string_view text, std::span<const std::string_view> keys,
                                    MemberOptions options = {});

// The members of the top-level object of `text` whose key `want` accepts,
// in document order, read from the parser's events as read_top_members
// reads its keys: the other members are checked and dropped, and the values
// built count against `max_values`. A key given twice is handled as
// `duplicates` says (with KeepLast the member kept moves to the place of the
// last occurrence). For readers that match keys by a rule of their own, such
// as names compared without regard to case. `is_object` is false, with no
// members, when the document is not an object.
struct MatchedMembers {
    bool is_object = false;
    std::vector<Member> members;
};
Result<MatchedMembers> read_top_members_where(std::string_view text, const std::function<bool(std::string_view)>& want,
                                              MemberOptions options = {});

// Helpers for record readers: each returns the error text with the position.
// unknown_variant lists the accepted texts as "expected `a`", "expected `a` or
// `b`" or "expected one of `a`, `b`, `c`". invalid_type and invalid_value take
// the position where `got` ends.
Error missing_field(std::string_view name, Position p);
Error duplicate_field(std::string_view name, Position p);
Error unknown_variant(std::string_view got, const std::vector<std::string_view>& expected, Position p);
Error invalid_type(const Value& got, std::string_view expected);
// "invalid value: {describe}, expected {expected}" (a value of the right JSON
// type outside the accepted range, e.g. 4294967296 for a u32).
Error invalid_value(const Value& got, std::string_view expected);

// Typed accessors for record readers. Each fails with invalid_type naming the
// expectation: "a string", "a boolean", "a sequence".
Result<std::string> read_string(const Value& v);
Result<bool> read_bool(const Value& v);
// A JSON array of strings.
Result<std::vector<std::string>> read_string_list(const Value& v);

// Field sinks for record readers: each fills one field from a value, failing
// with the accessor's invalid-type error.
Status take_text(std::string& out, const Value& v);
Status take_optional(std::optional<std::string>& out, const Value& v);
Status take_list(std::vector<std::string>& out, const Value& v);
Status take_bool(bool& out, const Value& v);
// An unsigned 32-bit integer or null (none). A negative integer or one above
// 4294967295 is an invalid value, any other kind an invalid type ("u32").
Status take_optional_u32(std::optional<std::uint32_t>& out, const Value& v);

// Reads an array whose elements all read with `read_one`; the first element
// that fails fails the whole list.
template <class T, class ReadOne>
Result<std::vector<T>> read_list(const Value& v, ReadOne&& read_one) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.items().size());
    for (const Value& item : v.items()) {
        Result<T> one = read_one(item);
        if (!one.ok()) return std::move(one).error();
        out.push_back(std::move(one).value());
    }
    return out;
}
// A JSON string or null (null gives none).
Result<std::optional<std::string>> read_optional_string(const Value& v);

// One member of a record, for read_fields: its key (exact, case-sensitive),
// whether the record needs it, and the sink that takes its value.
struct FieldRule {
    std::string_view key;
    bool required;
    std::function<Status(const Value& value)> take;
};

// Reads the members of an object through a table of rules, in document
// order: the value of each key of the table goes to its sink; a key of the
// table met a second time fails with duplicate_field at that key; other
// members are skipped. Fails at once with the first error, from a sink or a
// duplicate; then a required key that did not occur fails with
// missing_field at the object's end (the first such rule of the table).
// The caller checks that the value is an object. At most 64 rules.
Status read_fields(const Value& object, std::span<const FieldRule> rules);

// A JSON string naming one value of an enumeration: the index of that name
// among `names`. Fails with invalid_type "enum {enum_name}", or with
// unknown_variant listing the names.
Result<std::size_t> read_enum_index(const Value& v, std::span<const std::string_view> names,
                                    std::string_view enum_name);

// read_enum_index into an enumeration whose values follow `names`.
template <class Enum>
Status take_enum(Enum& out, const Value& v, std::span<const std::string_view> names, std::string_view enum_name) {
    auto index = read_enum_index(v, names, enum_name);
    if (!index.ok()) return std::move(index).error();
    out = static_cast<Enum>(index.value());
    return ok_status();
}

// Sinks for FieldRule, filling one field through the take_* functions.
inline std::function<Status(const Value&)> text_into(std::string& out) {
    return [&out](const Value& v) { return take_text(out, v); };
}
inline std::function<Status(const Value&)> optional_into(std::optional<std::string>& out) {
    return [&out](const Value& v) { return take_optional(out, v); };
}
inline std::function<Status(const Value&)> list_into(std::vector<std::string>& out) {
    return [&out](const Value& v) { return take_list(out, v); };
}
inline std::function<Status(const Value&)> bool_into(bool& out) {
    return [&out](const Value& v) { return take_bool(out, v); };
}

// Walks the members of an object for a record reader, in document order.
// Members whose key is one of `keys` (exact, case-sensitive) are handed to
// `on_field` with the key's index; a recognised key met a second time fails
// with duplicate_field at that key; other members are skipped. `seen` tells,
// per key, whether it occurred. Fails at once with the first error, from
// `on_field` or a duplicate. The caller checks for missing keys afterwards.
Status visit_fields(const Value& object, const std::vector<std::string_view>& keys, std::vector<bool>& seen,
                    const std::function<Status(std::size_t index, const Value& value)>& on_field);

// The two layouts of every JSON writer: compact (no white space) and
// indented (two spaces per level). Both use error_handler_t::replace, so text
// that is not valid UTF-8 is written with U+FFFD and never throws.
std::string dump_compact(const nlohmann::ordered_json& j);
std::string dump_indented(const nlohmann::ordered_json& j);

}  // namespace nimbrel_endpoint_cli::utils::json
