// File helpers: reading files that must be regular files, atomic writes.
#include "utils/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::utils {

namespace {

ReadError read_failure(ReadError::Kind kind, int err, std::string message) {
    return ReadError{kind, err, std::move(message)};
}

// Only ENOENT becomes NotFound; other codes, such as EACCES or ENOTDIR, become Io and keep their
// errno.
ReadError os_failure(int err) {
    return read_failure(err == ENOENT ? ReadError::Kind::NotFound : ReadError::Kind::Io, err, os_error_text(err));
}


// For base "a.json" in process 42, the first call gives ".a.json.tmp.42.0." and eight hex digits.
// The counter separates calls and threads, the pid separates processes, and the random part avoids
// files left by an earlier process with the same pid.
std::string temp_name(const std::string& base) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format(".{}.tmp.{}.{}.{:08x}", base, static_cast<long>(::getpid()), counter.fetch_add(1),
                       static_cast<unsigned>(rng() & 0xffffffffu));
}

}  // namespace

// Returns true once every byte is written; err is set only when the result is false.
bool write_all(int fd, std::string_view data, int& err) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        // A write may take fewer bytes than asked: if 4 of 10 are taken, the next round offers the
        // other 6.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

std::string os_error_text(int err) {
    char buf[256];
    const char* text = ::strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
    return fmt::format("{} (os error {})", text, err);
}

Result<std::string, ReadError> read_regular_file(const std::filesystem::path& path, bool follow_links,
                             std::optional<std::uint64_t> limit) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The file type is checked only afterwards, on the
    // open descriptor, so the file checked is the file read.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (!follow_links) flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int err = errno;
        // With O_NOFOLLOW, ELOOP means the last component is a link.
        if (!follow_links && err == ELOOP) return read_failure(ReadError::Kind::NotRegular, err, "not a regular file");
        return os_failure(err);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    return read_regular_fd(fd, limit);
}

// Reads from the descriptor's current offset and leaves closing it to the caller.
Result<std::string, ReadError> read_regular_fd(int fd, std::optional<std::uint64_t> limit) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return os_failure(errno);
    if (!S_ISREG(st.st_mode)) return read_failure(ReadError::Kind::NotRegular, 0, "not a regular file");
    // Refuses early by the reported size; the check inside the loop covers what is actually read.
    if (limit && static_cast<std::uint64_t>(st.st_size) > *limit)
        return read_failure(ReadError::Kind::TooLarge, 0, "file too large");

    // Read straight into the result: one byte more than the size shows
    // whether the file grew, a file that reports no size grows the buffer.
    std::string data;
    try {
        const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        // A 10-byte file gets an 11-byte buffer: one read fills 10, the next has room for 1 and
        // returns 0, which ends the loop without growing.
        data.resize(static_cast<std::size_t>(size > 0 ? size + 1 : 4096));
        std::size_t used = 0;
        for (;;) {
            // A full buffer must grow before the read, because a read of zero bytes returns 0 and
            // would pass for the end of the file.
            if (used == data.size()) data.resize(data.size() * 2);
            ssize_t n = ::read(fd, data.data() + used, data.size() - used);
            if (n < 0) {
                if (errno == EINTR) continue;
                return os_failure(errno);
            }
            if (n == 0) break;
            used += static_cast<std::size_t>(n);
            // The file may grow while it is read, or report no size at all.
            if (limit && used > *limit) return read_failure(ReadError::Kind::TooLarge, 0, "file too large");
        }
        // Cuts off the unused tail, so the result holds just the bytes read.
        data.resize(used);
    } catch (const std::bad_alloc&) {
        return read_failure(ReadError::Kind::TooLarge, ENOMEM, "file too large");
    } catch (const std::length_error&) {
        return read_failure(ReadError::Kind::TooLarge, ENOMEM, "file too large");
    }
    return data;
}

// The data goes to a temporary file, which is renamed over the target only after write, fsync,
// chmod and close have succeeded. Readers therefore see the old content or the new, and a failure
// before the rename leaves the target as it was.
Status atomic_write(const std::filesystem::path& path, std::string_view data, unsigned mode, bool sync_dir) {
    const std::string what = fmt::format("failed to write {}", path.string());
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const std::string base = path.filename().string();
    if (base.empty() || base == "." || base == "..") return Error(what, Error("not a file name"));

    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // The temporary file lies in the target's own directory because rename cannot cross file
        // systems.
        tmp = dir / temp_name(base);
        // O_EXCL makes an existing name fail with EEXIST, and the loop then tries a new one. The
        // file stays private to its owner until fchmod sets the requested mode, which the umask
        // does not alter.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST && errno != EINTR) break;
    }
    if (fd < 0) {
        const int create_err = errno;
        return Error(
            what, Error::os(fmt::format("cannot create a temporary file: {}", os_error_text(create_err)), create_err));
    }

    int err = 0;
    const char* step = nullptr;
    // The first failing step sets err and step, and the later ones are then skipped.
    if (!write_all(fd, data, err)) step = "write";
    else if (::fsync(fd) != 0) err = errno, step = "fsync";
    else if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) err = errno, step = "chmod";
    // The close runs even after a failure, but its error counts only when no earlier step failed.
    if (::close(fd) != 0 && step == nullptr) err = errno, step = "close";
    if (step == nullptr && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno, step = "rename";
    if (step != nullptr) {
        ::unlink(tmp.c_str());
        return Error(what, Error::os(fmt::format("{}: {}", step, os_error_text(err)), err));
    }
    // The rename has already happened here, so an error from this block means the new content is
    // in place but its directory entry may not survive a crash.
    if (sync_dir) {
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) {
            const int open_err = errno;
            return Error(what, Error::os(fmt::format("open directory: {}", os_error_text(open_err)), open_err));
        }
        int rc = ::fsync(dfd);
        // Saved at once, since the close that follows may change errno.
        int fsync_err = errno;
        ::close(dfd);
        if (rc != 0) {
            return Error(what, Error::os(fmt::format("fsync directory: {}", os_error_text(fsync_err)), fsync_err));
        }
    }
    return ok_status();
}

}  // namespace nimbrel_endpoint_cli::utils
