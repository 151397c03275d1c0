#include "collectors/mod.hpp"

#include <array>
#include <functional>

#include "utils/json.hpp"
#include "utils/json_writer.hpp"

namespace nimbrel_endpoint_cli::collectors {

namespace json = utils::json;

namespace {

constexpr std::array<std::string_view, 15> kTypeNames = {
    "ai_model", "app", "ci_plugin", "docker", "executable", "oci_image", "webhook", "agent_skill",
    "browser_extension", "cli_agent", "ide", "ide_extension", "mcp_server", "package", "identity",
};

constexpr std::array<std::string_view, 28> kProviderNames = {
    "ai_model", "any", "azure_pipelines", "bitbucket_pipelines", "buildkite", "circleci", "codecatalyst",
    "docker", "github_actions", "github_app", "gitlab_pipeline", "gitlab_onprem", "webhook", "mcp",
    "brave", "chrome", "edge", "firefox", "cursor", "jetbrains", "vscode", "windsurf",
    "brew", "npm", "pypi", "cli", "agent_skill", "os",
};

// Tags of the details variants, in the order of the ComponentDetails variant.
constexpr std::array<std::string_view, 7> kDetailTags = {
    "package", "mcp_server", "ide_extension", "browser_extension", "ide", "cli_agent", "agent_skill",
};

template <std::size_t N>
std::vector<std::string_view> as_list(const std::array<std::string_view, N>& names) {
    return {names.begin(), names.end()};
}

// Reads a JSON string naming one value of an enumeration (its index).
template <std::size_t N>
Result<std::size_t> read_enum(const json::Value& v, const std::array<std::string_view, N>& names,
                              std::string_view enum_name) {
    if (!v.is_string()) return json::invalid_type(v, "enum " + std::string(enum_name));
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == v.as_string()) return i;
    }
    return json::unknown_variant(v.as_string(), as_list(names), v.end());
}

Result<PackagePermission> permission_from_json(const json::Value& v) {
    if (!v.is_object()) return json::invalid_type(v, "struct PackagePermission");
    static const std::vector<std::string_view> keys = {"name", "value"};
    PackagePermission p;
    std::vector<bool> seen;
    Status st = json::visit_fields(v, keys, seen, [&](std::size_t i, const json::Value& f) -> Status {
        auto s = json::read_string(f);
        if (!s) return s.error();
        (i == 0 ? p.name : p.value) = std::move(*s);
        return ok_status();
    });
    if (!st) return st.error();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!seen[i]) return json::missing_field(keys[i], v.end());
    }
    return p;
}

Result<std::optional<std::vector<PackagePermission>>> permissions_from_json(const json::Value& v) {
    using Out = std::optional<std::vector<PackagePermission>>;
    if (v.is_null()) return Out();
    if (!v.is_array()) return json::invalid_type(v, "a sequence");
    std::vector<PackagePermission> out;
    for (const json::Value& item : v.items()) {
        auto p = permission_from_json(item);
        if (!p) return p.error();
        out.push_back(std::move(*p));
    }
    return Out(std::move(out));
}

using json::take_bool;
using json::take_list;
using json::take_optional;
using json::take_text;

// Reads the fields of one variant. `fields` pairs each key with its sink;
// `required` marks the keys whose absence fails the read.
struct FieldRule {
    std::string_view key;
    bool required;
    std::function<Status(const json::Value&)> take;
};

Status read_variant_fields(const json::Value& object, const std::vector<FieldRule>& fields) {
    std::vector<std::string_view> keys;
    keys.reserve(fields.size());
    for (const FieldRule& f : fields) keys.push_back(f.key);
    std::vector<bool> seen;
    Status st = json::visit_fields(object, keys, seen,
                                   [&](std::size_t i, const json::Value& v) { return fields[i].take(v); });
    if (!st) return st;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) return json::missing_field(fields[i].key, object.end());
    }
    return ok_status();
}

Result<ComponentDetails> details_from_json(const json::Value& v) {
    if (!v.is_object()) return json::invalid_type(v, "internally tagged enum ComponentDetails");

    // The tag may stand anywhere among the entries: find it first.
    std::optional<std::size_t> tag;
    for (const json::Member& m : v.members()) {
        if (m.key != "type") continue;
        if (tag) return json::duplicate_field("type", m.key_end);
        if (!m.value.is_string()) return json::invalid_type(m.value, "variant identifier");
        for (std::size_t i = 0; i < kDetailTags.size(); ++i) {
            if (kDetailTags[i] == m.value.as_string()) tag = i;
        }
        if (!tag) return json::unknown_variant(m.value.as_string(), as_list(kDetailTags), m.value.end());
    }
    if (!tag) return json::missing_field("type", v.end());

    auto list = [](std::vector<std::string>& out) {
        return [&out](const json::Value& x) { return take_list(out, x); };
    };
    auto text = [](std::string& out) {
        return [&out](const json::Value& x) { return take_text(out, x); };
    };
    auto optional = [](std::optional<std::string>& out) {
        return [&out](const json::Value& x) { return take_optional(out, x); };
    };
    auto boolean = [](bool& out) {
        return [&out](const json::Value& x) { return take_bool(out, x); };
    };

    switch (*tag) {
        case 0: {
            PackageDetails d;
            Status st = read_variant_fields(
                v, {{"paths", false, list(d.paths)},
                    {"permissions", false,
                     [&d](const json::Value& x) -> Status {
                         auto p = permissions_from_json(x);
                         if (!p) return p.error();
                         d.permissions = std::move(*p);
                         return ok_status();
                     }},
                    {"path", false, optional(d.path)}});
            if (!st) return st.error();
            return ComponentDetails(std::move(d));
        }
        case 1: {
            McpServerDetails d;
            Status st = read_variant_fields(v, {{"server_type", true, text(d.server_type)},
                                                {"command", false, optional(d.command)},
                                                {"args", false, list(d.args)},
                                                {"env", false, list(d.env)},
                                                {"source", false, optional(d.source)},
                                                {"header_keys", false, list(d.header_keys)},
                                                {"env_keys", false, list(d.env_keys)},
                                                {"source_context", false, optional(d.source_context)},
                                                {"paths", false, list(d.paths)}});
            if (!st) return st.error();
            return ComponentDetails(std::move(d));
        }
        case 2: {
            IdeExtensionDetails d;
            Status st = read_variant_fields(v, {{"publisher", true, text(d.publisher)},
                                                {"source", true, text(d.source)},
                                                {"enabled", true, boolean(d.enabled)},
                                                {"paths", false, list(d.paths)}});
            if (!st) return st.error();
            return ComponentDetails(std::move(d));
        }
        case 3: {
            BrowserExtensionDetails d;
            Status st = read_variant_fields(v, {{"enabled", true, boolean(d.enabled)}, {"paths", false, list(d.paths)}});
            if (!st) return st.error();
            return ComponentDetails(std::move(d));
        }
        case 4: {
            IdeDetails d;
            Status st = read_variant_fields(v, {{"paths", false, list(d.paths)}});
            if (!st) return st.error();
            return ComponentDetails(std::move(d));
        }
        case 5: {
            CliAgentDetails d;
            Status st = read_variant_fields(v, {{"paths", false, list(d.paths)}});
            if (!st) return st.error();
            return ComponentDetails(std::move(d));
        }
        default: {
            AgentSkillDetails d;
            Status st = read_variant_fields(
                v, {{"agent", true, text(d.agent)}, {"source_path", true, text(d.source_path)}});
            if (!st) return st.error();
            return ComponentDetails(std::move(d));
        }
    }
}

}  // namespace

std::string_view to_string(ComponentType t) {
    const auto i = static_cast<std::size_t>(t);
    return i < kTypeNames.size() ? kTypeNames[i] : std::string_view("unknown");
}

std::string_view to_string(ComponentProvider p) {
    const auto i = static_cast<std::size_t>(p);
    return i < kProviderNames.size() ? kProviderNames[i] : std::string_view("unknown");
}

std::optional<ComponentProvider> provider_from_raw(std::string_view identifier) {
    struct Entry {
        std::string_view id;
        ComponentProvider provider;
    };
    static constexpr std::array<Entry, 12> kTable = {{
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
    }};
    for (const Entry& e : kTable) {
        if (e.id == identifier) return e.provider;
    }
    return std::nullopt;
}

std::vector<std::string>* details_paths(ComponentDetails& d) {
    return std::visit(
        [](auto& v) -> std::vector<std::string>* {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, AgentSkillDetails>) {
                return nullptr;
            } else {
                return &v.paths;
            }
        },
        d);
}

const std::vector<std::string>* details_paths(const ComponentDetails& d) {
    return details_paths(const_cast<ComponentDetails&>(d));
}

void write_json(json::Writer& w, const ComponentDetails& d) {
    w.begin_object();
    w.member("type", kDetailTags[d.index()]);
    std::visit(
        [&w](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, PackageDetails>) {
                w.list_member("paths", v.paths);
                if (v.permissions) {
                    w.key("permissions");
                    w.begin_array();
                    for (const PackagePermission& p : *v.permissions) {
                        w.begin_object();
                        w.member("name", p.name);
                        w.member("value", p.value);
                        w.end_object();
                    }
                    w.end_array();
                }
                w.optional_member("path", v.path);
            } else if constexpr (std::is_same_v<T, McpServerDetails>) {
                w.member("server_type", v.server_type);
                w.optional_member("command", v.command);
                w.list_member("args", v.args);
                w.list_member("env", v.env);
                w.optional_member("source", v.source);
                w.list_member("header_keys", v.header_keys);
                w.list_member("env_keys", v.env_keys);
                w.optional_member("source_context", v.source_context);
                w.list_member("paths", v.paths);
            } else if constexpr (std::is_same_v<T, IdeExtensionDetails>) {
                w.member("publisher", v.publisher);
                w.member("source", v.source);
                w.key("enabled");
                w.boolean(v.enabled);
                w.list_member("paths", v.paths);
            } else if constexpr (std::is_same_v<T, BrowserExtensionDetails>) {
                w.key("enabled");
                w.boolean(v.enabled);
                w.list_member("paths", v.paths);
            } else if constexpr (std::is_same_v<T, AgentSkillDetails>) {
                w.member("agent", v.agent);
                w.member("source_path", v.source_path);
            } else {
                w.list_member("paths", v.paths);
            }
        },
        d);
    w.end_object();
}

void write_json(json::Writer& w, const Component& c) {
    w.begin_object();
    w.member("type", to_string(c.type));
    w.member("provider", to_string(c.provider));
    w.member("namespace", c.namespace_);
    w.member("name", c.name);
    if (!c.version.empty()) w.member("version", c.version);
    w.member("purl", c.purl);
    if (c.details) {
        w.key("details");
        write_json(w, *c.details);
    }
    w.end_object();
}

void write_json(json::Writer& w, const std::vector<Component>& list) {
    w.begin_array();
    for (const Component& c : list) write_json(w, c);
    w.end_array();
}

std::string components_to_json_text(const std::vector<Component>& list) {
    std::string out;
    json::Writer w(out, -1);
    write_json(w, list);
    return out;
}

Result<Component> component_from_json(const json::Value& v) {
    if (!v.is_object()) return json::invalid_type(v, "struct Component");
    static const std::vector<std::string_view> keys = {"type", "provider", "namespace", "name",
                                                       "version", "purl", "details"};
    Component c;
    std::vector<bool> seen;
    Status st = json::visit_fields(v, keys, seen, [&](std::size_t i, const json::Value& f) -> Status {
        switch (i) {
            case 0: {
                auto t = read_enum(f, kTypeNames, "ComponentType");
                if (!t) return t.error();
                c.type = static_cast<ComponentType>(*t);
                return ok_status();
            }
            case 1: {
                auto p = read_enum(f, kProviderNames, "ComponentProvider");
                if (!p) return p.error();
                c.provider = static_cast<ComponentProvider>(*p);
                return ok_status();
            }
            case 2: return take_text(c.namespace_, f);
            case 3: return take_text(c.name, f);
            case 4: return take_text(c.version, f);
            case 5: return take_text(c.purl, f);
            default: {
                if (f.is_null()) {
                    c.details.reset();
                    return ok_status();
                }
                auto d = details_from_json(f);
                if (!d) return d.error();
                c.details = std::move(*d);
                return ok_status();
            }
        }
    });
    if (!st) return st.error();
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u}) {
        if (!seen[i]) return json::missing_field(keys[i], v.end());
    }
    return c;
}

Result<std::vector<Component>> components_from_json(const json::Value& v) {
    return json::read_list<Component>(v, component_from_json);
}

Result<std::vector<Component>> components_from_json_text(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return doc.error();
    return components_from_json(*doc);
}

}  // namespace nimbrel_endpoint_cli::collectors
