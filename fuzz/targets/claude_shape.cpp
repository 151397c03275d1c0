// The reader of the claude-shaped MCP configuration files
// (collectors/mcp_servers parse_claude_shape) and the labels of their
// project servers. Input: any bytes, read as ".claude.json".
//
// Properties: the event reader gives what the strict JSON document says,
// with a member given twice counting by its last value (the same texts
// refused; the same top-level outcome and server names; the same projects,
// in ascending byte order, each with the names of its last "mcpServers"
// object; the entries themselves follow the rules that the mcp_config
// target checks);
// a project's label decodes back to its key.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collectors/mcp_servers.hpp"
#include "support/fuzz.hpp"
#include "utils/json.hpp"

namespace mcp = nimbrel_endpoint_cli::collectors::mcp_servers;
namespace json = nimbrel_endpoint_cli::utils::json;

namespace {

const json::Value* last_member(const json::Value& object, std::string_view key) {
    const json::Value* found = nullptr;
    for (const json::Member& m : object.members()) {
        if (m.key == key) found = &m.value;
    }
    return found;
}

using Names = std::vector<std::string>;

struct Expected {
    mcp::ClaudeShape::Top top = mcp::ClaudeShape::Top::Absent;
    Names top_names;
    std::vector<std::pair<std::string, Names>> projects;
};

// The names of a server map, each once, in the order first given.
Names distinct_names(const json::Value& object) {
    std::set<std::string> seen;
    Names names;
    for (const json::Member& m : object.members()) {
        if (seen.insert(m.key).second) names.push_back(m.key);
    }
    return names;
}

Names names_of(const mcp::ServerMap& map) {
    Names out;
    for (const mcp::ServerEntry& e : map) out.push_back(e.name);
    return out;
}

std::optional<Expected> expected(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc.ok()) return std::nullopt;
    Expected e;
    if (!doc->is_object()) return e;
    if (const json::Value* top = last_member(*doc, "mcpServers")) {
        e.top = top->is_object() ? mcp::ClaudeShape::Top::Map : mcp::ClaudeShape::Top::NotAMap;
        if (top->is_object()) e.top_names = distinct_names(*top);
    }
    const json::Value* projects = last_member(*doc, "projects");
    if (projects == nullptr || !projects->is_object()) return e;
    std::map<std::string, const json::Value*> last;
    for (const json::Member& m : projects->members()) last[m.key] = &m.value;
    for (const auto& [key, value] : last) {
        if (!value->is_object()) continue;
        const json::Value* servers = last_member(*value, "mcpServers");
        if (servers == nullptr || !servers->is_object()) continue;
        e.projects.emplace_back(key, distinct_names(*servers));
    }
    return e;
}

std::string decode_pointer_token(std::string_view token) {
    std::string out;
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size()) {
            out += token[i + 1] == '0' ? '~' : '/';
            ++i;
        } else {
            out += token[i];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = nimbrel_fuzz::as_text(data, size);
    const std::optional<mcp::ClaudeShape> shape = mcp::parse_claude_shape(text);
    const std::optional<Expected> want = expected(text);
    FUZZ_CHECK(shape.has_value() == want.has_value());
    if (!shape) return 0;
    FUZZ_CHECK(shape->top == want->top);
    FUZZ_CHECK(names_of(shape->top_servers) == want->top_names);
    FUZZ_CHECK(shape->projects.size() == want->projects.size());
    for (std::size_t i = 0; i < shape->projects.size(); ++i) {
        const mcp::ClaudeShape::Project& p = shape->projects[i];
        FUZZ_CHECK(p.key == want->projects[i].first);
        FUZZ_CHECK(names_of(p.servers) == want->projects[i].second);
        const std::string label = mcp::project_label("/h/.claude.json", p.key);
        const std::string prefix = "/h/.claude.json#/projects/";
        const std::string suffix = "/mcpServers";
        FUZZ_CHECK(label.compare(0, prefix.size(), prefix) == 0);
        FUZZ_CHECK(label.size() >= prefix.size() + suffix.size());
        const std::string token = label.substr(prefix.size(), label.size() - prefix.size() - suffix.size());
        FUZZ_CHECK(token.find('/') == std::string::npos);
        FUZZ_CHECK(decode_pointer_token(token) == p.key);
    }
    return 0;
}
