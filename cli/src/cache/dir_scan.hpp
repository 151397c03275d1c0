// Directory-scan caching: the components found in one directory, reused
// while the directory is unchanged.
//
// Two forms. cached_dir_scan keys a scan by the directory's own
// modification time: right for a scan that lists that one directory.
// cached_tree_scan is for a scan that lists several folders below the
// directory (a node_modules with its scope folders and the node_modules
// nested in its packages): its entry is valid only while every folder the
// scan lists is unchanged, through a stamp that folds in each listed
// folder's identity and modification time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "cache/mod.hpp"
#include "collectors/mod.hpp"
#include "utils/home_fs.hpp"

namespace nimbrel_endpoint_cli::cache {

// The directory's modification time in nanoseconds since the Unix epoch, or
// none when it cannot be read, lies before the epoch or does not fit in a
// signed 64-bit value. When `dir` is itself a symbolic link, the time of the
// directory it points to is taken, so that changes there are seen.
std::optional<std::int64_t> dir_mtime_ns(const std::filesystem::path& dir);
// The same for an open directory: its own time (for a start folder opened
// through a link, its target's).
std::optional<std::int64_t> dir_mtime_ns(const utils::Dir& dir);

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
// The same for an open directory (the entry is under its path()).
std::vector<collectors::Component> cached_dir_scan(const SharedCache& cache, std::string_view tool_id,
                                                   const utils::Dir& dir, const DirScan& scan);

// The validity stamp of a scan over several folders: what each folder the
// scan lists was like when the scan listed it, folded in listing order.
class FolderStamp {
public:
    // A folder (its path relative to the scanned directory, "" for the
    // directory itself) as fstat shows it just before it is listed: device,
    // inode and modification time. A time that cannot be used (before the
    // epoch, too large) makes the whole scan uncacheable.
    void add(std::string_view rel, const struct stat& st);
    // A folder that was to be listed but could not be opened or listed
    // (errno `err`; a folder that does not exist is simply not added).
    void add_unlistable(std::string_view rel, int err);
    // Nothing the scan saw can be keyed (an unreadable time): never stored.
    void invalidate() { valid_ = false; }

    // The stamp, or none when invalidated.
    std::optional<std::int64_t> value() const;

private:
    void mix(std::string_view bytes);
    void mix(std::uint64_t n);
    std::uint64_t h_ = 0xcbf29ce484222325ull;
    bool valid_ = true;
};

// A scan over several folders below a directory. With `check_only` it lists
// the folders exactly as the real scan does, adding each to `stamp`, and
// reads no file and gives no components; otherwise it scans, adding each
// folder it lists to `stamp`. The two must add the same folders in the
// same order for an unchanged tree.
using TreeScan = std::function<std::vector<collectors::Component>(FolderStamp& stamp, bool check_only)>;

// The components of `dir` under `tool_id`, valid while every folder the
// scan lists is unchanged (the top folder, scope folders, nested folders):
// the check lists them (no file read) and gives the stamp; an entry stored
// under that stamp is returned as it is; otherwise the scan runs and its
// result is stored under the stamp of what it listed. A cache that stores
// nothing skips the check. Never fails.
std::vector<collectors::Component> cached_tree_scan(const SharedCache& cache, std::string_view tool_id,
                                                    const utils::Dir& dir, const TreeScan& scan);

// A cache that does every operation of `inner` with the program's own
// file-system identity (utils::AsProgram): what a collector reading a home
// as its owner is given, so that the cache file and its side files are
// opened and written as root.
SharedCache with_program_identity(SharedCache inner);

}  // namespace nimbrel_endpoint_cli::cache
