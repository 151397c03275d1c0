/*
 * Pins down the behaviour of a JSON library with tables of inputs and exact expected strings:
 * parse errors, number kinds, positions, typed readers, output layouts and the reading of selected
 * top-level members. Small helpers flatten a result into one string, so success, failure and
 * position are all compared as text. The main table for selected members is checked twice, against
 * literal strings and against a full parse reduced to the same form, so the two ways of reading
 * have to agree. Message wording and columns are both part of what is compared, and a change to
 * either shows up here. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "utils/json.hpp"

namespace json = nimbrel_endpoint_cli::utils::json;
using json::Value;

namespace {

// Folds both outcomes into one string: "<ok>" for success, otherwise the displayed error. That
// lets a table hold expected successes and failures in one column, and a mismatch prints the
// actual message.
std::string error_of(std::string_view text, json::ParseOptions options = {}) {
    auto r = json::parse(text, options);
    if (r.ok()) return "<ok>";
    return r.error().display();
}

// Renders a position as "line:column", for example "2:15", so that one comparison covers both
// numbers.
std::string pos(json::Position p) { return std::to_string(p.line) + ":" + std::to_string(p.column); }

}  // namespace

TEST(JsonParse, MalformedInputGivesPositionedErrors) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"[tx]", "expected ident at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\" \"b\"}", "expected `:` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 3"},
        {"[1 2]", "expected `,` or `]` at line 1 column 5"},
        {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 10"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12\"", "invalid escape at line 1 column 6"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"a\xc3\"", "invalid unicode code point at line 1 column 4"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"-", "invalid number at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1]\n x", "trailing characters at line 2 column 2"},
        {"\n\n  [", "EOF while parsing a list at line 3 column 3"},
        {"01", "trailing characters at line 1 column 2"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"\xEF\xBB", "expected value at line 1 column 1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(c.text), c.error) << "input: " << c.text;
    }
}

TEST(JsonParse, OptionsAllowBomAndTrailingText) {
    // Designated initialisers have to follow the order in which the fields are declared, so
    // allow_trailing comes before allow_bom here and below.
    EXPECT_EQ(error_of("\xEF\xBB\xBF{}", {.allow_trailing = false, .allow_bom = true}), "<ok>");
    // One mark is allowed, not two.
    EXPECT_EQ(error_of("\xEF\xBB\xBF\xEF\xBB\xBF{}", {.allow_trailing = false, .allow_bom = true}),
              "expected value at line 1 column 4");
    // The literal is split before 85 because a hex escape takes as many hex digits as follow it;
    // written together, \xBF85 would be read as one oversized escape. Allowing trailing text does
    // not help this input, since the second mark stands where the value should begin.
    EXPECT_EQ(error_of("\xEF\xBB\xBF\xEF\xBB\xBF" "85", {.allow_trailing = true, .allow_bom = true}),
              "expected value at line 1 column 4");
    EXPECT_EQ(error_of("{} x", {.allow_trailing = true, .allow_bom = false}), "<ok>");
    EXPECT_EQ(error_of("12 !", {.allow_trailing = true, .allow_bom = false}), "<ok>");
    // Trailing text is never parsed, even when it is malformed.
    auto r = json::parse("[1] \xff{", {.allow_trailing = true, .allow_bom = false});
    // Has to be an ASSERT: the next line reads through the result, which holds no value if parsing
    // failed.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->items().size(), 1u);
    // Positions stay those of the original text after a skipped mark.
    auto b = json::parse("\xEF\xBB\xBF[1,x]", {.allow_trailing = false, .allow_bom = true});
    ASSERT_FALSE(b.ok());
    // The mark takes columns 1 to 3, then `[`, `1` and `,` take 4 to 6, which puts the x at column
    // 7.
    EXPECT_EQ(b.error().display(), "expected value at line 1 column 7");
}

TEST(JsonParse, DepthLimit) {
    // The limit is inclusive: exactly kMaxDepth nested arrays still parse, and one more fails at
    // the bracket that goes over.
    const std::string ok = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
    EXPECT_EQ(error_of(ok), "<ok>");
    const std::string deep = std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
    // The literal 513 fixes kMaxDepth at 512. Changing the constant means updating this column,
    // the next one and the depth cases of the top-level member tests.
    EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 513");
    // None of these brackets is closed, yet the depth error is the one reported: parsing stops at
    // bracket 513, long before the end of the input.
    EXPECT_EQ(error_of(std::string(100000, '[')), "recursion limit exceeded at line 1 column 513");
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    // Objects count towards the same kind of limit as arrays. Only the first 24 characters, the
    // message without its position, are compared.
    EXPECT_EQ(error_of(objects).substr(0, 24), "recursion limit exceeded");
}

TEST(JsonParse, NumberKinds) {
    struct Case {
        std::string text;
        Value::Kind kind;
        double value;
    };
    // Integers become Uint when non-negative and Int when negative, and fall back to Float one
    // step outside the 64-bit range: 18446744073709551615 is still Uint, 18446744073709551616 is
    // not. A fraction or an exponent gives Float even for a whole value such as 1e2. "-0" is Float
    // because an integer zero could not keep the sign.
    const std::vector<Case> cases = {
        {"5", Value::Kind::Uint, 5},
        {"0", Value::Kind::Uint, 0},
        {"-5", Value::Kind::Int, -5},
        {"-0", Value::Kind::Float, -0.0},
        {"1.5", Value::Kind::Float, 1.5},
        {"1e2", Value::Kind::Float, 100},
        {"18446744073709551615", Value::Kind::Uint, 18446744073709551615.0},
        {"18446744073709551616", Value::Kind::Float, 18446744073709551616.0},
        {"-9223372036854775808", Value::Kind::Int, -9223372036854775808.0},
        {"-9223372036854775809", Value::Kind::Float, -9223372036854775809.0},
    };
    for (const Case& c : cases) {
        auto r = json::parse(c.text);
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a successful result. A failure here ends the whole test, not just this case.
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().display();
        EXPECT_EQ(r->kind(), c.kind) << c.text;
        // Comparing as double cannot tell neighbours apart at the extremes: 18446744073709551615
        // and 18446744073709551616 round to the same double. The kind check above separates them,
        // and the integer checks after the loop cover the exact values. Nor does equality
        // distinguish -0.0 from 0.0.
        EXPECT_EQ(r->as_double(), c.value) << c.text;
    }
    EXPECT_EQ(json::parse("18446744073709551615")->as_uint(), UINT64_MAX);
    EXPECT_EQ(json::parse("-9223372036854775808")->as_int(), INT64_MIN);
}

TEST(JsonParse, DocumentKeepsOrderDuplicatesAndPositions) {
    const std::string text = "{\"a\": [1, 22, true],\n \"b\": \"x\\u00e9\", \"a\": null, \"n\": -3.25}";
    auto r = json::parse(text);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // A reference into the result, so r has to outlive v and everything reached through it.
    const Value& v = *r;
    ASSERT_TRUE(v.is_object());
    // Four members, not three: the repeated "a" is kept as a separate entry in document order, and
    // parse itself does not reject it.
    ASSERT_EQ(v.members().size(), 4u);
    EXPECT_EQ(v.members()[0].key, "a");
    EXPECT_EQ(v.members()[2].key, "a");
    EXPECT_TRUE(v.members()[2].value.is_null());
    // find gives the first of duplicate keys
    ASSERT_NE(v.find("a"), nullptr);
    EXPECT_TRUE(v.find("a")->is_array());
    EXPECT_EQ(v.find("missing"), nullptr);
    // The escape is decoded to UTF-8, so six source characters become the two bytes c3 a9.
    EXPECT_EQ(v.find("b")->as_string(), "x\xc3\xa9");

    const Value& a = v.members()[0].value;
    // An end position names the last byte of a token, not the one after it. The key "a" with its
    // quotes fills columns 2 to 4, hence 1:4, and 22 fills columns 11 and 12, hence 1:12.
    EXPECT_EQ(pos(v.members()[0].key_end), "1:4");
    EXPECT_EQ(pos(a.items()[0].end()), "1:8");
    EXPECT_EQ(pos(a.items()[1].end()), "1:12");
    EXPECT_EQ(pos(a.items()[2].end()), "1:18");
    EXPECT_EQ(pos(a.end()), "1:19");
    EXPECT_EQ(pos(v.members()[1].key_end), "2:4");
    // Positions follow the source text rather than the decoded value: the string opens at column
    // 7, and its escape counts as six columns, which puts the closing quote at 15.
    EXPECT_EQ(pos(v.members()[1].value.end()), "2:15");
    EXPECT_EQ(pos(v.members()[2].value.end()), "2:26");
    EXPECT_EQ(pos(v.members()[3].value.end()), "2:38");
    EXPECT_EQ(pos(v.end()), "2:39");
    // Whitespace around the root value is not part of it: two spaces, then 42 in columns 3 and 4.
    EXPECT_EQ(pos(json::parse("  42 ")->end()), "1:4");
}

TEST(JsonValue, DescribeAndErrorHelpers) {
    struct Case {
        std::string text;
        std::string described;
    };
    // The description names the kind and, for scalars, the value. A float with a whole value keeps
    // its ".0", so 2.0 does not read like the integer 2, and quotes and newlines inside strings
    // are escaped again. Arrays and objects show no contents.
    const std::vector<Case> cases = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"7", "integer `7`"},
        {"-7", "integer `-7`"},
        {"1.5", "floating point `1.5`"},
        {"2.0", "floating point `2.0`"},
        {"\"a\\\"b\\n\"", "string \"a\\\"b\\n\""},
        {"[]", "sequence"},
        {"{}", "map"},
    };
    for (const Case& c : cases) EXPECT_EQ(json::parse(c.text)->describe(), c.described) << c.text;

    const json::Position p{3, 9};
    EXPECT_EQ(json::missing_field("purl", p).display(), "missing field `purl` at line 3 column 9");
    EXPECT_EQ(json::duplicate_field("type", p).display(), "duplicate field `type` at line 3 column 9");
    // The wording depends on how many names are allowed: one stands alone, two are joined by "or",
    // and three or more become a "one of" list.
    EXPECT_EQ(json::unknown_variant("x", {"a"}, p).display(), "unknown variant `x`, expected `a` at line 3 column 9");
    EXPECT_EQ(json::unknown_variant("x", {"a", "b"}, p).display(),
              "unknown variant `x`, expected `a` or `b` at line 3 column 9");
    EXPECT_EQ(json::unknown_variant("x", {"a", "b", "c"}, p).display(),
              "unknown variant `x`, expected one of `a`, `b`, `c` at line 3 column 9");
    // One above the largest 32-bit unsigned value. The helper takes its position from the end of
    // the value: a space and ten digits end at column 11.
    auto v = json::parse(" 4294967296");
    EXPECT_EQ(json::invalid_value(*v, "u32").display(),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 11");
    EXPECT_EQ(json::invalid_type(*json::parse("null"), "a string").display(),
              "invalid type: null, expected a string at line 1 column 4");
}

TEST(JsonValue, TypedReaders) {
    EXPECT_EQ(*json::read_string(*json::parse("\"s\"")), "s");
    EXPECT_EQ(json::read_string(*json::parse("1")).error().display(),
              "invalid type: integer `1`, expected a string at line 1 column 1");
    EXPECT_EQ(json::read_bool(*json::parse("\"t\"")).error().display(),
              "invalid type: string \"t\", expected a boolean at line 1 column 3");
    EXPECT_EQ(*json::read_string_list(*json::parse("[\"a\",\"b\"]")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(json::read_string_list(*json::parse("null")).error().display(),
              "invalid type: null, expected a sequence at line 1 column 4");
    // The error points at the offending element, the 2 at column 6, not at the list that holds it.
    EXPECT_EQ(json::read_string_list(*json::parse("[\"a\",2]")).error().display(),
              "invalid type: integer `2`, expected a string at line 1 column 6");
    // Two layers are unwrapped here: the result first, then the optional. A null counts as success
    // with no value, whereas the list reader above rejects null as a wrong type.
    EXPECT_FALSE(json::read_optional_string(*json::parse("null"))->has_value());
    EXPECT_EQ(**json::read_optional_string(*json::parse("\"\"")), "");
}

TEST(JsonDump, LayoutsAndInvalidUtf8) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // ordered_json writes keys in insertion order, so "z" comes before "a"; the plain json type
    // would sort them. The slash and the two-byte character are expected to pass through
    // unescaped.
    j["z"] = "a/\xc3\xa9\"\n";
    j["a"] = nlohmann::ordered_json::array({1, 2});
    j["e"] = nlohmann::ordered_json::object();
    EXPECT_EQ(json::dump_compact(j), "{\"z\":\"a/\xc3\xa9\\\"\\n\",\"a\":[1,2],\"e\":{}}");
    EXPECT_EQ(json::dump_indented(j), "{\n  \"z\": \"a/\xc3\xa9\\\"\\n\",\n  \"a\": [\n    1,\n    2\n  ],\n  \"e\": {}\n}");
    // A lone ff byte is not valid UTF-8. The library's default dump throws on it, while
    // dump_compact is expected to write the replacement character U+FFFD, bytes ef bf bd.
    nlohmann::ordered_json bad = "x\xff";
    EXPECT_EQ(json::dump_compact(bad), "\"x\xef\xbf\xbd\"");
}

TEST(JsonReadFields, TableOfRules) {
    struct Out {
        std::string a;
        std::optional<std::string> b;
        bool c = false;
    };
    // Parses the text and applies a table of rules to it, each giving a key, whether it is
    // required, and a setter that writes into a field of out. Parse errors get a "parse: " prefix
    // to keep them apart from rule errors.
    auto read = [](std::string_view text, Out& out) -> std::string {
        auto doc = json::parse(text);
        if (!doc.ok()) return "parse: " + doc.error().display();
        const json::FieldRule rules[] = {
            {"a", true, json::text_into(out.a)},
            {"b", false, json::optional_into(out.b)},
            {"c", true, json::bool_into(out.c)},
        };
        auto st = json::read_fields(*doc, rules);
        return st.ok() ? "<ok>" : st.error().display();
    };
    // Members are handled in document order, so in `{"a":1,"a":"u"}` the wrong type of the first
    // "a" is reported before the duplicate is reached. Missing fields come last, at the closing
    // brace, and the earliest rule wins: `{"b":"x"}` lacks both a and c but names a. Keys without
    // a rule are ignored, even when repeated.
    struct Case {
        std::string text;
        std::string result;
    } cases[] = {
        {R"({"c":true,"x":[1,{"a":2}],"a":"t"})", "<ok>"},
        {R"({"a":"t","b":null,"c":false})", "<ok>"},
        {R"({"c":true})", "missing field `a` at line 1 column 10"},
        {R"({"b":"x"})", "missing field `a` at line 1 column 9"},
        {R"({"a":"t","a":"u","c":true})", "duplicate field `a` at line 1 column 12"},
        {R"({"a":1,"a":"u"})", "invalid type: integer `1`, expected a string at line 1 column 6"},
        {R"({"x":1,"x":2,"a":"t","c":true})", "<ok>"},
        {R"({"a":"t","c":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 18"},
    };
    for (const auto& c : cases) {
        // A fresh target for each case, so no value set by an earlier input can carry over.
        Out out;
        EXPECT_EQ(read(c.text, out), c.result) << c.text;
    }
    Out out;
    ASSERT_EQ(read(R"({"c":true,"a":"t","b":"v"})", out), "<ok>");
    EXPECT_EQ(out.a, "t");
    EXPECT_EQ(out.b, "v");
    EXPECT_TRUE(out.c);
}

TEST(JsonReadFields, EnumerationNames) {
    enum class Colour { Red, Green };
    // The index of a name is the value of its enumerator, so the names have to stand in
    // declaration order: "green" at index 1 gives Colour::Green.
    constexpr std::string_view kNames[] = {"red", "green"};
    Colour c = Colour::Red;
    EXPECT_TRUE(json::take_enum(c, *json::parse("\"green\""), kNames, "Colour").ok());
    EXPECT_EQ(c, Colour::Green);
    // Matching is case-sensitive. The type name passed in does not appear in this message, which
    // lists the accepted names; it shows up when the value is not a string, as in the next check.
    EXPECT_EQ(json::take_enum(c, *json::parse("\"Red\""), kNames, "Colour").error().display(),
              "unknown variant `Red`, expected `red` or `green` at line 1 column 5");
    EXPECT_EQ(json::read_enum_index(*json::parse("1"), kNames, "Colour").error().display(),
              "invalid type: integer `1`, expected enum Colour at line 1 column 1");
}

// ---------------------------------------------------------------------------
// A few top-level members, read from the parser's events

namespace {

// "key=compact value" for each wanted member present, in the keys' order;
// "!" and the error, or "not an object: <describe>".
std::string members_of(std::string_view text, json::MemberOptions options = {}) {
    static constexpr std::string_view kKeys[] = {"name", "version", "engines"};
    // The members come back in slots parallel to kKeys, with an empty slot for a key that is
    // absent. The output therefore follows the order of the keys, whatever order the document
    // uses.
    auto r = json::read_top_members(text, kKeys, options);
    if (!r.ok()) return "!" + r.error().display();
    if (!r->is_object) return "not an object: " + r->root.describe() + " ends " + pos(r->root.end());
    std::string out;
    for (std::size_t i = 0; i < r->members.size(); ++i) {
        const auto& m = r->members[i];
        if (!m) continue;
        if (!out.empty()) out += " ";
        out += std::string(kKeys[i]) + "=" + m->value.describe() + "@" + pos(m->key_end) + "-" + pos(m->value.end());
        // The member count shows that a wanted object was really built with its contents, which
        // "map" alone would not reveal.
        if (m->value.is_object()) out += "{" + std::to_string(m->value.members().size()) + "}";
    }
    return out;
}

}  // namespace

// What the whole document says: the same text as members_of, from parse().
std::string members_by_parse(std::string_view text) {
    static constexpr std::string_view kKeys[] = {"name", "version", "engines"};
    auto doc = json::parse(text);
    if (!doc.ok()) return "!" + doc.error().display();
    if (!doc->is_object()) {
        const Value& v = doc.value();
        const std::string shape = v.is_array() ? "sequence" : v.describe();
        return "not an object: " + shape + " ends " + pos(v.end());
    }
    std::string out;
    for (std::string_view key : kKeys) {
        const json::Member* first = nullptr;
        for (const json::Member& m : doc->members()) {
            if (m.key != key) continue;
            // Keys are scanned one at a time, so with several repeated keys the one earliest in
            // kKeys is reported, wherever it stands in the text. The position is the end of the
            // second occurrence's key.
            if (first != nullptr) return "!duplicate field `" + std::string(key) + "`" + json::at(m.key_end);
            first = &m;
        }
        if (first == nullptr) continue;
        if (!out.empty()) out += " ";
        out += std::string(key) + "=" + first->value.describe() + "@" + pos(first->key_end) + "-" +
               pos(first->value.end());
        if (first->value.is_object()) out += "{" + std::to_string(first->value.members().size()) + "}";
    }
    return out;
}

TEST(JsonTopMembers, TakesTheWantedMembersAndChecksTheRest) {
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    // The surrounding object or array uses one level itself, so 511 arrays inside it reach the
    // limit of 512 exactly. With 600 inside an object, the 512th bracket is one too many; after
    // the 11 bytes of `{"skipped":` it stands at column 523.
    const std::string deep511 = std::string(511, '[') + std::string(511, ']');
    struct Case {
        std::string text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {R"({"name":"a","version":"1.0.0"})", R"(name=string "a"@1:7-1:11 version=string "1.0.0"@1:21-1:29)"},
        {R"({"x":[1,{"name":"inner"}],"version":"2","engines":{"node":">=18"}})",
         R"(version=string "2"@1:35-1:39 engines=map@1:49-1:65{1})"},
        {"{\"other\":1,\n\"other\":2,\n \"name\" : null }", "name=null@3:7-3:14"},
        {R"({"name":"a","name":"b"})", "!duplicate field `name` at line 1 column 18"},
        {R"({"x":{"name":1,"name":2}})", ""},  // only the top level counts
        {R"([1,2,{"name":3}])", "not an object: sequence ends 1:16"},
        {R"("text")", "not an object: string \"text\" ends 1:6"},
        {"{\"skipped\":\"a\xff\"}", "!invalid unicode code point at line 1 column 14"},
        {R"({"skipped":[1,2,)", "!EOF while parsing a value at line 1 column 16"},
        {R"({"skipped":tru})", "!expected ident at line 1 column 15"},
        {R"({"skipped":12.5e,"name":"x"})", "!invalid number at line 1 column 17"},
        {"{\"skipped\":" + deep + "}", "!recursion limit exceeded at line 1 column 523"},
        {"{\"skipped\":" + deep511 + "}", ""},
        {"[" + deep511 + "]", "not an object: sequence ends 1:1024"},
        {"[" + deep + "]", "!recursion limit exceeded at line 1 column 513"},
        {R"({"name":"a"} x)", "!trailing characters at line 1 column 14"},
        {"\xEF\xBB\xBF{}", "!expected value at line 1 column 1"},
        {"", "!EOF while parsing a value at line 1 column 0"},
    };
    for (const Case& c : cases) {
        // The label is cut to 60 characters because the nesting cases would otherwise print over a
        // thousand brackets.
        EXPECT_EQ(members_of(c.text), c.want) << c.text.substr(0, 60);
        // Skipping changes nothing the whole document would say.
        EXPECT_EQ(members_of(c.text), members_by_parse(c.text)) << c.text.substr(0, 60);
    }
}

TEST(JsonTopMembers, OptionsForMarksDuplicatesAndSize) {
    json::MemberOptions bom;
    bom.allow_bom = true;
    EXPECT_EQ(members_of("\xEF\xBB\xBF{\"name\":\"a\"}", bom), R"(name=string "a"@1:10-1:14)");
    EXPECT_EQ(members_of("\xEF\xBB\xBF\xEF\xBB\xBF{}", bom), "!expected value at line 1 column 4");
    json::MemberOptions last;
    last.duplicates = json::DuplicateKeys::KeepLast;
    // Positions belong to the occurrence that was kept: the second "name" ends at column 32 and
    // its value at 36. It still prints first, because output follows the key list.
    EXPECT_EQ(members_of(R"({"name":"a","version":"1","name":"b"})", last),
              R"(name=string "b"@1:32-1:36 version=string "1"@1:21-1:25)");
    json::MemberOptions first;
    first.duplicates = json::DuplicateKeys::KeepFirst;
    EXPECT_EQ(members_of(R"({"name":"a","name":{"big":[1,2,3]}})", first), R"(name=string "a"@1:7-1:11)");
    json::MemberOptions trailing;
    trailing.allow_trailing = true;
    EXPECT_EQ(members_of(R"({"name":"a"} x)", trailing), R"(name=string "a"@1:7-1:11)");
    // The values built for the wanted members are bounded; the rest of the
    // document is not built at all, whatever its size.
    json::MemberOptions small;
    // An object or array counts as one value in addition to its contents, and keys do not count.
    // `{"a":1,"b":2}` is therefore exactly 3 and fits, while a third member makes 4 and fails.
    small.max_values = 3;
    EXPECT_EQ(members_of(R"({"engines":{"a":1,"b":2}})", small), "engines=map@1:10-1:24{2}");
    EXPECT_EQ(members_of(R"({"engines":{"a":1,"b":2,"c":3}})", small),
              "!document too large at line 1 column 30");
    // The unwanted array has 200001 elements against a limit of 3, so the read succeeds only if
    // skipped values are left out of the count.
    std::string huge = "{\"name\":\"a\",\"data\":[";
    for (int i = 0; i < 200000; ++i) huge += "1,";
    huge += "1]}";
    EXPECT_EQ(members_of(huge, small), R"(name=string "a"@1:7-1:11)");
}

TEST(JsonTopMembers, MembersChosenByARuleOfTheCaller) {
    const std::function<bool(std::string_view)> starts_with_a = [](std::string_view k) { return k.starts_with("a"); };
    auto keys_of = [&](std::string_view text, json::MemberOptions options) {
        // Here the caller's predicate chooses the members, and they arrive as a plain list in
        // document order instead of one slot per key. A root that is not an object gives success
        // with is_object false and no members.
        auto r = json::read_top_members_where(text, starts_with_a, options);
        if (!r.ok()) return "!" + r.error().display();
        std::string out = r->is_object ? "object" : "other";
        for (const json::Member& m : r->members) out += " " + m.key + "=" + m.value.describe();
        return out;
    };
    json::MemberOptions last;
    last.duplicates = json::DuplicateKeys::KeepLast;
    EXPECT_EQ(keys_of(R"({"ab":1,"b":{"x":[1]},"AB":2,"a":"x"})", last), "object ab=integer `1` a=string \"x\"");
    // The kept member of a repeated key stands where it last occurs.
    EXPECT_EQ(keys_of(R"({"a":1,"ab":2,"a":3})", last), "object ab=integer `2` a=integer `3`");
    EXPECT_EQ(keys_of(R"({"a":1,"a":3})", {}), "!duplicate field `a` at line 1 column 10");
    EXPECT_EQ(keys_of("[1,2]", {}), "other");
    EXPECT_EQ(keys_of("\xEF\xBB\xBF{}", {}), "!expected value at line 1 column 1");
    EXPECT_EQ(keys_of(R"({"a":1} x)", {}).substr(0, 20), "!trailing characters");
    json::MemberOptions small;
    small.max_values = 2;
    // The five numbers under "b" are skipped and cost nothing, while "a" uses the limit exactly:
    // one array plus one element. Adding a second element, as in the next check, exceeds it.
    EXPECT_EQ(keys_of(R"({"b":[1,2,3,4,5],"a":[1]})", small), "object a=sequence");
    EXPECT_EQ(keys_of(R"({"a":[1,2]})", small).substr(0, 19), "!document too large");
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The depth limit also holds inside values the predicate turns down, so skipping does not let
    // arbitrarily deep nesting through.
    EXPECT_EQ(keys_of("{\"b\":" + deep + "}", {}).substr(0, 25), "!recursion limit exceeded");
}
