// MCP servers: the servers that AI coding tools of one home are configured to
// start or reach, one component per server entry of every configuration
// file, without any of their secrets.
//
// Two kinds of files are read. Files of the "mcp.json" kind (Cursor,
// Windsurf, the VS Code family, the workspace file of the project
// directory) hold "servers" and "mcpServers" maps. The two claude-shaped
// files (".claude.json" and ".claude/settings.json") hold a top-level
// "mcpServers" map and one per project under "projects".
//
// The readers take what they need from the JSON parser's events and build
// no document: of a server entry only its six known members are kept, and
// of "env" and "headers" only the names, so a secret value never leaves the
// parser and a large file (a claude-shaped file keeps a history per
// project) costs little memory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/mod.hpp"
#include "collectors/support.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::collectors::mcp_servers {

inline constexpr const char* kTarget = "nimbrel_endpoint_cli::collectors::mcp_servers";

// What replaces a secret value inside an argument.
inline constexpr std::string_view kRedacted = "REDACTED";

// One server entry as configured. Every field is optional; a null counts as
// absent. Of "env" and "headers" only the names are kept (in document order,
// each name once).
struct McpServerConfig {
    std::optional<std::string> url;
    std::optional<std::string> type;
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;
    std::optional<std::vector<std::string>> env;
    std::optional<std::vector<std::string>> headers;
    bool operator==(const McpServerConfig&) const = default;
};

// A named entry of a server map. An entry whose value cannot be decoded
// (not an object, one of the six members given twice or of the wrong kind
// anywhere, a value in "env" or "headers" that is not text) has every field
// absent; it is still an entry.
struct ServerEntry {
    std::string name;
    McpServerConfig config;
    bool operator==(const ServerEntry&) const = default;
};

// A server map in document order; a name given twice keeps its first place
// and its later entry.
using ServerMap = std::vector<ServerEntry>;

// A file of the "mcp.json" kind: a JSON object with the optional members
// "servers" and "mcpServers" (each an object or null); other members are
// ignored.
struct McpConfigFile {
    std::optional<ServerMap> servers;
    std::optional<ServerMap> mcp_servers;
    bool operator==(const McpConfigFile&) const = default;
};

// Reads a file of the "mcp.json" kind. None when the text is not one JSON
// value (only JSON white space may follow it; a byte-order mark is refused),
// is nested deeper than the JSON reader's limit, is not an object, gives
// "servers" or "mcpServers" twice, or gives either a value that is neither
// an object nor null.
std::optional<McpConfigFile> parse_mcp_config(std::string_view text);

// The entries of "servers", then those of "mcpServers" whose name "servers"
// does not hold; none when the file has neither member.
std::optional<ServerMap> merged_servers(const McpConfigFile& file);

// What a claude-shaped file holds: any JSON value, of which the top-level
// "mcpServers" and each project's "mcpServers" are read. A member given
// twice counts with its last value, as with JSON.parse.
struct ClaudeShape {
    // The top-level "mcpServers": missing (or the file's value is not an
    // object), present but not an object, or a map.
    enum class Top { Absent, NotAMap, Map };
    Top top = Top::Absent;
    ServerMap top_servers;

    struct Project {
        std::string key;  // the project directory as written
        ServerMap servers;
        bool operator==(const Project&) const = default;
    };
    // The members of "projects" (when it is an object) whose "mcpServers" is
    // an object, in ascending byte order of their keys.
    std::vector<Project> projects;
    bool operator==(const ClaudeShape&) const = default;
};

// Reads a claude-shaped file; none when the text is not one JSON value (as
// for parse_mcp_config).
std::optional<ClaudeShape> parse_claude_shape(std::string_view text);

// One token of a JSON Pointer: "~" written "~0" and "/" written "~1".
std::string json_pointer_token(std::string_view token);

// The label of the servers of one project of a claude-shaped file:
// "{file}#/projects/{key}/mcpServers" with the key as a JSON Pointer token.
std::string project_label(std::string_view file_label, std::string_view project_key);

// The arguments without their secrets. After the argument "--NAME" whose
// NAME looks like a secret parameter name (utils::secret_strip::is_secret_param),
// the next argument is "REDACTED". An argument "NAME=VALUE" or "--NAME=VALUE"
// keeps its NAME; its VALUE is "REDACTED" when NAME looks like a secret and
// otherwise loses its secrets as an argument does. Any other argument (and
// such a VALUE) in header form, "NAME: VALUE" with a secret-looking NAME
// (Authorization: Bearer ...), keeps "NAME:" and has "REDACTED" for VALUE;
// otherwise it goes through utils::secret_strip::strip_url_secrets, and is
// kept as written when that removes nothing.
std::vector<std::string> redact_args(const std::vector<std::string>& args);

// The server's type: its own "type" when present (also when empty), else
// "stdio" with a command, else "http" with a URL, else "stdio".
std::string server_type(const McpServerConfig& config);

// The component of one server entry found at `label`. Its `source` is the
// URL without its secrets; a URL that does not parse is shown without what
// could be its user information and without anything from "?" or "#" on.
Component server_component(const ServerEntry& entry, const std::string& label);

// Appends the component of every entry of `servers`, in map order.
void add_servers(const std::string& label, std::vector<Component>& out, const ServerMap& servers);

// The configuration files of one home, and the workspace file of the
// home's project directory (Home::project_dir: the run hands the working
// directory to its first home only, so that the workspace file is read once
// per run however many homes are scanned).
class McpServerCollector {
public:
    McpServerCollector(const Context& context, Home home) : context_(context), home_(std::move(home)) {}

    // The components of every file, in the order of their files; never an error.
    Result<std::vector<Component>> collect() const;

    // Reads one file of the "mcp.json" kind, given by its path (its folder
    // is opened through links), and appends its servers.
    void collect_from_path(const std::filesystem::path& path, std::vector<Component>& out) const;

    // The files of the "mcp.json" kind, in the order they are read.
    std::vector<std::filesystem::path> mcp_json_paths() const;
    // The claude-shaped files, in the order they are read.
    std::vector<std::filesystem::path> claude_paths() const;

private:
    // The file `rel` below the folder `dir`, shown as `path`.
    void collect_mcp_json(const Result<utils::Dir, utils::ReadError>& dir, std::string_view rel,
                          const std::filesystem::path& path, std::vector<Component>& out) const;
    // The claude-shaped file `rel` below the home.
    void collect_claude_shape(const Result<utils::Dir, utils::ReadError>& home, std::string_view rel,
                              std::vector<Component>& out) const;

    Context context_;
    Home home_;
};

}  // namespace nimbrel_endpoint_cli::collectors::mcp_servers
