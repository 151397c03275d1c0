// Replacing files of the installation whole: a temporary file beside the
// destination, written, flushed to disk, given its mode and renamed over the
// destination, so that a reader, a running copy of a program or a planted
// link at the destination never sees a partial file or gets written through.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::files {

// The step of write_and_rename that failed, with its errno.
struct WriteFailure {
    enum class Step { Create, Chmod, Write, Sync, Rename } step;
    int os_errno = 0;
};

// Creates `temp` (it must not exist; links are not followed) with
// `create_mode`, sets its permission bits to exactly `mode`, writes `bytes`,
// flushes data and metadata to disk and renames it over `dest`. On a failure
// after the creation the temporary file is removed. The directory is not
// flushed.
std::optional<WriteFailure> write_and_rename(const std::filesystem::path& temp, const std::filesystem::path& dest,
                                             std::string_view bytes, unsigned create_mode, unsigned mode);

// Replaces `dest` with `bytes` and permission bits `mode` through the
// temporary file "{name}.{pid}.{nanoseconds}.tmp" in its directory. Errors:
// "cannot determine parent directory of {}", "path has no valid filename:
// {}", the system's error when the temporary file cannot be created,
// written or flushed, "failed to set temp file permissions: {}", "failed to
// rename {} to {}: {}".
Status write_atomic_linux(const std::filesystem::path& dest, std::string_view bytes, unsigned mode);

// Creates the directory and its missing parents, each with `mode` (before the
// file-creation mask); an existing directory is fine. The system's error
// otherwise.
Status create_dir_all(const std::filesystem::path& dir, unsigned mode = 0777);

}  // namespace nimbrel_endpoint_cli::cmd::files
