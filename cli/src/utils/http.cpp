// Blocking HTTP client on libcurl.

#include "utils/http.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "utils/env.hpp"
#include "utils/fs.hpp"
#include "utils/shared_library.hpp"

namespace nimbrel_endpoint_cli::utils::http {

namespace fs = std::filesystem;

namespace {

// libcurl's functions, taken from the library when the first request or
// trust store is prepared: a run that sends nothing does not load it, nor
// the libraries it needs (utils/shared_library.hpp).
struct Curl {
    // Each pointer takes its type from the declaration in curl.h, so a call through it is checked
    // against the real signature. All stay null until curl_failure() has bound them.
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};
// Written only inside the call_once of curl_failure(). Code that uses these pointers must run
// after that function has returned none, since a null pointer would be called otherwise.
Curl g_curl;

// Loads and initialises libcurl once. None when that worked, else the
// error ("failed to initialise libcurl: ...").
const std::optional<Error>& curl_failure() {
    // call_once makes concurrent first callers wait for the one that loads, and makes its writes
    // to g_curl visible to them. The outcome is kept for the life of the process: a failed load is
    // not tried again, and later callers get the same error.
    static std::once_flag once;
    static std::optional<Error> failure;
    std::call_once(once, [] {
        Curl& c = g_curl;
        SymbolBinder bind(NIMBREL_CURL_LIBRARY);
        bind("curl_global_init", c.global_init)("curl_easy_init", c.easy_init)("curl_easy_cleanup", c.easy_cleanup);
        bind("curl_easy_setopt", c.easy_setopt)("curl_easy_getinfo", c.easy_getinfo)("curl_easy_perform", c.easy_perform);
        bind("curl_easy_strerror", c.easy_strerror)("curl_slist_append", c.slist_append);
        bind("curl_slist_free_all", c.slist_free_all);
        // Checked before the first call through the table: global_init and easy_strerror can be
        // called only once every symbol has been bound.
        if (!bind.ok()) {
            failure = Error("failed to initialise libcurl: " + bind.error());
        } else if (const CURLcode code = c.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
            failure = Error(std::string("failed to initialise libcurl: ") + c.easy_strerror(code));
        }
    });
    return failure;
}

// The order of the names is the priority: with https_proxy and all_proxy both set, the https_proxy
// value is returned and all_proxy is not looked at.
std::optional<std::string> first_env(std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (auto v = utils::non_empty_env_var(n)) return v;
    }
    return std::nullopt;
}

// Does not depend on the locale, unlike std::tolower, and leaves bytes outside A-Z as they are,
// including those of 0x80 and above.
char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    // Besides being a quick exit, this keeps b[i] in range in the loop, which counts by the length
    // of a.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
    }
    return true;
}

// RFC 9110 token characters (header names, methods).
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (const char ch : s) {
        // The conversion to unsigned keeps bytes of 0x80 and above from comparing as negative
        // numbers where char is signed.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        // strchr also finds the terminating NUL of its string, so a NUL byte in the input would
        // pass as a token character without the second test.
        if (std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0') continue;
        return false;
    }
    return true;
}

// A header value may hold visible characters, blanks and tabs, and bytes of
// 0x80 and above; never a control character (CR and LF in particular).
bool is_header_value(std::string_view s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // The character is unsigned here, so bytes of 0x80 and above are not taken for values
        // below 0x20. An empty value passes, as the loop finds nothing to refuse.
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

std::string url_scheme(std::string_view url) {
    const auto pos = url.find("://");
    if (pos == std::string_view::npos) return {};
    std::string scheme(url.substr(0, pos));
    for (char& c : scheme) c = ascii_lower_char(c);
    return scheme;
}

// Calls through g_curl, so a handle may be owned only after curl_failure() has succeeded.
// unique_ptr does not call it for a null handle.
struct CurlDeleter {
    void operator()(CURL* h) const { g_curl.easy_cleanup(h); }
};

// Certificate files are small; a bundle of every CA in use is a few hundred
// kilobytes.
constexpr std::uint64_t kMaxCertificateFile = 16 * 1024 * 1024;

// True when the PEM text holds at least one certificate that parses.
bool holds_certificate(std::string_view pem) {
    // BIO_new_mem_buf takes an int length, so a larger size must be refused before the cast below.
    if (pem.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return false;
    // Reads up to the first certificate block and stops there, so one good certificate is enough
    // and damage further down a bundle is not noticed.
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    const bool found = cert != nullptr;
    // Freeing a null X509 does nothing, so the failed case needs no branch of its own.
    X509_free(cert);
    BIO_free(bio);
    // A failed parse leaves entries in OpenSSL's error queue for this thread. They are dropped so
    // that a later TLS call does not report them as its own.
    ERR_clear_error();
    return found;
}

Status check_certificate_file(const std::string& path) {
    auto text = utils::read_regular_file(path, true, kMaxCertificateFile);
    if (!text.ok()) return Error("cannot read CA certificates from " + path + ": " + text.error().message);
    // Kept apart from the read error above: here the file was read, but no certificate in it
    // parsed.
    if (!holds_certificate(text.value())) return Error("no CA certificate could be loaded from " + path);
    return ok_status();
}

Status check_certificate_dir(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return Error("cannot read CA certificates from " + path + ": " + utils::os_error_text(errno));
    }
    bool found = false;
    // Stops at the first file that holds a certificate, so a large directory is usually not read
    // to its end.
    while (!found) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        // Leaves out "." and ".." along with hidden files.
        if (entry->d_name[0] == '.') continue;
        auto text = utils::read_regular_file(fs::path(path) / entry->d_name, true, kMaxCertificateFile);
        // An entry that cannot be read, or is not a certificate, only fails to count. The
        // directory is refused when no entry qualifies.
        found = text.ok() && holds_certificate(text.value());
    }
    ::closedir(dir);
    if (!found) return Error("no CA certificate could be loaded from " + path);
    return ok_status();
}

// libcurl's built-in CA file and directory (either may be unset).
TrustStore curl_default_trust_store() {
    TrustStore store;
    // The handle sends nothing; it exists only to be asked for the locations libcurl was built
    // with.
    std::unique_ptr<CURL, CurlDeleter> handle(g_curl.easy_init());
    if (!handle) return store;
    char* value = nullptr;
    // The string returned belongs to libcurl, so it is copied into the store while the handle is
    // still alive. A failed query, a null and an empty string all leave the field unset.
    if (g_curl.easy_getinfo(handle.get(), CURLINFO_CAINFO, &value) == CURLE_OK && value != nullptr && *value != '\0') {
        store.ca_file = value;
    }
    value = nullptr;
    if (g_curl.easy_getinfo(handle.get(), CURLINFO_CAPATH, &value) == CURLE_OK && value != nullptr && *value != '\0') {
        store.ca_dir = value;
    }
    return store;
}
struct SlistDeleter {
    void operator()(curl_slist* l) const { g_curl.slist_free_all(l); }
};

// One transfer's state, shared with the callbacks.
struct Transfer {
    // Borrowed from the caller of perform(), which blocks until the transfer is over, so the
    // request outlives this object.
    const Request* request = nullptr;
    long max_redirects = 0;

    std::string body;
    Headers headers;
    long status = 0;
    // The final response's headers are complete: a failure from here on
    // happened while reading the body.
    bool final_headers = false;
    // True between a status line and the blank line that ends its headers; on_header ignores lines
    // that arrive outside that span.
    bool in_headers = false;

    // Tells an abort that on_header or on_write asked for from a real failure, since libcurl
    // reports both as CURLE_WRITE_ERROR.
    bool stopped_on_purpose = false;  // read_body == false
    bool over_limit = false;
    // Body bytes accepted so far, including those of an error response that a download throws
    // away, so max_body_bytes covers them too.
    std::size_t received = 0;

    // Download target.
    const fs::path* dest = nullptr;
    // Open descriptor of the download target, or -1. Whoever closes it sets it back to -1 first or
    // right after, so that it is not closed twice.
    int fd = -1;
    // Stays true after the descriptor is closed, because it tells perform() whether there is a
    // file to remove on failure.
    bool opened = false;
    // Non-zero only when the local file failed, which lets perform() report a disk problem rather
    // than libcurl's general write error.
    int write_errno = 0;

    bool open_dest() {
        // O_TRUNC discards an existing file at once, which is why opening waits until a 2xx
        // response is known. O_CLOEXEC keeps the descriptor out of programs started by exec.
        fd = ::open(dest->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            write_errno = errno;
            return false;
        }
        opened = true;
        return true;
    }
};

// False when the caller leaves the body of the final response unread.
bool wants_body(const Transfer& t) {
    // read_body takes precedence over read_error_body. With read_body true and read_error_body
    // false, a 200 is read and a 404 is not.
    if (!t.request->read_body) return false;
    return t.request->read_error_body || (t.status >= 200 && t.status <= 299);
}

// Predicts whether libcurl will follow this response, so that its headers are not taken for the
// final ones. A 302 with a Location is followed, while a 304, or a 302 without a Location, is
// final. Redirects are not counted here: past the limit libcurl itself fails the transfer, and
// final_headers is still false then.
bool is_followed_redirect(const Transfer& t) {
    if (t.max_redirects <= 0) return false;
    switch (t.status) {
        case 301: case 302: case 303: case 307: case 308:
            break;
        default:
            return false;
    }
    for (const auto& [name, value] : t.headers) {
        if (iequals(name, "location") && !value.empty()) return true;
    }
    return false;
}

// libcurl calls this once for each header line, status line and closing blank line included.
// Returning anything but the number of bytes received aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t nitems, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * nitems;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    // Status and headers are reset here, so that Response carries those of the last response alone
    // and nothing from a redirect on the way.
    if (line.substr(0, 5) == "HTTP/") {
        // A new response begins (after a 1xx or a followed redirect).
        t->headers.clear();
        t->final_headers = false;
        t->in_headers = true;
        t->status = 0;
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            long code = 0;
            // Reads at most three digits after the first space. For "HTTP/1.1 404 Not Found" the
            // space is at 8, indexes 9 to 11 are read, and the code grows 4, 40, 404.
            for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') break;
                code = code * 10 + (line[i] - '0');
            }
            t->status = code;
        }
        return n;
    }
    if (!t->in_headers) return n;  // trailers or stray lines
    if (line.empty()) {
        t->in_headers = false;
        // A 100 or a redirect about to be followed is not final, as another status line comes
        // after it. A 404 is.
        t->final_headers = !(t->status >= 100 && t->status < 200) && !is_followed_redirect(*t);
        if (t->final_headers && !wants_body(*t)) {
            // The answer is complete for this caller: end the transfer here
            // rather than wait for a body that may be late or never come.
            t->stopped_on_purpose = true;
            // The blank line itself has at least one byte, so 0 differs from n and makes libcurl
            // stop.
            return 0;
        }
        return n;
    }
    const auto colon = line.find(':');
    // A line without a colon is skipped, not treated as an error.
    if (colon == std::string_view::npos) return n;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Appended rather than merged, so a header sent twice, such as Set-Cookie, is kept twice and
    // in order.
    t->headers.emplace_back(std::string(name), std::string(value));
    return n;
}

// Called for each piece of body as it arrives, with the same return rule as on_header. The piece
// is not NUL-terminated, so its length must always be used.
std::size_t on_write(char* data, std::size_t size, std::size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * nmemb;
    if (!wants_body(*t)) {
        t->stopped_on_purpose = true;
        return 0;  // ends the transfer
    }
    // Tested before the piece is stored, so memory and file never hold more than the limit. With a
    // limit of 10 and 8 bytes received, 2 more are accepted and 3 more fail.
    if (t->request->max_body_bytes && t->received + n > *t->request->max_body_bytes) {
        t->over_limit = true;
        return 0;
    }
    t->received += n;
    if (t->dest != nullptr) {
        if (t->status < 200 || t->status > 299) return n;  // discarded
        // The file is opened with the first piece of a 2xx body, so a request that fails earlier
        // leaves an existing file as it was.
        if (!t->opened && !t->open_dest()) return 0;
        return utils::write_all(t->fd, std::string_view(data, n), t->write_errno) ? n : 0;
    }
    t->body.append(data, n);
    return n;
}

Error write_failure(const fs::path& dest, int err) {
    return Error::os("failed to write " + dest.string() + ": " + utils::os_error_text(err), err);
}

// Carries out both send() and download(); a null dest means the body is gathered in memory. It
// validates, sets up one handle, runs the transfer while the callbacks fill t, then turns the
// outcome into a Response or an Error.
Result<Response> perform(const Request& request, const fs::path* dest) {
    // Must come first: everything below, the deleters included, calls through g_curl.
    if (const auto& failure = curl_failure()) return *failure;
    if (!is_token(request.method)) return Error("invalid HTTP method");
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name)) return Error("invalid HTTP header name");
        // The value may be a credential: it never appears in the message.
        if (!is_header_value(value)) return Error("invalid value for HTTP header " + name);
    }

    std::unique_ptr<CURL, CurlDeleter> handle(g_curl.easy_init());
    if (!handle) return Error("failed to create a libcurl handle");
    CURL* h = handle.get();

    char errbuf[CURL_ERROR_SIZE];
    // libcurl may fail without writing a message. An empty buffer then tells the error path to use
    // easy_strerror instead.
    errbuf[0] = '\0';
    Transfer t;
    t.request = &request;
    t.max_redirects = request.max_redirects;
    t.dest = dest;

    // Header list: the caller's headers in order, no Expect, and no default
    // Content-Type for a body the caller did not label.
    curl_slist* list = nullptr;
    std::unique_ptr<curl_slist, SlistDeleter> list_guard;
    auto add = [&](const std::string& line) -> bool {
        // On failure slist_append returns null and leaves the old list intact, still owned by
        // list_guard.
        curl_slist* next = g_curl.slist_append(list, line.c_str());
        if (next == nullptr) return false;
        list = next;
        // Appending returns the same head pointer once the list is not empty, so a reset without
        // this release would free the list just extended.
        list_guard.release();
        list_guard.reset(list);
        return true;
    };
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        if (iequals(name, "content-type")) has_content_type = true;
        // "Name;" sends an empty value; "Name:" would remove the header.
        if (!add(value.empty() ? name + ";" : name + ": " + value)) return Error("out of memory");
    }
    if (!add("Expect:")) return Error("out of memory");
    // POST counts even with an empty body, so that it is sent with a length of zero. A PUT or
    // DELETE counts only with a body, and a body given with GET or HEAD is not sent.
    const bool sends_body = request.method == "POST" ||
                            (request.method != "GET" && request.method != "HEAD" && !request.body.empty());
    // Without this line libcurl would label the body application/x-www-form-urlencoded. A name
    // followed by a bare colon removes the header.
    if (sends_body && !has_content_type && !add("Content-Type:")) return Error("out of memory");

    g_curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Options pass through a variadic function, so numbers must have exactly the type libcurl
    // reads, hence the L suffixes and casts to long. NOSIGNAL keeps libcurl from using signals for
    // its time limits, which would disturb a program with threads.
    g_curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    g_curl.easy_setopt(h, CURLOPT_URL, request.url.c_str());
    g_curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    g_curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    g_curl.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // libcurl keeps only the pointer to the list, so list_guard must hold it until the transfer is
    // over. String options such as the URL are copied.
    g_curl.easy_setopt(h, CURLOPT_HTTPHEADER, list);
    g_curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    g_curl.easy_setopt(h, CURLOPT_HEADERDATA, &t);
    g_curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    g_curl.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    g_curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // The same test as in is_followed_redirect(). The two must agree, or on_header would misjudge
    // which response is final.
    if (request.max_redirects > 0) {
        g_curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        g_curl.easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    } else {
        g_curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    }
    g_curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name; VERIFYPEER alone checks only
    // the chain.
    g_curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);

    // Trust store: the request's own, or the certificate-location variables,
    // which replace the system default when set.
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;
    if (request.trust_store) {
        ca_file = request.trust_store->ca_file;
        ca_dir = request.trust_store->ca_dir;
    } else {
        ca_file = utils::non_empty_env_var("SSL_CERT_FILE");
        ca_dir = utils::non_empty_env_var("SSL_CERT_DIR");
    }
    // When one location is given, the other is set to null, so the built-in default does not add
    // to it. With none given, libcurl's defaults stay in force.
    if (request.trust_store || ca_file || ca_dir) {
        g_curl.easy_setopt(h, CURLOPT_CAINFO, ca_file ? ca_file->c_str() : static_cast<const char*>(nullptr));
        g_curl.easy_setopt(h, CURLOPT_CAPATH, ca_dir ? ca_dir->c_str() : static_cast<const char*>(nullptr));
    }

    // Proxies, chosen by the request's scheme. An explicit empty proxy keeps
    // libcurl from consulting the environment on its own.
    const std::string scheme = url_scheme(request.url);
    std::optional<std::string> proxy;
    // The choice is made once from the original URL, and stays on the handle when a redirect leads
    // to the other scheme.
    if (scheme == "https") {
        proxy = first_env({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    } else if (scheme == "http") {
        proxy = first_env({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
    }
    const auto no_proxy = first_env({"no_proxy", "NO_PROXY"});
    g_curl.easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    g_curl.easy_setopt(h, CURLOPT_NOPROXY, no_proxy ? no_proxy->c_str() : "");

    if (request.method == "GET") {
        g_curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        g_curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method == "POST") {
            g_curl.easy_setopt(h, CURLOPT_POST, 1L);
        } else {
            // Changes only the verb; whether a body goes with it is decided by the POSTFIELDS
            // options below.
            g_curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        if (sends_body) {
            // The explicit size lets the body hold NUL bytes, where libcurl would otherwise
            // measure it with strlen.
            g_curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            // The body is not copied: libcurl reads it from the request during easy_perform. For
            // an empty string data() is still not null, so an empty POST sends zero bytes.
            g_curl.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    // Blocks until the transfer ends. The callbacks run inside this call on this thread, so t
    // needs no lock.
    const CURLcode rc = g_curl.easy_perform(h);
    long code = 0;
    g_curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);

    // Shared exit for errors after the transfer: closes the file if it is open and removes it if
    // this request opened it. The result of the removal is ignored, so that the first error is the
    // one reported.
    auto fail = [&](Error e) -> Result<Response> {
        if (t.fd >= 0) ::close(t.fd);
        t.fd = -1;
        if (t.opened) {
            std::error_code ignored;
            fs::remove(*dest, ignored);
        }
        return e;
    };

    const bool success = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped_on_purpose);
    if (!success) {
        // Comes first because a failed file write also reaches here as libcurl's write error,
        // whose text would hide the cause. It is not wrapped as a body error.
        if (t.write_errno != 0) return fail(write_failure(*dest, t.write_errno));
        std::string message;
        if (t.over_limit) {
            message = "response body exceeds the limit of " + std::to_string(*request.max_body_bytes) + " bytes";
        } else {
            message = errbuf[0] != '\0' ? std::string(errbuf) : std::string(g_curl.easy_strerror(rc));
            while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
        }
        // The fixed outer message is what is_body_error() recognises, and the detail goes inside
        // it. An exceeded body limit takes this way too.
        if (t.final_headers) return fail(Error(std::string(kBodyErrorMessage), Error(message)));
        return fail(Error(message));
    }

    Response response;
    // Prefers libcurl's code and falls back to the one parsed by on_header when that does not fit:
    // a code of 0 gives t.status.
    response.status = static_cast<std::uint16_t>(code > 0 && code < 65536 ? code : t.status);
    response.headers = std::move(t.headers);
    if (dest != nullptr) {
        if (response.status >= 200 && response.status <= 299) {
            // A 2xx response with an empty body never reached the open in on_write, so the empty
            // file is created here.
            if (!t.opened && !t.open_dest()) return fail(write_failure(*dest, t.write_errno));
            const int fd = t.fd;
            // Cleared before the close, so that fail() does not close the same descriptor again if
            // close reports an error.
            t.fd = -1;
            // Some file systems report a failed write only at close, so an error here means the
            // download may be incomplete.
            if (::close(fd) != 0) {
                return fail(write_failure(*dest, errno));
            }
        }
    } else {
        response.body = std::move(t.body);
    }
    return response;
}

}  // namespace

// The view points into this Response's own headers, so it is valid only while the Response lives
// and its headers are unchanged.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

// Compares the outer message with the constant, so perform() and this test must go on using the
// same text.
bool is_body_error(const Error& error) { return error.display() == kBodyErrorMessage; }

Result<TrustStore> load_trust_store() {
    if (const auto& failure = curl_failure()) return *failure;
    TrustStore store;
    store.ca_file = utils::non_empty_env_var("SSL_CERT_FILE");
    store.ca_dir = utils::non_empty_env_var("SSL_CERT_DIR");
    // The built-in locations are used only when both variables are absent. One variable alone
    // replaces them, and the other field stays unset.
    if (!store.ca_file && !store.ca_dir) store = curl_default_trust_store();
    // libcurl refuses every TLS connection when the file does not load; the
    // directory is looked into only for the certificate a server needs.
    Status checked = store.ca_file ? check_certificate_file(*store.ca_file)
                     : store.ca_dir ? check_certificate_dir(*store.ca_dir)
                                    : Status(Error("no CA certificate location is configured"));
    if (!checked.ok()) return std::move(checked).error();
    return store;
}

Result<Response> send(const Request& request) { return perform(request, nullptr); }

// Passing the address is sound because perform() returns only after its last use of dest.
Result<Response> download(const Request& request, const fs::path& dest) { return perform(request, &dest); }

std::string status_text(std::uint16_t status) {
    const char* phrase = nullptr;
    switch (status) {
        case 100: phrase = "Continue"; break;
        case 101: phrase = "Switching Protocols"; break;
        case 200: phrase = "OK"; break;
        case 201: phrase = "Created"; break;
        case 202: phrase = "Accepted"; break;
        case 203: phrase = "Non Authoritative Information"; break;
        case 204: phrase = "No Content"; break;
        case 205: phrase = "Reset Content"; break;
        case 206: phrase = "Partial Content"; break;
        case 300: phrase = "Multiple Choices"; break;
        case 301: phrase = "Moved Permanently"; break;
        case 302: phrase = "Found"; break;
        case 303: phrase = "See Other"; break;
        case 304: phrase = "Not Modified"; break;
        case 307: phrase = "Temporary Redirect"; break;
        case 308: phrase = "Permanent Redirect"; break;
        case 400: phrase = "Bad Request"; break;
        case 401: phrase = "Unauthorized"; break;
        case 402: phrase = "Payment Required"; break;
        case 403: phrase = "Forbidden"; break;
        case 404: phrase = "Not Found"; break;
        case 405: phrase = "Method Not Allowed"; break;
        case 406: phrase = "Not Acceptable"; break;
        case 407: phrase = "Proxy Authentication Required"; break;
        case 408: phrase = "Request Timeout"; break;
        case 409: phrase = "Conflict"; break;
        case 410: phrase = "Gone"; break;
        case 411: phrase = "Length Required"; break;
        case 412: phrase = "Precondition Failed"; break;
        case 413: phrase = "Payload Too Large"; break;
        case 414: phrase = "URI Too Long"; break;
        case 415: phrase = "Unsupported Media Type"; break;
        case 416: phrase = "Range Not Satisfiable"; break;
        case 417: phrase = "Expectation Failed"; break;
        case 418: phrase = "I'm a teapot"; break;
        case 421: phrase = "Misdirected Request"; break;
        case 422: phrase = "Unprocessable Entity"; break;
        case 425: phrase = "Too Early"; break;
        case 426: phrase = "Upgrade Required"; break;
        case 428: phrase = "Precondition Required"; break;
        case 429: phrase = "Too Many Requests"; break;
        case 431: phrase = "Request Header Fields Too Large"; break;
        case 451: phrase = "Unavailable For Legal Reasons"; break;
        case 500: phrase = "Internal Server Error"; break;
        case 501: phrase = "Not Implemented"; break;
        case 502: phrase = "Bad Gateway"; break;
        case 503: phrase = "Service Unavailable"; break;
        case 504: phrase = "Gateway Timeout"; break;
        case 505: phrase = "HTTP Version Not Supported"; break;
        case 507: phrase = "Insufficient Storage"; break;
        case 508: phrase = "Loop Detected"; break;
        case 511: phrase = "Network Authentication Required"; break;
        default: break;
    }
    // Starts from the number, so a code without a phrase still gives readable text: 299 gives
    // "299".
    std::string out = std::to_string(status);
    if (phrase != nullptr) {
        out += ' ';
        out += phrase;
    }
    return out;
}

std::string status_error_text(std::uint16_t status) {
    // Chosen by range, not by known phrase, so 499 gives "HTTP status client error (499)".
    if (status >= 400 && status <= 499) return "HTTP status client error (" + status_text(status) + ")";
    if (status >= 500 && status <= 599) return "HTTP status server error (" + status_text(status) + ")";
    return "HTTP status " + status_text(status);
}

}  // namespace nimbrel_endpoint_cli::utils::http
