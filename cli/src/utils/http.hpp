// A small blocking HTTP/1.1 client on libcurl, shared by the publisher, the
// endpoint-policy client and the downloads.
//
// Every request: TLS verified (against the request's trust store, or
// SSL_CERT_FILE / SSL_CERT_DIR when set, else the system trust store), proxies from the usual environment variables
// (https_proxy / http_proxy / all_proxy, upper-case forms too, and no_proxy),
// http and https only, redirects followed up to `max_redirects`, no
// "Expect: 100-continue", credentials never forwarded to another host on a
// redirect. The whole request, body included, is bounded by `timeout`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::utils::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Where the certificates that verify TLS servers come from: the file and the
// directory of hashed certificates handed to libcurl.
struct TrustStore {
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;
};

// The trust store of a client: SSL_CERT_FILE / SSL_CERT_DIR when either is
// set, else libcurl's built-in locations (the system store). Fails, with the
// reason as its message, when not one certificate loads from the file (or,
// without a file, from the directory).
Result<TrustStore> load_trust_store();

struct Request {
    std::string method = "GET";  // GET, HEAD, POST, PUT, DELETE, ...
    std::string url;
    Headers headers;             // sent in this order
    std::string body;            // sent for every method but GET and HEAD when not empty, always for POST
    // Limit on the whole request, body included; zero means none.
    std::chrono::milliseconds timeout{0};
    // Redirects followed for one request; zero follows none.
    long max_redirects = 10;
    // When false the body is not read: the transfer ends once the final
    // response's status line and headers have arrived, whatever the body
    // then does (late, cut short, endless), and Response::body stays empty.
    bool read_body = true;
    // When false, the body of a final response outside 200-299 is not read:
    // the transfer ends once its headers have arrived (Response::body empty).
    bool read_error_body = true;
    // A body longer than this fails the request (a body error).
    std::optional<std::size_t> max_body_bytes;
    // The certificates to verify against; none: the certificate-location
    // variables as they are when the request is sent.
    std::optional<TrustStore> trust_store;
};

struct Response {
    std::uint16_t status = 0;
    std::string body;
    Headers headers;  // of the final response, in arrival order

    // The first header of that name (compared without regard to ASCII case).
    std::optional<std::string_view> header(std::string_view name) const;
};

// The outer message of an error raised while the response body was being
// read (after the final response's headers had arrived). Transport failures
// before that (connection, TLS, name resolution, time limit, a refused URL or
// header) carry libcurl's own description as their message.
inline constexpr std::string_view kBodyErrorMessage = "error reading response body";

// True when the error was raised while reading the body.
bool is_body_error(const Error& error);

// Sends one request and collects the response in memory. Any status is a
// Response, 4xx and 5xx included; only a failure to get one is an error.
Result<Response> send(const Request& request);

// Like send, but streams the body of a 2xx response into `dest` (created with
// mode 0600, or truncated) instead of memory; Response::body stays empty. For
// any other status the body is discarded and `dest` is not touched. On an
// error after `dest` was opened, `dest` is removed.
Result<Response> download(const Request& request, const std::filesystem::path& dest);

// "404 Not Found", or the bare number for a code without a known phrase.
std::string status_text(std::uint16_t status);

// "HTTP status client error (404 Not Found)" for 4xx, "HTTP status server
// error (500 Internal Server Error)" for 5xx, "HTTP status 302 Found" else.
std::string status_error_text(std::uint16_t status);

}  // namespace nimbrel_endpoint_cli::utils::http
