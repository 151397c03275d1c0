// Directory-scan caching: the components found in one directory, reused
// while the directory's own modification time is unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "cache/mod.hpp"
#include "collectors/mod.hpp"

namespace nimbrel_endpoint_cli::cache {

// The directory's modification time in nanoseconds since the Unix epoch, or
// none when it cannot be read, lies before the epoch or does not fit in a
// signed 64-bit value. When `dir` is itself a symbolic link, the time of the
// directory it points to is taken, so that changes there are seen.
std::optional<std::int64_t> dir_mtime_ns(const std::filesystem::path& dir);

using DirScan = std::function<std::vector<collectors::Component>()>;

// The components of `dir` under `tool_id`: the stored list while the
// directory's modification time is unchanged, else the result of `scan`
// (stored under the time read before the scan). A directory whose time
// cannot be read is scanned and nothing is looked up or stored. Never fails.
std::vector<collectors::Component> cached_dir_scan(ScanCache& cache, std::string_view tool_id,
                                                   const std::filesystem::path& dir, const DirScan& scan);
// The same through the shared handle; a null handle scans every time.
std::vector<collectors::Component> cached_dir_scan(const SharedCache& cache, std::string_view tool_id,
                                                   const std::filesystem::path& dir, const DirScan& scan);

}  // namespace nimbrel_endpoint_cli::cache
