/*
 * Maps a probe output to its kind, and a kind to the text "asset" or "alert".
 */
#include "cache/mod.hpp"

namespace nimbrel_endpoint_cli::cache {

std::string_view to_string(OutputKind k) {
    return k == OutputKind::Asset ? "asset" : "alert";
}

OutputKind kind_of(const probes::ProbeOutput& output) {
    return output.is_components() ? OutputKind::Asset : OutputKind::Alert;
}

}  // namespace nimbrel_endpoint_cli::cache
