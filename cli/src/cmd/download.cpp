/*
 * Sends HTTP requests under redirect, time and size limits, and takes one regular file out of a
 * gzip-compressed tar held in memory. fetch goes through request and turns error statuses into an
 * Error; find_regular_file walks an archive entry by entry until the caller's predicate accepts a
 * path. The libarchive functions sit in one process-wide table that is filled on the first archive
 * read, so a call through that table must come after archive_failure_to_load has reported no
 * failure.
 */
#include "cmd/download.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "utils/secret_strip.hpp"
#include "utils/shared_library.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::cmd::download {

namespace {

// libarchive's functions, taken from the library when the first archive is
// read (utils/shared_library.hpp): only the installation and update
// commands read archives.
struct Archive {
    // Each pointer takes its type from the declaration in archive.h, so calls through the table
    // are type-checked like direct ones. decltype does not evaluate its operand, so naming the
    // functions here creates no link-time dependency on the library.
    decltype(&::archive_read_new) read_new = nullptr;
    decltype(&::archive_read_free) read_free = nullptr;
    decltype(&::archive_read_support_filter_gzip) support_filter_gzip = nullptr;
    decltype(&::archive_read_support_format_tar) support_format_tar = nullptr;
    decltype(&::archive_read_open_memory) open_memory = nullptr;
    decltype(&::archive_read_next_header) next_header = nullptr;
    decltype(&::archive_read_data) read_data = nullptr;
    decltype(&::archive_error_string) error_string = nullptr;
    decltype(&::archive_entry_pathname) entry_pathname = nullptr;
    decltype(&::archive_entry_filetype) entry_filetype = nullptr;
    decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
    decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
    decltype(&::archive_entry_size) entry_size = nullptr;
};
// Written only inside the call_once below and read without a lock afterwards; call_once makes the
// finished writes visible to every thread that returns from it.
Archive g_archive;

// Loads libarchive once; the reason it failed otherwise.
const std::optional<std::string>& archive_failure_to_load() {
    static std::once_flag once;
    static std::optional<std::string> failure;
    std::call_once(once, [] {
        Archive& a = g_archive;
        utils::SymbolBinder bind(NIMBREL_ARCHIVE_LIBRARY);
        bind("archive_read_new", a.read_new)("archive_read_free", a.read_free);
        bind("archive_read_support_filter_gzip", a.support_filter_gzip);
        bind("archive_read_support_format_tar", a.support_format_tar)("archive_read_open_memory", a.open_memory);
        bind("archive_read_next_header", a.next_header)("archive_read_data", a.read_data);
        bind("archive_error_string", a.error_string)("archive_entry_pathname", a.entry_pathname);
        bind("archive_entry_filetype", a.entry_filetype)("archive_entry_hardlink", a.entry_hardlink);
        bind("archive_entry_size_is_set", a.entry_size_is_set)("archive_entry_size", a.entry_size);
        // A failed binding is stored, not thrown, so the once flag is spent either way: the load
        // is not tried again, and later calls get the same reason.
        if (!bind.ok()) failure = bind.error();
    });
    return failure;
}

// Frees the reader on every way out of find_regular_file, the error returns included.
struct ArchiveDeleter {
    void operator()(archive* a) const { g_archive.read_free(a); }
};

// Needs a reader that is still alive. libarchive gives null when it has recorded no message, hence
// the fallback text.
Error archive_failure(archive* a) {
    const char* text = g_archive.error_string(a);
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
    if (response->status >= 400 && response->status <= 599) {
        return Error(fmt::format("{} from {}: {}", failure, utils::secret_strip::strip_url_secrets(url),
                                 utils::http::status_error_text(response->status)));
    }
    // Moved, since the body can be as large as MAX_DOWNLOAD_BYTES.
    return std::move(response->body);
}

Result<std::optional<ArchiveFile>> find_regular_file(std::string_view bytes,
                                                     const std::function<bool(std::string_view path)>& wanted) {
    if (const auto& failure = archive_failure_to_load()) {
        return Error("failed to set up the archive reader: " + *failure);
    }
    std::unique_ptr<archive, ArchiveDeleter> reader(g_archive.read_new());
    if (!reader) return Error("failed to set up the archive reader");
    archive* a = reader.get();
    g_archive.support_filter_gzip(a);
    g_archive.support_format_tar(a);
    // libarchive reads straight from `bytes` without copying them, so the caller's buffer must
    // stay alive and unchanged until this function returns.
    if (g_archive.open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) return archive_failure(a);

    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = g_archive.next_header(a, &entry);
        if (rc == ARCHIVE_EOF) return std::optional<ArchiveFile>();
        // ARCHIVE_WARN means that the entry is still usable, so only worse results end the walk.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archive_failure(a);
        const char* name = g_archive.entry_pathname(entry);
        if (name == nullptr) continue;
        // A hard link reports the regular type of its target.
        if (g_archive.entry_filetype(entry) != AE_IFREG || g_archive.entry_hardlink(entry) != nullptr) continue;
        if (!wanted(name)) continue;
        // Refuses an entry by its declared size before any of its data is read. The declared size
        // may be absent, so the loop below counts the real bytes as well.
        if (g_archive.entry_size_is_set(entry) && g_archive.entry_size(entry) > static_cast<la_int64_t>(MAX_ENTRY_BYTES)) {
            return Error(fmt::format("archive entry `{}` is larger than {} bytes", name, MAX_ENTRY_BYTES));
        }
        ArchiveFile file{name, {}};
        char buf[32 * 1024];
        for (;;) {
            const la_ssize_t n = g_archive.read_data(a, buf, sizeof buf);
            if (n == 0) break;
            if (n < 0) return archive_failure(a);
            // Tested before the append, so the buffer never grows past the limit. With full 32 KiB
            // reads, 32768 chunks make exactly 1 GiB and pass; one more byte is an error.
            if (file.data.size() + static_cast<std::size_t>(n) > MAX_ENTRY_BYTES) {
                return Error(fmt::format("archive entry `{}` is larger than {} bytes", file.path, MAX_ENTRY_BYTES));
            }
            file.data.append(buf, static_cast<std::size_t>(n));
        }
        return std::optional<ArchiveFile>(std::move(file));
    }
}

// Compares whole words: a search for "1.2.3" is not satisfied by "1.2.30" or "v1.2.3", as a
// substring search would be.
bool has_token(std::string_view text, std::string_view token) {
    for (std::string_view word : utils::split_unicode_white_space(text)) {
        if (word == token) return true;
    }
    return false;
}

}  // namespace nimbrel_endpoint_cli::cmd::download
