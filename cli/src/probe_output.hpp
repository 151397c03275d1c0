// ProbeOutput: what one probe found, a list of components or a list of
// alerts, with its kind and its JSON form ({"Components":[...]} or
// {"Alerts":[...]}, compact). The probes return it, the probe cache stores it
// and every run of the envelope carries one.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "alerts/mod.hpp"
#include "collectors/mod.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli {

// The kind of an output, and the text under which the probe cache stores it.
enum class OutputKind { Asset, Alert };
// "asset" or "alert"
std::string_view to_string(OutputKind k);

struct ProbeOutput {
    std::variant<std::vector<collectors::Component>, std::vector<alerts::Alert>> value;

    static ProbeOutput components(std::vector<collectors::Component> c) { return {std::move(c)}; }
    static ProbeOutput alerts(std::vector<alerts::Alert> a) { return {std::move(a)}; }
    bool is_components() const { return value.index() == 0; }
    bool is_alerts() const { return value.index() == 1; }
    OutputKind kind() const { return is_components() ? OutputKind::Asset : OutputKind::Alert; }
    bool operator==(const ProbeOutput&) const = default;
};

// Streams the output's list, a JSON array of components or of alerts.
void write_list_json(utils::json::Writer& w, const ProbeOutput& output);

// Compact JSON text of an output.
std::string probe_output_to_json_text(const ProbeOutput& output);

// The same text handed to `sink` in consecutive chunks of about `chunk`
// bytes each (the last may be shorter, none is empty), so that a caller can
// compare or send it without holding all of it. `sink` returns false to
// stop; the result is false when it stopped.
bool stream_probe_output_json(const ProbeOutput& output, std::size_t chunk,
                              const std::function<bool(std::string_view)>& sink);

// Reads an output. White space is allowed around the document; any other
// text after the closing "}" fails the read, as for the directory cache.
Result<ProbeOutput> probe_output_from_json_text(std::string_view text);

}  // namespace nimbrel_endpoint_cli
