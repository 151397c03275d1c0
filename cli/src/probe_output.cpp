#include "probe_output.hpp"

#include "utils/json.hpp"
#include "utils/json_writer.hpp"

namespace nimbrel_endpoint_cli {

namespace json = utils::json;

namespace {

// These names must stay equal to the keys the writer emits and to the literals the reader
// compares; the table itself only serves the reader's errors.
const std::vector<std::string_view> kVariants = {"Components", "Alerts"};

}  // namespace

std::string_view to_string(OutputKind k) { return k == OutputKind::Asset ? "asset" : "alert"; }

void write_list_json(json::Writer& w, const ProbeOutput& output) {
    // The generic lambda is instantiated for both list types, so the matching write_json is picked
    // at compile time.
    std::visit([&w](const auto& list) { write_json(w, list); }, output.value);
}

namespace {

void write_document(json::Writer& w, const ProbeOutput& output) {
    w.begin_object();
    w.key(output.is_components() ? "Components" : "Alerts");
    write_list_json(w, output);
    w.end_object();
}

}  // namespace

std::string probe_output_to_json_text(const ProbeOutput& output) {
    std::string out;
    json::Writer w(out, -1);
    write_document(w, output);
    return out;
}

bool stream_probe_output_json(const ProbeOutput& output, std::size_t chunk,
                              const std::function<bool(std::string_view)>& sink) {
    std::string out;
    out.reserve(chunk + chunk / 4);
    json::Writer w(out, -1);
    w.spill_to(chunk, sink);
    // Once the sink has stopped, the rest is dropped unwritten.
    write_document(w, output);
    return w.finish_spill();
}

Result<ProbeOutput> probe_output_from_json_text(std::string_view text) {
    // Only white space may follow the document, as in the directory cache.
    auto doc = json::parse(text, {.allow_trailing = false, .allow_bom = false});
    if (!doc) return doc.error();
    const json::Value& v = *doc;
    if (v.is_string()) {
        // A variant name alone carries no list.
        for (std::string_view name : kVariants) {
            if (name == v.as_string()) {
                return Error("invalid type: unit variant, expected newtype variant" + json::at(v.end()));
            }
        }
        return json::unknown_variant(v.as_string(), kVariants, v.end());
    }
    if (!v.is_object()) return json::invalid_type(v, "enum ProbeOutput");
    const auto& members = v.members();
    if (members.empty()) return Error("invalid value: map, expected map with a single key" + json::at(v.end()));
    // The position given is the end of the second key, where the object first holds too much:
    // {"Alerts":[],"x":1} fails at "x".
    if (members.size() > 1) {
        return Error("invalid value: map, expected map with a single key" + json::at(members[1].key_end));
    }
    const json::Member& m = members.front();
    if (m.key == "Components") {
        auto list = collectors::components_from_json(m.value);
        if (!list) return list.error();
        return ProbeOutput::components(std::move(*list));
    }
    if (m.key == "Alerts") {
        auto list = alerts::alerts_from_json(m.value);
        if (!list) return list.error();
        return ProbeOutput::alerts(std::move(*list));
    }
    return json::unknown_variant(m.key, kVariants, m.key_end);
}

}  // namespace nimbrel_endpoint_cli
