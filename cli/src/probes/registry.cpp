// The probe table and the one probe type that runs any row of it.
#include "probes/registry.hpp"

#include <memory>
#include <utility>

#include "alerts/node_config.hpp"
#include "alerts/tessit.hpp"
#include "cache/dir_scan.hpp"
#include "collectors/agent_skills.hpp"
#include "collectors/agents.hpp"
#include "collectors/cli_agents.hpp"
#include "collectors/mcp_servers.hpp"
#include "collectors/browser_extensions.hpp"
#include "collectors/homebrew.hpp"
#include "collectors/ide_extensions.hpp"
#include "collectors/npm.hpp"
#include "collectors/pnpm.hpp"
#include "collectors/pypi.hpp"
#include "collectors/yarn.hpp"
#include "probes/mod.hpp"
#include "utils/fs_identity.hpp"

namespace nimbrel_endpoint_cli::probes {

namespace {

using collectors::Component;
using collectors::Context;
using collectors::Home;

// ---------------------------------------------------------------------------
// What each probe runs

constexpr CollectorRow kHomebrewCollectors[] = {
    machine<collectors::homebrew::HomebrewCollector>(),
};

// Order matters here: the merge keeps the first component of a package URL, so a package found by
// the global collector and again in a project keeps the global entry and gains the project's
// paths. The per-home prefixes are joined to the home label, giving a warning source such as
// "project:/home/a".
constexpr CollectorRow kNodeCollectors[] = {
    machine<collectors::npm::NpmCollector>("global"),
    machine<collectors::yarn::YarnGlobalCollector>("yarn_global"),
    machine<collectors::pnpm::PnpmGlobalCollector>("pnpm_global"),
    per_home<collectors::npm::NpmUserScopedCollector>("user_scoped:"),
    per_home<collectors::npm::NpmProjectCollector>("project:"),
};

constexpr CollectorRow kPythonCollectors[] = {
    machine<collectors::pypi::PypiCollector>("global"),
    per_home<collectors::pypi::PypiUserScopedCollector>("user_scoped:"),
    per_home<collectors::pypi::PypiProjectCollector>("project:"),
};

// With no label given, the row's label is null and a warning from this collector names the probe
// but no source.
constexpr CollectorRow kAgentsCollectors[] = {
    machine<collectors::agents::AgentsCollector>(),
};

constexpr CollectorRow kCliAgentsCollectors[] = {
    machine<collectors::cli_agents::CliAgentCollector>(),
};

// The run's working directory is read with the first home (Home::project_dir).
constexpr CollectorRow kMcpServersCollectors[] = {
    per_home<collectors::mcp_servers::McpServerCollector>(""),
};

// The empty prefix makes the home label alone the warning's source. It has to be "" rather than
// null, because run_collectors appends the home label to it without a check.
constexpr CollectorRow kAgentSkillsCollectors[] = {
    per_home<collectors::agent_skills::AgentSkillCollector>(""),
};

constexpr CollectorRow kBrowserExtensionCollectors[] = {
    per_home<collectors::browser_extensions::BrowserExtensionCollector>(""),
};

constexpr CollectorRow kIdeExtensionCollectors[] = {
    per_home<collectors::ide_extensions::IdeExtensionCollector>(""),
};

// Reduces the homes to their paths, in the same order, which is the form both alert engines are
// built from.
std::vector<std::filesystem::path> home_paths(const ProbeInputs& inputs) {
    std::vector<std::filesystem::path> paths;
    paths.reserve(inputs.homes.size());
    for (const Home& home : inputs.homes) paths.push_back(home.path);
    return paths;
}

Result<std::vector<alerts::Alert>> node_config_engine(const ProbeInputs& inputs) {
    using namespace alerts::node_config;
    return NodeConfigAlertEngine(inputs.homes, std::make_unique<RealVersionDetector>()).run();
}

// The optional path is handed on as it is, so the engine itself sees whether one was given.
Result<std::vector<alerts::Alert>> tessit_engine(const ProbeInputs& inputs) {
    return alerts::tessit::TessitAlertEngine(home_paths(inputs), inputs.tessit_path).run();
}

// Short names that keep the table readable. In this namespace Alert is therefore the kind
// constant, and the record type has to be written alerts::Alert.
constexpr auto Asset = OutputKind::Asset;
constexpr auto Alert = OutputKind::Alert;
constexpr auto ByPaths = MergeMode::ByPaths;

constexpr ProbeDefinition kProbes[] = {
    {"agents", Asset, ByPaths, kAgentsCollectors, nullptr},
    {"cli_agents", Asset, ByPaths, kCliAgentsCollectors, nullptr},
    {"homebrew", Asset, ByPaths, kHomebrewCollectors, nullptr},
    {"node", Asset, ByPaths, kNodeCollectors, nullptr},
    {"python", Asset, ByPaths, kPythonCollectors, nullptr},
    {"mcp_servers", Asset, MergeMode::KeepAll, kMcpServersCollectors, nullptr},
    {"browser_extensions", Asset, ByPaths, kBrowserExtensionCollectors, nullptr},
    {"ide_extensions", Asset, ByPaths, kIdeExtensionCollectors, nullptr},
    {"agent_skills", Asset, ByPaths, kAgentSkillsCollectors, nullptr},
    {"node_config", Alert, ByPaths, {}, &node_config_engine},
    {"tessit", Alert, ByPaths, {}, &tessit_engine},
};

// ---------------------------------------------------------------------------
// Running a row

// One collector row as a collector value for collect_or_warn.
struct RowCollector {
    // The references and the pointer are borrowed. Each RowCollector is a temporary inside the
    // collect_or_warn call, so what it refers to outlives it. The home is null for a machine-wide
    // row.
    const CollectorRow& row;
    const Context& context;
    const Home* home;
    Result<std::vector<Component>> collect() const { return row.collect(context, home); }
};

// A collector that could not run: its error goes through collect_or_warn.
struct FailedCollector {
    // Held by value, because it is built on the spot from a message; collect() hands out a copy as
    // a failed result.
    Error error;
    Result<std::vector<Component>> collect() const { return error; }
};

// Every per-home collector call of every probe goes through here. When the
// program runs as root it reads the home with the identity of the home's
// owner (their file-system user, group and groups, on this thread and the
// threads the collector starts), so that nothing the owner planted shows
// more than the owner could read; the cache the collector is given works
// as the program, so that the cache file stays root's. A home whose
// owner's identity cannot be taken is not read.
std::vector<Component> collect_in(const Home& home, std::string_view probe, std::string label,
                                  const CollectorRow& row, const Context& context) {
    std::optional<std::string> source(std::move(label));
    // This must stay a named local: it lives until the function returns, so the collector runs and
    // its components are built while the owner's identity is in force.
    const utils::AsOwner as_owner(home.owner);
    if (!as_owner.ok()) {
        return collect_or_warn(probe, source,
                               FailedCollector{Error("cannot read the home as its owner: " + as_owner.error())});
    }
    // Without a switch the program already reads under its own identity, so the context and its
    // cache are used unchanged.
    if (!as_owner.switched()) return collect_or_warn(probe, source, RowCollector{row, context, &home});
    // The wrapped cache goes into a copy, so the shared context keeps its own cache for the homes
    // that follow.
    Context as_home = context;
    as_home.cache = cache::with_program_identity(context.cache);
    return collect_or_warn(probe, source, RowCollector{row, as_home, &home});
}

void append(std::vector<Component>& out, std::vector<Component> more) {
    // The first non-empty batch is taken over whole, with no move of single components; later
    // batches are moved in at the end, which preserves the order.
    if (out.empty()) {
        out = std::move(more);
        return;
    }
    out.reserve(out.size() + more.size());
    for (auto& c : more) out.push_back(std::move(c));
}

// Gathers the components of one probe in two passes over the same rows: machine-wide rows first,
// then all per-home rows for one home before the next home starts. The order decides the outcome
// of the merge, which keeps the first entry of a package URL. A failing collector is logged and
// adds nothing, and the others still run. With no homes the second pass does nothing.
std::vector<Component> run_collectors(const ProbeDefinition& probe, const ProbeInputs& inputs) {
    std::vector<Component> all;
    for (const CollectorRow& row : probe.collectors) {
        if (row.scope != CollectorRow::Scope::Machine) continue;
        std::optional<std::string> label;
        if (row.label != nullptr) label = row.label;
        append(all, collect_or_warn(probe.name, label, RowCollector{row, inputs.context, nullptr}));
    }
    for (std::size_t i = 0; i < inputs.homes.size(); ++i) {
        // The run's working directory goes with the first home only.
        Home home = inputs.homes[i];
        // The home is a copy because the inputs are const and shared by the run's probes. For
        // homes a and b with working directory /w, a gets /w and b gets none, so the directory is
        // not collected twice.
        home.project_dir = i == 0 ? inputs.context.working_dir : std::nullopt;
        const std::string label = home_label(home.path);
        for (const CollectorRow& row : probe.collectors) {
            if (row.scope != CollectorRow::Scope::PerHome) continue;
            append(all, collect_in(home, probe.name, row.label + label, row, inputs.context));
        }
    }
    return all;
}

// Binds one table row to the run's inputs. The row is held by reference, which is valid because
// build_probes passes elements of the static table; the inputs are owned jointly, so they last as
// long as any probe that uses them.
class TableProbe final : public Probe {
public:
    TableProbe(const ProbeDefinition& definition, std::shared_ptr<const ProbeInputs> inputs)
        : definition_(definition), inputs_(std::move(inputs)) {}

    std::string_view name() const override { return definition_.name; }

    Result<ProbeOutput> run() override { return run_probe(definition_, *inputs_); }

private:
    const ProbeDefinition& definition_;
    std::shared_ptr<const ProbeInputs> inputs_;
};

}  // namespace

// The two kinds fail differently: an engine's error becomes the probe's error, while a component
// probe always gives a value, with an empty list if every collector failed.
Result<ProbeOutput> run_probe(const ProbeDefinition& probe, const ProbeInputs& inputs) {
    if (probe.kind == OutputKind::Alert) {
        auto alerts = probe.engine(inputs);
        if (!alerts.ok()) return std::move(alerts).error();
        return ProbeOutput::alerts(std::move(alerts).value());
    }
    std::vector<Component> all = run_collectors(probe, inputs);
    if (probe.merge == MergeMode::ByPaths) all = merge_components_by_paths(std::move(all));
    return ProbeOutput::components(std::move(all));
}

// The span views the static table, so it stays valid for the whole program and costs no copy.
std::span<const ProbeDefinition> probe_table() { return kProbes; }

std::vector<std::string> probe_names() {
    std::vector<std::string> names;
    for (const ProbeDefinition& p : kProbes) names.emplace_back(p.name);
    return names;
}

// The match is exact, with no trimming or case folding, so the name has to be spelled as in the
// table.
std::optional<OutputKind> probe_kind(std::string_view name) {
    for (const ProbeDefinition& p : kProbes) {
        if (p.name == name) return p.kind;
    }
    return std::nullopt;
}

ProbeList build_probes(const std::vector<collectors::Home>& homes, const collectors::Context& context,
                       const std::optional<std::filesystem::path>& tessit_path) {
    // The arguments are copied once into a shared object, so the probes do not depend on the
    // caller's variables after this returns.
    auto inputs = std::make_shared<ProbeInputs>();
    inputs->homes = homes;
    inputs->context = context;
    inputs->tessit_path = tessit_path;
    ProbeList probes;
    for (const ProbeDefinition& p : kProbes) probes.push_back(std::make_unique<TableProbe>(p, inputs));
    return probes;
}

ProbeList build_probes(const std::vector<std::filesystem::path>& homes, const collectors::Context& context,
                       const std::optional<std::filesystem::path>& tessit_path) {
    // Builds a Home from each path, in order, and leaves the rest to the overload above.
    return build_probes(std::vector<collectors::Home>(homes.begin(), homes.end()), context, tessit_path);
}

}  // namespace nimbrel_endpoint_cli::probes
