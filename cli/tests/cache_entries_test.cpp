// Stored entries read back: the quick reader of the cache's own compact
// layout gives what the strict reader gives, and hands every other text to
// the strict reader.
#include "cache/entries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/json_writer.hpp"

using namespace nimbrel_endpoint_cli;
using collectors::Component;

namespace {

const std::string kAwkward = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f ü 漢 ") + "\xff\xc3(" + std::string(1, '\0');

Component base(collectors::ComponentType type, collectors::ComponentProvider provider, std::string name) {
    Component c;
    c.type = type;
    c.provider = provider;
    c.namespace_ = "ns";
    c.name = std::move(name);
    c.version = "1.0.0";
    c.purl = "pkg:generic/" + c.name + "@1.0.0";
    return c;
}

// Every details variant with every member filled, and the shapes the writer
// leaves members out of.
std::vector<Component> every_kind() {
    using namespace collectors;
    std::vector<Component> out;
    Component plain = base(ComponentType::Package, ComponentProvider::Npm, "plain");
    plain.version.clear();
    out.push_back(plain);
    Component pkg = base(ComponentType::Package, ComponentProvider::Npm, "@scope/pkg");
    pkg.details = PackageDetails{{"/a", kAwkward}, std::vector<PackagePermission>{{"n", "v"}, {kAwkward, ""}}, "/p"};
    out.push_back(pkg);
    Component no_perms = pkg;
    no_perms.details = PackageDetails{{}, std::vector<PackagePermission>{}, std::nullopt};
    out.push_back(no_perms);
    Component mcp = base(ComponentType::McpServer, ComponentProvider::Mcp, "files");
    mcp.details = McpServerDetails{"stdio", "npx", {"-y", "srv"}, {"TOKEN"}, "https://x", {"h"}, {"k"}, "project",
                                   {"/home/u/.cursor/mcp.json"}};
    out.push_back(mcp);
    Component mcp_bare = base(ComponentType::McpServer, ComponentProvider::Mcp, "bare");
    mcp_bare.details = McpServerDetails{"http", std::nullopt, {}, {}, std::nullopt, {}, {}, std::nullopt, {}};
    out.push_back(mcp_bare);
    Component ext = base(ComponentType::IdeExtension, ComponentProvider::Vscode, "python");
    ext.details = IdeExtensionDetails{"ms-python", "marketplace", true, {"/e"}};
    out.push_back(ext);
    Component browser = base(ComponentType::BrowserExtension, ComponentProvider::Chrome, "ublock");
    browser.details = BrowserExtensionDetails{false, {}};
    out.push_back(browser);
    Component ide = base(ComponentType::Ide, ComponentProvider::Jetbrains, "idea");
    ide.details = IdeDetails{{"/opt/idea"}};
    out.push_back(ide);
    Component agent = base(ComponentType::CliAgent, ComponentProvider::Cli, "agent");
    agent.details = CliAgentDetails{};
    out.push_back(agent);
    Component skill = base(ComponentType::AgentSkill, ComponentProvider::AgentSkill, kAwkward);
    skill.details = AgentSkillDetails{"claude", "/home/u/.claude/skills/x"};
    out.push_back(skill);
    return out;
}

}  // namespace

TEST(StoredEntries, TheCompactLayoutReadsQuicklyToWhatTheStrictReaderGives) {
    const std::vector<Component> list = every_kind();
    const std::string text = collectors::components_to_json_text(list);
    const auto strict = collectors::components_from_json_text(text);
    ASSERT_TRUE(strict.ok()) << strict.error().display();
    const auto quick = cache::read_compact_components(text);
    ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(*quick, strict.value());
    EXPECT_EQ(cache::read_stored_components(text).value(), strict.value());
    EXPECT_EQ(cache::read_compact_components("[]"), std::vector<Component>{});

    const std::string stored = probe_output_to_json_text(ProbeOutput::components(list));
    const auto strict_output = probe_output_from_json_text(stored);
    ASSERT_TRUE(strict_output.ok());
    EXPECT_EQ(cache::read_compact_probe_output(stored), strict_output.value());
    EXPECT_EQ(cache::read_stored_probe_output(stored).value(), strict_output.value());
}

TEST(StoredEntries, OtherTextsGoToTheStrictReader) {
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"white space", R"([ {"type":"package","provider":"npm","namespace":"npm","name":"a","purl":"p"}])"},
        {"indented", "[\n  {\"type\": \"package\", \"provider\": \"npm\", \"namespace\": \"npm\", \"name\": \"a\", "
                     "\"purl\": \"p\"}\n]"},
        {"keys in another order", R"([{"provider":"npm","type":"package","namespace":"npm","name":"a","purl":"p"}])"},
        {"a member of no field", R"([{"type":"package","provider":"npm","namespace":"n","name":"a","purl":"p","x":1}])"},
        {"details null", R"([{"type":"package","provider":"npm","namespace":"n","name":"a","purl":"p","details":null}])"},
        {"escape of a letter", R"([{"type":"package","provider":"npm","namespace":"n","name":"\u00e9\/","purl":"p"}])"},
        {"trailing blank", R"([{"type":"package","provider":"npm","namespace":"n","name":"a","purl":"p"}] )"},
    };
    for (const Case& c : cases) {
        const auto strict = collectors::components_from_json_text(c.text);
        ASSERT_TRUE(strict.ok()) << c.what << ": " << strict.error().display();
        EXPECT_EQ(cache::read_compact_components(c.text), std::nullopt) << c.what;
        const auto stored = cache::read_stored_components(c.text);
        ASSERT_TRUE(stored.ok()) << c.what;
        EXPECT_EQ(stored.value(), strict.value()) << c.what;
    }
    const std::string alerts = R"({"Alerts":[]})";
    EXPECT_EQ(cache::read_compact_probe_output(alerts), std::nullopt);
    EXPECT_EQ(cache::read_stored_probe_output(alerts).value(), ProbeOutput::alerts({}));
}

TEST(StoredEntries, GarbledTextsAreTheStrictReadersErrors) {
    const std::string text = collectors::components_to_json_text(every_kind());
    // Cut short anywhere, or with one byte changed into something that
    // breaks it: never read quickly, and the error is the strict reader's.
    std::vector<std::string> garbled;
    for (std::size_t n = 0; n < text.size(); ++n) garbled.push_back(text.substr(0, n));
    for (const char* bad : {"\x01", "\xff", "\xc3", "\"", "\\x", "\\u0041"}) {
        garbled.push_back(R"([{"type":"package","provider":"npm","namespace":"n","name":")" + std::string(bad) +
                          R"(","purl":"p"}])");
    }
    garbled.push_back(R"([{"type":"pkg","provider":"npm","namespace":"n","name":"a","purl":"p"}])");
    garbled.push_back(R"([{"type":"package","provider":"npm","namespace":"n","name":"a"}])");
    garbled.push_back(R"([{"type":"package","provider":"npm","namespace":"n","name":"a","purl":"p","purl":"q"}])");
    for (const std::string& g : garbled) {
        const auto strict = collectors::components_from_json_text(g);
        if (strict.ok()) continue;  // "\\x" and the like may still be JSON
        EXPECT_EQ(cache::read_compact_components(g), std::nullopt) << g;
        const auto stored = cache::read_stored_components(g);
        ASSERT_FALSE(stored.ok()) << g;
        EXPECT_EQ(stored.error().display(), strict.error().display()) << g;
    }
}
