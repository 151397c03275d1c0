#include "cache/dir_scan.hpp"

#include <sys/stat.h>

namespace nimbrel_endpoint_cli::cache {

std::optional<std::int64_t> dir_mtime_ns(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
    // A directory handed in as a link (an accepted root such as a global
    // node_modules that points elsewhere) is keyed by its target's time.
    if (S_ISLNK(st.st_mode) && ::stat(dir.c_str(), &st) != 0) return std::nullopt;

    const std::int64_t secs = st.st_mtim.tv_sec;
    const std::int64_t nanos = st.st_mtim.tv_nsec;
    if (secs < 0 || nanos < 0) return std::nullopt;
    std::int64_t scaled = 0;
    std::int64_t total = 0;
    if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &scaled)) return std::nullopt;
    if (__builtin_add_overflow(scaled, nanos, &total)) return std::nullopt;
    return total;
}

std::vector<collectors::Component> cached_dir_scan(ScanCache& cache, std::string_view tool_id,
                                                   const std::filesystem::path& dir, const DirScan& scan) {
    const auto mtime = dir_mtime_ns(dir);
    if (!mtime) return scan();
    if (auto hit = cache.get(tool_id, dir, *mtime)) return std::move(*hit);
    std::vector<collectors::Component> found = scan();
    cache.put(tool_id, dir, *mtime, found);
    return found;
}

std::vector<collectors::Component> cached_dir_scan(const SharedCache& cache, std::string_view tool_id,
                                                   const std::filesystem::path& dir, const DirScan& scan) {
    if (!cache) return scan();
    return cached_dir_scan(*cache, tool_id, dir, scan);
}

}  // namespace nimbrel_endpoint_cli::cache
