#include "collectors/mod.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <thread>

#include "utils/json.hpp"
#include "utils/json_writer.hpp"
#include "utils/walk.hpp"

namespace nimbrel_endpoint_cli::collectors {

namespace json = utils::json;

namespace {

// Indexed by the numeric value of ComponentType, so a new enumerator needs its name at the same
// position: McpServer is 12 and "mcp_server" stands at index 12. A swapped pair still compiles but
// writes wrong types. An initializer shorter than the declared size leaves empty names at the end.
constexpr std::array<std::string_view, 15> kTypeNames = {
    "ai_model", "app", "ci_plugin", "docker", "executable", "oci_image", "webhook", "agent_skill",
    "browser_extension", "cli_agent", "ide", "ide_extension", "mcp_server", "package", "identity",
};

// Same rule as for the type names, with ComponentProvider as the index: Mcp is 13 and "mcp" stands
// at index 13. The array serves writing and reading alike, so renaming an entry also changes which
// stored records can be read.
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
    // The views point at string literals, so they stay valid after the list is returned.
    return {names.begin(), names.end()};
}

Result<PackagePermission> permission_from_json(const json::Value& v) {
    if (!v.is_object()) return json::invalid_type(v, "struct PackagePermission");
    PackagePermission p;
    const json::FieldRule rules[] = {
        {"name", true, json::text_into(p.name)},
        {"value", true, json::text_into(p.value)},
    };
    // The rules write straight into p through references, so p is complete only once read_fields
    // has succeeded.
    Status st = json::read_fields(v, rules);
    if (!st) return std::move(st).error();
    return p;
}

// Null and an array are both accepted: null clears the value, while an empty array is a present
// list without entries. On an error `out` is left as it was, because it is assigned only after the
// whole list has been read.
Status take_permissions(std::optional<std::vector<PackagePermission>>& out, const json::Value& v) {
    if (v.is_null()) {
        out.reset();
        return ok_status();
    }
    auto list = json::read_list<PackagePermission>(v, permission_from_json);
    if (!list) return std::move(list).error();
    out = std::move(list).value();
    return ok_status();
}

// Reads the fields of one details variant through its rules.
template <class Details>
Result<ComponentDetails> read_details(const json::Value& v, Details& d,
                                      std::initializer_list<json::FieldRule> rules) {
    // The span only borrows the array behind the braced list, which lives until the caller's full
    // expression ends; that covers this call, but the rules must not be kept beyond it.
    Status st = json::read_fields(v, std::span<const json::FieldRule>(rules.begin(), rules.size()));
    if (!st) return std::move(st).error();
    // `d` is the caller's own object, the one its rules refer to, which is why it comes in by
    // reference and is moved from only after the rules have run.
    return ComponentDetails(std::move(d));
}

// In this and the following readers the flag in a rule is false for exactly those members that the
// writer may leave out, such as an empty list or an absent text. The keys must match the ones in
// write_json. None of them checks for an object, since details_from_json has done so before
// calling.
Result<ComponentDetails> package_from_json(const json::Value& v) {
    PackageDetails d;
    return read_details(v, d,
                        {{"paths", false, json::list_into(d.paths)},
                         {"permissions", false, [&d](const json::Value& x) { return take_permissions(d.permissions, x); }},
                         {"path", false, json::optional_into(d.path)}});
}

Result<ComponentDetails> mcp_server_from_json(const json::Value& v) {
    McpServerDetails d;
    return read_details(v, d,
                        {{"server_type", true, json::text_into(d.server_type)},
                         {"command", false, json::optional_into(d.command)},
                         {"args", false, json::list_into(d.args)},
                         {"env", false, json::list_into(d.env)},
                         {"source", false, json::optional_into(d.source)},
                         {"header_keys", false, json::list_into(d.header_keys)},
                         {"env_keys", false, json::list_into(d.env_keys)},
                         {"source_context", false, json::optional_into(d.source_context)},
                         {"paths", false, json::list_into(d.paths)}});
}

Result<ComponentDetails> ide_extension_from_json(const json::Value& v) {
    IdeExtensionDetails d;
    return read_details(v, d,
                        {{"publisher", true, json::text_into(d.publisher)},
                         {"source", true, json::text_into(d.source)},
                         {"enabled", true, json::bool_into(d.enabled)},
                         {"paths", false, json::list_into(d.paths)}});
}

Result<ComponentDetails> browser_extension_from_json(const json::Value& v) {
    BrowserExtensionDetails d;
    return read_details(v, d, {{"enabled", true, json::bool_into(d.enabled)}, {"paths", false, json::list_into(d.paths)}});
}

Result<ComponentDetails> ide_from_json(const json::Value& v) {
    IdeDetails d;
    return read_details(v, d, {{"paths", false, json::list_into(d.paths)}});
}

Result<ComponentDetails> cli_agent_from_json(const json::Value& v) {
    CliAgentDetails d;
    return read_details(v, d, {{"paths", false, json::list_into(d.paths)}});
}

Result<ComponentDetails> agent_skill_from_json(const json::Value& v) {
    AgentSkillDetails d;
    return read_details(v, d,
                        {{"agent", true, json::text_into(d.agent)}, {"source_path", true, json::text_into(d.source_path)}});
}

// The reader of each details variant, in the order of kDetailTags.
constexpr std::array<Result<ComponentDetails> (*)(const json::Value&), 7> kDetailReaders = {
    package_from_json, mcp_server_from_json, ide_extension_from_json, browser_extension_from_json,
    ide_from_json,     cli_agent_from_json,  agent_skill_from_json,
};

Result<ComponentDetails> details_from_json(const json::Value& v) {
    if (!v.is_object()) return json::invalid_type(v, "internally tagged enum ComponentDetails");

    // The tag may stand anywhere among the entries: find it first.
    std::optional<std::size_t> tag;
    for (const json::Member& m : v.members()) {
        if (m.key != "type") continue;
        if (tag) return json::duplicate_field("type", m.key_end);
        if (!m.value.is_string()) return json::invalid_type(m.value, "variant identifier");
        tag = details_index_of_tag(m.value.as_string());
        if (!tag) return json::unknown_variant(m.value.as_string(), as_list(kDetailTags), m.value.end());
    }
    if (!tag) return json::missing_field("type", v.end());
    return kDetailReaders[*tag](v);
}

}  // namespace

std::string_view to_string(ComponentType t) {
    const auto i = static_cast<std::size_t>(t);
    // The bound check covers a value cast from outside the enumeration. The fallback "unknown" is
    // not in the table, so it is no name the reader knows.
    return i < kTypeNames.size() ? kTypeNames[i] : std::string_view("unknown");
}

std::string_view to_string(ComponentProvider p) {
    const auto i = static_cast<std::size_t>(p);
    return i < kProviderNames.size() ? kProviderNames[i] : std::string_view("unknown");
}

namespace {

template <class Enum, std::size_t N>
std::optional<Enum> named(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

}  // namespace

std::optional<ComponentType> component_type_named(std::string_view text) {
    return named<ComponentType>(kTypeNames, text);
}

std::optional<ComponentProvider> component_provider_named(std::string_view text) {
    return named<ComponentProvider>(kProviderNames, text);
}

std::string_view details_tag(const ComponentDetails& d) { return kDetailTags[d.index()]; }

std::optional<std::size_t> details_index_of_tag(std::string_view tag) { return named<std::size_t>(kDetailTags, tag); }

// The comparison is exact and case-sensitive, so "Chrome" gives none. Five identifiers share
// Vscode, which means the original identifier cannot be recovered from the provider.
std::optional<ComponentProvider> provider_from_raw(std::string_view identifier) {
    struct Entry {
        std::string_view id;
        ComponentProvider provider;
    };
    // The size has to equal the number of rows: a spare row would have an empty id and the first
    // provider, AiModel, and an empty identifier would then match it.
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
            // The choice is made at compile time because AgentSkillDetails has no `paths` member,
            // and the other branch would not compile for it. The returned pointer refers into `d`
            // and is good only while `d` lives and keeps the same alternative.
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, AgentSkillDetails>) {
                return nullptr;
            } else {
                return &v.paths;
            }
        },
        d);
}

const std::vector<std::string>* details_paths(const ComponentDetails& d) {
    // Casting const away is harmless here, as the other overload only takes an address and the
    // result becomes const again on return.
    return details_paths(const_cast<ComponentDetails&>(d));
}

void write_json(json::Writer& w, const ComponentDetails& d) {
    w.begin_object();
    w.member("type", details_tag(d));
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
    // An empty version leaves no key, and the reader then keeps the default empty text, so the
    // record survives the round trip. The namespace, by contrast, is written even when empty.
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
    // A long list (the paths of a large inventory) is written on several
    // threads, a round of consecutive components at a time, each thread
    // writing its share as the writer would (Writer::continuing), and the
    // shares appended in order: the text is the same, and memory holds one
    // round of it. Between rounds, a writer whose reader stopped stops too.
    constexpr std::size_t kShare = 384;
    const std::size_t threads = std::min<std::size_t>(8, utils::usable_processor_count());
    if (threads < 2 || list.size() < 2 * kShare) {
        for (const Component& c : list) {
            write_json(w, c);
            if (w.spill_failed()) break;
        }
        w.end_array();
        return;
    }
    std::vector<std::string> texts(threads);
    for (std::size_t at = 0; at < list.size() && !w.spill_failed();) {
        const std::size_t round = std::min(list.size() - at, threads * kShare);
        const std::size_t share = (round + threads - 1) / threads;
        const bool first = w.array_empty();
        const auto render = [&](std::size_t t) {
            texts[t].clear();
            const std::size_t from = at + t * share;
            const std::size_t to = std::min(at + round, from + share);
            if (from >= to) return;
            json::Writer part = json::Writer::continuing(texts[t], w, first && t == 0);
            for (std::size_t i = from; i < to; ++i) write_json(part, list[i]);
        };
        std::vector<std::thread> helpers;
        std::size_t t = 1;
        for (; t < threads; ++t) {
            try {
                helpers.emplace_back(render, t);
            } catch (...) {
                break;  // the calling thread writes the rest
            }
        }
        render(0);
        for (std::size_t rest = t; rest < threads; ++rest) render(rest);
        for (std::thread& h : helpers) h.join();
        for (const std::string& text : texts) w.splice(text);
        at += round;
    }
    w.end_array();
}

void release_components(std::vector<Component>& list) {
    constexpr std::size_t kPerThread = 4096;
    const std::size_t n = list.size();
    const auto release = [&list](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) list[i] = Component{};
    };
    const std::size_t threads = std::min<std::size_t>(utils::usable_processor_count(), (n + kPerThread - 1) / kPerThread);
    std::vector<std::thread> helpers;
    const std::size_t step = threads == 0 ? n : (n + threads - 1) / threads;
    std::size_t from = step;
    for (; threads > 1 && from < n; from += step) {
        try {
            helpers.emplace_back(release, from, std::min(n, from + step));
        } catch (...) {
            break;  // the calling thread does the rest
        }
    }
    release(0, std::min(n, step));
    if (from < n) release(from, n);
    for (std::thread& t : helpers) t.join();
}

std::string components_to_json_text(const std::vector<Component>& list) {
    std::string out;
    // The writer fills `out` as it goes; -1 selects the compact layout.
    json::Writer w(out, -1);
    write_json(w, list);
    return out;
}

Result<Component> component_from_json(const json::Value& v) {
    if (!v.is_object()) return json::invalid_type(v, "struct Component");
    Component c;
    // The lambdas and field targets refer to the local `c`, so the rules are usable only inside
    // this function.
    const json::FieldRule rules[] = {
        {"type", true, [&c](const json::Value& f) { return json::take_enum(c.type, f, kTypeNames, "ComponentType"); }},
        {"provider", true,
         [&c](const json::Value& f) { return json::take_enum(c.provider, f, kProviderNames, "ComponentProvider"); }},
        {"namespace", true, json::text_into(c.namespace_)},
        {"name", true, json::text_into(c.name)},
        {"version", false, json::text_into(c.version)},
        {"purl", true, json::text_into(c.purl)},
        {"details", false,
         [&c](const json::Value& f) -> Status {
             // An explicit null means the same as a missing key, although the writer itself only
             // ever omits it.
             if (f.is_null()) {
                 c.details.reset();
                 return ok_status();
             }
             auto d = details_from_json(f);
             if (!d) return std::move(d).error();
             c.details = std::move(d).value();
             return ok_status();
         }},
    };
    Status st = json::read_fields(v, rules);
    if (!st) return std::move(st).error();
    return c;
}

Result<std::vector<Component>> components_from_json(const json::Value& v) {
    return json::read_list<Component>(v, component_from_json);
}

Result<std::vector<Component>> components_from_json_text(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return doc.error();
    // The components hold their text in strings of their own, so the parsed document can be
    // destroyed on return.
    return components_from_json(*doc);
}

}  // namespace nimbrel_endpoint_cli::collectors
