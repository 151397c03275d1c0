/*
 * Runs the probes one after another in list order and turns each outcome into either a named run
 * or a failure record, so one failing probe does not keep the others from running. A successful
 * output is also written to the cache when there is one. The merge function takes such runs and
 * fills the gaps from the cache, following the registered order and not the order of the runs.
 */
#include "coordinator.hpp"

#include <unordered_map>

#include "log.hpp"

namespace nimbrel_endpoint_cli {

namespace {
constexpr const char* kTarget = "nimbrel_endpoint_cli::coordinator";
}

publish::EbomRun ebom_run_from_output(std::string_view probe, ProbeOutput output) {
    return publish::EbomRun{std::string(probe), std::move(output)};
}

CoordinatorResult Coordinator::run() const {
    CoordinatorResult result;
    result.runs.reserve(probes_.size());
    for (const auto& probe : probes_) {
        const std::string name(probe->name());
        NLOG_DEBUG(kTarget, "running probe", log::field("probe", name));
        auto outcome = probe->run();
        if (!outcome.ok()) {
            NLOG_WARN(kTarget, "probe failed", log::field("probe", name),
                      log::display("error", outcome.error().display()));
            result.failures.push_back(ProbeFailure{name, std::move(outcome).error()});
            continue;
        }
        // The cache must be served first, because the next line moves the output away. A failed
        // probe never gets here, so this loop leaves its earlier cached output untouched.
        if (cache_) cache_->put_probe_output(name, outcome.value());
        result.runs.push_back(ebom_run_from_output(name, std::move(outcome).value()));
    }
    return result;
}

std::vector<publish::EbomRun> merge_runs_with_cache(std::vector<publish::EbomRun> fresh,
                                                    const std::vector<std::string>& registered,
                                                    cache::ScanCache& cache) {
    bool fresh_components = false;
    bool fresh_alerts = false;
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        (fresh[i].is_components() ? fresh_components : fresh_alerts) = true;
        index[fresh[i].tool_id] = i;  // a later run with the same name wins
    }
    std::vector<publish::EbomRun> merged;
    merged.reserve(registered.size());
    for (const auto& name : registered) {
        // A fresh run under an unregistered name is not merged, though its kind still counts
        // below. With only component runs in `fresh`, a cached alerts output is left out.
        auto it = index.find(name);
        if (it != index.end()) {
            merged.push_back(std::move(fresh[it->second]));
            index.erase(it);
            continue;
        }
        auto stored = cache.get_probe_output(name);
        if (!stored) continue;
        if ((stored->is_components() && fresh_components) || (stored->is_alerts() && fresh_alerts)) {
            merged.push_back(ebom_run_from_output(name, std::move(*stored)));
        }
    }
    return merged;
}

}  // namespace nimbrel_endpoint_cli
