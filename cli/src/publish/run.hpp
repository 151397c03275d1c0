// EbomRun: one probe's run inside the envelope.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "alerts/mod.hpp"
#include "collectors/mod.hpp"

namespace nimbrel_endpoint_cli::publish {

inline constexpr const char* kComponentRunType = "endpoint_inventory_component_run";
inline constexpr const char* kAlertRunType = "endpoint_inventory_alert_run";

struct EbomRun {
    std::string tool_id;
    std::variant<std::vector<collectors::Component>, std::vector<alerts::Alert>> items;

    bool is_components() const { return items.index() == 0; }
    bool is_alerts() const { return items.index() == 1; }
    // "endpoint_inventory_component_run" or "endpoint_inventory_alert_run"
    const char* type() const { return is_components() ? kComponentRunType : kAlertRunType; }
    bool operator==(const EbomRun&) const = default;
};

nlohmann::ordered_json to_json(const EbomRun& run);
// Streams the same JSON as to_json into a writer.
void write_json(utils::json::Writer& w, const EbomRun& run);

}  // namespace nimbrel_endpoint_cli::publish
