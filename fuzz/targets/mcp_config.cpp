// The reader of MCP configuration files of the "mcp.json" kind
// (collectors/mcp_servers parse_mcp_config, merged_servers) and the
// components made from them. Input: any bytes, read as such a file.
//
// Properties: the event reader gives what the strict JSON document says
// (the same texts refused; the same maps of the same entries, each decoded
// by the entry rules); the merged map holds each name once, with the
// "servers" entry where both maps name it; every component writes and reads
// back unchanged, keeps its arguments' number, redacts the value after a
// secret-looking "--NAME" flag, and never lists more names than were given.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collectors/mcp_servers.hpp"
#include "collectors/mod.hpp"
#include "support/fuzz.hpp"
#include "utils/json.hpp"
#include "utils/secret_strip.hpp"

namespace collectors = nimbrel_endpoint_cli::collectors;
namespace mcp = nimbrel_endpoint_cli::collectors::mcp_servers;
namespace json = nimbrel_endpoint_cli::utils::json;

namespace {

// An entry by the rules, from the strict document.
mcp::McpServerConfig expected_entry(const json::Value& v) {
    if (!v.is_object()) return {};
    mcp::McpServerConfig c;
    std::set<std::string> seen;
    for (const json::Member& m : v.members()) {
        const std::string& k = m.key;
        if (k != "url" && k != "type" && k != "command" && k != "args" && k != "env" && k != "headers") continue;
        if (!seen.insert(k).second) return {};
        const json::Value& x = m.value;
        if (x.is_null()) continue;
        if (k == "url" || k == "type" || k == "command") {
            if (!x.is_string()) return {};
            (k == "url" ? c.url : k == "type" ? c.type : c.command) = x.as_string();
        } else if (k == "args") {
            if (!x.is_array()) return {};
            std::vector<std::string> args;
            for (const json::Value& a : x.items()) {
                if (!a.is_string()) return {};
                args.push_back(a.as_string());
            }
            c.args = std::move(args);
        } else {
            if (!x.is_object()) return {};
            std::vector<std::string> names;
            std::set<std::string> once;
            for (const json::Member& n : x.members()) {
                if (!n.value.is_string()) return {};
                if (once.insert(n.key).second) names.push_back(n.key);
            }
            (k == "env" ? c.env : c.headers) = std::move(names);
        }
    }
    return c;
}

mcp::ServerMap expected_map(const json::Value& object) {
    mcp::ServerMap out;
    std::map<std::string, std::size_t> index;
    for (const json::Member& m : object.members()) {
        mcp::ServerEntry e{m.key, expected_entry(m.value)};
        auto [it, fresh] = index.emplace(m.key, out.size());
        if (fresh) out.push_back(std::move(e));
        else out[it->second] = std::move(e);
    }
    return out;
}

std::optional<mcp::McpConfigFile> expected_file(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc.ok() || !doc->is_object()) return std::nullopt;
    mcp::McpConfigFile f;
    bool saw_servers = false, saw_mcp = false;
    for (const json::Member& m : doc->members()) {
        if (m.key != "servers" && m.key != "mcpServers") continue;
        bool& saw = m.key == "servers" ? saw_servers : saw_mcp;
        if (saw) return std::nullopt;
        saw = true;
        if (m.value.is_null()) continue;
        if (!m.value.is_object()) return std::nullopt;
        (m.key == "servers" ? f.servers : f.mcp_servers) = expected_map(m.value);
    }
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = nimbrel_fuzz::as_text(data, size);
    const std::optional<mcp::McpConfigFile> file = mcp::parse_mcp_config(text);
    FUZZ_CHECK(file == expected_file(text));
    if (!file) return 0;
    const std::optional<mcp::ServerMap> merged = mcp::merged_servers(*file);
    FUZZ_CHECK(merged.has_value() == (file->servers || file->mcp_servers));
    if (!merged) return 0;
    std::set<std::string> names;
    for (const mcp::ServerEntry& e : *merged) FUZZ_CHECK(names.insert(e.name).second);
    if (file->servers) {
        for (std::size_t i = 0; i < file->servers->size(); ++i) FUZZ_CHECK((*merged)[i] == (*file->servers)[i]);
    }
    std::vector<collectors::Component> out;
    mcp::add_servers("/home/u/.cursor/mcp.json", out, *merged);
    FUZZ_CHECK(out.size() == merged->size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto& d = std::get<collectors::McpServerDetails>(*out[i].details);
        const mcp::McpServerConfig& c = (*merged)[i].config;
        const std::vector<std::string> args = c.args.value_or(std::vector<std::string>{});
        FUZZ_CHECK(d.args.size() == args.size());
        for (std::size_t a = 1; a < args.size(); ++a) {
            if (args[a - 1].size() > 2 && args[a - 1].compare(0, 2, "--") == 0 &&
                args[a - 1].find('=') == std::string::npos &&
                nimbrel_endpoint_cli::utils::secret_strip::is_secret_param(std::string_view(args[a - 1]).substr(2))) {
                FUZZ_CHECK(d.args[a] == mcp::kRedacted);
            }
        }
        FUZZ_CHECK(d.env.size() == c.env.value_or(std::vector<std::string>{}).size());
        FUZZ_CHECK(d.header_keys.size() == c.headers.value_or(std::vector<std::string>{}).size());
        FUZZ_CHECK(d.env_keys.empty() && !d.source_context);
        FUZZ_CHECK(d.source.has_value() == c.url.has_value());
        FUZZ_CHECK(d.server_type == mcp::server_type(c));
    }
    auto back = collectors::components_from_json_text(collectors::components_to_json_text(out));
    FUZZ_CHECK(back.ok() && *back == out);
    return 0;
}
