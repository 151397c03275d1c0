// The errors of the endpoint-policy client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "utils/error.hpp"

namespace nimbrel_endpoint_policy::client::error {

class Error {
public:
    enum class Kind {
        InvalidBaseUrl,     // the base URL did not parse (url, source)
        UnsupportedScheme,  // the base URL is not http or https (url, scheme)
        Transport,          // the request failed before a response (source)
        Unauthorized,       // 401 or 403
        UnexpectedStatus,   // any other status outside 200-299 (status)
        Decode,             // the body of a 2xx response could not be read (source)
    };

    static Error invalid_base_url(std::string url, nimbrel_endpoint_cli::Error source);
    static Error unsupported_scheme(std::string url, std::string scheme);
    static Error transport(nimbrel_endpoint_cli::Error source);
    static Error unauthorized();
    static Error unexpected_status(std::uint16_t status);
    static Error decode(nimbrel_endpoint_cli::Error source);

    Kind kind() const { return kind_; }
    const std::string& url() const { return url_; }
    const std::string& scheme() const { return scheme_; }
    std::uint16_t status() const { return status_; }

    // The display form: "invalid base URL `{}`", "base URL `{}` uses
    // unsupported scheme `{}` (expected http or https)", "request to
    // endpoint-policy API failed", "endpoint-policy API rejected the
    // credentials", "endpoint-policy API returned unexpected HTTP status {}",
    // "failed to decode endpoint-policy API response". URLs are shown without
    // their credentials.
    std::string message() const;
    // The underlying error (the URL parser's or the HTTP client's), if any.
    const nimbrel_endpoint_cli::Error* source() const { return source_ ? &*source_ : nullptr; }
    // The variant and its fields: `InvalidBaseUrl { url: "x", source: "…" }`.
    std::string debug() const;
    // The message with the underlying error as its cause.
    nimbrel_endpoint_cli::Error to_error() const;

private:
    explicit Error(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string url_;
    std::string scheme_;
    std::uint16_t status_ = 0;
    std::optional<nimbrel_endpoint_cli::Error> source_;
};

}  // namespace nimbrel_endpoint_policy::client::error
