/*
 * Turns alert records into JSON and back. The writers nest: a list writes each alert, and an alert
 * writes its details through their own overload, straight into the caller's Writer. The readers
 * mirror this with a table of field rules per object, whose entries store each value in the record
 * being filled; a failed status is handed back in place of the record. Both directions share one
 * table of severity names, so a name changed there changes for both.
 */
#include "alerts/mod.hpp"

#include <array>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include "utils/json.hpp"
#include "utils/json_writer.hpp"

namespace nimbrel_endpoint_cli::alerts {

namespace json = utils::json;

namespace {

// Indexed by the numeric value of Severity, so the order has to follow the enum: Severity::Low is
// 3 and yields "low".
constexpr std::array<std::string_view, 4> kSeverityNames = {"critical", "high", "medium", "low"};

// A record of required texts only (AlertRule, AlertCategory).
Status take_texts(const json::Value& v, std::string_view record,
                  std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
    if (!v.is_object()) return json::invalid_type(v, record);
    // Built at run time because the number of fields differs by caller, three for a rule and two
    // for a category. The out pointers must stay valid until read_fields returns, as the values
    // are stored through them.
    std::vector<json::FieldRule> rules;
    rules.reserve(fields.size());
    for (const auto& [key, out] : fields) rules.push_back({key, true, json::text_into(*out)});
    return json::read_fields(v, rules);
}

// Null empties the value instead of failing. Since write_json emits null for an entropy that is
// not finite, a NaN written out comes back as no value.
Status take_entropy(std::optional<double>& out, const json::Value& v) {
    if (v.is_null()) {
        out.reset();
        return ok_status();
    }
    if (!v.is_number()) return json::invalid_type(v, "f64");
    out = v.as_double();
    return ok_status();
}

Status take_details(AlertDetails& d, const json::Value& v) {
    if (!v.is_object()) return json::invalid_type(v, "struct AlertDetails");
    // None of these keys is required, because the writer leaves out absent values; an empty object
    // therefore gives details with nothing set.
    const json::FieldRule rules[] = {
        {"path", false, json::optional_into(d.path)},
        {"line_number", false, [&d](const json::Value& f) { return json::take_optional_u32(d.line_number, f); }},
        {"detector_name", false, json::optional_into(d.detector_name)},
        {"entropy", false, [&d](const json::Value& f) { return take_entropy(d.entropy, f); }},
        {"token_type", false, json::optional_into(d.token_type)},
    };
    return json::read_fields(v, rules);
}

}  // namespace

std::string_view to_string(Severity s) {
    const auto i = static_cast<std::size_t>(s);
    // A value outside the enum, a negative one included, lands past the table and gives "unknown",
    // a word the reader's table does not contain.
    return i < kSeverityNames.size() ? kSeverityNames[i] : std::string_view("unknown");
}

void write_json(json::Writer& w, const AlertDetails& d) {
    w.begin_object();
    w.optional_member("path", d.path);
    if (d.line_number) {
        w.key("line_number");
        // The braces widen 32 bits to 64 and would refuse a narrowing conversion at compile time.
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
    Alert a;
    // The lambdas hold a by reference and run inside read_fields, so a has to be declared before
    // the rules and outlive them.
    const json::FieldRule rules[] = {
        {"alert_id", true, json::text_into(a.alert_id)},
        {"severity", true, [&a](const json::Value& f) { return json::take_enum(a.severity, f, kSeverityNames, "Severity"); }},
        {"description", true, json::text_into(a.description)},
        {"details", true, [&a](const json::Value& f) { return take_details(a.details, f); }},
        {"rule", true,
         [&a](const json::Value& f) {
             return take_texts(f, "struct AlertRule", {{"rule_id", &a.rule.rule_id},
                                                       {"rule_name", &a.rule.rule_name},
                                                       {"rule_description", &a.rule.rule_description}});
         }},
        {"category", true,
         [&a](const json::Value& f) {
             return take_texts(f, "struct AlertCategory",
                               {{"category_id", &a.category.category_id}, {"category_name", &a.category.category_name}});
         }},
    };
    Status st = json::read_fields(v, rules);
    // On failure the partly filled alert is dropped and only the error leaves the function.
    if (!st) return std::move(st).error();
    return a;
}

Result<std::vector<Alert>> alerts_from_json(const json::Value& v) {
    return json::read_list<Alert>(v, alert_from_json);
}

}  // namespace nimbrel_endpoint_cli::alerts
