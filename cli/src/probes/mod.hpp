// Probes: named units of collection, and the helpers they share.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/mod.hpp"
#include "log.hpp"
#include "probe_output.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::probes {

inline constexpr const char* kTarget = "nimbrel_endpoint_cli::probes";

class Probe {
public:
    virtual ~Probe() = default;
    // The probe's stable name: its key in --probe, tool_id and the probe cache.
    virtual std::string_view name() const = 0;
    virtual Result<ProbeOutput> run() = 0;
};

using ProbeList = std::vector<std::unique_ptr<Probe>>;

// Runs one collector; a failure is logged as WARN "collector failed" and
// contributes nothing.
template <class Collector>
std::vector<collectors::Component> collect_or_warn(std::string_view probe, const std::optional<std::string>& source,
                                                   Collector&& collector) {
    auto result = collector.collect();
    if (result.ok()) return std::move(result).value();
    if (source) {
        NLOG_WARN(kTarget, "collector failed", log::field("probe", probe), log::field("source", *source),
                  log::display("error", result.error().display()));
    } else {
        NLOG_WARN(kTarget, "collector failed", log::field("probe", probe),
                  log::display("error", result.error().display()));
    }
    return {};
}

// Keeps the first component of each package URL, in first-seen order; later
// duplicates contribute their paths (or their details, where the first has
// none of its own).
std::vector<collectors::Component> merge_components_by_paths(std::vector<collectors::Component> components);

// The home path as text, with bytes that are not UTF-8 shown as U+FFFD.
std::string home_label(const std::filesystem::path& home);

// Validates --probe against the registry names; gives the set of trimmed names.
Result<std::set<std::string>> validate_probe_names(const std::vector<std::string>& requested,
                                                   const std::vector<std::string>& valid);

}  // namespace nimbrel_endpoint_cli::probes
