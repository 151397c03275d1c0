#include "policy/src/client/error.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "utils/secret_strip.hpp"

namespace nimbrel_endpoint_policy::client::error {

namespace {

namespace strip = nimbrel_endpoint_cli::utils::secret_strip;

// A URL as an error may show it: stripped of its secrets, or, when it does
// not parse (so that stripping cannot find them), with the user info and
// everything from the query on cut away.
std::string shown(const std::string& url) { return strip::strip_url_secrets(url); }
std::string shown_unparsed(const std::string& url) { return strip::strip_unparsed_url(url); }

std::string quoted(const std::string& text) { return nimbrel_endpoint_cli::log::debug_quote(text); }

}  // namespace

Error Error::invalid_base_url(std::string url, nimbrel_endpoint_cli::Error source) {
    Error e(Kind::InvalidBaseUrl);
    e.url_ = std::move(url);
    e.source_ = std::move(source);
    return e;
}

Error Error::unsupported_scheme(std::string url, std::string scheme) {
    Error e(Kind::UnsupportedScheme);
    e.url_ = std::move(url);
    e.scheme_ = std::move(scheme);
    return e;
}

Error Error::transport(nimbrel_endpoint_cli::Error source) {
    Error e(Kind::Transport);
    e.source_ = std::move(source);
    return e;
}

Error Error::unauthorized() { return Error(Kind::Unauthorized); }

Error Error::unexpected_status(std::uint16_t status) {
    Error e(Kind::UnexpectedStatus);
    e.status_ = status;
    return e;
}

Error Error::decode(nimbrel_endpoint_cli::Error source) {
    Error e(Kind::Decode);
    e.source_ = std::move(source);
    return e;
}

std::string Error::message() const {
    switch (kind_) {
        case Kind::InvalidBaseUrl: return fmt::format("invalid base URL `{}`", shown_unparsed(url_));
        case Kind::UnsupportedScheme:
            return fmt::format("base URL `{}` uses unsupported scheme `{}` (expected http or https)", shown(url_),
                               scheme_);
        case Kind::Transport: return "request to endpoint-policy API failed";
        case Kind::Unauthorized: return "endpoint-policy API rejected the credentials";
        case Kind::UnexpectedStatus: return fmt::format("endpoint-policy API returned unexpected HTTP status {}", status_);
        case Kind::Decode: return "failed to decode endpoint-policy API response";
    }
    return {};
}

std::string Error::debug() const {
    const std::string source = source_ ? quoted(source_->chain()) : std::string();
    switch (kind_) {
        case Kind::InvalidBaseUrl:
            return fmt::format("InvalidBaseUrl {{ url: {}, source: {} }}", quoted(shown_unparsed(url_)), source);
        case Kind::UnsupportedScheme:
            return fmt::format("UnsupportedScheme {{ url: {}, scheme: {} }}", quoted(shown(url_)), quoted(scheme_));
        case Kind::Transport: return fmt::format("Transport({})", source);
        case Kind::Unauthorized: return "Unauthorized";
        case Kind::UnexpectedStatus: return fmt::format("UnexpectedStatus({})", status_);
        case Kind::Decode: return fmt::format("Decode({})", source);
    }
    return {};
}

nimbrel_endpoint_cli::Error Error::to_error() const {
    if (source_) return nimbrel_endpoint_cli::Error(message(), *source_);
    return nimbrel_endpoint_cli::Error(message());
}

}  // namespace nimbrel_endpoint_policy::client::error
