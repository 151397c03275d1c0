#include "alerts/mod.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "utils/json.hpp"

namespace nimbrel_endpoint_cli::alerts {

namespace json = utils::json;
using nlohmann::ordered_json;

namespace {

using json::take_optional;
using json::take_text;

constexpr std::array<std::string_view, 4> kSeverityNames = {"critical", "high", "medium", "low"};

// A record of required texts only (AlertRule, AlertCategory).
Status read_texts(const json::Value& v, std::string_view record, const std::vector<std::string_view>& keys,
                  const std::vector<std::string*>& outs) {
    if (!v.is_object()) return json::invalid_type(v, record);
    std::vector<bool> seen;
    Status st = json::visit_fields(v, keys, seen, [&](std::size_t i, const json::Value& f) { return take_text(*outs[i], f); });
    if (!st) return st;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!seen[i]) return json::missing_field(keys[i], v.end());
    }
    return ok_status();
}

Status take_entropy(std::optional<double>& out, const json::Value& v) {
    if (v.is_null()) {
        out.reset();
        return ok_status();
    }
    if (!v.is_number()) return json::invalid_type(v, "f64");
    out = v.as_double();
    return ok_status();
}

Result<AlertDetails> details_from_json(const json::Value& v) {
    if (!v.is_object()) return json::invalid_type(v, "struct AlertDetails");
    static const std::vector<std::string_view> keys = {"path", "line_number", "detector_name", "entropy",
                                                       "token_type"};
    AlertDetails d;
    std::vector<bool> seen;
    Status st = json::visit_fields(v, keys, seen, [&](std::size_t i, const json::Value& f) -> Status {
        switch (i) {
            case 0: return take_optional(d.path, f);
            case 1: return json::take_optional_u32(d.line_number, f);
            case 2: return take_optional(d.detector_name, f);
            case 3: return take_entropy(d.entropy, f);
            default: return take_optional(d.token_type, f);
        }
    });
    if (!st) return st.error();
    return d;
}

ordered_json details_to_json(const AlertDetails& d) {
    ordered_json j = ordered_json::object();
    if (d.path) j["path"] = *d.path;
    if (d.line_number) j["line_number"] = *d.line_number;
    if (d.detector_name) j["detector_name"] = *d.detector_name;
    if (d.entropy) {
        if (std::isfinite(*d.entropy)) {
            j["entropy"] = *d.entropy;
        } else {
            j["entropy"] = nullptr;
        }
    }
    if (d.token_type) j["token_type"] = *d.token_type;
    return j;
}

}  // namespace

std::string_view to_string(Severity s) {
    const auto i = static_cast<std::size_t>(s);
    return i < kSeverityNames.size() ? kSeverityNames[i] : std::string_view("unknown");
}

ordered_json to_json(const Alert& a) {
    ordered_json j = ordered_json::object();
    j["alert_id"] = a.alert_id;
    j["severity"] = std::string(to_string(a.severity));
    j["description"] = a.description;
    j["details"] = details_to_json(a.details);
    ordered_json rule = ordered_json::object();
    rule["rule_id"] = a.rule.rule_id;
    rule["rule_name"] = a.rule.rule_name;
    rule["rule_description"] = a.rule.rule_description;
    j["rule"] = std::move(rule);
    ordered_json category = ordered_json::object();
    category["category_id"] = a.category.category_id;
    category["category_name"] = a.category.category_name;
    j["category"] = std::move(category);
    return j;
}

ordered_json to_json(const std::vector<Alert>& list) {
    ordered_json arr = ordered_json::array();
    for (const Alert& a : list) arr.push_back(to_json(a));
    return arr;
}

Result<Alert> alert_from_json(const json::Value& v) {
    if (!v.is_object()) return json::invalid_type(v, "struct Alert");
    static const std::vector<std::string_view> keys = {"alert_id", "severity", "description",
                                                       "details",  "rule",     "category"};
    Alert a;
    std::vector<bool> seen;
    Status st = json::visit_fields(v, keys, seen, [&](std::size_t i, const json::Value& f) -> Status {
        switch (i) {
            case 0: return take_text(a.alert_id, f);
            case 1: {
                if (!f.is_string()) return json::invalid_type(f, "enum Severity");
                for (std::size_t k = 0; k < kSeverityNames.size(); ++k) {
                    if (kSeverityNames[k] == f.as_string()) {
                        a.severity = static_cast<Severity>(k);
                        return ok_status();
                    }
                }
                return json::unknown_variant(f.as_string(), {kSeverityNames.begin(), kSeverityNames.end()}, f.end());
            }
            case 2: return take_text(a.description, f);
            case 3: {
                auto d = details_from_json(f);
                if (!d) return d.error();
                a.details = std::move(*d);
                return ok_status();
            }
            case 4:
                return read_texts(f, "struct AlertRule", {"rule_id", "rule_name", "rule_description"},
                                  {&a.rule.rule_id, &a.rule.rule_name, &a.rule.rule_description});
            default:
                return read_texts(f, "struct AlertCategory", {"category_id", "category_name"},
                                  {&a.category.category_id, &a.category.category_name});
        }
    });
    if (!st) return st.error();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!seen[i]) return json::missing_field(keys[i], v.end());
    }
    return a;
}

Result<std::vector<Alert>> alerts_from_json(const json::Value& v) {
    return json::read_list<Alert>(v, alert_from_json);
}

}  // namespace nimbrel_endpoint_cli::alerts
