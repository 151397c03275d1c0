// The alert records shared by the alert engines, probes, the envelope and the
// probe cache, with their JSON writer and reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::utils::json {
class Value;
class Writer;
}  // namespace nimbrel_endpoint_cli::utils::json

namespace nimbrel_endpoint_cli::alerts {

enum class Severity { Critical, High, Medium, Low };
std::string_view to_string(Severity s);

struct AlertRule {
    std::string rule_id;
    std::string rule_name;
    std::string rule_description;
    bool operator==(const AlertRule&) const = default;
};

struct AlertCategory {
    std::string category_id;
    std::string category_name;
    bool operator==(const AlertCategory&) const = default;
};

struct AlertDetails {
    std::optional<std::string> path;
    std::optional<std::uint32_t> line_number;
    std::optional<std::string> detector_name;
    std::optional<double> entropy;
    std::optional<std::string> token_type;
    bool operator==(const AlertDetails&) const = default;
};

struct Alert {
    std::string alert_id;
    Severity severity = Severity::Medium;
    std::string description;
    AlertDetails details;
    AlertRule rule;
    AlertCategory category;
    bool operator==(const Alert&) const = default;
};

// JSON writing, in the writer's layout: keys in field order; in the details
// every absent value left out, an entropy that is not finite written as null.
void write_json(utils::json::Writer& w, const Alert& a);
void write_json(utils::json::Writer& w, const AlertDetails& d);
void write_json(utils::json::Writer& w, const std::vector<Alert>& list);

Result<Alert> alert_from_json(const utils::json::Value& v);
Result<std::vector<Alert>> alerts_from_json(const utils::json::Value& v);

}  // namespace nimbrel_endpoint_cli::alerts
