// The streaming writer gives exactly nlohmann's dump() and dump(2) text for
// the same values, in both layouts and for awkward texts; the run and probe
// output writers built on it give the literal texts below.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "alerts/mod.hpp"
#include "collectors/mod.hpp"
#include "probe_output.hpp"
#include "publish/run.hpp"
#include "utils/json.hpp"
#include "utils/json_writer.hpp"

using namespace nimbrel_endpoint_cli;
using collectors::Component;
using nlohmann::ordered_json;

namespace {

// Holds quotes, a backslash, the short escapes, control bytes, DEL, multi-byte letters and two
// invalid sequences: 0xff never occurs in UTF-8, and 0xc3 needs a continuation byte, which "(" is
// not.
const std::string kAwkward = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f ü 漢 ") + "\xff\xc3(";

std::string dump(const ordered_json& j, int indent) {
    return j.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

// The unqualified write_json call is resolved by the record's type, so the one helper serves
// alerts, alert details and runs. Without spill_to the whole text ends up in `out`.
template <class Record>
std::string text_of(const Record& record, int indent) {
    std::string out;
    utils::json::Writer w(out, indent);
    write_json(w, record);
    return out;
}

// Only the name and the details vary, so the literal texts below stay short; the purl is fixed and
// does not follow the name. With std::nullopt as details the written component has no "details"
// member at all.
Component component(std::string name, std::optional<collectors::ComponentDetails> details) {
    Component c;
    c.type = collectors::ComponentType::Package;
    c.provider = collectors::ComponentProvider::Npm;
    c.namespace_ = "npm";
    c.name = std::move(name);
    c.version = "1";
    c.purl = "pkg:npm/x@1";
    c.details = std::move(details);
    return c;
}

}  // namespace

TEST(JsonWriter, PrimitivesMatchTheDocumentWriter) {
    for (int indent : {-1, 2}) {
        std::string out;
        utils::json::Writer w(out, indent);
        ordered_json doc = ordered_json::object();
        w.begin_object();
        w.member("text", kAwkward);
        doc["text"] = kAwkward;
        // An optional without a value must leave no trace, so nothing is added to `doc` for it.
        const std::optional<std::string> absent;
        const std::optional<std::string> present = "p";
        w.optional_member("absent", absent);
        w.optional_member("present", present);
        doc["present"] = "p";
        // An empty list given to list_member is left out like an absent optional. An array opened
        // and closed by hand does show as [], which the "empty" object below checks.
        w.list_member("none", {});
        w.list_member("list", {"a", kAwkward});
        doc["list"] = ordered_json::array({"a", kAwkward});
        w.key("numbers");
        w.begin_array();
        ordered_json numbers = ordered_json::array();
        for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{4294967295}}) {
            w.number(n);
            numbers.push_back(n);
        }
        // nlohmann pads exponents to two digits, so 1e-7 would come out as 1e-07 there; such
        // values are checked against literal texts in a later test instead.
        for (double d : {4.25, 100.0, 0.1}) {  // numbers that both writers write alike
            w.number(d);
            numbers.push_back(d);
        }
        w.end_array();
        doc["numbers"] = numbers;
        w.key("flags");
        w.begin_array();
        w.boolean(true);
        w.boolean(false);
        w.null();
        w.end_array();
        doc["flags"] = ordered_json::array({true, false, nullptr});
        w.key("empty");
        w.begin_object();
        w.key("list");
        w.begin_array();
        w.end_array();
        w.end_object();
        doc["empty"] = ordered_json::object({{"list", ordered_json::array()}});
        // A document written in place at depth.
        const ordered_json nested = {{"a", {{"b", ordered_json::array({1, 2})}}}, {"c", ordered_json::object()}};
        // value() has to continue at the writer's current depth: in the indented layout the inner
        // lines of `nested` must start one level further in than its key, and the empty object "c"
        // must stay {}.
        w.key("nested");
        w.value(nested);
        doc["nested"] = nested;
        w.end_object();
        EXPECT_EQ(out, dump(doc, indent)) << "indent " << indent;
    }
    // JSON has no notation for infinity or NaN, so null is written in their place.
    for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        std::string out;
        utils::json::Writer w(out, -1);
        w.number(bad);
        EXPECT_EQ(out, "null");
    }
}

TEST(JsonWriter, EveryByteThatNeedsALookIsFoundAtEveryPlace) {
    // Texts are taken eight bytes at a time: each byte that must be escaped
    // or checked, at every place of a text long enough for several words.
    const std::string specials[] = {"\"", "\\", "\x01", "\x1f", "\n", "\x7f", "\xc3\xa9", "\xe6\xbc\xa2", "\xff", "\xc3"};
    // The last special, 0xc3, is a lead byte without its continuation: a "b" follows it, or, when
    // `at` is 24, the text simply ends in the middle of the sequence.
    for (const std::string& special : specials) {
        // Offsets 0 to 24 put the special at each position of an eight-byte word, in three
        // successive words and at the very end. With the three-byte letter, offsets 6 and 7 also
        // split the sequence across two words.
        for (std::size_t at = 0; at <= 24; ++at) {
            std::string text(at, 'a');
            text += special;
            text += std::string(24 - at, 'b');
            std::string out;
            utils::json::Writer w(out, -1);
            w.string(text);
            EXPECT_EQ(out, dump(ordered_json(text), -1)) << at;
        }
    }
}

TEST(JsonWriter, LongComponentListsWrittenOnSeveralThreadsReadAsWrittenOneByOne) {
    // Long enough for several rounds of shares; inside an object, in both
    // layouts, with and without the text handed over in chunks.
    std::vector<Component> list;
    for (int i = 0; i < 9000; ++i) {
        // The running number makes each name and path unique, so shares joined in the wrong order
        // would show up in the comparison. Every seventh name, starting with number 0, also
        // carries the awkward text, so escaping happens in all parts of the list.
        list.push_back(component((i % 7 == 0 ? kAwkward : "p") + std::to_string(i),
                                 collectors::PackageDetails{{"/home/u/p" + std::to_string(i)}, {}, {}}));
    }
    for (int indent : {-1, 2}) {
        for (bool chunked : {false, true}) {
            std::string expected;
            {
                // The reference text writes one component after the other, which the overload
                // taking the whole list must reproduce byte for byte, including the commas and the
                // indentation between shares.
                utils::json::Writer w(expected, indent);
                w.begin_object();
                w.key("components");
                w.begin_array();
                for (const Component& c : list) write_json(w, c);
                w.end_array();
                w.end_object();
            }
            std::string out;
            std::string got;
            utils::json::Writer w(out, indent);
            if (chunked) {
                // A chunk is only a view of the writer's text, so it is copied into `got` at once.
                w.spill_to(4096, [&](std::string_view chunk) {
                    got.append(chunk);
                    return true;
                });
            }
            w.begin_object();
            w.key("components");
            write_json(w, list);
            w.end_object();
            // This has to come before the comparison, because the last part of the text may still
            // wait in the writer until then. Without spill_to it must succeed as well.
            ASSERT_TRUE(w.finish_spill());
            if (!chunked) got = out;
            EXPECT_EQ(got, expected) << indent << " " << chunked;
        }
    }
}

// A double is written in the shortest decimal form that identifies it (the
// digits of the shortest round trip): plainly with ".0" up to 16 integer
// digits, plainly down to 0.00001, else with an exponent that has neither "+"
// nor leading zeros.
TEST(JsonWriter, DoublesInTheShortestFormThatIdentifiesThem) {
    // Pairs sit on both sides of each limit: 1e15 has 16 integer digits and stays plain, 1e16 has
    // 17 and gets an exponent; 1e-5 is plain, 1e-6 is not. Two inputs are not exact doubles:
    // 9007199254740993 is 2^53 + 1 and becomes 9007199254740992, and 12345678901234567 lies
    // halfway between two doubles and becomes 12345678901234568. The extremes are the smallest
    // subnormal, the smallest normal and the largest double.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {4.25, "4.25"},
        {100.0, "100.0"},
        {0.1, "0.1"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {-2.5e30, "-2.5e30"},
        {1e-5, "0.00001"},
        {1.234e-5, "0.00001234"},
        {1e-6, "1e-6"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.2345678901234567e16, "1.2345678901234568e16"},
        {9007199254740993.0, "9007199254740992.0"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {0.30000000000000004, "0.30000000000000004"},
    };
    for (const auto& c : cases) {
        std::string out;
        utils::json::Writer w(out, -1);
        w.number(c.value);
        EXPECT_EQ(out, c.text) << c.text;
        // The text reads back as the same value.
        auto doc = utils::json::parse(out);
        ASSERT_TRUE(doc.ok()) << out;
        // Since -0.0 compares equal to 0.0, the sign of zero is covered by the text comparison
        // above and not by this one.
        EXPECT_EQ(doc->as_double(), c.value) << out;
    }
}

// The alert writer, the probe cache's outputs and the envelope's runs all
// write an entropy in that form.
TEST(JsonWriter, EntropyIsWrittenAlikeEverywhere) {
    alerts::Alert a;
    a.alert_id = "id";
    // This value tells the two number formats apart: nlohmann would write 1e-07, so an output that
    // went through its dump() would not contain the expected text.
    a.details.entropy = 1e-7;
    const std::string details = R"("details":{"entropy":1e-7})";
    for (int indent : {-1, 2}) {
        EXPECT_NE(text_of(a.details, indent).find(indent < 0 ? R"({"entropy":1e-7})" : "\"entropy\": 1e-7"),
                  std::string::npos);
    }
    EXPECT_NE(text_of(a, -1).find(details), std::string::npos) << text_of(a, -1);
    const std::string stored = probe_output_to_json_text(ProbeOutput::alerts({a}));
    EXPECT_NE(stored.find(details), std::string::npos) << stored;
    const publish::EbomRun run{"tessit", std::vector<alerts::Alert>{a}};
    EXPECT_NE(text_of(run, -1).find(details), std::string::npos) << text_of(run, -1);
    // The newline straight after the number shows that entropy is the last member of the details,
    // with no comma behind it.
    EXPECT_NE(text_of(run, 2).find("\"entropy\": 1e-7\n"), std::string::npos) << text_of(run, 2);
    auto back = probe_output_from_json_text(stored);
    ASSERT_TRUE(back.ok()) << back.error().chain();
    EXPECT_EQ(back.value(), ProbeOutput::alerts({a}));
}

TEST(JsonWriter, RunsInBothLayouts) {
    alerts::Alert a;
    // The fields left unset show two rules in the expected text: empty strings of the alert, its
    // rule and its category are still written, while unset members of the details are left out.
    a.alert_id = "id";
    a.details.path = "/x\n";
    a.details.entropy = 4.5;
    const publish::EbomRun alert_run{"tessit", std::vector<alerts::Alert>{a}};
    // With no elements to look at, the run's type and the name of its list must come from the kind
    // of list it holds; compare `empty` below, which holds components.
    const publish::EbomRun empty_alerts{"node_config", std::vector<alerts::Alert>{}};
    const publish::EbomRun components{"node", std::vector<Component>{component("c", std::nullopt)}};
    const publish::EbomRun empty{"agents", std::vector<Component>{}};

    EXPECT_EQ(text_of(alert_run, -1),
              R"({"type":"endpoint_inventory_alert_run","tool_id":"tessit","alerts":[{"alert_id":"id",)"
              R"("severity":"medium","description":"","details":{"path":"/x\n","entropy":4.5},)"
              R"("rule":{"rule_id":"","rule_name":"","rule_description":""},)"
              R"("category":{"category_id":"","category_name":""}}]})");
    EXPECT_EQ(text_of(empty_alerts, -1), R"({"type":"endpoint_inventory_alert_run","tool_id":"node_config","alerts":[]})");
    EXPECT_EQ(text_of(components, -1),
              R"({"type":"endpoint_inventory_component_run","tool_id":"node","components":[{"type":"package",)"
              R"("provider":"npm","namespace":"npm","name":"c","version":"1","purl":"pkg:npm/x@1"}]})");
    EXPECT_EQ(text_of(empty, -1), R"({"type":"endpoint_inventory_component_run","tool_id":"agents","components":[]})");
    EXPECT_EQ(text_of(components, 2),
              "{\n"
              "  \"type\": \"endpoint_inventory_component_run\",\n"
              "  \"tool_id\": \"node\",\n"
              "  \"components\": [\n"
              "    {\n"
              "      \"type\": \"package\",\n"
              "      \"provider\": \"npm\",\n"
              "      \"namespace\": \"npm\",\n"
              "      \"name\": \"c\",\n"
              "      \"version\": \"1\",\n"
              "      \"purl\": \"pkg:npm/x@1\"\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(text_of(empty_alerts, 2),
              "{\n"
              "  \"type\": \"endpoint_inventory_alert_run\",\n"
              "  \"tool_id\": \"node_config\",\n"
              "  \"alerts\": []\n"
              "}");
}

TEST(JsonWriter, AwkwardTextsInRecordsReadBack) {
    // Only the second component is valid UTF-8 throughout. The first one changes on the way, since
    // its invalid bytes become U+FFFD, so just the second is compared as a whole after the round
    // trip.
    std::vector<Component> list = {
        component(kAwkward, collectors::PackageDetails{{"/a", kAwkward}, std::nullopt, kAwkward}),
        component("clean \"name\" ü\n",
                  collectors::McpServerDetails{"stdio", "", {"a"}, {}, std::nullopt, {"h"}, {}, "ctx", {"/m"}}),
    };
    // Invalid UTF-8 is written as U+FFFD, as nlohmann's replace handler does.
    EXPECT_EQ(collectors::components_to_json_text({component("a\xff", std::nullopt)}),
              R"([{"type":"package","provider":"npm","namespace":"npm","name":"a)"
              "\xEF\xBF\xBD"
              R"(","version":"1","purl":"pkg:npm/x@1"}])");
    auto out = ProbeOutput::components(list);
    auto back = probe_output_from_json_text(probe_output_to_json_text(out));
    ASSERT_TRUE(back.ok()) << back.error().chain();
    ASSERT_TRUE(back->is_components());
    EXPECT_EQ(std::get<0>(back->value).size(), list.size());
    EXPECT_EQ(std::get<0>(back->value)[1], list[1]) << "a valid record comes back unchanged";
    // An empty output must still name its kind, or it could not be told whether it held alerts or
    // components.
    EXPECT_EQ(probe_output_to_json_text(ProbeOutput::alerts({})), "{\"Alerts\":[]}");
    EXPECT_EQ(probe_output_to_json_text(ProbeOutput::components({})), "{\"Components\":[]}");
    EXPECT_EQ(collectors::components_to_json_text({}), "[]");
}
