// The probe table: every probe of the registry, in registry order, with its
// kind, how its components merge and what it runs.
//
// A component probe lists its collectors. Those that read the machine as a
// whole run first, once each; then, for each home in order, those that read
// one home. An alert probe names its engine. Adding a probe is one row of
// the table (registry.cpp); adding a collector to a probe is one line of its
// collector list.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/mod.hpp"
#include "collectors/mod.hpp"
#include "collectors/support.hpp"
#include "probe_output.hpp"
#include "probes/mod.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::probes {

// What every probe of one run is built from.
struct ProbeInputs {
    std::vector<collectors::Home> homes;  // in the order they were resolved
    collectors::Context context;          // the machine, the limits and the run's cache
    std::optional<std::filesystem::path> tessit_path;  // --tessit-path
};

// How a component probe folds its collectors' components.
enum class MergeMode {
    ByPaths,  // merge_components_by_paths
    KeepAll,  // every entry stays, even with a repeated package URL
};

// One collector of a component probe.
struct CollectorRow {
    enum class Scope { Machine, PerHome };
    using Collect = Result<std::vector<collectors::Component>> (*)(const collectors::Context&,
                                                                  const collectors::Home*);
    Scope scope;
    // Machine: the source label of the collector's warning, or null for none.
    // PerHome: the text put before the home label ("" for the label alone).
    const char* label;
    // Builds the collector (the home is null for a machine-wide one) and
    // runs it.
    Collect collect;
};

template <class Collector>
Result<std::vector<collectors::Component>> collect_machine(const collectors::Context& context,
                                                           const collectors::Home*) {
    return Collector(context).collect();
}

template <class Collector>
Result<std::vector<collectors::Component>> collect_in_home(const collectors::Context& context,
                                                           const collectors::Home* home) {
    return Collector(context, *home).collect();
}

// A collector built from the context alone, run once per probe run.
template <class Collector>
constexpr CollectorRow machine(const char* label = nullptr) {
    return {CollectorRow::Scope::Machine, label, &collect_machine<Collector>};
}

// A collector built from the context and one home, run for every home.
template <class Collector>
constexpr CollectorRow per_home(const char* label_prefix) {
    return {CollectorRow::Scope::PerHome, label_prefix, &collect_in_home<Collector>};
}

// Runs an alert engine over the run's inputs.
using AlertEngineRun = Result<std::vector<alerts::Alert>> (*)(const ProbeInputs&);

struct ProbeDefinition {
    std::string_view name;  // its key in --probe, tool_id and the probe cache
    OutputKind kind;
    MergeMode merge;                            // components only
    std::span<const CollectorRow> collectors;   // components only
    AlertEngineRun engine;                      // alerts only
};

// Runs one probe: a component probe runs its machine-wide collectors in
// order, then for each home its per-home collectors in order, each through
// collect_or_warn with the probe's name and the row's label, and merges the
// components as the row says; an alert probe runs its engine, whose error
// is the probe's error unchanged.
Result<ProbeOutput> run_probe(const ProbeDefinition& probe, const ProbeInputs& inputs);

// Every probe, in registry order.
std::span<const ProbeDefinition> probe_table();

// The registry's names, in order.
std::vector<std::string> probe_names();

// The kind of the registered probe with this name; none for another name.
std::optional<OutputKind> probe_kind(std::string_view name);

// The probes of the table, in registry order, sharing one copy of the inputs.
ProbeList build_probes(const std::vector<collectors::Home>& homes, const collectors::Context& context,
                       const std::optional<std::filesystem::path>& tessit_path);
// The same for homes read with the program's own identity.
ProbeList build_probes(const std::vector<std::filesystem::path>& homes, const collectors::Context& context,
                       const std::optional<std::filesystem::path>& tessit_path);

}  // namespace nimbrel_endpoint_cli::probes
