/*
 * Skips a directory scan when a cache already holds the components for the same tool, path and
 * stamp. A scan of one folder is keyed by that folder's mtime, a scan over several folders by a
 * hash that FolderStamp gathers while the scan runs. Either way, a miss runs the caller's scan,
 * and the result is stored only if a key could be computed. The last part wraps a cache so that
 * its reads and writes run while a utils::AsProgram object is alive.
 */
#include "cache/dir_scan.hpp"

#include <sys/stat.h>

#include <utility>

#include "utils/fs_identity.hpp"

namespace nimbrel_endpoint_cli::cache {

std::optional<std::int64_t> dir_mtime_ns(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
    // A directory handed in as a link (an accepted root such as a global
    // node_modules that points elsewhere) is keyed by its target's time.
    if (S_ISLNK(st.st_mode) && ::stat(dir.c_str(), &st) != 0) return std::nullopt;
    return utils::mtime_ns_of(st);
}

std::optional<std::int64_t> dir_mtime_ns(const utils::Dir& dir) { return dir.mtime_ns(); }

namespace {

// The caller reads mtime before the scan starts. If an entry is added to dir meanwhile, the list
// is filed under the older time and the next lookup, made with the newer one, misses. Without an
// mtime the cache is neither read nor written.
std::vector<collectors::Component> cached_scan(ScanCache& cache, std::string_view tool_id,
                                               const std::filesystem::path& dir, std::optional<std::int64_t> mtime,
                                               const DirScan& scan) {
    if (!mtime) return scan();
    if (auto hit = cache.get(tool_id, dir, *mtime)) return std::move(*hit);
    std::vector<collectors::Component> found = scan();
    cache.put(tool_id, dir, *mtime, found);
    return found;
}

}  // namespace

std::vector<collectors::Component> cached_dir_scan(ScanCache& cache, std::string_view tool_id,
                                                   const std::filesystem::path& dir, const DirScan& scan) {
    return cached_scan(cache, tool_id, dir, dir_mtime_ns(dir), scan);
}

std::vector<collectors::Component> cached_dir_scan(const SharedCache& cache, std::string_view tool_id,
                                                   const std::filesystem::path& dir, const DirScan& scan) {
    if (!cache) return scan();
    return cached_dir_scan(*cache, tool_id, dir, scan);
}

std::vector<collectors::Component> cached_dir_scan(const SharedCache& cache, std::string_view tool_id,
                                                   const utils::Dir& dir, const DirScan& scan) {
    if (!cache) return scan();
    return cached_scan(*cache, tool_id, dir.path(), dir.mtime_ns(), scan);
}

// ---------------------------------------------------------------------------
// Scans over several folders

void FolderStamp::mix(std::string_view bytes) {
    // FNV-1a, with the length first so that neighbouring texts cannot merge.
    mix(static_cast<std::uint64_t>(bytes.size()));
    // The unsigned type matters: a signed byte above 0x7f would be sign-extended and flip the
    // upper bits of h_ too.
    for (unsigned char c : bytes) {
        h_ ^= c;
        h_ *= 0x100000001b3ull;
    }
}

// Feeds eight bytes, lowest first, whatever the host's byte order: 0x0102 goes in as 02, 01 and
// six zeros.
void FolderStamp::mix(std::uint64_t n) {
    for (int i = 0; i < 8; ++i) {
        h_ ^= (n >> (8 * i)) & 0xffu;
        h_ *= 0x100000001b3ull;
    }
}

// One folder without an mtime voids the whole stamp. The hash depends on order, so the same
// folders must be added in the same sequence to give the same value. Device and inode make a
// replaced folder count as a change even if its mtime is equal.
void FolderStamp::add(std::string_view rel, const struct stat& st) {
    const std::optional<std::int64_t> mtime = utils::mtime_ns_of(st);
    if (!mtime) {
        valid_ = false;
        return;
    }
    mix(rel);
    mix(static_cast<std::uint64_t>(st.st_dev));
    mix(static_cast<std::uint64_t>(st.st_ino));
    mix(static_cast<std::uint64_t>(*mtime));
}

// The stamp stays valid here, so a tree with an unreadable folder can still be cached; a different
// error changes the key. The complement turns error 13 into 0xfffffffffffffff2.
void FolderStamp::add_unlistable(std::string_view rel, int err) {
    mix(rel);
    mix(~static_cast<std::uint64_t>(static_cast<unsigned>(err)));
}

std::optional<std::int64_t> FolderStamp::value() const {
    if (!valid_) return std::nullopt;
    // A final mix (splitmix64) spreads the last bytes over every bit.
    std::uint64_t z = h_ + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return static_cast<std::int64_t>(z);
}

// A hit costs only the checking pass, a miss both passes. The scan must report the same folders in
// the same order whether its flag is true or false, or a stored key would never match a later
// check.
std::vector<collectors::Component> cached_tree_scan(const SharedCache& cache, std::string_view tool_id,
                                                    const utils::Dir& dir, const TreeScan& scan) {
    FolderStamp scanned;
    if (!cache || !cache->may_store()) return scan(scanned, false);
    FolderStamp checked;
    // Run only to fill the stamp; the returned components are dropped.
    scan(checked, true);
    const std::optional<std::int64_t> before = checked.value();
    if (!before) return scan(scanned, false);
    if (auto hit = cache->get(tool_id, dir.path(), *before)) return std::move(*hit);
    std::vector<collectors::Component> found = scan(scanned, false);
    // Keyed by what the scan itself listed: a folder that changed between
    // the check and the scan gives a stamp that the next check will not
    // match unless the tree stays as the scan saw it.
    if (const std::optional<std::int64_t> stamp = scanned.value()) cache->put(tool_id, dir.path(), *stamp, found);
    return found;
}

// ---------------------------------------------------------------------------
// The cache as the program

namespace {

// Each guard is a named local so that it outlives the inner call; an unnamed temporary would be
// gone before the call began. inner_ must not be null, as no method checks it.
class ProgramIdentityCache final : public ScanCache {
public:
    explicit ProgramIdentityCache(SharedCache inner) : inner_(std::move(inner)) {}

    std::optional<std::vector<collectors::Component>> get(std::string_view tool_id, const std::filesystem::path& dir,
                                                          std::int64_t mtime_ns) override {
        const utils::AsProgram as_program;
        return inner_->get(tool_id, dir, mtime_ns);
    }
    void put(std::string_view tool_id, const std::filesystem::path& dir, std::int64_t mtime_ns,
             const std::vector<collectors::Component>& components) override {
        const utils::AsProgram as_program;
        inner_->put(tool_id, dir, mtime_ns, components);
    }
    std::optional<ProbeOutput> get_probe_output(std::string_view probe) override {
        const utils::AsProgram as_program;
        return inner_->get_probe_output(probe);
    }
    void put_probe_output(std::string_view probe, const ProbeOutput& output) override {
        const utils::AsProgram as_program;
        inner_->put_probe_output(probe, output);
    }
    std::vector<std::pair<std::string, ProbeOutput>> get_probe_outputs_by_kind(OutputKind kind) override {
        const utils::AsProgram as_program;
        return inner_->get_probe_outputs_by_kind(kind);
    }
    bool may_store() const override { return inner_->may_store(); }

private:
    SharedCache inner_;
};

}  // namespace

// Null stays null, so that a caller's test for a missing cache still works; a wrapper around null
// would pass that test and then dereference it.
SharedCache with_program_identity(SharedCache inner) {
    if (!inner) return inner;
    return std::make_shared<ProgramIdentityCache>(std::move(inner));
}

}  // namespace nimbrel_endpoint_cli::cache
