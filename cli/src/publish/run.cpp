#include "publish/run.hpp"

#include <nlohmann/json.hpp>

#include "utils/json_writer.hpp"

namespace nimbrel_endpoint_cli::publish {

nlohmann::ordered_json to_json(const EbomRun& run) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["type"] = run.type();
    j["tool_id"] = run.tool_id;
    if (run.is_components()) {
        j["components"] = collectors::to_json(std::get<0>(run.items.value));
    } else {
        j["alerts"] = alerts::to_json(std::get<1>(run.items.value));
    }
    return j;
}

void write_json(utils::json::Writer& w, const EbomRun& run) {
    w.begin_object();
    w.key("type");
    w.string(run.type());
    w.key("tool_id");
    w.string(run.tool_id);
    w.key(run.is_components() ? "components" : "alerts");
    write_list_json(w, run.items);
    w.end_object();
}

}  // namespace nimbrel_endpoint_cli::publish
