/*
 * Replaces files through a temporary file and a rename, and creates directory chains.
 * write_atomic_linux picks the temporary name, leaves the system calls to write_and_rename and
 * turns the step that failed into a message. create_dir_all is separate: callers run it first,
 * since the writing functions expect the directory to exist.
 */
#include "cmd/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "utils/fs.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::cmd::files {

namespace fs = std::filesystem;

namespace {

Error os_error(int err) { return Error::os(utils::os_error_text(err), err); }

}  // namespace

std::optional<WriteFailure> write_and_rename(const fs::path& temp, const fs::path& dest, std::string_view bytes,
                                             unsigned create_mode, unsigned mode) {
    using Step = WriteFailure::Step;
    int fd;
    do {
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(create_mode));
    } while (fd < 0 && errno == EINTR);
    // Returns without unlinking: a file already at `temp` was not created by this call.
    if (fd < 0) return WriteFailure{Step::Create, errno};

    std::optional<WriteFailure> failure;
    int err = 0;
    // open's mode is cut by the umask (0755 under umask 077 gives 0700), so the bits are set
    // again, and before any content is written.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        failure = WriteFailure{Step::Chmod, errno};
    } else if (!utils::write_all(fd, bytes, err)) {
        failure = WriteFailure{Step::Write, err};
    } else if (::fsync(fd) != 0) {
        failure = WriteFailure{Step::Sync, errno};
    }
    // A late write error can surface at close. After EINTR Linux has already released the
    // descriptor, so that one is ignored.
    if (::close(fd) != 0 && !failure && errno != EINTR) failure = WriteFailure{Step::Write, errno};
    if (!failure && ::rename(temp.c_str(), dest.c_str()) != 0) failure = WriteFailure{Step::Rename, errno};
    if (failure) ::unlink(temp.c_str());
    return failure;
}

Status write_atomic_linux(const fs::path& dest, std::string_view bytes, unsigned mode) {
    const fs::path dir = dest.parent_path();
    if (dir.empty()) return Error(fmt::format("cannot determine parent directory of {}", dest.string()));
    const std::string name = dest.filename().native();
    if (name.empty() || name == "." || name == ".." || !utils::is_valid_utf8(name)) {
        return Error(fmt::format("path has no valid filename: {}", dest.string()));
    }
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // The nanoseconds within the current second, 0 to 999999999. Should the name exist already,
    // O_EXCL makes the creation fail rather than overwrite it.
    const long long nanos =
        since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
                                          1'000'000'000LL;
    const fs::path temp = dir / fmt::format("{}.{}.{}.tmp", name, static_cast<long>(::getpid()), nanos);

    std::optional<WriteFailure> failure = write_and_rename(temp, dest, bytes, mode, mode);
    if (!failure) return ok_status();
    switch (failure->step) {
        case WriteFailure::Step::Chmod:
            return Error(fmt::format("failed to set temp file permissions: {}", utils::os_error_text(failure->os_errno)));
        case WriteFailure::Step::Rename:
            return Error(fmt::format("failed to rename {} to {}: {}", temp.string(), dest.string(),
                                     utils::os_error_text(failure->os_errno)));
        // Create, Write and Sync report the bare system error.
        default:
            return os_error(failure->os_errno);
    }
}

Status create_dir_all(const fs::path& dir, unsigned mode) {
    if (dir.empty()) return ok_status();
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ok_status();
        return os_error(EEXIST);
    }
    // A file in place of a parent, or a parent that may not be searched.
    if (errno != ENOENT) return os_error(errno);
    const fs::path parent = dir.parent_path();
    // The recursion ends at an existing ancestor, at the empty parent of a relative path or at the
    // root. For "a/b/c" with only "a" present, it makes "a/b" first, then "a/b/c".
    if (!parent.empty() && parent != dir) {
        if (Status s = create_dir_all(parent, mode); !s) return s;
    }
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
        const int err = errno;
        // Created meanwhile by someone else.
        if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok_status();
        return os_error(err);
    }
    return ok_status();
}

}  // namespace nimbrel_endpoint_cli::cmd::files
