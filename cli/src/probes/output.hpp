// ProbeOutput: the successful result of one probe, and its JSON form
// ({"Components":[...]} or {"Alerts":[...]}, compact).
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "alerts/mod.hpp"
#include "collectors/mod.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::probes {

struct ProbeOutput {
    std::variant<std::vector<collectors::Component>, std::vector<alerts::Alert>> value;

    static ProbeOutput components(std::vector<collectors::Component> c) { return {std::move(c)}; }
    static ProbeOutput alerts(std::vector<alerts::Alert> a) { return {std::move(a)}; }
    bool is_components() const { return value.index() == 0; }
    bool is_alerts() const { return value.index() == 1; }
    bool operator==(const ProbeOutput&) const = default;
};

// Compact JSON text of an output.
std::string probe_output_to_json_text(const ProbeOutput& output);

// Reads an output. Leading white space is allowed; what follows the closing
// "}" is ignored (the caller decides about it).
Result<ProbeOutput> probe_output_from_json_text(std::string_view text);

}  // namespace nimbrel_endpoint_cli::probes
