#include "publish/run.hpp"

#include <nlohmann/json.hpp>

#include "utils/json_writer.hpp"

namespace nimbrel_endpoint_cli::publish {

nlohmann::ordered_json to_json(const EbomRun& run) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["type"] = run.type();
    j["tool_id"] = run.tool_id;
    if (run.is_components()) {
        j["components"] = collectors::to_json(std::get<0>(run.items));
    } else {
        j["alerts"] = alerts::to_json(std::get<1>(run.items));
    }
    return j;
}

void write_json(utils::json::Writer& w, const EbomRun& run) {
    w.begin_object();
    w.key("type");
    w.string(run.type());
    w.key("tool_id");
    w.string(run.tool_id);
    if (run.is_components()) {
        w.key("components");
        collectors::write_json(w, std::get<0>(run.items));
    } else {
        w.key("alerts");
        w.value(alerts::to_json(std::get<1>(run.items)));
    }
    w.end_object();
}

}  // namespace nimbrel_endpoint_cli::publish
