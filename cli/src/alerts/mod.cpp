#include "alerts/mod.hpp"

#include <array>
#include <limits>

#include "utils/json.hpp"
#include "utils/json_writer.hpp"

namespace nimbrel_endpoint_cli::alerts {

namespace json = utils::json;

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

Status take_line_number(std::optional<std::uint32_t>& out, const json::Value& v) {
    switch (v.kind()) {
        case json::Value::Kind::Null:
            out.reset();
            return ok_status();
        case json::Value::Kind::Uint:
            if (v.as_uint() > std::numeric_limits<std::uint32_t>::max()) return json::invalid_value(v, "u32");
            out = static_cast<std::uint32_t>(v.as_uint());
            return ok_status();
        case json::Value::Kind::Int:
            return json::invalid_value(v, "u32");
        default:
            return json::invalid_type(v, "u32");
    }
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
            case 1: return take_line_number(d.line_number, f);
            case 2: return take_optional(d.detector_name, f);
            case 3: return take_entropy(d.entropy, f);
            default: return take_optional(d.token_type, f);
        }
    });
    if (!st) return st.error();
    return d;
}

}  // namespace

std::string_view to_string(Severity s) {
    const auto i = static_cast<std::size_t>(s);
    return i < kSeverityNames.size() ? kSeverityNames[i] : std::string_view("unknown");
}

void write_json(json::Writer& w, const AlertDetails& d) {
    w.begin_object();
    w.optional_member("path", d.path);
    if (d.line_number) {
        w.key("line_number");
        w.number(std::uint64_t{*d.line_number});
    }
    w.optional_member("detector_name", d.detector_name);
    if (d.entropy) {
        w.key("entropy");
        w.number(*d.entropy);  // null when not finite
    }
    w.optional_member("token_type", d.token_type);
    w.end_object();
}

void write_json(json::Writer& w, const Alert& a) {
    w.begin_object();
    w.member("alert_id", a.alert_id);
    w.member("severity", to_string(a.severity));
    w.member("description", a.description);
    w.key("details");
    write_json(w, a.details);
    w.key("rule");
    w.begin_object();
    w.member("rule_id", a.rule.rule_id);
    w.member("rule_name", a.rule.rule_name);
    w.member("rule_description", a.rule.rule_description);
    w.end_object();
    w.key("category");
    w.begin_object();
    w.member("category_id", a.category.category_id);
    w.member("category_name", a.category.category_name);
    w.end_object();
    w.end_object();
}

void write_json(json::Writer& w, const std::vector<Alert>& list) {
    w.begin_array();
    for (const Alert& a : list) write_json(w, a);
    w.end_array();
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
