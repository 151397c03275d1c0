// EbomRun: one probe's run inside the envelope.
#pragma once

#include <string>

#include "probe_output.hpp"

namespace nimbrel_endpoint_cli::publish {

inline constexpr const char* kComponentRunType = "endpoint_inventory_component_run";
inline constexpr const char* kAlertRunType = "endpoint_inventory_alert_run";

struct EbomRun {
    std::string tool_id;
    ProbeOutput items;

    bool is_components() const { return items.is_components(); }
    bool is_alerts() const { return items.is_alerts(); }
    // "endpoint_inventory_component_run" or "endpoint_inventory_alert_run"
    const char* type() const { return is_components() ? kComponentRunType : kAlertRunType; }
    bool operator==(const EbomRun&) const = default;
};

// {"type":..., "tool_id":..., "components" or "alerts": [...]}, in the
// writer's layout.
void write_json(utils::json::Writer& w, const EbomRun& run);

}  // namespace nimbrel_endpoint_cli::publish
