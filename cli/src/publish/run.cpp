#include "publish/run.hpp"

#include <nlohmann/json.hpp>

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

}  // namespace nimbrel_endpoint_cli::publish
