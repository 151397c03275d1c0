// The MCP, OS account, CLI agent and agent skill probes end to end: the
// built program, run as an unprivileged user over a home holding an MCP
// configuration of every file kind with secrets in every place a secret can
// stand. The envelope and the whole log at the trace level hold none of
// them; the names, commands, hosts and variable and header names are there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures.hpp"
#include "root_namespace.hpp"
#include "sandbox.hpp"

namespace fs = std::filesystem;
using nimbrel_test::ProgramSandbox;
using nimbrel_test::Ran;
using nimbrel_test::write_file;
using json = nlohmann::json;

namespace {

// Every planted secret.
const std::vector<std::string> kSecrets = {
    "SEC-env-value-1",   "SEC-header-value-2", "SEC-userinfo-pw-3", "SEC-query-4",     "SEC-token-flag-5",
    "SEC-api-key-arg-6", "SEC-key-value-7",    "SEC-pg-whole-8",    "SEC-pg-url-9",    "SEC-bearer-10",
    "SEC-claude-env-11", "SEC-project-hdr-12", "SEC-settings-13",   "SEC-workspace-14", "SEC-user-15",
    "SEC-api-key-env-16",
};

// A server entry with a secret in each of its places, named `name`.
json entry_with_secrets(const std::string& name, int n) {
    const std::string s = std::to_string(n);
    return json{
        {"command", "npx"},
        {"args",
         {"-y", "@example/" + name, "--token=SEC-token-flag-5", "--api-key", "SEC-api-key-arg-6",
          "GITHUB_TOKEN=SEC-key-value-7", "postgresql://user:SEC-pg-whole-8@db.example.com/app",
          "DATABASE_URL=postgresql://user:SEC-pg-url-9@db.example.com/app", "--header",
          "Authorization: Bearer SEC-bearer-10", "--port", "70" + s}},
        {"env", {{"API_TOKEN_" + s, "SEC-env-value-1"}, {"PLAIN_VAR_" + s, "SEC-claude-env-11"}}},
    };
}

json remote_with_secrets(int n) {
    return json{
        {"url", "https://alice:SEC-userinfo-pw-3@mcp" + std::to_string(n) +
                    ".example.com/v1?api_key=SEC-query-4&region=eu"},
        {"headers", {{"Authorization", "Bearer SEC-header-value-2"}, {"X-Project-" + std::to_string(n), "SEC-project-hdr-12"}}},
    };
}

void plant(const fs::path& home) {
    write_file(home / ".cursor/mcp.json",
               json{{"mcpServers", {{"cursor-local", entry_with_secrets("cursor-local", 1)},
                                    {"cursor-remote", remote_with_secrets(1)}}}}.dump(2));
    write_file(home / ".windsurf/mcp.json", json{{"mcpServers", {{"windsurf-local", entry_with_secrets("w", 2)}}}}.dump());
    // The program runs in the home: the workspace file is the home's own.
    write_file(home / ".vscode/mcp.json",
               json{{"servers", {{"workspace-remote", {{"type", "http"}, {"url", "https://u:SEC-workspace-14@mcp14.example.com/"}}}}},
                    {"inputs", {{{"id", "x"}, {"password", true}}}}}.dump());
    write_file(home / ".config/Code/User/mcp.json", json{{"servers", {{"code-remote", remote_with_secrets(4)}}}}.dump());
    write_file(home / ".vscode-server/data/User/mcp.json",
               json{{"servers", {{"server-local", entry_with_secrets("s", 5)}}}}.dump());
    write_file(home / ".vscode-server-insiders/data/User/mcp.json",
               json{{"mcpServers", {{"insiders-remote", {{"url", "https://SEC-user-15@mcp6.example.com/x?token=SEC-query-4"}}}}}}.dump());
    write_file(home / ".vscode-remote-containers/data/User/mcp.json",
               json{{"servers", {{"containers-local", {{"command", "docker"}, {"args", {"run", "-e", "API_KEY=SEC-api-key-env-16", "img"}}}}}}}.dump());
    write_file(home / ".claude.json",
               json{{"mcpServers", {{"claude-top", entry_with_secrets("claude-top", 8)}}},
                    {"projects", {{home.string() + "/app", {{"mcpServers", {{"claude-project", remote_with_secrets(9)}}},
                                                            {"history", {{{"display", "hello"}}}}}}}}}.dump());
    write_file(home / ".claude/settings.json",
               json{{"mcpServers", {{"settings-remote", {{"url", "https://mcp10.example.com/?secret=SEC-settings-13"}}}}}}.dump());
    write_file(home / ".claude/skills/review/SKILL.md", "---\nname: code-review\n---\n# Review\n");
    write_file(home / ".agents/skills/shared/SKILL.md", "---\r\nname: shared-skill\r\n---\r\n");
}

class AgentsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!box.usable()) GTEST_SKIP() << "running as root and setpriv is not available";
        for (const char* tool : {"git", "hostname", "whoami", "uname"}) box.write_script(tool, "#!/bin/sh\nexit 1\n");
        // Agents that record their environment.
        const std::string ran = (box.home() / "agents-ran").string();
        box.write_script("codex", "#!/bin/sh\n/usr/bin/env >> '" + ran + "'\necho 'codex-cli 0.46.0'\n");
        box.write_script("auggie", "#!/bin/sh\n/usr/bin/env >> '" + ran + "'\necho 'v0.5.0-beta'\n");
        box.write_script("q", "#!/bin/sh\n/usr/bin/env >> '" + ran + "'\necho 'q 1.2.0'\n");
        box.write_script("osqueryi", "#!/bin/sh\n/usr/bin/env >> '" + ran + "'\necho '[{\"username\":\"dev\"},{\"username\":\"ops\"}]'\n");
        plant(box.home());
        box.hand_over(box.home());
    }
    ProgramSandbox box;
};

}  // namespace

TEST_F(AgentsE2E, NoSecretInTheEnvelopeOrTheTraceLog) {
    const Ran r = box.run({"collect", "--dry-run", "--no-cache", "--probe", "agents,cli_agents,mcp_servers,agent_skills"},
                          {{"NIMBREL_LOG", "trace"}, {"NIMBREL_API_KEY", "SEC-api-key-env-16"}});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& secret : kSecrets) {
        EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
    }
    // The log did run at the trace level and names every file it read.
    EXPECT_NE(r.err.find("mcp_servers: parsed"), std::string::npos);
    EXPECT_NE(r.err.find("mcp_servers: project-scoped parsed"), std::string::npos);
    // No agent (nor osqueryi) saw the API key.
    const std::string ran = nimbrel_test::read_file(box.home() / "agents-ran");
    EXPECT_NE(ran.find("PATH="), std::string::npos) << r.err;
    EXPECT_EQ(ran.find("NIMBREL_API_KEY"), std::string::npos);

    const json envelope = json::parse(r.out);
    std::map<std::string, json> runs;
    for (const json& run : envelope["data"]["runs"]) runs[run["tool_id"]] = run["components"];

    // Every server of every file, in file order, once each.
    std::vector<std::string> names;
    std::map<std::string, json> by_name;
    for (const json& c : runs["mcp_servers"]) {
        names.push_back(c["name"]);
        by_name[c["name"]] = c["details"];
    }
    EXPECT_EQ(names, (std::vector<std::string>{"cursor-local", "cursor-remote", "windsurf-local", "workspace-remote",
                                               "code-remote", "server-local", "insiders-remote", "containers-local",
                                               "claude-top", "claude-project", "settings-remote"}));
    const json& local = by_name["cursor-local"];
    EXPECT_EQ(local["server_type"], "stdio");
    EXPECT_EQ(local["command"], "npx");
    EXPECT_EQ(local["args"], json({"-y", "@example/cursor-local", "--token=REDACTED", "--api-key", "REDACTED",
                                   "GITHUB_TOKEN=REDACTED", "postgresql://db.example.com/app",
                                   "DATABASE_URL=postgresql://db.example.com/app", "--header",
                                   "Authorization: REDACTED", "--port", "701"}));
    EXPECT_EQ(local["env"].size(), 2u);
    EXPECT_NE(std::find(local["env"].begin(), local["env"].end(), "API_TOKEN_1"), local["env"].end());
    EXPECT_FALSE(local.contains("env_keys"));
    const json& remote = by_name["cursor-remote"];
    EXPECT_EQ(remote["server_type"], "http");
    EXPECT_EQ(remote["source"], "https://mcp1.example.com/v1?region=eu");
    EXPECT_EQ(remote["header_keys"].size(), 2u);
    for (const char* header : {"Authorization", "X-Project-1"}) {
        EXPECT_NE(std::find(remote["header_keys"].begin(), remote["header_keys"].end(), header),
                  remote["header_keys"].end())
            << header;
    }
    EXPECT_EQ(by_name["workspace-remote"]["paths"], json({(box.home() / ".vscode/mcp.json").string()}));
    EXPECT_EQ(by_name["workspace-remote"]["source"], "https://mcp14.example.com/");
    EXPECT_EQ(by_name["insiders-remote"]["source"], "https://mcp6.example.com/x");
    EXPECT_EQ(by_name["containers-local"]["args"], json({"run", "-e", "API_KEY=REDACTED", "img"}));
    EXPECT_EQ(by_name["claude-project"]["paths"],
              json({(box.home() / ".claude.json").string() + "#/projects/" +
                    [&] {
                        std::string token = box.home().string() + "/app";
                        std::string out;
                        for (char c : token) out += c == '/' ? std::string("~1") : std::string(1, c);
                        return out;
                    }() +
                    "/mcpServers"}));
    EXPECT_EQ(by_name["settings-remote"]["source"], "https://mcp10.example.com/");

    // The accounts of osquery; the agents on PATH and the .claude directory.
    std::vector<std::string> accounts;
    for (const json& c : runs["agents"]) accounts.push_back(c["purl"]);
    EXPECT_EQ(accounts, (std::vector<std::string>{"pkg:generic/os-user/dev", "pkg:generic/os-user/ops"}));
    std::vector<std::string> agents;
    for (const json& c : runs["cli_agents"]) agents.push_back(c["purl"]);
    EXPECT_EQ(agents, (std::vector<std::string>{"pkg:cli-agent/claude-code", "pkg:cli-agent/openai-codex@0.46.0",
                                                "pkg:cli-agent/aws-q", "pkg:cli-agent/augment-code@0.5.0-beta"}));
    std::vector<std::string> skills;
    for (const json& c : runs["agent_skills"]) skills.push_back(c["purl"]);
    EXPECT_EQ(skills, (std::vector<std::string>{
                          "pkg:agent-skill/claude-code/code-review", "pkg:agent-skill/claude-code/shared-skill",
                          "pkg:agent-skill/cursor-cli/shared-skill", "pkg:agent-skill/openai-codex/shared-skill",
                          "pkg:agent-skill/gemini-cli/shared-skill", "pkg:agent-skill/opencode/shared-skill"}));
}

TEST_F(AgentsE2E, SkillsServedFromTheCacheOnTheSecondRun) {
    const std::vector<std::string> args = {"collect", "--dry-run", "--probe", "agent_skills"};
    const Ran first = box.run(args, {{"NIMBREL_LOG", "debug"}});
    ASSERT_EQ(first.status, 0) << first.err;
    const Ran second = box.run(args, {{"NIMBREL_LOG", "debug"}});
    ASSERT_EQ(second.status, 0) << second.err;
    auto skills = [](const Ran& r) {
        const json envelope = json::parse(r.out);
        for (const json& run : envelope["data"]["runs"]) {
            if (run["tool_id"] == "agent_skills") return run["components"];
        }
        return json();
    };
    EXPECT_EQ(skills(first).size(), 6u) << first.out << first.err;
    EXPECT_EQ(skills(second), skills(first));
    // Two skills directories, one entry each for claude-code's, six for the
    // five agents of ".agents/skills" and claude's own: all hits the second time.
    auto hits = [](const Ran& r) {
        int n = 0;
        for (std::size_t at = r.err.find("scan cache hit tool_id=agent_skill"); at != std::string::npos;
             at = r.err.find("scan cache hit tool_id=agent_skill", at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(hits(first), 0) << first.err;
    EXPECT_EQ(hits(second), 6) << second.err;
}

// As root, over the homes of two users of the machine's user database: the
// workspace file of the working directory is read once, with the first
// home, and each home's own files once for that home.
TEST(AgentsRootE2E, TheWorkingDirectorysServersOnceOverTwoHomes) {
    NIMBREL_NEED_PRIVATE_NAMESPACE();
    nimbrel_test::TempDir t("nimbrel-root-mcp");
    const fs::path T = t.path();
    fs::permissions(T, fs::perms(0755));
    const fs::path program = T / "nimbrel-endpoint-cli";
    fs::copy_file(NIMBREL_PROGRAM_PATH, program);
    for (const char* tool : {"git", "hostname", "whoami", "uname"}) {
        nimbrel_test::write_executable(T / "bin" / tool, "#!/bin/sh\nexit 1\n");
    }
    struct User {
        std::string name;
        unsigned uid;
    };
    const std::vector<User> users = {{"alice", 1500}, {"bob", 1501}};
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
    for (const User& u : users) {
        const fs::path home = T / "home" / u.name;
        write_file(home / ".cursor/mcp.json", json{{"mcpServers", {{u.name + "-server", {{"command", "x"}}}}}}.dump());
        passwd += u.name + ":x:" + std::to_string(u.uid) + ":" + std::to_string(u.uid) + "::" + home.string() +
                  ":/bin/sh\n";
        nimbrel_test::chown_tree(home, u.uid, u.uid);
    }
    write_file(T / "passwd", passwd);
    const fs::path project = T / "project";
    write_file(project / ".vscode/mcp.json", json{{"servers", {{"workspace-server", {{"command", "y"}}}}}}.dump());
    fs::permissions(T / "home", fs::perms(0755));

    const std::string t_ = T.string();
    const std::string script = "cd " + project.string() + " || exit 93\n" +
                               "env -i HOME=/root PATH=" + t_ + "/bin:/usr/bin:/bin " + program.string() +
                               " collect --dry-run --no-cache --probe mcp_servers >" + t_ + "/out 2>" + t_ +
                               "/err; echo $? >" + t_ + "/rc\n";
    nimbrel_test::PrivateRoot root;
    root.binds = {{T / "passwd", "/etc/passwd"}};
    ASSERT_EQ(nimbrel_test::run_in_private_namespace(script, root).status, 0);
    ASSERT_EQ(nimbrel_test::read_file(T / "rc"), "0\n") << nimbrel_test::read_file(T / "err");

    const json envelope = json::parse(nimbrel_test::read_file(T / "out"));
    std::vector<std::string> found;
    for (const json& run : envelope["data"]["runs"]) {
        if (run["tool_id"] != "mcp_servers") continue;
        for (const json& c : run["components"]) {
            found.push_back(c["name"].get<std::string>() + " " + c["details"]["paths"][0].get<std::string>());
        }
    }
    EXPECT_EQ(found, (std::vector<std::string>{
                         "alice-server " + (T / "home/alice/.cursor/mcp.json").string(),
                         "workspace-server " + (project / ".vscode/mcp.json").string(),
                         "bob-server " + (T / "home/bob/.cursor/mcp.json").string(),
                     }));
}
