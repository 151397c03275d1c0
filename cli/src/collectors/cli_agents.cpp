// Command-line AI coding agents.
#include "collectors/cli_agents.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <utility>

#include "log.hpp"
#include "utils/fs.hpp"
#include "utils/home_fs.hpp"
#include "utils/purl.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::collectors::cli_agents {

namespace fs = std::filesystem;

// Looks for each agent of a fixed table and reports it as a component. For one row, collect()
// takes the first binary name that find_tool resolves, runs it with "--version" and lets
// extract_version pick a word from the output; only when no binary is found does it look for the
// row's home directories. Both routes end in agent_component, the second with an empty version.
// The table is built once, on the first call, and its order is the order of the result.
const std::vector<CliAgentSpec>& cli_agents() {
    static const std::vector<CliAgentSpec> table = {
        {"claude-code", {"claude"}, {".claude"}, std::nullopt},
        {"cursor-cli", {"cursor"}, {}, std::nullopt},
        {"openai-codex", {"codex"}, {}, std::nullopt},
        {"gemini-cli", {"gemini"}, {}, std::nullopt},
        {"aws-q", {"q"}, {}, "Amazon Q"},
        {"opencode", {"opencode"}, {}, std::nullopt},
        {"aider", {"aider"}, {}, std::nullopt},
        {"augment-code", {"auggie", "augment"}, {}, std::nullopt},
        {"copilot-cli", {"github-copilot-cli", "ghcs"}, {}, std::nullopt},
    };
    return table;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Starts with a digit, holds a ".", and is digits and "." only.
bool dotted_digits(std::string_view word) {
    if (word.empty() || !is_digit(word.front())) return false;
    if (word.find('.') == std::string_view::npos) return false;
    for (char c : word) {
        if (!is_digit(c) && c != '.') return false;
    }
    return true;
}

// An unsigned 32-bit decimal number: digits with an optional leading "+".
bool is_u32(std::string_view part) {
    // std::from_chars takes no leading "+", so one is removed here; in "++1" the second one fails
    // the digit check.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return false;
    for (char c : part) {
        if (!is_digit(c)) return false;
    }
    std::uint32_t value = 0;
    auto r = std::from_chars(part.data(), part.data() + part.size(), value);
    // A value above 4294967295 sets an error code, so "v1.4294967296" is no version.
    return r.ec == std::errc() && r.ptr == part.data() + part.size();
}

// The word without its leading "v" characters, when its part before the
// first "-" is at least two "."-separated numbers.
std::optional<std::string_view> v_prefixed(std::string_view word) {
    while (!word.empty() && word.front() == 'v') word.remove_prefix(1);
    // Only the part before the first "-" is checked, but the suffix stays in the result:
    // "v1.2.3-beta.1" is checked as "1.2.3" and gives "1.2.3-beta.1".
    const std::string_view core = word.substr(0, word.find('-'));
    std::size_t parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = core.find('.', start);
        // An empty part fails is_u32, so "v1..2" and "v1." are refused.
        if (!is_u32(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
            return std::nullopt;
        }
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // One number alone is not enough: "v2" has one part, and so has "2024-05-01", whose core is
    // "2024".
    if (parts < 2) return std::nullopt;
    return word;
}

}  // namespace

std::optional<std::string> extract_version(std::string_view output) {
    for (std::string_view word : utils::split_unicode_white_space(output)) {
        // This looser test accepts words that v_prefixed refuses, such as "1." or a part beyond 32
        // bits. In "codex-cli 0.20.1" the first word fails both tests and the second is returned
        // here.
        if (dotted_digits(word)) return std::string(word);
        if (auto v = v_prefixed(word)) return std::string(*v);
    }
    return std::nullopt;
}

Component agent_component(std::string_view id, const std::string& version, const std::string& path) {
    Component c;
    c.type = ComponentType::CliAgent;
    c.provider = ComponentProvider::Cli;
    c.namespace_ = "cli";
    c.name = std::string(id);
    c.version = version;
    auto purl = utils::purl::PackageUrl::create("cli-agent", id);
    // When no package URL can be made, the component is still returned, just without one.
    if (purl.ok()) {
        if (!version.empty()) purl->with_version(version);
        c.purl = purl->to_string();
    }
    CliAgentDetails details;
    details.paths.push_back(path);
    c.details = ComponentDetails(std::move(details));
    return c;
}

namespace {

std::string version_of(const CliAgentSpec& agent, const fs::path& program, const Context& context) {
    auto out = run_tool(program, {"--version"}, context.limits.tool_version);
    if (!out || !out->status.success()) return {};
    const std::string text = utils::utf8_lossy(out->stdout_bytes);
    if (agent.version_marker && text.find(*agent.version_marker) == std::string::npos) return {};
    return extract_version(text).value_or(std::string());
}

}  // namespace

Result<std::vector<Component>> CliAgentCollector::collect() const {
    log::Span span(log::Level::Info, kTarget, "collect", {log::field("collector", "cli_agents")});
    std::vector<Component> out;
    for (const CliAgentSpec& agent : cli_agents()) {
        std::optional<fs::path> program;
        for (std::string_view name : agent.binaries) {
            program = find_tool(context_, std::string(name));
            if (program) break;
        }
        if (program) {
            out.push_back(agent_component(agent.id, version_of(agent, *program, context_), utils::path_text(*program)));
            continue;
        }
        if (agent.home_dirs.empty() || !context_.user_home) continue;
        const auto home = utils::Dir::open(*context_.user_home, utils::Links::Follow);
        if (!home.ok()) continue;
        for (std::string_view dir : agent.home_dirs) {
            // A directory, links followed.
            auto st = home->stat_at(dir, utils::Links::Follow);
            if (st && S_ISDIR(st->st_mode)) {
                out.push_back(agent_component(agent.id, std::string(), utils::path_text(home->path_of(dir))));
                break;
            }
        }
    }
    return out;
}

}  // namespace nimbrel_endpoint_cli::collectors::cli_agents
