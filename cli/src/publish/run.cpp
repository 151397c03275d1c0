/*
 * Writes one probe run as a JSON object whose list of items stands under a key chosen by its kind.
 */
#include "publish/run.hpp"

#include "utils/json_writer.hpp"

namespace nimbrel_endpoint_cli::publish {

void write_json(utils::json::Writer& w, const EbomRun& run) {
    w.begin_object();
    w.member("type", run.type());
    w.member("tool_id", run.tool_id);
    w.key(run.is_components() ? "components" : "alerts");
    write_list_json(w, run.items);
    w.end_object();
}

}  // namespace nimbrel_endpoint_cli::publish
