// The endpoint-policy client: fetches the guard program's package policy
// from the backend's endpoint-policy API. It validates the base URL,
// authenticates, sends one GET request and hands back the body as text, or a
// typed error. It knows nothing of files or of the guard program.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "policy/src/client/error.hpp"
#include "utils/error.hpp"
#include "utils/http.hpp"

namespace nimbrel_endpoint_policy::client {

template <class T>
using Result = nimbrel_endpoint_cli::Result<T, error::Error>;

// The credential sent in the Authorization header.
struct Auth {
    enum class Kind { ApiKey, Bearer };
    Kind kind = Kind::ApiKey;
    std::string secret;

    static Auth api_key(std::string key) { return Auth{Kind::ApiKey, std::move(key)}; }
    static Auth bearer(std::string token) { return Auth{Kind::Bearer, std::move(token)}; }

    // "ApiKey {}" or "Bearer {}".
    std::string header_value() const;
};

// The settings of the HTTP requests; the client keeps no connection state of
// its own, so a handle is a plain value.
struct HttpClient {
    // Limit of each request, body included.
    std::chrono::milliseconds timeout{30'000};
};

class EndpointPolicyClient {
public:
    // A client with the default HTTP settings (a 30-second limit).
    static Result<EndpointPolicyClient> create(std::string_view base_url, Auth auth);
    // Validates the base URL (an absolute http or https URL) and keeps it as
    // written, without its trailing "/" characters.
    static Result<EndpointPolicyClient> with_client(std::string_view base_url, Auth auth, HttpClient http);

    const std::string& base_url() const { return base_url_; }
    // The base URL followed by "/endpoint-policy".
    std::string endpoint_url() const;

    // Sends the GET request and judges the status: the response of a status
    // 200 to 299 (its body read), Unauthorized for 401 and 403,
    // UnexpectedStatus for any other, Transport before any response, Decode
    // when the body of a 2xx response cannot be read. Blocks until done.
    Result<nimbrel_endpoint_cli::utils::http::Response> get() const;
    // The body of `get`'s response as text, invalid UTF-8 replaced by U+FFFD.
    Result<std::string> fetch_raw() const;

private:
    EndpointPolicyClient(std::string base_url, Auth auth, HttpClient http)
        : base_url_(std::move(base_url)), auth_(std::move(auth)), http_(http) {}

    std::string base_url_;
    Auth auth_;
    HttpClient http_;
};

}  // namespace nimbrel_endpoint_policy::client
