// MCP server configurations: both readers on texts, the redaction of
// arguments, and the collector on fixture homes holding every file kind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collectors/mcp_servers.hpp"
#include "probes/registry.hpp"
#include "utils/json.hpp"
#include "fixtures.hpp"

namespace fs = std::filesystem;
using namespace nimbrel_endpoint_cli;
using collectors::Component;
using collectors::McpServerDetails;
namespace mcp = collectors::mcp_servers;

using nimbrel_test::LogCapture;
using nimbrel_test::TempDir;
using nimbrel_test::write_file;

namespace {

const McpServerDetails& details_of(const Component& c) { return std::get<McpServerDetails>(*c.details); }

std::vector<std::string> names_of(const mcp::ServerMap& map) {
    std::vector<std::string> out;
    for (const auto& e : map) out.push_back(e.name);
    return out;
}

std::vector<std::string> names_of(const std::vector<Component>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.name);
    return out;
}

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

// ---------------------------------------------------------------------------
// Files of the "mcp.json" kind

TEST(McpConfigFile, WhichTextsAreReadAndWhatTheyHold) {
    struct Case {
        std::string text;
        bool parses;
        std::optional<std::vector<std::string>> merged;  // names of the merged map
    };
    const Case cases[] = {
        {R"({"servers":{"a":{"command":"x"}},"inputs":[1,2],"other":{"servers":{"z":{}}}})", true,
         std::vector<std::string>{"a"}},
        {R"({"mcpServers":{"b":{},"c":{}}})", true, std::vector<std::string>{"b", "c"}},
        // "servers" wins a shared name; the rest of "mcpServers" follows.
        {R"({"mcpServers":{"s":{"url":"u"},"m":{}},"servers":{"s":{"command":"c"}}})", true,
         std::vector<std::string>{"s", "m"}},
        // A name given twice inside one map keeps its place and its later entry.
        {R"({"servers":{"d":{"command":"first"},"e":{},"d":{"command":"later"}}})", true,
         std::vector<std::string>{"d", "e"}},
        {R"({"servers":{}})", true, std::vector<std::string>{}},
        {R"({"other":1})", true, std::nullopt},
        {R"({"servers":null})", true, std::nullopt},
        {R"({"servers":null,"mcpServers":{"n":{}}})", true, std::vector<std::string>{"n"}},
        {"  \t\r\n{}\n\n", true, std::nullopt},
        // Unparseable.
        {R"({"servers":[]})", false, std::nullopt},
        {R"({"mcpServers":"x"})", false, std::nullopt},
        {R"({"servers":{},"servers":{}})", false, std::nullopt},
        {R"({"mcpServers":{},"mcpServers":null})", false, std::nullopt},
        {R"([{"servers":{}}])", false, std::nullopt},
        {R"("servers")", false, std::nullopt},
        {"null", false, std::nullopt},
        {"", false, std::nullopt},
        {"not json", false, std::nullopt},
        {R"({"servers":{}} x)", false, std::nullopt},
        {R"({"servers":{}}{})", false, std::nullopt},
        {"\xEF\xBB\xBF{\"servers\":{}}", false, std::nullopt},
        {std::string("{\"servers\":{}}\0\0", 16), false, std::nullopt},
        {std::string("{\"servers\":{\"a\0\":{}}}", 19), false, std::nullopt},
        {R"({"servers":{"a":1,}})", false, std::nullopt},
        {"{\"servers\":{\"a\":{\"command\":\"\xFF\"}}}", false, std::nullopt},
        {"{\"servers\":{\"a\":{}}} // comment", false, std::nullopt},
        {R"({"servers":{"a":{"x":1e999}}})", false, std::nullopt},
    };
    for (const Case& c : cases) {
        auto file = mcp::parse_mcp_config(c.text);
        ASSERT_EQ(file.has_value(), c.parses) << c.text;
        if (!file) continue;
        auto merged = mcp::merged_servers(*file);
        ASSERT_EQ(merged.has_value(), c.merged.has_value()) << c.text;
        if (merged) {
            EXPECT_EQ(names_of(*merged), *c.merged) << c.text;
        }
    }

    // The entry that wins.
    auto shared = mcp::merged_servers(*mcp::parse_mcp_config(cases[2].text));
    EXPECT_EQ(shared->front().config.command, "c");
    EXPECT_FALSE(shared->front().config.url);
    auto twice = mcp::merged_servers(*mcp::parse_mcp_config(cases[3].text));
    EXPECT_EQ(twice->front().config.command, "later");
}

TEST(McpConfigFile, DepthIsBoundedLikeTheJsonReader) {
    // The limit is that of the strict reader: as deep as it reads, and no deeper.
    for (std::size_t inner : {509u, 510u, 511u, 5000u}) {
        const std::string text = R"({"servers":{"a":{"skip":)" + nested(inner) + "}}}";
        EXPECT_EQ(mcp::parse_mcp_config(text).has_value(), utils::json::parse(text).ok()) << inner;
    }
    EXPECT_TRUE(mcp::parse_mcp_config(R"({"servers":{"a":{"skip":)" + nested(500) + "}}}"));
    // A million levels: refused without exhausting the stack.
    const std::string deep = R"({"servers":{"a":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}}";
    EXPECT_FALSE(mcp::parse_mcp_config(deep));
    EXPECT_FALSE(mcp::parse_claude_shape(std::string(1'000'000, '{')));
}

TEST(McpServerEntry, DecodingRules) {
    struct Case {
        std::string entry;
        mcp::McpServerConfig want;
    };
    using V = std::vector<std::string>;
    const Case cases[] = {
        {R"({"url":"https://h/x","type":"sse","command":"c","args":["a","b"],"env":{"E":"v","F":"w"},"headers":{"H":"v"},"more":{"deep":[1,{"x":null}]}})",
         {"https://h/x", "sse", "c", V{"a", "b"}, V{"E", "F"}, V{"H"}}},
        {R"({"command":null,"args":null,"env":null,"headers":null,"url":null,"type":null})", {}},
        {R"({"env":{"A":"1","B":"2","A":"3"}})", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, V{"A", "B"}, std::nullopt}},
        {R"({"args":[]})", {std::nullopt, std::nullopt, std::nullopt, V{}, std::nullopt, std::nullopt}},
        // Undecodable: every field absent.
        {R"("a text")", {}},
        {R"(["command","x"])", {}},
        {R"(42)", {}},
        {R"(null)", {}},
        {R"({"command":"c","args":"--one-text"})", {}},
        {R"({"command":"c","args":["ok",1]})", {}},
        {R"({"command":"c","args":[["nested"]]})", {}},
        {R"({"command":"c","args":{"a":"b"}})", {}},
        {R"({"command":"c","command":"d"})", {}},
        {R"({"command":"c","url":null,"url":"u"})", {}},
        {R"({"command":"c","env":{"A":1}})", {}},
        {R"({"command":"c","env":{"A":null}})", {}},
        {R"({"command":"c","env":{"A":{"x":"y"}}})", {}},
        {R"({"command":"c","env":["A"]})", {}},
        {R"({"command":"c","headers":{"H":true}})", {}},
        {R"({"command":"c","headers":"H: v"})", {}},
        {R"({"command":7})", {}},
        {R"({"url":["u"]})", {}},
        {R"({"type":{"t":1}})", {}},
    };
    for (const Case& c : cases) {
        auto file = mcp::parse_mcp_config(R"({"servers":{"s":)" + c.entry + "}}");
        ASSERT_TRUE(file) << c.entry;
        ASSERT_EQ(file->servers->size(), 1u) << c.entry;
        EXPECT_EQ(file->servers->front().config, c.want) << c.entry;
    }
    // An undecodable entry next to a good one spoils only itself.
    auto two = mcp::parse_mcp_config(R"({"servers":{"bad":{"args":[1]},"good":{"command":"g","args":["x"]}}})");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->servers->at(0).config, mcp::McpServerConfig{});
    EXPECT_EQ(two->servers->at(1).config.command, "g");
    EXPECT_EQ(two->servers->at(1).config.args, std::vector<std::string>{"x"});
}

TEST(McpServerComponent, TypeSourceEnvAndPath) {
    auto build = [](const std::string& entry) {
        auto file = mcp::parse_mcp_config(R"({"servers":{"srv":)" + entry + "}}");
        EXPECT_TRUE(file) << entry;
        return mcp::server_component(file->servers->front(), "/home/u/.cursor/mcp.json");
    };

    const Component http = build(R"({"url":"https://api.example.com/mcp?token=s3cr3t&region=eu"})");
    EXPECT_EQ(http.type, collectors::ComponentType::McpServer);
    EXPECT_EQ(http.provider, collectors::ComponentProvider::Mcp);
    EXPECT_EQ(http.namespace_, "mcp");
    EXPECT_EQ(http.name, "srv");
    EXPECT_EQ(http.version, "");
    EXPECT_EQ(http.purl, "pkg:mcp/srv");
    EXPECT_EQ(details_of(http).server_type, "http");
    EXPECT_EQ(details_of(http).source, "https://api.example.com/mcp?region=eu");
    EXPECT_EQ(details_of(http).paths, std::vector<std::string>{"/home/u/.cursor/mcp.json"});

    // A URL that does not parse keeps nothing that could be its user
    // information or its query.
    struct SourceCase {
        std::string url, source;
    };
    const SourceCase sources[] = {
        {"https://user:pw-1@mcp.example.com/v1?api_key=k-2&region=eu", "https://mcp.example.com/v1?region=eu"},
        {"https://user:pw-3@mcp example.com/v1?token=k-4", "https://@mcp example.com/v1"},
        {"https://mcp.example.com:99999/?token=k-5#frag", "https://mcp.example.com:99999/"},
        {"${MCP_URL}", "${MCP_URL}"},
        {"", ""},
    };
    for (const auto& c : sources) {
        const std::string entry = nlohmann::json{{"url", c.url}}.dump();
        EXPECT_EQ(details_of(build(entry)).source, c.source) << c.url;
    }

    EXPECT_EQ(details_of(build(R"({"command":"npx","url":"https://h/"})")).server_type, "stdio");
    EXPECT_EQ(details_of(build(R"({"type":"sse","command":"npx","url":"https://h/"})")).server_type, "sse");
    EXPECT_EQ(details_of(build(R"({"type":"","url":"https://h/"})")).server_type, "");
    EXPECT_EQ(details_of(build(R"({})")).server_type, "stdio");

    // A text in place of an object: "stdio", its path and nothing else.
    const Component text = build(R"("just text")");
    McpServerDetails only_path;
    only_path.server_type = "stdio";
    only_path.paths = {"/home/u/.cursor/mcp.json"};
    EXPECT_EQ(details_of(text), only_path);
    // "args" as one text spoils the whole entry.
    EXPECT_EQ(details_of(build(R"({"command":"npx","args":"-y server"})")), only_path);

    // Variable and header names, never their values; env_keys stays empty.
    const Component env = build(R"({"command":"node","env":{"API_TOKEN":"tok-123"},"headers":{"X-Key":"hdr-456"}})");
    EXPECT_EQ(details_of(env).env, std::vector<std::string>{"API_TOKEN"});
    EXPECT_EQ(details_of(env).header_keys, std::vector<std::string>{"X-Key"});
    EXPECT_TRUE(details_of(env).env_keys.empty());
    EXPECT_FALSE(details_of(env).source_context);
    const std::string json = collectors::components_to_json_text({env});
    EXPECT_EQ(json.find("tok-123"), std::string::npos);
    EXPECT_EQ(json.find("hdr-456"), std::string::npos);

    // Names the package URL must encode.
    EXPECT_EQ(mcp::server_component(mcp::ServerEntry{"my server/v2@x", {}}, "l").purl, "pkg:mcp/my%20server%2Fv2%40x");
}

TEST(McpArgs, SecretsAreRedacted) {
    struct Case {
        std::vector<std::string> args, want;
    };
    const Case cases[] = {
        {{"-y", "@modelcontextprotocol/server-filesystem", "/home/u/projects"},
         {"-y", "@modelcontextprotocol/server-filesystem", "/home/u/projects"}},
        {{"--token=tk-1", "--api-key", "ak-2", "--port", "8080"},
         {"--token=REDACTED", "--api-key", "REDACTED", "--port", "8080"}},
        {{"--apiKey", "ak-3", "--clientSecret=cs-4", "-e", "GITHUB_TOKEN=gh-5"},
         {"--apiKey", "REDACTED", "--clientSecret=REDACTED", "-e", "GITHUB_TOKEN=REDACTED"}},
        {{"postgresql://user:pw-6@db.example.com/app"}, {"postgresql://db.example.com/app"}},
        {{"DATABASE_URL=postgresql://user:pw-7@db.example.com/app"}, {"DATABASE_URL=postgresql://db.example.com/app"}},
        {{"--url=https://u:pw-8@h.example.com/x?access_token=at-9&q=1"}, {"--url=https://h.example.com/x?q=1"}},
        {{"https://h.example.com/sse?key=k-10"}, {"https://h.example.com/sse"}},
        // Nothing to remove: kept as written, not in the URL's normal form.
        {{"HTTPS://H.example.com", "C:stuff", "mailto:Someone@Example.com"},
         {"HTTPS://H.example.com", "C:stuff", "mailto:Someone@Example.com"}},
        {{"HTTPS://me@H.example.com"}, {"https://h.example.com/"}},
        // A secret flag's value is redacted even when it looks like a flag,
        // and the value after that is judged by its own flag.
        {{"--password", "--token", "tk-11"}, {"--password", "REDACTED", "REDACTED"}},
        {{"--token"}, {"--token"}},
        {{"--header", "Authorization: Bearer br-12", "--header", "Accept: text/plain"},
         {"--header", "Authorization: REDACTED", "--header", "Accept: text/plain"}},
        {{"--header=Authorization:Bearer br-13"}, {"--header=Authorization: REDACTED"}},
        {{"KEY=k-14", "PORT=3000", "=x", "a b=c"}, {"KEY=REDACTED", "PORT=3000", "=x", "a b=c"}},
        {{"--monkey=banana", "--keyboard", "qwerty"}, {"--monkey=banana", "--keyboard", "qwerty"}},
    };
    for (const Case& c : cases) EXPECT_EQ(mcp::redact_args(c.args), c.want) << c.args.front();
}

// ---------------------------------------------------------------------------
// Claude-shaped files

TEST(ClaudeShape, TopLevelAndProjects) {
    auto shape = mcp::parse_claude_shape(R"({
        "numStartups": 3,
        "projects": {
            "/home/dev/zeta": {"mcpServers": {"z1": {"command": "z"}}, "history": [{"display": "x"}]},
            "/home/dev/app": {"mcpServers": {"a1": {"url": "https://a/"}, "a2": {}}},
            "/home/dev/none": {"allowedTools": []},
            "/home/dev/bad": {"mcpServers": ["x"]},
            "/home/dev/nul": {"mcpServers": null},
            "/home/dev/text": "x"
        },
        "mcpServers": {"top": {"command": "t"}}
    })");
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->top, mcp::ClaudeShape::Top::Map);
    EXPECT_EQ(names_of(shape->top_servers), std::vector<std::string>{"top"});
    ASSERT_EQ(shape->projects.size(), 2u);
    EXPECT_EQ(shape->projects[0].key, "/home/dev/app");
    EXPECT_EQ(names_of(shape->projects[0].servers), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(shape->projects[1].key, "/home/dev/zeta");

    struct Case {
        std::string text;
        mcp::ClaudeShape::Top top;
        std::size_t projects;
    };
    using Top = mcp::ClaudeShape::Top;
    const Case cases[] = {
        {"{}", Top::Absent, 0},
        {"[]", Top::Absent, 0},
        {R"([{"mcpServers":{"a":{}}}])", Top::Absent, 0},
        {R"("text")", Top::Absent, 0},
        {"null", Top::Absent, 0},
        {R"({"mcpServers":[]})", Top::NotAMap, 0},
        {R"({"mcpServers":null})", Top::NotAMap, 0},
        {R"({"mcpServers":"x","projects":{"/p":{"mcpServers":{}}}})", Top::NotAMap, 1},
        // A member given twice counts with its last value.
        {R"({"mcpServers":{"a":{}},"mcpServers":5})", Top::NotAMap, 0},
        {R"({"mcpServers":5,"mcpServers":{}})", Top::Map, 0},
        {R"({"projects":{"/p":{"mcpServers":{}}},"projects":{}})", Top::Absent, 0},
        {R"({"projects":{"/p":{"mcpServers":{}},"/p":{"x":1}}})", Top::Absent, 0},
        {R"({"projects":{"/p":{"x":1},"/p":{"mcpServers":{}}}})", Top::Absent, 1},
        {R"({"projects":{"/p":{"mcpServers":{},"mcpServers":1}}})", Top::Absent, 0},
        {R"({"projects":[{"mcpServers":{}}]})", Top::Absent, 0},
    };
    for (const Case& c : cases) {
        auto s = mcp::parse_claude_shape(c.text);
        ASSERT_TRUE(s) << c.text;
        EXPECT_EQ(s->top, c.top) << c.text;
        EXPECT_EQ(s->projects.size(), c.projects) << c.text;
    }
    auto last = mcp::parse_claude_shape(R"({"mcpServers":{"a":{}},"mcpServers":{"b":{}}})");
    EXPECT_EQ(names_of(last->top_servers), std::vector<std::string>{"b"});

    for (std::string bad : {"", "{", "{}x", "\xEF\xBB\xBF{}", "{\"a\":}", "{'a':1}"}) {
        EXPECT_FALSE(mcp::parse_claude_shape(bad)) << bad;
    }
    EXPECT_FALSE(mcp::parse_claude_shape(std::string("\"text\"\0\0", 8)));
}

TEST(ClaudeShape, ProjectLabelsAreJsonPointers) {
    EXPECT_EQ(mcp::project_label("/home/dev/.claude.json", "/home/dev/app"),
              "/home/dev/.claude.json#/projects/~1home~1dev~1app/mcpServers");
    EXPECT_EQ(mcp::json_pointer_token("a~b/c~1"), "a~0b~1c~01");
    EXPECT_EQ(mcp::json_pointer_token(""), "");
}

// ---------------------------------------------------------------------------
// The collector

namespace {

// A home and a project directory in one temporary tree.
struct Tree {
    TempDir t;
    fs::path home = t.path() / "home";
    fs::path project = t.path() / "project";
    Tree() {
        fs::create_directories(home);
        fs::create_directories(project);
    }
    collectors::Home with_project() const {
        collectors::Home h(home);
        h.project_dir = project;
        return h;
    }
};

std::string server_file(const std::string& key, const std::string& name) {
    return nlohmann::json{{key, {{name, {{"command", "run-" + name}}}}}}.dump();
}

}  // namespace

TEST(McpServerCollector, NoFilesAtAll) {
    Tree tree;
    LogCapture logs("debug");
    auto found = mcp::McpServerCollector(collectors::Context{}, tree.with_project()).collect();
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(found->empty());
    EXPECT_EQ(logs.count("mcp_servers: absent or unparseable"), 7);
    EXPECT_EQ(logs.count("mcp_servers: claude-shape absent"), 2);
    EXPECT_EQ(logs.lines_with("collect{collector=\"mcp_servers\"}").size(), 9u);
}

TEST(McpServerCollector, EveryFileKindInItsOrder) {
    Tree tree;
    const fs::path& h = tree.home;
    write_file(h / ".cursor/mcp.json", server_file("mcpServers", "cursor"));
    write_file(h / ".windsurf/mcp.json", server_file("mcpServers", "windsurf"));
    write_file(tree.project / ".vscode/mcp.json", server_file("servers", "workspace"));
    write_file(h / ".config/Code/User/mcp.json", server_file("servers", "code"));
    write_file(h / ".vscode-server/data/User/mcp.json", server_file("servers", "server"));
    write_file(h / ".vscode-server-insiders/data/User/mcp.json", server_file("servers", "insiders"));
    write_file(h / ".vscode-remote-containers/data/User/mcp.json", server_file("servers", "containers"));
    write_file(h / ".claude.json", R"({"mcpServers":{"claude-top":{"command":"c"}},
        "projects":{"/b/proj":{"mcpServers":{"claude-b":{}}},"/a/proj":{"mcpServers":{"claude-a":{}}}}})");
    write_file(h / ".claude/settings.json", R"({"mcpServers":{"settings":{"url":"https://s/"}}})");

    LogCapture logs("debug");
    auto found = mcp::McpServerCollector(collectors::Context{}, tree.with_project()).collect();
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(names_of(*found), (std::vector<std::string>{"cursor", "windsurf", "workspace", "code", "server", "insiders",
                                                          "containers", "claude-top", "claude-a", "claude-b",
                                                          "settings"}));
    auto path_of = [&](std::size_t i) { return details_of(found->at(i)).paths.front(); };
    EXPECT_EQ(path_of(0), (h / ".cursor/mcp.json").string());
    EXPECT_EQ(path_of(2), (tree.project / ".vscode/mcp.json").string());
    EXPECT_EQ(path_of(7), (h / ".claude.json").string());
    EXPECT_EQ(path_of(8), (h / ".claude.json").string() + "#/projects/~1a~1proj/mcpServers");
    EXPECT_EQ(path_of(10), (h / ".claude/settings.json").string());
    EXPECT_EQ(logs.count("mcp_servers: parsed"), 7);
    EXPECT_EQ(logs.count("mcp_servers: top-level parsed"), 2);
    EXPECT_EQ(logs.count("mcp_servers: project-scoped parsed"), 2);
    EXPECT_EQ(logs.lines_with("project-scoped parsed").front().find("dir=/a/proj") != std::string::npos, true)
        << logs.text();

    // Without a project directory the workspace file is not read.
    LogCapture quiet("debug");
    auto without = mcp::McpServerCollector(collectors::Context{}, collectors::Home(h)).collect();
    EXPECT_EQ(without->size(), found->size() - 1);
    EXPECT_EQ(quiet.count("mcp_servers: parsed"), 6);
}

TEST(McpServerCollector, LogEventsOfEachOutcome) {
    Tree tree;
    const fs::path& h = tree.home;
    write_file(h / ".cursor/mcp.json", R"({"servers":{}})");
    write_file(h / ".windsurf/mcp.json", R"({"neither":{}})");
    write_file(h / ".claude.json", R"({"projects":{}})");
    write_file(h / ".claude/settings.json", R"({"mcpServers":[1]})");
    LogCapture logs("debug");
    auto found = mcp::McpServerCollector(collectors::Context{}, collectors::Home(h)).collect();
    EXPECT_TRUE(found->empty());
    const auto parsed = logs.lines_with("mcp_servers: parsed");
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_NE(parsed.front().find("server_count=0"), std::string::npos) << parsed.front();
    EXPECT_NE(parsed.front().find("path=\"" + (h / ".cursor/mcp.json").string() + "\""), std::string::npos);
    EXPECT_EQ(logs.count("mcp_servers: absent or unparseable"), 5);
    EXPECT_EQ(logs.count("mcp_servers: claude-shape has no mcpServers key"), 1);
    EXPECT_EQ(logs.count("mcp_servers: claude-shape mcpServers is not a map"), 1);

    write_file(h / ".claude.json", "{ not json");
    LogCapture again("debug");
    (void)mcp::McpServerCollector(collectors::Context{}, collectors::Home(h)).collect();
    EXPECT_EQ(again.count("mcp_servers: claude-shape unparseable"), 1);
}

TEST(McpServerCollector, BadFilesArePassedOver) {
    Tree tree;
    const fs::path& h = tree.home;
    fs::create_directories(h / ".cursor");
    ASSERT_EQ(::mkfifo((h / ".cursor/mcp.json").c_str(), 0600), 0);
    fs::create_directories(h / ".windsurf");
    fs::create_symlink("/dev/zero", h / ".windsurf/mcp.json");
    write_file(h / ".config/Code/User/mcp.json", R"({"servers":{"x":{}},"servers":{"y":{}}})");
    write_file(h / ".vscode-server/data/User/mcp.json",
               R"({"servers":{"a":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}}");
    write_file(h / ".vscode-server-insiders/data/User/mcp.json", "{\"servers\":{\"\xC3\x28\":{}}}");
    // A loop of links.
    fs::create_directories(h / ".vscode-remote-containers/data/User");
    fs::create_symlink("mcp.json", h / ".vscode-remote-containers/data/User/mcp.json");
    ASSERT_EQ(::mkfifo((h / ".claude.json").c_str(), 0600), 0);
    fs::create_directories(h / ".claude");
    fs::create_symlink("/dev/zero", h / ".claude/settings.json");

    LogCapture logs("debug");
    auto found = mcp::McpServerCollector(collectors::Context{}, collectors::Home(h)).collect();
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(found->empty());
    EXPECT_EQ(logs.count("mcp_servers: absent or unparseable"), 6);
    EXPECT_EQ(logs.count("mcp_servers: claude-shape absent"), 2);
}

TEST(McpServerCollector, ClaudeFileThatIsNotUtf8IsAbsentAndLargeOneIsRead) {
    Tree tree;
    const fs::path& h = tree.home;
    write_file(h / ".claude.json", "{\"mcpServers\":{}, \"x\":\"\xFF\"}");
    // A large history beside the servers costs no document.
    std::string big = R"({"projects":{"/p":{"history":[)";
    for (int i = 0; i < 200000; ++i) big += R"({"display":"some prompt text","pastedContents":{}},)";
    big += R"({}],"mcpServers":{"late":{"command":"x"}}}}})";
    write_file(h / ".claude/settings.json", big);
    LogCapture logs("debug");
    auto found = mcp::McpServerCollector(collectors::Context{}, collectors::Home(h)).collect();
    EXPECT_EQ(logs.count("mcp_servers: claude-shape absent"), 1);
    EXPECT_EQ(names_of(*found), std::vector<std::string>{"late"});
}

TEST(McpServerCollector, NamesThatAreNotUtf8InPathsAreReplaced) {
    TempDir t;
    const fs::path home = t.path() / "h\xFFme";
    write_file(home / ".cursor/mcp.json", server_file("servers", "s"));
    auto found = mcp::McpServerCollector(collectors::Context{}, collectors::Home(home)).collect();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(details_of(found->front()).paths.front(), (t.path() / "h\xEF\xBF\xBDme/.cursor/mcp.json").string());
}

TEST(McpServersProbe, KeepsEveryEntryAndReadsTheWorkingDirectoryOnce) {
    TempDir t;
    const fs::path a = t.path() / "a", b = t.path() / "b", cwd = t.path() / "cwd";
    // The same server in the Cursor and the Windsurf file of one home.
    write_file(a / ".cursor/mcp.json", server_file("mcpServers", "same"));
    write_file(a / ".windsurf/mcp.json", server_file("mcpServers", "same"));
    write_file(b / ".cursor/mcp.json", server_file("mcpServers", "same"));
    write_file(cwd / ".vscode/mcp.json", server_file("servers", "workspace"));

    probes::ProbeInputs inputs;
    inputs.homes = {collectors::Home(a), collectors::Home(b)};
    inputs.context.working_dir = cwd;
    const probes::ProbeDefinition* probe = nullptr;
    for (const auto& p : probes::probe_table()) {
        if (p.name == "mcp_servers") probe = &p;
    }
    ASSERT_NE(probe, nullptr);
    LogCapture logs("debug");
    auto out = probes::run_probe(*probe, inputs);
    ASSERT_TRUE(out.ok());
    const auto& cs = std::get<0>(out->value);
    EXPECT_EQ(names_of(cs), (std::vector<std::string>{"same", "same", "workspace", "same"}));
    EXPECT_EQ(cs[0].purl, cs[1].purl);
    EXPECT_NE(details_of(cs[0]).paths, details_of(cs[1]).paths);
    EXPECT_EQ(details_of(cs[3]).paths.front(), (b / ".cursor/mcp.json").string());
    // Seven files for the first home, six for the second.
    EXPECT_EQ(logs.count("mcp_servers: absent or unparseable") + logs.count("mcp_servers: parsed"), 13);
    EXPECT_EQ(logs.count((cwd / ".vscode/mcp.json").string()), 1);
}

TEST(McpServersProbe, ARootRunReadsEachHomeAsItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's identity";
    TempDir t;
    fs::permissions(t.path(), fs::perms(0755));
    const fs::path home = t.path() / "home";
    const fs::path secret = t.path() / "root-only";
    write_file(secret / "claude.json", server_file("mcpServers", "roots-own"));
    write_file(secret / ".vscode/mcp.json", server_file("servers", "roots-workspace"));
    fs::permissions(secret, fs::perms(0700));
    write_file(home / ".cursor/mcp.json", server_file("mcpServers", "users-own"));
    // A link the user planted towards what only root may read.
    fs::create_symlink(secret / "claude.json", home / ".claude.json");
    for (const auto& p : fs::recursive_directory_iterator(home)) ::lchown(p.path().c_str(), 65534, 65534);
    ::lchown(home.c_str(), 65534, 65534);

    probes::ProbeInputs inputs;
    inputs.homes = {collectors::Home(home, utils::Owner{65534, 65534, {65534}})};
    // The working directory goes with the first home, and is read as its owner.
    inputs.context.working_dir = secret;
    for (const auto& p : probes::probe_table()) {
        if (p.name != "mcp_servers") continue;
        auto out = probes::run_probe(p, inputs);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(names_of(std::get<0>(out->value)), std::vector<std::string>{"users-own"});
    }
    // The same home read as the program sees everything.
    inputs.homes = {collectors::Home(home)};
    for (const auto& p : probes::probe_table()) {
        if (p.name != "mcp_servers") continue;
        EXPECT_EQ(names_of(std::get<0>(probes::run_probe(p, inputs)->value)),
                  (std::vector<std::string>{"users-own", "roots-workspace", "roots-own"}));
    }
}

TEST(McpServerCollector, OneFileByItsPath) {
    TempDir t;
    write_file(t.path() / "elsewhere/mcp.json", server_file("servers", "one"));
    fs::create_symlink(t.path() / "elsewhere/mcp.json", t.path() / "linked.json");
    const mcp::McpServerCollector collector(collectors::Context{}, collectors::Home(t.path() / "home"));
    std::vector<Component> out;
    collector.collect_from_path(t.path() / "linked.json", out);
    collector.collect_from_path(t.path() / "missing/mcp.json", out);
    ASSERT_EQ(names_of(out), std::vector<std::string>{"one"});
    EXPECT_EQ(details_of(out.front()).paths.front(), (t.path() / "linked.json").string());
    EXPECT_EQ(collector.claude_paths().front(), t.path() / "home/.claude.json");
    EXPECT_EQ(collector.mcp_json_paths().size(), 6u);
}
