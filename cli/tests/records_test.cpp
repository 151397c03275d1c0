/*
 * Tests the JSON form of components, alerts and probe outputs, plus a cache that keeps nothing.
 * Small helpers build records or JSON text, push them through a writer or through json::parse and
 * a reader, and hand back text or a record to compare. Writer tests pin exact bytes, while
 * round-trip tests need the reader to rebuild an equal record. Error tests pin the whole message
 * with line and column, so the fixed wrapper texts and the expected columns depend on each other:
 * lengthening a wrapper shifts the numbers in its table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "alerts/mod.hpp"
#include "cache/mod.hpp"
#include "collectors/mod.hpp"
#include "probe_output.hpp"
#include "utils/json.hpp"
#include "utils/json_writer.hpp"

namespace nec = nimbrel_endpoint_cli;
namespace json = nec::utils::json;
using nec::alerts::Alert;
using nec::alerts::AlertDetails;
using nec::alerts::Severity;
using nec::collectors::Component;
using nec::collectors::ComponentDetails;
using nec::collectors::ComponentProvider;
using nec::collectors::ComponentType;
using nec::ProbeOutput;

namespace {

// The record's JSON text from its writer: compact, or indented by 2.
template <class Record>
std::string text_of(const Record& record, int indent = -1) {
    // The writer appends to this string by reference, so the string must be declared first and
    // outlive it.
    std::string out;
    json::Writer w(out, indent);
    // The unqualified call is resolved by argument-dependent lookup when the template is
    // instantiated. That lets one helper serve a single record, a details value or a whole vector,
    // as long as a write_json overload lives in a namespace tied to the arguments.
    write_json(w, record);
    return out;
}

// Reduces a read to one comparable string: "<ok>" on success, otherwise the error's display text.
// A syntax error gets the prefix "parse: ", so a typo in a test's own JSON cannot pass for a
// reader error. The reader works on the parsed document, yet its messages still carry line and
// column, so parsed values must keep their source positions.
std::string component_error(const std::string& text) {
    auto doc = json::parse(text);
    if (!doc) return "parse: " + doc.error().display();
    auto c = nec::collectors::component_from_json(*doc);
    return c ? "<ok>" : c.error().display();
}

// For input that should be readable. It returns a value, so it uses EXPECT: the ASSERT macros
// return without a value and work only in void functions. A failed read is recorded with the
// offending text and yields a default Component, which lets the calling test carry on.
Component read_component(const std::string& text) {
    auto doc = json::parse(text);
    EXPECT_TRUE(doc.ok()) << doc.error().display();
    auto c = nec::collectors::component_from_json(*doc);
    EXPECT_TRUE(c.ok()) << text << ": " << c.error().display();
    return c ? *c : Component{};
}

// Follows the same convention as component_error, "<ok>" or the message, so tables can mix
// accepted and rejected inputs in one column.
std::string alert_error(const std::string& text) {
    auto doc = json::parse(text);
    if (!doc) return "parse: " + doc.error().display();
    auto a = nec::alerts::alert_from_json(*doc);
    return a ? "<ok>" : a.error().display();
}

// A rejected alert is recorded as a test failure and replaced by a default Alert, so a later
// comparison in the same test may fail as a consequence of the first failure.
Alert read_alert(const std::string& text) {
    auto doc = json::parse(text);
    EXPECT_TRUE(doc.ok()) << doc.error().display();
    auto a = nec::alerts::alert_from_json(*doc);
    EXPECT_TRUE(a.ok()) << text << ": " << a.error().display();
    return a ? *a : Alert{};
}

// A component object around a details value.
std::string with_details(const std::string& details) {
    // The text before the details value is 81 characters long, so character n of the value sits at
    // column 81 + n. Changing a name or value in this prefix moves the columns expected in the
    // details error table.
    return R"({"type":"ide","provider":"vscode","namespace":"","name":"n","purl":"p","details":)" + details + "}";
}

// Holds the last two members and the brace that closes the alert, so text placed before it must
// leave the outer object open and end with a comma.
const std::string kAlertTail = R"("rule":{"rule_id":"r","rule_name":"n","rule_description":"d"},)"
                               R"("category":{"category_id":"c","category_name":"cn"}})";

std::string alert_with_details(const std::string& details) {
    // The prefix is 62 characters, so character n of the details value is at column 62 + n. The
    // comma added after details joins it to the tail, which begins directly with the rule key.
    return R"({"alert_id":"a","severity":"high","description":"d","details":)" + details + "," + kAlertTail;
}

// Builds a valid npm package component. The type stays Package whatever details are passed in, and
// tests use this to pair a package with, say, MCP server details: neither writer nor reader ties
// the details tag to the component type.
Component pkg(std::string name, std::optional<ComponentDetails> details = std::nullopt) {
    Component c;
    c.type = ComponentType::Package;
    c.provider = ComponentProvider::Npm;
    c.namespace_ = "npm";
    c.name = std::move(name);
    c.version = "1.0.0";
    c.purl = "pkg:npm/" + c.name + "@1.0.0";
    c.details = std::move(details);
    return c;
}

// Leaves the details at their default, with no optional field set, so tests can add just the
// fields they are about.
Alert sample_alert() {
    Alert a;
    a.alert_id = "id-1";
    a.severity = Severity::Critical;
    a.description = "secret found";
    a.rule = {"rule-1", "Rule", "A rule"};
    a.category = {"cat-1", "Secrets"};
    return a;
}

}  // namespace

// Pins the text of each enumerator and its position. The loops cast integers from 0 up to the last
// enumerator, so they rely on contiguous values and on Identity and Os staying last; an enumerator
// appended after either one is not visited until the bound is moved.
TEST(ComponentRecords, EnumTextsInDeclarationOrder) {
    std::string types;
    for (int i = 0; i <= static_cast<int>(ComponentType::Identity); ++i) {
        types += std::string(nec::collectors::to_string(static_cast<ComponentType>(i))) + " ";
    }
    EXPECT_EQ(types,
              "ai_model app ci_plugin docker executable oci_image webhook agent_skill browser_extension cli_agent "
              "ide ide_extension mcp_server package identity ");
    std::string providers;
    for (int i = 0; i <= static_cast<int>(ComponentProvider::Os); ++i) {
        providers += std::string(nec::collectors::to_string(static_cast<ComponentProvider>(i))) + " ";
    }
    EXPECT_EQ(providers,
              "ai_model any azure_pipelines bitbucket_pipelines buildkite circleci codecatalyst docker "
              "github_actions github_app gitlab_pipeline gitlab_onprem webhook mcp brave chrome edge firefox "
              "cursor jetbrains vscode windsurf brew npm pypi cli agent_skill os ");
    // Every text reads back as its own value.
    for (int t = 0; t <= static_cast<int>(ComponentType::Identity); ++t) {
        // Combines each type with the first provider, the provider of the same number and the last
        // one. With t from 0 to 14 the provider values tried are 0 to 14 and 27. Type and provider
        // are independent for the reader: t = 14 pairs identity with brave and still has to read
        // back equal.
        for (int p : {0, t, static_cast<int>(ComponentProvider::Os)}) {
            Component c = pkg("x");
            c.type = static_cast<ComponentType>(t);
            c.provider = static_cast<ComponentProvider>(p);
            EXPECT_EQ(read_component(text_of(c)), c);
        }
    }
    EXPECT_EQ(nec::alerts::to_string(Severity::Critical), "critical");
    EXPECT_EQ(nec::alerts::to_string(Severity::Low), "low");
}

// The match is on the exact id: a capital letter or a space at either end gives nullopt, as does
// an unknown or empty id. Five different ids, from "vscode" to "vscode-remote-containers", fold
// into the single Vscode provider, so the raw id can't be recovered from the result.
TEST(ComponentRecords, ProviderFromRaw) {
    const std::vector<std::pair<std::string, std::optional<ComponentProvider>>> cases = {
        {"edge", ComponentProvider::Edge},
        {"brave", ComponentProvider::Brave},
        {"chrome", ComponentProvider::Chrome},
        {"firefox", ComponentProvider::Firefox},
        {"cursor", ComponentProvider::Cursor},
        {"windsurf", ComponentProvider::Windsurf},
        {"jetbrains", ComponentProvider::Jetbrains},
        {"vscode", ComponentProvider::Vscode},
        {"vscode-server", ComponentProvider::Vscode},
        {"vscode-insiders", ComponentProvider::Vscode},
        {"vscode-server-insiders", ComponentProvider::Vscode},
        {"vscode-remote-containers", ComponentProvider::Vscode},
        {"Vscode", std::nullopt},
        {" chrome", std::nullopt},
        {"chrome ", std::nullopt},
        {"vim", std::nullopt},
        {"safari", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [id, want] : cases) EXPECT_EQ(nec::collectors::provider_from_raw(id), want) << id;
}

// Fixes key order, spacing and which keys are left out. Compact and indented output must carry the
// same members in the same order, and only the white space between tokens may differ.
TEST(ComponentRecords, ExactWriterOutputInBothLayouts) {
    // Only the paths are set here; permissions and path are nullopt, so neither key shows up in
    // the expected text, not even as null.
    Component c = pkg("left-pad", nec::collectors::PackageDetails{{"/a", "/b"}, std::nullopt, std::nullopt});
    EXPECT_EQ(text_of(c),
              R"({"type":"package","provider":"npm","namespace":"npm","name":"left-pad","version":"1.0.0",)"
              R"("purl":"pkg:npm/left-pad@1.0.0","details":{"type":"package","paths":["/a","/b"]}})");
    EXPECT_EQ(text_of(c, 2),
              "{\n"
              "  \"type\": \"package\",\n"
              "  \"provider\": \"npm\",\n"
              "  \"namespace\": \"npm\",\n"
              "  \"name\": \"left-pad\",\n"
              "  \"version\": \"1.0.0\",\n"
              "  \"purl\": \"pkg:npm/left-pad@1.0.0\",\n"
              "  \"details\": {\n"
              "    \"type\": \"package\",\n"
              "    \"paths\": [\n"
              "      \"/a\",\n"
              "      \"/b\"\n"
              "    ]\n"
              "  }\n"
              "}");

    // Empty version and no details: both keys left out; empty texts stay.
    Component bare;
    bare.type = ComponentType::Identity;
    bare.provider = ComponentProvider::Os;
    bare.name = "alice";
    EXPECT_EQ(nec::collectors::components_to_json_text({bare}),
              R"([{"type":"identity","provider":"os","namespace":"","name":"alice","purl":""}])");
    Component back = read_component(text_of(bare));
    EXPECT_EQ(back, bare);
    // The absent version key must come back as an empty string. Writing drops an empty version, so
    // reading has to supply it or the round trip would not compare equal.
    EXPECT_TRUE(back.version.empty());

    // Escapes: only the quotation mark, the backslash and control characters.
    Component odd = bare;
    odd.name = "a\"b\nc/\xc3\xa9\\\x01";
    EXPECT_EQ(text_of(odd),
              R"({"type":"identity","provider":"os","namespace":"","name":"a\"b\nc/)"
              "\xc3\xa9"
              R"(\\\u0001","purl":""})");
    EXPECT_EQ(read_component(text_of(odd)), odd);
}

// Shows what counts as absent for each kind of field. An empty paths list is dropped, whereas an
// optional that is set is written even when its content is empty.
TEST(ComponentDetailsRecords, WriterOmissions) {
    using namespace nec::collectors;
    struct Case {
        ComponentDetails details;
        std::string json;
    };
    McpServerDetails mcp;
    mcp.server_type = "stdio";
    // A set but empty command must be written as "command":"", which differs from an unset one,
    // whose key is omitted. The unset source in this same value shows the other half of the rule.
    mcp.command = "";
    mcp.args = {"-y"};
    const std::vector<Case> cases = {
        {CliAgentDetails{}, R"({"type":"cli_agent"})"},
        {IdeDetails{{"/opt/code"}}, R"({"type":"ide","paths":["/opt/code"]})"},
        {PackageDetails{{}, std::vector<PackagePermission>{}, std::nullopt}, R"({"type":"package","permissions":[]})"},
        {PackageDetails{{"/p"}, std::vector<PackagePermission>{{"n", "v"}}, std::string("/x")},
         R"({"type":"package","paths":["/p"],"permissions":[{"name":"n","value":"v"}],"path":"/x"})"},
        {mcp, R"({"type":"mcp_server","server_type":"stdio","command":"","args":["-y"]})"},
        {IdeExtensionDetails{"pub", "marketplace", false, {}},
         R"({"type":"ide_extension","publisher":"pub","source":"marketplace","enabled":false})"},
        {BrowserExtensionDetails{true, {"/e"}}, R"({"type":"browser_extension","enabled":true,"paths":["/e"]})"},
        {AgentSkillDetails{"claude", "/s/SKILL.md"}, R"({"type":"agent_skill","agent":"claude","source_path":"/s/SKILL.md"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text_of(c.details), c.json);
        // The same text is read back through a full component, so each omission must also be
        // reversible: an absent paths key gives an empty list, and "permissions":[] gives a set,
        // empty optional instead of nullopt.
        EXPECT_EQ(read_component(with_details(c.json)).details, std::optional<ComponentDetails>(c.details)) << c.json;
    }
}

// Sends fully filled and default details of the different variants through a whole list, in
// compact and indented form. Default values matter as much as full ones, since they leave out keys
// or write empty strings that the reader must turn back into the same state.
TEST(ComponentDetailsRecords, RoundTripsInBothLayouts) {
    using namespace nec::collectors;
    McpServerDetails full;
    full.server_type = "http";
    full.command = "npx";
    full.args = {"a", "b"};
    full.env = {"TOKEN"};
    full.source = "https://example.test/mcp";
    full.header_keys = {"Authorization"};
    full.env_keys = {"K"};
    full.source_context = "project";
    full.paths = {"/home/u/.cursor/mcp.json"};
    std::vector<Component> list = {
        pkg("a"),
        pkg("b", PackageDetails{{"/x"}, std::vector<PackagePermission>{}, std::string("")}),
        pkg("c", full),
        pkg("d", McpServerDetails{}),
        pkg("e", IdeExtensionDetails{"p", "s", true, {"/1", "/2"}}),
        pkg("f", BrowserExtensionDetails{}),
        pkg("g", IdeDetails{}),
        pkg("h", CliAgentDetails{{"/usr/bin/claude"}}),
        pkg("i", AgentSkillDetails{"", ""}),
    };
    // The first text comes from the list function, the second from the generic writer with an
    // indent of 2. Both go through the same text reader, which must ignore layout.
    for (const std::string& text : {nec::collectors::components_to_json_text(list),
                                    text_of(list, 2)}) {
        auto back = nec::collectors::components_from_json_text(text);
        // A fatal check, because the next line dereferences the result and that is valid only
        // after a successful read.
        ASSERT_TRUE(back.ok()) << back.error().display();
        EXPECT_EQ(*back, list);
    }
}

// Collects the inputs the details reader must tolerate. Since the tag may come last, the reader
// can't interpret fields in arrival order; it has to know the variant first and then pick out the
// fields belonging to it.
TEST(ComponentDetailsRecords, ReaderRules) {
    using namespace nec::collectors;
    // The tag after the fields, unknown keys (even repeated), and other
    // variants' fields are all fine.
    EXPECT_EQ(read_component(with_details(R"({"paths":["/a"],"type":"ide"})")).details,
              std::optional<ComponentDetails>(IdeDetails{{"/a"}}));
    // "permissions":5 would be a type error for a package, but an ide has no such field, so its
    // value is not checked. The repeated x is also accepted, because the duplicate check covers
    // known fields only.
    EXPECT_EQ(read_component(with_details(R"({"type":"ide","x":1,"x":[{"y":2}],"permissions":5})")).details,
              std::optional<ComponentDetails>(IdeDetails{}));
    // Agent skill details have no paths list. The key is therefore dropped on reading, and the
    // next checks confirm that writing the value again does not bring it back.
    const Component skill =
        read_component(with_details(R"({"type":"agent_skill","agent":"a","source_path":"/s","paths":["/p"]})"));
    EXPECT_EQ(skill.details, std::optional<ComponentDetails>(AgentSkillDetails{"a", "/s"}));
    EXPECT_EQ(text_of(*skill.details), R"({"type":"agent_skill","agent":"a","source_path":"/s"})");
    EXPECT_EQ(read_component(with_details(R"({"type":"browser_extension","enabled":false})")).details,
              std::optional<ComponentDetails>(BrowserExtensionDetails{false, {}}));
    EXPECT_EQ(read_component(with_details(R"({"type":"ide_extension","publisher":"p","source":"s","enabled":true})")).details,
              std::optional<ComponentDetails>(IdeExtensionDetails{"p", "s", true, {}}));
    McpServerDetails mcp;
    mcp.server_type = "t";
    // Null in an optional field reads the same as leaving the key out. Required fields are
    // stricter: a null server_type is an error in ReaderErrors below.
    EXPECT_EQ(read_component(with_details(R"({"type":"mcp_server","server_type":"t","command":null,"source":null})")).details,
              std::optional<ComponentDetails>(mcp));
    EXPECT_EQ(read_component(with_details(R"({"type":"package","permissions":null,"path":null})")).details,
              std::optional<ComponentDetails>(PackageDetails{}));
    // For a component, "details":null means no details at all. An alert's details do not allow
    // this; there null is rejected.
    EXPECT_FALSE(read_component(with_details("null")).details.has_value());
}

TEST(ComponentDetailsRecords, ReaderErrors) {
    // Lists the tags in the order the message must print them, which is neither alphabetical nor
    // the order of the ComponentType texts.
    const std::string seven =
        "expected one of `package`, `mcp_server`, `ide_extension`, `browser_extension`, `ide`, `cli_agent`, "
        "`agent_skill`";
    // The details value starts at column 82 of with_details().
    struct Case {
        std::string details;
        std::string error;
    };
    // A bad token is reported at its last character. In the duplicate tag case the second key ends
    // at character 20 of the value, and 81 + 20 = 101. A missing field is reported at the closing
    // brace of the object that lacks it: the browser_extension text has 28 characters, so 81 + 28
    // = 109. Null is refused for paths although permissions accepts it.
    const std::vector<Case> cases = {
        {"{}", "missing field `type` at line 1 column 83"},
        {R"({"type":"ide","type":"ide"})", "duplicate field `type` at line 1 column 101"},
        {R"({"type":"Package"})", "unknown variant `Package`, " + seven + " at line 1 column 98"},
        {R"({"type":""})", "unknown variant ``, " + seven + " at line 1 column 91"},
        {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 90"},
        {R"("ide")", "invalid type: string \"ide\", expected internally tagged enum ComponentDetails at line 1 column 86"},
        {"[]", "invalid type: sequence, expected internally tagged enum ComponentDetails at line 1 column 83"},
        {R"({"type":"browser_extension"})", "missing field `enabled` at line 1 column 109"},
        {R"({"type":"ide_extension","publisher":"p","enabled":true})", "missing field `source` at line 1 column 136"},
        {R"({"type":"mcp_server"})", "missing field `server_type` at line 1 column 102"},
        {R"({"type":"agent_skill","agent":"a"})", "missing field `source_path` at line 1 column 115"},
        {R"({"type":"ide","paths":null})", "invalid type: null, expected a sequence at line 1 column 107"},
        {R"({"type":"ide","paths":["a",7]})", "invalid type: integer `7`, expected a string at line 1 column 109"},
        {R"({"type":"ide","paths":[],"paths":[]})", "duplicate field `paths` at line 1 column 113"},
        {R"({"type":"browser_extension","enabled":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 124"},
        {R"({"type":"mcp_server","server_type":null})", "invalid type: null, expected a string at line 1 column 120"},
        {R"({"type":"package","permissions":[{"name":"n"}]})", "missing field `value` at line 1 column 126"},
        {R"({"type":"package","permissions":["n"]})", "invalid type: string \"n\", expected struct PackagePermission at line 1 column 117"},
        {R"({"type":"package","permissions":{}})", "invalid type: map, expected a sequence at line 1 column 115"},
    };
    for (const Case& c : cases) EXPECT_EQ(component_error(with_details(c.details)), c.error) << c.details;
}

// Covers the component's own members. Keys and enum texts are case-sensitive, so "Type" is skipped
// as unknown and the error is a missing `type`.
TEST(ComponentRecords, ReaderErrors) {
    const std::string fifteen =
        "expected one of `ai_model`, `app`, `ci_plugin`, `docker`, `executable`, `oci_image`, `webhook`, "
        "`agent_skill`, `browser_extension`, `cli_agent`, `ide`, `ide_extension`, `mcp_server`, `package`, "
        "`identity`";
    struct Case {
        std::string text;
        std::string error;
    };
    // When several things are wrong, one error wins. With both namespace and purl absent,
    // namespace is reported, following the order in which the writer emits the fields. In the text
    // where name is first 1 and then repeated, the wrong type at column 9 is reported before the
    // duplicate is reached.
    const std::vector<Case> cases = {
        {R"({"type":"package","provider":"npm","namespace":"","name":"a"})", "missing field `purl` at line 1 column 61"},
        {R"({"type":"package","provider":"npm","name":"a"})", "missing field `namespace` at line 1 column 46"},
        {R"({"Type":"package","provider":"npm","namespace":"","name":"a","purl":""})",
         "missing field `type` at line 1 column 71"},
        {R"({"type":"Package"})", "unknown variant `Package`, " + fifteen + " at line 1 column 17"},
        {R"({"type":"packages"})", "unknown variant `packages`, " + fifteen + " at line 1 column 18"},
        {R"({"type":5})", "invalid type: integer `5`, expected enum ComponentType at line 1 column 9"},
        {R"({"type":"ide","provider":"VSCode"})", "unknown variant `VSCode`, expected one of `ai_model`, `any`, "
                                                  "`azure_pipelines`, `bitbucket_pipelines`, `buildkite`, `circleci`, "
                                                  "`codecatalyst`, `docker`, `github_actions`, `github_app`, "
                                                  "`gitlab_pipeline`, `gitlab_onprem`, `webhook`, `mcp`, `brave`, "
                                                  "`chrome`, `edge`, `firefox`, `cursor`, `jetbrains`, `vscode`, "
                                                  "`windsurf`, `brew`, `npm`, `pypi`, `cli`, `agent_skill`, `os` at "
                                                  "line 1 column 33"},
        {R"({"type":"ide","version":null})", "invalid type: null, expected a string at line 1 column 28"},
        {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":1,"name":"b"})", "invalid type: integer `1`, expected a string at line 1 column 9"},
        {R"("x")", "invalid type: string \"x\", expected struct Component at line 1 column 3"},
        {R"(null)", "invalid type: null, expected struct Component at line 1 column 4"},
        {R"({"type":"ide","provider":"vscode","namespace":"","name":"n","purl":"p","details":3})",
         "invalid type: integer `3`, expected internally tagged enum ComponentDetails at line 1 column 82"},
    };
    for (const Case& c : cases) EXPECT_EQ(component_error(c.text), c.error) << c.text;

    // Unknown members (nested, repeated) change nothing.
    const Component plain = read_component(R"({"type":"ide","provider":"vscode","namespace":"","name":"n","purl":"p"})");
    // The unknown x appears twice with different types, and an explicit null for details counts
    // the same as no details key.
    EXPECT_EQ(read_component(R"({"x":[{"a":[1]}],"type":"ide","provider":"vscode","namespace":"","x":0,"name":"n",)"
                             R"("purl":"p","details":null})"),
              plain);
}

// A list is read all or nothing: one bad element between two good ones makes the whole result an
// error, with no partial list returned.
TEST(ComponentRecords, ListFailsWhole) {
    const std::string ok = R"({"type":"ide","provider":"vscode","namespace":"","name":"n","purl":"p"})";
    const std::string bad = R"({"type":"ide","provider":"vscode","namespace":"","purl":"p"})";
    auto three = nec::collectors::components_from_json_text("[" + ok + ",\n" + bad + ",\n" + ok + "]");
    ASSERT_FALSE(three.ok());
    EXPECT_EQ(three.error().display(), "missing field `name` at line 2 column 60");
    auto good = nec::collectors::components_from_json_text("[" + ok + "," + ok + "]");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good->size(), 2u);
    EXPECT_EQ(nec::collectors::components_from_json_text("{}").error().display(),
              "invalid type: map, expected a sequence at line 1 column 2");
    EXPECT_EQ(nec::collectors::components_from_json_text("[").error().display(),
              "EOF while parsing a list at line 1 column 1");
}

// details_paths returns a pointer into the details value, or nullptr when the variant has no paths
// list. Agent skills are the one variant without it, so callers must test the pointer before using
// it.
TEST(ComponentDetailsRecords, PathsAccess) {
    using namespace nec::collectors;
    ComponentDetails skill = AgentSkillDetails{"a", "b"};
    EXPECT_EQ(details_paths(skill), nullptr);
    ComponentDetails ide = IdeDetails{{"/a"}};
    // Writes through the returned pointer. The later check sees "/b" in the same object, which
    // proves the pointer refers to the stored list and not to a copy.
    details_paths(ide)->push_back("/b");
    const ComponentDetails& cref = ide;
    ASSERT_NE(details_paths(cref), nullptr);
    EXPECT_EQ(*details_paths(cref), (std::vector<std::string>{"/a", "/b"}));
    // Initializer list elements are const, so each is copied into a non-const d to exercise the
    // mutable overload. These lists are empty, and the pointer must still be non-null: nullptr
    // means no list, not an empty one.
    for (ComponentDetails d : {ComponentDetails(PackageDetails{}), ComponentDetails(McpServerDetails{}),
                               ComponentDetails(IdeExtensionDetails{}), ComponentDetails(BrowserExtensionDetails{}),
                               ComponentDetails(CliAgentDetails{})}) {
        EXPECT_NE(details_paths(d), nullptr);
    }
}

// Unlike a component, an alert keeps its details key even when nothing in it is set, and writes it
// as {}. This matches the reader, which rejects null there.
TEST(AlertRecords, ExactWriterOutput) {
    Alert a = sample_alert();
    EXPECT_EQ(text_of(a),
              R"({"alert_id":"id-1","severity":"critical","description":"secret found","details":{},)"
              R"("rule":{"rule_id":"rule-1","rule_name":"Rule","rule_description":"A rule"},)"
              R"("category":{"category_id":"cat-1","category_name":"Secrets"}})");
    EXPECT_EQ(text_of(a, 2),
              "{\n"
              "  \"alert_id\": \"id-1\",\n"
              "  \"severity\": \"critical\",\n"
              "  \"description\": \"secret found\",\n"
              "  \"details\": {},\n"
              "  \"rule\": {\n"
              "    \"rule_id\": \"rule-1\",\n"
              "    \"rule_name\": \"Rule\",\n"
              "    \"rule_description\": \"A rule\"\n"
              "  },\n"
              "  \"category\": {\n"
              "    \"category_id\": \"cat-1\",\n"
              "    \"category_name\": \"Secrets\"\n"
              "  }\n"
              "}");
    EXPECT_EQ(read_alert(text_of(a)), a);

    // Detector name is assigned before path, yet path comes first in the expected text: output
    // order is fixed by the writer, and unset fields between the two are skipped.
    a.details.detector_name = "aws";
    a.details.path = "/home/u/.env";
    EXPECT_EQ(text_of(a.details), R"({"path":"/home/u/.env","detector_name":"aws"})");
    a.details = {"/p", 7u, "d", 4.25, "token"};
    EXPECT_EQ(text_of(a.details),
              R"({"path":"/p","line_number":7,"detector_name":"d","entropy":4.25,"token_type":"token"})");
    const std::vector<Alert> list = {a, sample_alert()};
    EXPECT_EQ(read_alert(text_of(a, 2)), a);
    // The list is parsed first and then converted from the document. Its first alert has all
    // details set and its second has none, so the second would show up any value carried over from
    // its neighbour.
    auto doc = json::parse(text_of(list));
    auto back = nec::alerts::alerts_from_json(*doc);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, list);
}

// JSON has no infinity or NaN, so a non-finite entropy is written as null, and null reads back as
// unset. These alerts therefore do not round-trip: the value is lost while the rest of the alert
// stays readable.
TEST(AlertRecords, EntropyAndLineNumber) {
    for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        Alert a = sample_alert();
        a.details.entropy = bad;
        const std::string text = text_of(a);
        // The key must be present with null. An unset entropy would instead leave the key out and
        // give "details":{}.
        EXPECT_NE(text.find(R"("details":{"entropy":null})"), std::string::npos) << text;
        EXPECT_FALSE(read_alert(text).details.entropy.has_value());
    }
    struct Case {
        std::string details;
        std::string result;  // "<ok>" or the error
    };
    // The details value starts at column 63 of alert_with_details().
    const std::vector<Case> cases = {
        {R"({"line_number":4294967295})", "<ok>"},
        {R"({"line_number":0})", "<ok>"},
        {R"({"line_number":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 87"},
        {R"({"line_number":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 79"},
        {R"({"line_number":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 80"},
        {R"({"line_number":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 80"},
        {R"({"line_number":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 80"},
        {R"({"entropy":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 76"},
        {R"({"path":3})", "invalid type: integer `3`, expected a string at line 1 column 71"},
        {R"({"path":null,"line_number":null,"detector_name":null,"entropy":null,"token_type":null})", "<ok>"},
        {R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 80"},
        {"null", "invalid type: null, expected struct AlertDetails at line 1 column 66"},
    };
    // An integer outside the u32 range is an "invalid value", while another kind of JSON value is
    // an "invalid type". 4294967295 is the largest accepted; 4294967296 ends at character 25 of
    // the details, hence column 62 + 25 = 87. The form of a number decides its kind: 1e2 equals
    // 100 but is refused as floating point.
    for (const Case& c : cases) EXPECT_EQ(alert_error(alert_with_details(c.details)), c.result) << c.details;
    EXPECT_EQ(read_alert(alert_with_details(R"({"line_number":4294967295})")).details.line_number, 4294967295u);
    // The widening goes one way only: an integer is accepted where a double is expected, but a
    // fractional number is not accepted for line_number.
    EXPECT_EQ(read_alert(alert_with_details(R"({"entropy":3})")).details.entropy, 3.0);
    EXPECT_EQ(read_alert(alert_with_details(R"({"entropy":-2.5e-3})")).details.entropy, -2.5e-3);
    EXPECT_EQ(read_alert(alert_with_details("{}")).details, AlertDetails{});
}

TEST(AlertRecords, ReaderErrors) {
    struct Case {
        std::string text;
        std::string error;
    };
    // This prefix is 65 characters long, so in the "rule":[] case the key and colon end at 72 and
    // the empty array at 74, the column expected below.
    const std::string head = R"({"alert_id":"a","severity":"high","description":"d","details":{},)";
    const std::vector<Case> cases = {
        {R"({"alertId":"a","severity":"high","description":"d","details":{},)" + kAlertTail,
         "missing field `alert_id` at line 1 column 178"},
        {R"({"alert_id":"a","severity":"High","description":"d","details":{},)" + kAlertTail,
         "unknown variant `High`, expected one of `critical`, `high`, `medium`, `low` at line 1 column 33"},
        {R"({"alert_id":"a","severity":null})", "invalid type: null, expected enum Severity at line 1 column 31"},
        {head + R"("rule":{"rule_id":"r","rule_name":"n","rule_description":"d"}})",
         "missing field `category` at line 1 column 127"},
        {head + R"("rule":{"rule_id":"r","rule_description":"d"},"category":{"category_id":"c","category_name":"cn"}})",
         "missing field `rule_name` at line 1 column 110"},
        {head + R"("rule":[],"category":{}})", "invalid type: sequence, expected struct AlertRule at line 1 column 74"},
        {head + R"("rule":{"rule_id":"r","rule_name":"n","rule_description":"d"},"category":null})",
         "invalid type: null, expected struct AlertCategory at line 1 column 142"},
        {R"({"alert_id":"a","alert_id":"b"})", "duplicate field `alert_id` at line 1 column 26"},
        {R"("a")", "invalid type: string \"a\", expected struct Alert at line 1 column 3"},
    };
    // Members at fault are reported in order: with a sequence for rule and an empty category
    // object, only the rule error appears.
    for (const Case& c : cases) EXPECT_EQ(alert_error(c.text), c.error) << c.text;

    // Unknown keys at every level are skipped.
    const Alert plain = read_alert(alert_with_details("{}"));
    // Places unknown keys in the alert and in its details, rule and category, some of them
    // repeated. The result must equal the alert read from the minimal text.
    EXPECT_EQ(read_alert(R"({"x":1,"alert_id":"a","severity":"high","description":"d","details":{"q":[{}],"q":2},)"
                         R"("rule":{"rule_id":"r","rule_name":"n","rule_description":"d","z":null},)"
                         R"("category":{"category_id":"c","category_name":"cn","z":{}},"x":2})"),
              plain);

    // One bad element fails the list.
    auto doc = json::parse("[" + alert_with_details("{}") + "," + alert_with_details("null") + "]");
    // The text is valid JSON, so parsing must succeed; this check makes sure the failure below
    // comes from the alert reader, which refuses the second element's null details.
    ASSERT_TRUE(doc.ok());
    EXPECT_FALSE(nec::alerts::alerts_from_json(*doc).ok());
}

// A probe output is an object with one key that names its kind, Components or Alerts, around the
// list. For empty lists that key is the only thing telling the two kinds apart, so it is written
// even when there is nothing to list.
TEST(ProbeOutputs, WriteAndRead) {
    EXPECT_EQ(nec::probe_output_to_json_text(ProbeOutput::components({})), R"({"Components":[]})");
    EXPECT_EQ(nec::probe_output_to_json_text(ProbeOutput::alerts({})), R"({"Alerts":[]})");
    EXPECT_EQ(nec::probe_output_to_json_text(ProbeOutput::components({pkg("a")})),
              R"({"Components":[{"type":"package","provider":"npm","namespace":"npm","name":"a","version":"1.0.0",)"
              R"("purl":"pkg:npm/a@1.0.0"}]})");

    Alert a = sample_alert();
    a.details.path = "/p";
    // The two empty outputs check that the kind survives without any element. The non-empty ones
    // mix records with and without details.
    for (const ProbeOutput& out :
         {ProbeOutput::components({}), ProbeOutput::alerts({}),
          ProbeOutput::components({pkg("b", nec::collectors::IdeDetails{{"/x"}}), pkg("a")}),
          ProbeOutput::alerts({a, sample_alert()})}) {
        auto back = nec::probe_output_from_json_text(nec::probe_output_to_json_text(out));
        ASSERT_TRUE(back.ok()) << back.error().display();
        EXPECT_EQ(*back, out);
    }

    // White space is allowed before and after the document and around each token inside it,
    // including tabs and carriage returns.
    auto spaced = nec::probe_output_from_json_text(" \t\r\n{ \"Alerts\" : [ ] } \r\n\t");
    ASSERT_TRUE(spaced.ok()) << spaced.error().display();
    EXPECT_TRUE(spaced->is_alerts());
}

TEST(ProbeOutputs, Rejections) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Exactly one known key is allowed. With two, the error is at the end of the second key,
    // column 25, before its value matters. In the nesting case the prefix takes 14 columns and 526
    // - 14 = 512, so reading stops at the 512th bracket, well before the 600 supplied run out. A
    // byte order mark is not skipped, and text after the document is reported at its first
    // non-blank character.
    const std::vector<Case> cases = {
        {R"({"components":[]})", "unknown variant `components`, expected `Components` or `Alerts` at line 1 column 13"},
        {R"("Components")", "invalid type: unit variant, expected newtype variant at line 1 column 12"},
        {R"("Other")", "unknown variant `Other`, expected `Components` or `Alerts` at line 1 column 7"},
        {R"({"Alerts":[],"Components":[]})", "invalid value: map, expected map with a single key at line 1 column 25"},
        {R"({})", "invalid value: map, expected map with a single key at line 1 column 2"},
        {R"({"Alerts" []})", "expected `:` at line 1 column 11"},
        {R"({"Alerts":[])", "EOF while parsing an object at line 1 column 12"},
        {R"({"Alerts":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
        {R"({"Alerts":[1]})", "invalid type: integer `1`, expected struct Alert at line 1 column 12"},
        {R"({"Components":[{}]})", "missing field `type` at line 1 column 17"},
        {"[]", "invalid type: sequence, expected enum ProbeOutput at line 1 column 2"},
        {"\xEF\xBB\xBF{\"Alerts\":[]}", "expected value at line 1 column 1"},
        {"{\"Components\":" + std::string(600, '['), "recursion limit exceeded at line 1 column 526"},
        // Nothing but white space may follow the document, as in the
        // directory cache's rows.
        {R"( {"Alerts":[]}  trailing text)", "trailing characters at line 1 column 17"},
        {R"({"Alerts":[]}{})", "trailing characters at line 1 column 14"},
        {"{\"Components\":[]}\n]", "trailing characters at line 2 column 1"},
    };
    for (const Case& c : cases) {
        auto r = nec::probe_output_from_json_text(c.text);
        EXPECT_EQ(r.ok() ? "<ok>" : r.error().display(), c.error) << c.text;
    }
}

// Checks the kind names and the cache that stores nothing. The kind texts, "asset" and "alert",
// are not the JSON keys "Components" and "Alerts", so the two sets must not be swapped.
TEST(ScanCacheInterface, KindsAndNoopCache) {
    using nec::OutputKind;
    EXPECT_EQ(nec::to_string(OutputKind::Asset), "asset");
    EXPECT_EQ(nec::to_string(OutputKind::Alert), "alert");
    EXPECT_EQ(ProbeOutput::components({}).kind(), OutputKind::Asset);
    EXPECT_EQ(ProbeOutput::alerts({}).kind(), OutputKind::Alert);

    // Held through the shared interface type, so the calls below go the way they would for a
    // caller that does not know which cache it was given.
    nec::cache::SharedCache cache = std::make_shared<nec::cache::NoopCache>();
    cache->put("npm", "/nonexistent-dir", 5, {pkg("a")});
    // Asks with the same arguments that were just stored and still expects a miss. Callers must
    // treat a successful put as no promise that a later get will find anything.
    EXPECT_FALSE(cache->get("npm", "/nonexistent-dir", 5).has_value());
    cache->put_probe_output("npm", ProbeOutput::components({pkg("a")}));
    EXPECT_FALSE(cache->get_probe_output("npm").has_value());
    // The lookup by kind reports nothing found as an empty collection, whereas the single lookups
    // above return an empty optional.
    EXPECT_TRUE(cache->get_probe_outputs_by_kind(OutputKind::Asset).empty());
}
