// Reading users' homes safely: directory handles, descriptor chains and
// capped reads.
//
// Every directory and file under a home is reached from a directory handle
// (`Dir`, an open directory descriptor and the path it is shown under), one
// step relative to the one before: a step that a rule examines without
// following links is opened with openat2(RESOLVE_NO_SYMLINKS|
// RESOLVE_BENEATH), or, where the kernel lacks openat2, with openat and
// O_NOFOLLOW step by step. No path string is resolved again once a handle
// for it exists, so a directory swapped for a link in the middle of a path
// while the program reads redirects nothing. Where a rule follows links (a
// start folder such as ~/.npm-global, a settings file), Links::Follow says
// so at that one call.
//
// Files are read only when they are regular files, and never past a cap:
// kHomeFileCap unless the caller gives its own. The identity with which all
// of this happens (the home's owner when the program runs as root) is
// utils/fs_identity.hpp's business; this header includes it, so a collector
// needs no other.
//
//   auto home = Dir::open(home_path, Links::Follow);            // the start folder
//   if (!home.ok()) return {};
//   auto nm = home->open_dir("project/node_modules");           // no link on any step
//   nm->list([&](const Entry& e) { ... e.name, e.type ... });   // types without following links
//   auto bytes = nm->read_file("lodash/package.json", Links::NoFollow);   // capped at kHomeFileCap
//   auto rc = home->read_file(".npmrc", Links::Follow, 1 << 20);          // a rule that follows links
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/fs.hpp"
#include "utils/fs_identity.hpp"

namespace nimbrel_endpoint_cli::utils {

// The size cap of every file read from a home whose rule gives none: a
// larger file is TooLarge (unreadable, unless the rule handles it
// otherwise).
inline constexpr std::uint64_t kHomeFileCap = std::uint64_t{16} << 20;  // 16 MiB

// Whether a step may go through a symbolic link.
enum class Links { Follow, NoFollow };

// The type of a directory entry as the entry itself has it: a link is a
// Symlink, whatever it points to. Unknown: it could not be read.
enum class EntryType { Unknown, Directory, Symlink, Regular, Other };

// One entry of a listing. `name` is the raw bytes of the name (not checked
// as UTF-8) and is valid only during the call that hands it over.
struct Entry {
    std::string_view name;
    EntryType type = EntryType::Unknown;
};

// How a listing went: `opened` false when it could not start; `error` the
// errno of a read that failed part-way (the entries after it are lost), or 0.
struct ListOutcome {
    bool opened = false;
    int error = 0;
};

// The modification time of `st` in nanoseconds since the Unix epoch (whole
// seconds times 1,000,000,000 plus the nanoseconds); none before the epoch
// or past what a signed 64-bit value holds.
std::optional<std::int64_t> mtime_ns_of(const struct stat& st);

// An open directory and the path it is shown under (as reached, never
// resolved; used for components, log fields and cache keys). Move-only; a
// default-constructed Dir is invalid. Its operations may run on several
// threads at once, except list(), which one thread at a time may call.
// A path or name holding a NUL byte names nothing (NotFound, or none): it is
// never cut short at that byte.
class Dir {
public:
    Dir() = default;
    ~Dir();
    Dir(Dir&& other) noexcept;
    Dir& operator=(Dir&& other) noexcept;
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;

    // Opens a start folder by its path. With Links::NoFollow a link as the
    // last component is refused; the components before it are resolved as
    // usual (a start folder is a path the program chose, such as a home from
    // the user database). Errors: NotFound, NotRegular (not a directory, or a
    // link that is not followed), Io (permission denied and the rest).
    static Result<Dir, ReadError> open(const std::filesystem::path& path, Links links);

    // Takes over `fd`, an open directory, shown as `path`.
    static Dir adopt(int fd, std::filesystem::path path);

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // The path shown for `rel` below this directory.
    std::filesystem::path path_of(std::string_view rel) const;

    // Hands every entry ("." and ".." left out) to `fn`, in listing order.
    // A directory opened for search only (no read permission) cannot be
    // listed: opened is false.
    ListOutcome list(const std::function<void(const Entry&)>& fn) const;
    // Whether list() has read the descriptor (a reader of its own must then
    // seek it back to the start).
    bool listed() const { return listed_; }

    // Opens the directory `rel` below this one: one name, or several steps
    // joined by "/" ("lib/python3.11/site-packages"). With Links::NoFollow no
    // step may be a link (a link anywhere is NotRegular), and "." and ".."
    // steps and absolute paths are refused (NotRegular). With Links::Follow
    // the kernel resolves `rel` from this directory, links included. A
    // directory that may be searched but not read still opens (for opening
    // what lies below it); it cannot be listed.
    Result<Dir, ReadError> open_dir(std::string_view rel, Links links = Links::NoFollow) const;
    // The same for steps given one by one (none of them holding "/").
    Result<Dir, ReadError> open_dir(std::span<const std::string> steps, Links links = Links::NoFollow) const;

    // Reads the regular file `rel` (one name or several steps, links as for
    // open_dir; with NoFollow a link as the file itself is NotRegular too)
    // when it is not larger than `cap` bytes. Opened with
    // O_RDONLY|O_NONBLOCK|O_CLOEXEC|O_NOCTTY, so a FIFO never blocks; a FIFO,
    // a device or a directory is NotRegular, a larger file TooLarge.
    Result<std::string, ReadError> read_file(std::string_view rel, Links links,
                                             std::uint64_t cap = kHomeFileCap) const;

    // The directory's own metadata (fstat of the descriptor: for a start
    // folder opened through a link, that of its target).
    std::optional<struct stat> stat() const;
    // Its own modification time in nanoseconds (mtime_ns_of).
    std::optional<std::int64_t> mtime_ns() const;

    // The metadata of `rel` below this directory; with NoFollow no step is
    // followed and a link comes back as the link itself. None when it cannot
    // be examined.
    std::optional<struct stat> stat_at(std::string_view rel, Links links) const;
    // The type of `rel` itself, no step followed.
    EntryType type_at(std::string_view rel) const;

    // The text of the link `name` directly in this directory.
    Result<std::string, ReadError> read_link(std::string_view name) const;
    // The modification time of what the entry `name` leads to, links
    // followed (for a rule keyed on a link's target).
    std::optional<std::int64_t> target_mtime_ns(std::string_view name) const;

private:
    Dir(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
    mutable bool listed_ = false;
};

// Opens `rel` below the directory `dirfd` with `flags` (O_CLOEXEC is added),
// no step followed: openat2 with RESOLVE_NO_SYMLINKS|RESOLVE_BENEATH, else
// openat step by step with O_NOFOLLOW. Gives the descriptor, or -1 with errno
// set (ELOOP for a link, EXDEV for "..", "." or an absolute path).
int open_beneath(int dirfd, std::string_view rel, int flags);

// For tests: use the step-by-step openat form even where openat2 works.
void force_step_by_step_open(bool on);

}  // namespace nimbrel_endpoint_cli::utils
