// Runs the selected probes one after another and merges their runs with the
// outputs remembered in the probe cache.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cache/mod.hpp"
#include "probes/mod.hpp"
#include "publish/run.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli {

struct ProbeFailure {
    std::string probe;
    Error error;
};

struct CoordinatorResult {
    std::vector<publish::EbomRun> runs;
    std::vector<ProbeFailure> failures;
};

class Coordinator {
public:
    Coordinator(probes::ProbeList probes, cache::SharedCache cache)
        : probes_(std::move(probes)), cache_(std::move(cache)) {}
    CoordinatorResult run() const;

private:
    probes::ProbeList probes_;
    cache::SharedCache cache_;  // may be null: nothing is written
};

publish::EbomRun ebom_run_from_output(std::string_view probe, ProbeOutput output);

// For every registered name in order: the fresh run, or else the cached
// output when its kind is among the fresh runs' kinds.
std::vector<publish::EbomRun> merge_runs_with_cache(std::vector<publish::EbomRun> fresh,
                                                    const std::vector<std::string>& registered,
                                                    cache::ScanCache& cache);

}  // namespace nimbrel_endpoint_cli
