// The component records shared by every collector, probe, the envelope and
// the scan cache, with their JSON writer and reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::utils::json {
class Value;
class Writer;
}  // namespace nimbrel_endpoint_cli::utils::json

namespace nimbrel_endpoint_cli::collectors {

enum class ComponentType {
    AiModel, App, CiPlugin, Docker, Executable, OciImage, Webhook, AgentSkill,
    BrowserExtension, CliAgent, Ide, IdeExtension, McpServer, Package, Identity,
};

enum class ComponentProvider {
    AiModel, Any, AzurePipelines, BitbucketPipelines, Buildkite, Circleci, Codecatalyst, Docker,
    GithubActions, GithubApp, GitlabPipeline, GitlabOnprem, Webhook, Mcp, Brave, Chrome, Edge,
    Firefox, Cursor, Jetbrains, Vscode, Windsurf, Brew, Npm, Pypi, Cli, AgentSkill, Os,
};

std::string_view to_string(ComponentType t);
std::string_view to_string(ComponentProvider p);
// The values named by those texts (exactly); none for any other text.
std::optional<ComponentType> component_type_named(std::string_view text);
std::optional<ComponentProvider> component_provider_named(std::string_view text);

// Maps a browser or IDE identifier to its provider ("vscode-insiders" ->
// Vscode, ...); any other text gives none.
std::optional<ComponentProvider> provider_from_raw(std::string_view identifier);

struct PackagePermission {
    std::string name;
    std::string value;
    bool operator==(const PackagePermission&) const = default;
};

struct PackageDetails {
    std::vector<std::string> paths;
    std::optional<std::vector<PackagePermission>> permissions;
    std::optional<std::string> path;
    bool operator==(const PackageDetails&) const = default;
};

struct McpServerDetails {
    std::string server_type;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::optional<std::string> source;
    std::vector<std::string> header_keys;
    std::vector<std::string> env_keys;
    std::optional<std::string> source_context;
    std::vector<std::string> paths;
    bool operator==(const McpServerDetails&) const = default;
};

struct IdeExtensionDetails {
    std::string publisher;
    std::string source;
    bool enabled = false;
    std::vector<std::string> paths;
    bool operator==(const IdeExtensionDetails&) const = default;
};

struct BrowserExtensionDetails {
    bool enabled = false;
    std::vector<std::string> paths;
    bool operator==(const BrowserExtensionDetails&) const = default;
};

struct IdeDetails {
    std::vector<std::string> paths;
    bool operator==(const IdeDetails&) const = default;
};

struct CliAgentDetails {
    std::vector<std::string> paths;
    bool operator==(const CliAgentDetails&) const = default;
};

struct AgentSkillDetails {
    std::string agent;
    std::string source_path;
    bool operator==(const AgentSkillDetails&) const = default;
};

// The kind-specific part of a component; JSON tag "type" names the variant.
using ComponentDetails = std::variant<PackageDetails, McpServerDetails, IdeExtensionDetails,
                                      BrowserExtensionDetails, IdeDetails, CliAgentDetails,
                                      AgentSkillDetails>;

// The tag ("type") of a details variant, and the variant index of a tag
// (none for any other text).
std::string_view details_tag(const ComponentDetails& d);
std::optional<std::size_t> details_index_of_tag(std::string_view tag);

// The path list of a details value; null for AgentSkill details.
std::vector<std::string>* details_paths(ComponentDetails& d);
const std::vector<std::string>* details_paths(const ComponentDetails& d);

struct Component {
    ComponentType type = ComponentType::Package;
    ComponentProvider provider = ComponentProvider::Any;
    std::string namespace_;  // JSON key "namespace"
    std::string name;
    std::string version;     // omitted from JSON when empty
    std::string purl;
    std::optional<ComponentDetails> details;
    bool operator==(const Component&) const = default;
};

// JSON writing, in the writer's layout (compact or indented): keys in field
// order, `version` left out when empty, `details` when absent; inside the
// details the tag "type" first, every empty list and absent text left out.
// Text that is not valid UTF-8 is written with U+FFFD.
void write_json(utils::json::Writer& w, const Component& c);
void write_json(utils::json::Writer& w, const ComponentDetails& d);
void write_json(utils::json::Writer& w, const std::vector<Component>& list);

// Lets go of what the components hold (the list keeps its length, every
// component left empty), on several threads at once when the list is long:
// a large inventory is hundreds of thousands of small allocations, made by
// the walk's threads, and freeing them from one thread takes longer than
// collecting them from the cache.
void release_components(std::vector<Component>& list);

// Compact JSON text of a list of components.
std::string components_to_json_text(const std::vector<Component>& list);

// JSON reading from the strict reader's document. Errors carry the record
// reader's message and " at line {} column {}".
Result<Component> component_from_json(const utils::json::Value& v);
Result<std::vector<Component>> components_from_json(const utils::json::Value& v);
// Parses JSON text holding an array of components.
Result<std::vector<Component>> components_from_json_text(std::string_view text);

}  // namespace nimbrel_endpoint_cli::collectors
