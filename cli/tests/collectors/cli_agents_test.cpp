// Command-line agents: the version rules, fake agents on a test PATH for
// every row and rule of the table (each recording its environment), the
// ".claude" fallback, and a real agent installed from the npm registry.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collectors/cli_agents.hpp"
#include "probes/registry.hpp"
#include "fixtures.hpp"
#include "npm_tools.hpp"

namespace fs = std::filesystem;
using namespace nimbrel_endpoint_cli;
using namespace std::chrono_literals;
using collectors::CliAgentDetails;
using collectors::Component;
namespace cli = collectors::cli_agents;

using nimbrel_test::read_file;
using nimbrel_test::ScopedEnv;
using nimbrel_test::TempDir;
using nimbrel_test::write_file;
using nimbrel_test::write_script;

namespace {

// Takes the first path. It throws if the component has no CliAgentDetails or an empty path list,
// so use it on components of this collector only.
std::string path_of(const Component& c) { return std::get<CliAgentDetails>(*c.details).paths.at(0); }

// (name, version, path) of each component.
using Row = std::tuple<std::string, std::string, std::string>;
std::vector<Row> rows(const std::vector<Component>& cs) {
    std::vector<Row> out;
    for (const auto& c : cs) out.emplace_back(c.name, c.version, path_of(c));
    return out;
}

// A test PATH of fake agents. Each fake appends its name and its
// NIMBREL_API_KEY (or "unset") to the file "ran", then does `body`.
struct Agents {
    // Must be declared before bin and home: members are initialised in order of declaration, and
    // both take their value from t.
    TempDir t;
    fs::path bin = t.path() / "bin";
    fs::path home = t.path() / "home";
    // Creates the home but not bin. A test that adds no fakes therefore searches a PATH whose
    // directories do not exist, which must count as finding nothing.
    Agents() { fs::create_directories(home); }

    // The line is recorded before the body runs, so an agent that hangs or fails still leaves its
    // trace. It goes to a file, not to standard output, and so cannot be mistaken for version
    // output. Without a colon, ${NIMBREL_API_KEY-unset} gives "unset" only if the variable is
    // absent; an empty one would print as nothing. Appending makes a second run visible as a
    // second line.
    fs::path fake(const std::string& name, const std::string& body) {
        return write_script(bin / name, "echo \"" + name + " ${NIMBREL_API_KEY-unset} $(pwd)\" >> '" +
                                            (t.path() / "ran").string() + "'\n" + body);
    }
    std::string ran() const { return read_file(t.path() / "ran"); }

    // The PATH starts with a relative entry and an empty one, which a shell would take from the
    // current directory. The tests expect agents from bin alone, with absolute paths.
    collectors::Context context(std::chrono::nanoseconds limit = 5s) const {
        collectors::Context c;
        c.path = "relative/bin::" + bin.string();
        c.user_home = home;
        c.limits.tool_version = limit;
        return c;
    }
};

}  // namespace

// The output is split into words and the first one that qualifies is the version; "x1.2 1.2.x 9.8"
// passes over two words to give 9.8. Leading v's are dropped, but a capital V is not.
TEST(CliAgentVersion, Rules) {
    struct Case {
        std::string output;
        std::optional<std::string> want;
    };
    // After a "v" the numbers must fit 32 bits: 4294967295 is accepted and 4294967296, one more,
    // is not. A bare "1." qualifies while "v1." does not, so the two forms follow different rules.
    // Some literals are split in two because a hex escape would otherwise swallow the digits after
    // it.
    const Case cases[] = {
        {"2.0.14 (Claude Code)\n", "2.0.14"},
        {"tool-cli 0.46.0", "0.46.0"},
        {"v1.2.3-beta.1", "1.2.3-beta.1"},
        {"1.2.3-beta", "1.2.3-beta"},
        {"vvv4.5", "4.5"},
        {"1.0", "1.0"},
        {"2", std::nullopt},
        {"(1.2.3)", std::nullopt},
        {"version: 3", std::nullopt},
        {"", std::nullopt},
        {"v", std::nullopt},
        {"1.", "1."},
        {"v1.", std::nullopt},
        {"v1..2", std::nullopt},
        {"+1.+2-rc", "+1.+2-rc"},
        {"v1.4294967295", "1.4294967295"},
        {"v1.4294967296", std::nullopt},
        {"V1.2", std::nullopt},
        {"x1.2 1.2.x 9.8", "9.8"},
        {"-1.2 v-1.2 1.2-", "1.2-"},
        // Unicode white space separates words too.
        {"codex\xE2\x80\x83" "0.9.1\xC2\xA0" "beta", "0.9.1"},
        {"\xFF" "1.2.3", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(cli::extract_version(c.output), c.want) << c.output;
}

TEST(CliAgentComponent, PackageUrlWithAndWithoutVersion) {
    const Component c = cli::agent_component("claude-code", "2.0.14", "/usr/bin/claude");
    EXPECT_EQ(c.type, collectors::ComponentType::CliAgent);
    EXPECT_EQ(c.provider, collectors::ComponentProvider::Cli);
    EXPECT_EQ(c.namespace_, "cli");
    EXPECT_EQ(c.purl, "pkg:cli-agent/claude-code@2.0.14");
    EXPECT_EQ(path_of(c), "/usr/bin/claude");
    // An empty version leaves out the "@" altogether. In the next case the "+" is escaped as %2B.
    EXPECT_EQ(cli::agent_component("aws-q", "", "/x/q").purl, "pkg:cli-agent/aws-q");
    EXPECT_EQ(cli::agent_component("a", "1.0+build", "/x").purl, "pkg:cli-agent/a@1.0%2Bbuild");

    std::vector<std::string> ids;
    for (const auto& agent : cli::cli_agents()) ids.emplace_back(agent.id);
    // The order of this table is also the order in which the collector reports agents, so the
    // lists expected further down depend on it.
    EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "cursor-cli", "openai-codex", "gemini-cli", "aws-q",
                                             "opencode", "aider", "augment-code", "copilot-cli"}));
}

// A missing version is never a reason to drop an agent: a failed run, a timeout or output that
// does not qualify gives a component with an empty version and the path that was found.
TEST(CliAgentCollector, EveryRowAndRule) {
    Agents a;
    ScopedEnv env;
    // Puts the key into the environment of the test itself, so that "unset" in the records proves
    // it was removed for the agents and not merely absent.
    env.set("NIMBREL_API_KEY", "secret-api-key");
    a.fake("claude", "echo '2.0.14 (Claude Code)'");
    a.fake("cursor", "echo 'tool-cli 0.46.0'; echo '9.9.9' >&2");
    a.fake("codex", "echo 'codex-cli v1.2.3-beta.1'");
    a.fake("gemini", "printf '1.2.3-beta'");
    a.fake("q", "echo 'q 1.5.0'");
    // Prints a version that would qualify, so the empty version expected below can come only from
    // the exit status.
    a.fake("opencode", "echo '0.3.0'; exit 1");
    // Sleeps far longer than the 500 ms limit given below. The check for under 10 seconds then
    // shows that it was killed and not waited for.
    a.fake("aider", "sleep 30");
    a.fake("auggie", "echo 'auggie 0.5.0'");
    a.fake("augment", "echo 'augment 9.0.0'");
    a.fake("ghcs", "echo 'ghcs 0.1.0'");
    // A file that cannot be executed does not count as the agent, although it is on the PATH. The
    // expected path for copilot-cli is ghcs.
    write_file(a.bin / "github-copilot-cli", "not executable");

    const auto start = std::chrono::steady_clock::now();
    auto found = cli::CliAgentCollector(a.context(500ms)).collect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(found.ok());
    const std::string b = a.bin.string() + "/";
    EXPECT_EQ(rows(*found), (std::vector<Row>{
                                {"claude-code", "2.0.14", b + "claude"},
                                {"cursor-cli", "0.46.0", b + "cursor"},
                                {"openai-codex", "1.2.3-beta.1", b + "codex"},
                                {"gemini-cli", "1.2.3-beta", b + "gemini"},
                                {"aws-q", "", b + "q"},  // no "Amazon Q" in the output
                                {"opencode", "", b + "opencode"},  // exit status 1
                                {"aider", "", b + "aider"},  // killed at the limit
                                {"augment-code", "0.5.0", b + "auggie"},
                                {"copilot-cli", "0.1.0", b + "ghcs"},
                            }));
    EXPECT_EQ(found->at(4).purl, "pkg:cli-agent/aws-q");
    // Each agent ran once with "/" as its directory and without the API key;
    // augment was never run, since auggie was found first.
    const std::string ran = a.ran();
    // The newline in the pattern fixes the end of the record, so the working directory must be
    // exactly "/" and not just begin with it.
    for (const char* name : {"claude", "cursor", "codex", "gemini", "q", "opencode", "aider", "auggie", "ghcs"}) {
        EXPECT_NE(ran.find(std::string(name) + " unset /\n"), std::string::npos) << name << "\n" << ran;
    }
    EXPECT_EQ(ran.find("augment "), std::string::npos);
    EXPECT_EQ(ran.find("secret-api-key"), std::string::npos);
}

TEST(CliAgentCollector, AmazonQMarker) {
    Agents a;
    a.fake("q", "echo 'q 1.5.0'; echo 'Amazon Q Developer CLI'");
    auto found = cli::CliAgentCollector(a.context()).collect();
    ASSERT_EQ(found->size(), 1u);
    // The first qualifying word of the whole output, once the marker is there.
    EXPECT_EQ(found->front().version, "1.5.0");
    EXPECT_EQ(found->front().purl, "pkg:cli-agent/aws-q@1.5.0");
    // Writing the same fake again replaces it. The marker is matched with its case, so "amazon q"
    // does not count and 1.5.0 is ignored.
    a.fake("q", "echo 'amazon q 1.5.0'");
    EXPECT_EQ(cli::CliAgentCollector(a.context()).collect()->front().version, "");
}

TEST(CliAgentCollector, AHangIsKilledAtFiveSeconds) {
    Agents a;
    // A descendant holds the output pipe too: the whole group goes.
    a.fake("gemini", "(sleep 60; echo 1.0.0) & sleep 60");
    const auto start = std::chrono::steady_clock::now();
    // Passes the default limit from TimeLimits, so this test covers the real setting and not a
    // shortened one. The lower bound below shows the agent is not cut off early, the upper one
    // that nothing waits for the sleeps.
    auto found = cli::CliAgentCollector(a.context(collectors::TimeLimits{}.tool_version)).collect();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 9s);
    EXPECT_EQ(rows(*found), (std::vector<Row>{{"gemini-cli", "", a.bin.string() + "/gemini"}}));
}

// Goes through the cases in order on one home: nothing there, a plain file, a link to a directory,
// an executable besides the directory, and finally no known home. Each step builds on the state
// the previous one left.
TEST(CliAgentCollector, ClaudeDirectoryFallback) {
    Agents a;
    EXPECT_TRUE(cli::CliAgentCollector(a.context()).collect()->empty());

    write_file(a.home / ".claude", "a file, not a directory");
    EXPECT_TRUE(cli::CliAgentCollector(a.context()).collect()->empty());

    fs::remove(a.home / ".claude");
    fs::create_directories(a.t.path() / "elsewhere");
    // A link to a directory counts as the directory, and the path reported is that of the link,
    // not of its target.
    fs::create_directory_symlink(a.t.path() / "elsewhere", a.home / ".claude");
    auto linked = cli::CliAgentCollector(a.context()).collect();
    EXPECT_EQ(rows(*linked), (std::vector<Row>{{"claude-code", "", (a.home / ".claude").string()}}));
    EXPECT_EQ(linked->front().purl, "pkg:cli-agent/claude-code");

    // The executable wins over the directory.
    a.fake("claude", "echo 2.1.0");
    EXPECT_EQ(rows(*cli::CliAgentCollector(a.context()).collect()),
              (std::vector<Row>{{"claude-code", "2.1.0", a.bin.string() + "/claude"}}));

    // No home of the running user: nothing to fall back on.
    fs::remove(a.bin / "claude");
    collectors::Context homeless = a.context();
    homeless.user_home.reset();
    EXPECT_TRUE(cli::CliAgentCollector(homeless).collect()->empty());
}

// The other home has a .claude directory and is among the inputs, yet claude-code is not expected:
// the fallback looks at the context's user_home, which has none.
TEST(CliAgentsProbe, RunsOnceForAllHomesAndLooksOnlyInTheRunningUsersHome) {
    Agents a;
    TempDir other;
    fs::create_directories(other.path() / ".claude");
    a.fake("codex", "echo 0.1.0");
    probes::ProbeInputs inputs;
    inputs.homes = {collectors::Home(other.path()), collectors::Home(a.home)};
    inputs.context = a.context();
    for (const auto& p : probes::probe_table()) {
        if (p.name != "cli_agents") continue;
        auto out = probes::run_probe(p, inputs);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(rows(std::get<0>(out->value)), (std::vector<Row>{{"openai-codex", "0.1.0", a.bin.string() + "/codex"}}));
    }
    // Compares the whole record, so exactly one line is allowed. A run for each of the two homes
    // would leave two.
    EXPECT_EQ(a.ran(), "codex unset /\n");
}

// A real agent from the npm registry, installed into a temporary prefix.
TEST(CliAgentsRealAgent, ClaudeCodeFromTheRegistryReportsItsPackageVersion) {
    // The cache lies in the build directory and not in the temporary one, so downloaded packages
    // outlast the test and can serve later runs.
    nimbrel_test::NpmTools tools(fs::path(NIMBREL_BINARY_DIR) / "npm-cache");
    NIMBREL_REQUIRE_REGISTRY(tools);
    TempDir t;
    const fs::path prefix = t.path() / "prefix";
    fs::create_directories(prefix);
    auto installed = tools.npm({"install", "--prefix", prefix.string(), "--no-audit", "--no-fund", "--ignore-scripts",
                                "--prefer-offline", "--omit=optional", "@anthropic-ai/claude-code@2.0.14"},
                               tools.tool_home());
    ASSERT_TRUE(installed.ok) << installed.err;
    // The expected version is read from the installed package, so the test compares what the agent
    // prints with what its manifest says.
    const auto manifest =
        nlohmann::json::parse(read_file(prefix / "node_modules/@anthropic-ai/claude-code/package.json"));
    const std::string version = manifest.at("version");

    // The agent runs with a home of its own, and never sees the API key.
    ScopedEnv env;
    // Set after the installation, so these values apply to the agent's run and not to npm's.
    env.set("HOME", (t.path() / "home").string());
    env.set("NIMBREL_API_KEY", "secret-api-key");
    fs::create_directories(t.path() / "home");
    collectors::Context context;
    // The PATH holds only the directory of the installed commands, so an agent installed on the
    // machine cannot be found instead. user_home is left unset here, which means that a result can
    // come only from the executable.
    context.path = (prefix / "node_modules/.bin").string();
    context.limits.tool_version = 30s;  // a cold start of Node on a loaded machine
    auto found = cli::CliAgentCollector(context).collect();
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().name, "claude-code");
    EXPECT_EQ(found->front().version, version);
    EXPECT_EQ(found->front().purl, "pkg:cli-agent/claude-code@" + version);
    EXPECT_EQ(path_of(found->front()), (prefix / "node_modules/.bin/claude").string());
}
