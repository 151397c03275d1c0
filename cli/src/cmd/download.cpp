/*
 * Sends single HTTP requests with limits on redirects and body size, and pulls one file out of a
 * gzip-compressed tar archive held in memory. fetch goes through request and turns error statuses
 * into errors; the installer checks the digest of the body it returns and then hands the body to
 * find_regular_file. No state is kept between calls.
 */
#include "cmd/download.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include <fmt/format.h>

#include "utils/secret_strip.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::cmd::download {

namespace {

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

Error archive_failure(archive* a) {
    const char* text = archive_error_string(a);
    return Error(text != nullptr ? text : "failed to read archive");
}

}  // namespace

Result<utils::http::Response> request(std::string method, const std::string& url, std::chrono::milliseconds timeout,
                                      utils::http::Headers headers) {
    utils::http::Request req;
    req.method = std::move(method);
    req.url = url;
    req.headers = std::move(headers);
    req.timeout = timeout;
    req.max_redirects = 10;
    req.max_body_bytes = MAX_DOWNLOAD_BYTES;
    return utils::http::send(req);
}

Result<std::string> fetch(const std::string& url, std::chrono::milliseconds timeout, std::string_view failure) {
    Result<utils::http::Response> response = request("GET", url, timeout);
    if (!response) return std::move(response).error();
    // Statuses below 400 count as success here, so a redirect status that the client returns as
    // the final response yields its body.
    if (response->status >= 400 && response->status <= 599) {
        return Error(fmt::format("{} from {}: {}", failure, utils::secret_strip::strip_url_secrets(url),
                                 utils::http::status_error_text(response->status)));
    }
    return std::move(response->body);
}

Result<std::optional<ArchiveFile>> find_regular_file(std::string_view bytes,
                                                     const std::function<bool(std::string_view path)>& wanted) {
    // The reader is freed on every return below. archive_failure(a) is evaluated before that,
    // while libarchive's error text still exists.
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader) return Error("failed to set up the archive reader");
    archive* a = reader.get();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) return archive_failure(a);

    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) return std::optional<ArchiveFile>();
        // ARCHIVE_WARN still delivers a usable entry; other codes end the search with an error.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archive_failure(a);
        const char* name = archive_entry_pathname(entry);
        if (name == nullptr) continue;
        // A hard link reports the regular type of its target.
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
        if (!wanted(name)) continue;
        // Refuses an oversized entry before reading its data. The loop below counts again, because
        // a header may carry no size.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > static_cast<la_int64_t>(MAX_ENTRY_BYTES)) {
            return Error(fmt::format("archive entry `{}` is larger than {} bytes", name, MAX_ENTRY_BYTES));
        }
        ArchiveFile file{name, {}};
        char buf[32 * 1024];
        for (;;) {
            const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
            if (n == 0) break;
            if (n < 0) return archive_failure(a);
            // Checked before the append, so file.data never grows past the limit; a file of
            // exactly MAX_ENTRY_BYTES passes.
            if (file.data.size() + static_cast<std::size_t>(n) > MAX_ENTRY_BYTES) {
                return Error(fmt::format("archive entry `{}` is larger than {} bytes", file.path, MAX_ENTRY_BYTES));
            }
            file.data.append(buf, static_cast<std::size_t>(n));
        }
        return std::optional<ArchiveFile>(std::move(file));
    }
}

bool has_token(std::string_view text, std::string_view token) {
    // Compares whole words: "1.2" is not found in "tool 1.2.3".
    for (std::string_view word : utils::split_unicode_white_space(text)) {
        if (word == token) return true;
    }
    return false;
}

}  // namespace nimbrel_endpoint_cli::cmd::download
