#include "policy/src/client/mod.hpp"

#include "log.hpp"
#include "utils/secret_strip.hpp"
#include "utils/url.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_policy::client {

namespace http = nimbrel_endpoint_cli::utils::http;
namespace log = nimbrel_endpoint_cli::log;
namespace url = nimbrel_endpoint_cli::utils::url;

namespace {

constexpr std::string_view kTarget = "nimbrel_endpoint_policy::client";

}  // namespace

std::string Auth::header_value() const { return (kind == Kind::ApiKey ? "ApiKey " : "Bearer ") + secret; }

Result<EndpointPolicyClient> EndpointPolicyClient::create(std::string_view base_url, Auth auth) {
    return with_client(base_url, std::move(auth), HttpClient{});
}

Result<EndpointPolicyClient> EndpointPolicyClient::with_client(std::string_view base_url, Auth auth,
                                                               HttpClient http_client) {
    const std::optional<url::Url> parsed = url::parse(base_url);
    if (!parsed) {
        return error::Error::invalid_base_url(std::string(base_url),
                                              nimbrel_endpoint_cli::Error(url::parse_failure_reason(base_url)));
    }
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return error::Error::unsupported_scheme(std::string(base_url), parsed->scheme);
    }
    std::string_view kept = base_url;
    while (!kept.empty() && kept.back() == '/') kept.remove_suffix(1);
    return EndpointPolicyClient(std::string(kept), std::move(auth), http_client);
}

std::string EndpointPolicyClient::endpoint_url() const { return base_url_ + "/endpoint-policy"; }

Result<http::Response> EndpointPolicyClient::get() const {
    const std::string target = endpoint_url();
    NLOG_DEBUG(kTarget, "querying endpoint-policy API",
               log::display("url", nimbrel_endpoint_cli::utils::secret_strip::strip_url_secrets(target)));
    http::Request request;
    request.method = "GET";
    request.url = target;
    request.headers = {{"Authorization", auth_.header_value()}};
    request.timeout = http_.timeout;
    request.read_error_body = false;
    nimbrel_endpoint_cli::Result<http::Response> response = http::send(request);
    if (!response) {
        if (http::is_body_error(response.error())) return error::Error::decode(std::move(response).error());
        return error::Error::transport(std::move(response).error());
    }
    const std::uint16_t status = response->status;
    if (status == 401 || status == 403) {
        NLOG_WARN(kTarget, "endpoint-policy API rejected the credentials", log::field("status", status));
        return error::Error::unauthorized();
    }
    if (status < 200 || status > 299) {
        NLOG_WARN(kTarget, "endpoint-policy API returned unexpected HTTP status", log::field("status", status));
        return error::Error::unexpected_status(status);
    }
    return std::move(response).value();
}

Result<std::string> EndpointPolicyClient::fetch_raw() const {
    Result<http::Response> response = get();
    if (!response) return std::move(response).error();
    return nimbrel_endpoint_cli::utils::utf8_lossy(response->body);
}

}  // namespace nimbrel_endpoint_policy::client
