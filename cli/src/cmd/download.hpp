// Release downloads of the management commands: a GET or HEAD through the
// shared HTTP client with a limit on the body, and the regular file of a
// gzip-compressed tar archive that a caller looks for.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/http.hpp"

namespace nimbrel_endpoint_cli::cmd::download {

// The largest body a download accepts, and the largest file taken out of an
// archive.
inline constexpr std::size_t MAX_DOWNLOAD_BYTES = std::size_t{1} << 30;
inline constexpr std::size_t MAX_ENTRY_BYTES = std::size_t{1} << 30;

// Sends one request (redirects followed, at most 10) with the time limit.
// The response of any status, or the client's error.
Result<utils::http::Response> request(std::string method, const std::string& url, std::chrono::milliseconds timeout,
                                      utils::http::Headers headers = {});

// A GET whose status 400 to 599 is an error "{failure} from {url}: {status}"
// (with the URL stripped of secrets and the client's description of the
// status); the body of any other status.
Result<std::string> fetch(const std::string& url, std::chrono::milliseconds timeout, std::string_view failure);

// A file taken out of an archive.
struct ArchiveFile {
    std::string path;  // the entry's path as the archive names it
    std::string data;
};

// Reads the gzip-compressed tar archive and returns the first regular-file
// entry whose path `wanted` accepts, read whole; none when no entry matches.
// Links, directories and other kinds of entries are never taken. An archive
// that cannot be read, or an entry larger than MAX_ENTRY_BYTES, is an error.
Result<std::optional<ArchiveFile>> find_regular_file(std::string_view archive,
                                                     const std::function<bool(std::string_view path)>& wanted);

// True when a white-space-separated token of `text` equals `token`.
bool has_token(std::string_view text, std::string_view token);

}  // namespace nimbrel_endpoint_cli::cmd::download
