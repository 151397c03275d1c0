// File helpers shared by every reader of users' files and every writer of
// the system's own files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::utils {

// Why a file could not be read; `message` is the system error's text, or
// "not a regular file", or "file too large".
struct ReadError {
    enum class Kind { NotFound, NotRegular, TooLarge, Io } kind;
    int os_errno = 0;
    std::string message;
};

// Reads a file that must be a regular file. Opens with
// O_RDONLY|O_NONBLOCK|O_CLOEXEC (plus O_NOFOLLOW when links are not
// followed), checks fstat for a regular file, then reads. A FIFO, a device
// or a link (when not followed) is NotRegular. With a limit, a file larger
// than `limit` bytes is TooLarge.
Result<std::string, ReadError> read_regular_file(const std::filesystem::path& path, bool follow_links,
                             std::optional<std::uint64_t> limit = std::nullopt);

// The reading half of read_regular_file for a descriptor opened by the
// caller: fstat must show a regular file, then the whole file is read (a
// file larger than `limit`, or growing past it while read, is TooLarge). The
// descriptor stays open. Files under users' homes are opened through the
// descriptor chains of utils/home_fs.hpp, which end here.
Result<std::string, ReadError> read_regular_fd(int fd, std::optional<std::uint64_t> limit = std::nullopt);

// Writes `data` atomically: a temporary file in the same directory, write,
// flush, fsync, fchmod to `mode`, rename over `path` (a link there is
// replaced, not followed); with `sync_dir` the directory is fsynced after the
// rename. A failed system call's errno is on the error's cause.
Status atomic_write(const std::filesystem::path& path, std::string_view data, unsigned mode,
                    bool sync_dir = false);

// Writes all of `data` to `fd`, retrying after EINTR; on failure stores errno
// in `err` and returns false.
bool write_all(int fd, std::string_view data, int& err);

// A path as text, with bytes that are not UTF-8 shown as U+FFFD: how paths
// appear in components, log fields and cache keys.
std::string path_text(const std::filesystem::path& p);

// The text of an errno value ("No such file or directory (os error 2)").
std::string os_error_text(int err);

}  // namespace nimbrel_endpoint_cli::utils
