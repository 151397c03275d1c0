// Directory handles and descriptor chains for reading homes.
#include "utils/home_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace nimbrel_endpoint_cli::utils {

namespace {

// Set the first time openat2 answers ENOSYS and not cleared here, so later opens by any thread
// skip the call and go straight to open_steps.
std::atomic<bool> g_openat2_missing{false};
std::atomic<bool> g_force_steps{false};

// One record of getdents64.
struct RawEntry {
    // The layout has to match the records the kernel writes, because list() casts positions in its
    // buffer to this type. Records differ in length, so the next one is found by adding reclen,
    // not sizeof.
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    // Stands for a NUL-terminated name that runs on past the struct. Read it only through a
    // pointer into the buffer; a copy of the struct would lose all but the first byte.
    char name[1];
};

// A name holding a NUL byte names nothing: the system would read it only up
// to that byte, and so open another file.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Stops at the terminating NUL, so a one-byte name is not read past its end: ".." matches, while
// ".git" and "..." do not.
bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The steps of `rel`, empty ones dropped; false when one is "." or "..", or
// `rel` is absolute or empty.
bool split_steps(std::string_view rel, std::vector<std::string_view>& steps) {
    // The steps are views into `rel`, so its text must outlive them. "a//b/" gives "a" and "b";
    // "a/../b" is refused at its second step, with "a" left in `steps`.
    steps.clear();
    if (rel.empty() || rel.front() == '/') return false;
    while (!rel.empty()) {
        const auto slash = rel.find('/');
        const std::string_view step = rel.substr(0, slash);
        if (step == "." || step == "..") return false;
        if (!step.empty()) steps.push_back(step);
        if (slash == std::string_view::npos) break;
        rel.remove_prefix(slash + 1);
    }
    // Catches input made of nothing but empty steps.
    return !steps.empty();
}

int retry_openat(int dirfd, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(dirfd, name, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// openat step by step: every step but the last as an O_PATH descriptor
// checked to be a directory and no link, the last with `flags|O_NOFOLLOW`.
int open_steps(int dirfd, const std::vector<std::string_view>& steps, int flags) {
    // `cur` is the directory the next step is opened from. For "a/b/c", a and b are opened as
    // O_PATH handles and only c gets the caller's flags; each handle is closed once the next step
    // has been tried.
    int cur = dirfd;
    std::string name;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        name.assign(steps[i]);
        const bool last = i + 1 == steps.size();
        int fd;
        if (last) {
            fd = retry_openat(cur, name.c_str(), flags | O_NOFOLLOW);
        } else {
            fd = retry_openat(cur, name.c_str(), O_PATH | O_NOFOLLOW);
            if (fd >= 0) {
                // O_PATH with O_NOFOLLOW succeeds on a symbolic link and gives a descriptor for
                // the link itself, so a successful open does not yet prove a real directory. This
                // check is what refuses links in the middle of the path.
                struct stat st {};
                int err = 0;
                if (::fstat(fd, &st) != 0) err = errno;
                else if (S_ISLNK(st.st_mode)) err = ELOOP;
                else if (!S_ISDIR(st.st_mode)) err = ENOTDIR;
                if (err != 0) {
                    ::close(fd);
                    fd = -1;
                    errno = err;
                }
            }
        }
        // close() may overwrite errno, which the caller needs to tell a link from a missing name.
        const int saved = errno;
        // `dirfd` belongs to the caller and stays open; only the handles opened by this loop are
        // closed.
        if (cur != dirfd) ::close(cur);
        errno = saved;
        if (fd < 0) return -1;
        cur = fd;
    }
    return cur;
}

int open_with_openat2(int dirfd, const std::string& rel, int flags) {
    // Zeroed because the kernel rejects a nonzero mode when the flags create no file.
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // EAGAIN: the kernel could not tell a concurrent rename from an
        // escape; try again.
        if (errno != EINTR && errno != EAGAIN) return -1;
    }
    // Reached after eight interrupted or undecided attempts. open_beneath takes EAGAIN as a final
    // answer and does not fall back to single steps, so callers see an Io error.
    errno = EAGAIN;
    return -1;
}

ReadError fail(ReadError::Kind kind, int err, std::string message) { return ReadError{kind, err, std::move(message)}; }

// The error of opening a directory.
ReadError dir_error(int err) {
    // ELOOP, ENOTDIR and EXDEV are merged because a refused link can show up as ELOOP or as
    // ENOTDIR depending on how it was opened, and EXDEV marks a path refused before or during the
    // open.
    switch (err) {
        case ENOENT: return fail(ReadError::Kind::NotFound, err, os_error_text(err));
        case ELOOP:
        case ENOTDIR:
        case EXDEV: return fail(ReadError::Kind::NotRegular, err, "not a directory");
        default: return fail(ReadError::Kind::Io, err, os_error_text(err));
    }
}

// The error of opening a file.
ReadError file_error(int err, Links links) {
    if (err == ENOENT) return fail(ReadError::Kind::NotFound, err, os_error_text(err));
    // With links followed, ELOOP means a chain that loops or is too long, so it falls through to
    // Io; only with NoFollow does it mean that a link was refused.
    if ((links == Links::NoFollow && err == ELOOP) || err == EXDEV)
        return fail(ReadError::Kind::NotRegular, err, "not a regular file");
    return fail(ReadError::Kind::Io, err, os_error_text(err));
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK;
// O_PATH needs no read permission on the directory itself, so this is the second try after EACCES.
// The resulting descriptor serves openat, fstatat and fstat, but not getdents64.
constexpr int kSearchOnlyFlags = O_PATH | O_DIRECTORY;
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

EntryType type_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryType::Directory;
    if (S_ISLNK(mode)) return EntryType::Symlink;
    if (S_ISREG(mode)) return EntryType::Regular;
    return EntryType::Other;
}

}  // namespace

int open_beneath(int dirfd, std::string_view rel, int flags) {
    if (holds_nul(rel)) {
        errno = ENOENT;
        return -1;
    }
    std::vector<std::string_view> steps;
    // The split validates the path even when openat2 does the work, so both forms refuse the same
    // paths with the same errno.
    if (!split_steps(rel, steps)) {
        errno = EXDEV;
        return -1;
    }
    // Relaxed order is enough: each flag stands alone and guards no other data. A thread that sees
    // an old value makes one more openat2 call and gets ENOSYS itself.
    if (!g_force_steps.load(std::memory_order_relaxed) && !g_openat2_missing.load(std::memory_order_relaxed)) {
        const std::string text(rel);
        const int fd = open_with_openat2(dirfd, text, flags);
        if (fd >= 0) return fd;
        const int err = errno;
        if (err == ENOSYS) {
            // Only ENOSYS is remembered. EPERM and E2BIG fall back for this one call, and openat2
            // is tried again on the next.
            g_openat2_missing.store(true, std::memory_order_relaxed);
        } else if (err != EPERM && err != E2BIG) {
            // A plain answer about the path (ENOENT, ELOOP, EACCES, ...).
            errno = err;
            return -1;
        }
        // A filter that refuses the call: the step-by-step form gives the answer.
    }
    return open_steps(dirfd, steps, flags);
}

void force_step_by_step_open(bool on) { g_force_steps.store(on, std::memory_order_relaxed); }

std::optional<std::int64_t> mtime_ns_of(const struct stat& st) {
    const std::int64_t secs = st.st_mtim.tv_sec;
    const std::int64_t nanos = st.st_mtim.tv_nsec;
    // Both parts are known to be non-negative from here on, so only overflow upwards is left to
    // catch.
    if (secs < 0 || nanos < 0) return std::nullopt;
    std::int64_t scaled = 0;
    std::int64_t total = 0;
    if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &scaled)) return std::nullopt;
    // The sum can overflow where the product did not: 9,223,372,036 s scales to
    // 9223372036000000000, which fits, but adding 900,000,000 ns passes the limit of
    // 9223372036854775807.
    if (__builtin_add_overflow(scaled, nanos, &total)) return std::nullopt;
    return total;
}

Dir::~Dir() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with fd -1, so its destructor closes nothing. listed_ moves along because it
// describes the read position of the descriptor, not of the object.
Dir::Dir(Dir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), listed_(std::exchange(other.listed_, false)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far must be closed before it is overwritten, or it would leak;
        // the self-assignment test keeps this from closing the one being moved.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        listed_ = std::exchange(other.listed_, false);
    }
    return *this;
}

Result<Dir, ReadError> Dir::open(const std::filesystem::path& path, Links links) {
    // Checked before c_str() is used, since the system call would stop at the first NUL.
    if (holds_nul(path.native())) return dir_error(ENOENT);
    const int nofollow = links == Links::NoFollow ? O_NOFOLLOW : 0;
    int fd = retry_openat(AT_FDCWD, path.c_str(), kDirFlags | nofollow);
    if (fd < 0 && errno == EACCES) fd = retry_openat(AT_FDCWD, path.c_str(), kSearchOnlyFlags | nofollow);
    if (fd < 0) return dir_error(errno);
    return Dir(fd, path);
}

// Nothing is checked here. The returned Dir closes `fd` when it ends, so the caller must not close
// it as well.
Dir Dir::adopt(int fd, std::filesystem::path path) { return Dir(fd, std::move(path)); }

// An absolute `rel` replaces path_ altogether, as std::filesystem does; that matches openat, which
// ignores its directory for an absolute path.
std::filesystem::path Dir::path_of(std::string_view rel) const { return path_ / rel; }

ListOutcome Dir::list(const std::function<void(const Entry&)>& fn) const {
    ListOutcome outcome;
    if (fd_ < 0) return outcome;
    // A descriptor read before is read again from the start. (An O_PATH
    // descriptor cannot be read: EBADF from the first getdents.)
    if (listed_ && ::lseek(fd_, 0, SEEK_SET) < 0 && errno == EBADF) return outcome;
    // Set before the first read, so a later call rewinds even when this listing fails part-way.
    // This unguarded write and the shared read position are why two threads must not list at once.
    listed_ = true;
    constexpr std::size_t kBufferSize = 32 * 1024;
    std::unique_ptr<char[]> buffer;
    try {
        buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
    } catch (const std::bad_alloc&) {
        return outcome;
    }
    Entry entry;
    for (bool first = true;; first = false) {
        const long n = ::syscall(SYS_getdents64, fd_, buffer.get(), kBufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A failure on the first read means nothing was handed over, so it counts as not
            // opened; after a successful read the errno is reported instead, and the entries
            // already given to `fn` stand.
            if (first) return outcome;  // not a readable directory
            outcome.opened = true;
            outcome.error = errno;
            return outcome;
        }
        outcome.opened = true;
        if (n == 0) return outcome;
        for (long pos = 0; pos < n;) {
            const auto* raw = reinterpret_cast<const RawEntry*>(buffer.get() + pos);
            pos += raw->reclen;
            const char* name = raw->name;
            if (is_dot_or_dotdot(name)) continue;
            switch (raw->type) {
                case DT_DIR: entry.type = EntryType::Directory; break;
                case DT_LNK: entry.type = EntryType::Symlink; break;
                case DT_REG: entry.type = EntryType::Regular; break;
                // Some filesystems leave the type out of the listing, so the entry is examined by
                // name, without following a link. It stays Unknown when that fails, for example
                // because it has just been removed.
                case DT_UNKNOWN: {
                    struct stat st {};
                    entry.type = ::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? type_of_mode(st.st_mode)
                                                                                     : EntryType::Unknown;
                    break;
                }
                default: entry.type = EntryType::Other; break;
            }
            // Points into `buffer`, which the next getdents64 call overwrites; `fn` must copy a
            // name it wants to keep.
            entry.name = std::string_view(name);
            fn(entry);
        }
    }
}

Result<Dir, ReadError> Dir::open_dir(std::string_view rel, Links links) const {
    if (fd_ < 0) return dir_error(EBADF);
    int fd;
    if (links == Links::NoFollow) {
        fd = open_beneath(fd_, rel, kDirFlags);
        if (fd < 0 && errno == EACCES) fd = open_beneath(fd_, rel, kSearchOnlyFlags);
    } else {
        if (rel.empty() || holds_nul(rel)) return dir_error(ENOENT);
        const std::string text(rel);
        fd = retry_openat(fd_, text.c_str(), kDirFlags);
        if (fd < 0 && errno == EACCES) fd = retry_openat(fd_, text.c_str(), kSearchOnlyFlags);
    }
    if (fd < 0) return dir_error(errno);
    return Dir(fd, path_of(rel));
}

Result<Dir, ReadError> Dir::open_dir(std::span<const std::string> steps, Links links) const {
    // {"lib", "python3.11"} becomes "lib/python3.11". An empty list becomes "", which open_dir
    // reports as NotRegular with NoFollow and as NotFound with Follow.
    std::string rel;
    for (const std::string& step : steps) {
        // A slash inside a step would silently turn one name into several, and an empty step would
        // vanish in the join, so both are refused.
        if (step.empty() || step.find('/') != std::string::npos) return dir_error(EXDEV);
        if (!rel.empty()) rel += '/';
        rel += step;
    }
    return open_dir(rel, links);
}

Result<std::string, ReadError> Dir::read_file(std::string_view rel, Links links, std::uint64_t cap) const {
    if (fd_ < 0) return file_error(EBADF, links);
    int fd;
    if (links == Links::NoFollow) {
        fd = open_beneath(fd_, rel, kFileFlags);
    } else {
        if (rel.empty() || holds_nul(rel)) return file_error(ENOENT, links);
        const std::string text(rel);
        fd = retry_openat(fd_, text.c_str(), kFileFlags);
    }
    if (fd < 0) return file_error(errno, links);
    // Closes the descriptor on every way out, including an exception, and only after
    // read_regular_fd has produced its result.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    return read_regular_fd(fd, cap);
}

std::optional<struct stat> Dir::stat() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
    return st;
}

std::optional<std::int64_t> Dir::mtime_ns() const {
    auto st = stat();
    if (!st) return std::nullopt;
    return mtime_ns_of(*st);
}

std::optional<struct stat> Dir::stat_at(std::string_view rel, Links links) const {
    if (fd_ < 0 || rel.empty() || holds_nul(rel)) return std::nullopt;
    struct stat st {};
    if (links == Links::Follow) {
        const std::string text(rel);
        if (::fstatat(fd_, text.c_str(), &st, 0) != 0) return std::nullopt;
        return st;
    }
    // A single name has no step before it that could be a link, so one fstatat call is enough and
    // no descriptor is opened.
    if (rel.find('/') == std::string_view::npos) {
        if (rel == "." || rel == "..") return std::nullopt;
        const std::string text(rel);
        if (::fstatat(fd_, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        return st;
    }
    // O_PATH needs no read permission on the target, and with O_NOFOLLOW a link as the last step
    // is opened as itself, so fstat describes the link.
    const int fd = open_beneath(fd_, rel, O_PATH | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    const int rc = ::fstat(fd, &st);
    ::close(fd);
    if (rc != 0) return std::nullopt;
    return st;
}

EntryType Dir::type_at(std::string_view rel) const {
    auto st = stat_at(rel, Links::NoFollow);
    return st ? type_of_mode(st->st_mode) : EntryType::Unknown;
}

Result<std::string, ReadError> Dir::read_link(std::string_view name) const {
    if (fd_ < 0) return file_error(EBADF, Links::NoFollow);
    if (name.empty() || holds_nul(name)) return file_error(ENOENT, Links::NoFollow);
    const std::string text(name);
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(fd_, text.c_str(), target.data(), target.size());
        if (n < 0) {
            const int err = errno;
            if (err == EINVAL) return fail(ReadError::Kind::NotRegular, err, "not a symbolic link");
            // Links::Follow is passed only to pick the error mapping: ELOOP then becomes Io, not
            // NotRegular.
            return file_error(err, Links::Follow);
        }
        // readlinkat cuts a long target without saying so, so only a result shorter than the
        // buffer is known to be whole. A 300-byte target fills the first 256 bytes, is read again
        // into 512, and is then trimmed to 300.
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        // The buffer doubles from 256 bytes up to 1 MiB; a target that fills even that is given
        // up.
        if (target.size() >= (std::size_t{1} << 20)) return fail(ReadError::Kind::TooLarge, 0, "link too long");
        target.resize(target.size() * 2);
    }
}

// A dangling link gives none, since there is no target to examine; an entry that is not a link
// gives its own time.
std::optional<std::int64_t> Dir::target_mtime_ns(std::string_view name) const {
    auto st = stat_at(name, Links::Follow);
    if (!st) return std::nullopt;
    return mtime_ns_of(*st);
}

}  // namespace nimbrel_endpoint_cli::utils
