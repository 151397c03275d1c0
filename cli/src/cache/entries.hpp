// Reading the scan cache's stored entries back.
//
// The cache writes its component lists in one compact layout (the writer of
// collectors/mod.hpp: no white space, keys in field order, empty lists and
// absent texts left out). Reading that layout through the strict JSON
// reader, which builds a document first, costs about as much as reading the
// manifests the entry stands for. So an entry is first given to a quick
// reader that accepts exactly that layout and builds the records directly;
// any other text (an older layout, another key order, white space, a
// garbled row) goes to the strict reader, which gives the same records, or
// the error that makes the entry a logged miss. Whatever the quick reader
// accepts, the strict reader reads to equal records: it never accepts more.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "collectors/mod.hpp"
#include "probe_output.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cache {

// A stored JSON array of components.
Result<std::vector<collectors::Component>> read_stored_components(std::string_view text);
// A stored probe output ({"Components":[...]} or {"Alerts":[...]}).
Result<ProbeOutput> read_stored_probe_output(std::string_view text);

// The quick readers alone: the records when `text` is exactly in the
// writer's compact layout, none otherwise (also for text the strict reader
// would refuse).
std::optional<std::vector<collectors::Component>> read_compact_components(std::string_view text);
std::optional<ProbeOutput> read_compact_probe_output(std::string_view text);

}  // namespace nimbrel_endpoint_cli::cache
