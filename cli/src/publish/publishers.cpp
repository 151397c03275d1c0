#include "publish/publishers.hpp"

#include <cerrno>
#include <string_view>
#include <utility>

#include "log.hpp"
#include "utils/fs.hpp"
#include "utils/secret_strip.hpp"
#include "utils/utf8.hpp"
#include "utils/url.hpp"

namespace nimbrel_endpoint_cli::publish {

namespace {

constexpr const char* kTarget = "nimbrel_endpoint_cli::publish";

// The request URL as the URL parser serializes it: what libcurl is given, so
// that leading blanks, tabs and line feeds, "http:host" and backslashes mean
// what they meant to the check in try_new. User information and the query
// stay; none when the text does not parse.
std::optional<std::string> serialized_request_url(const std::string& endpoint) {
    auto parsed = utils::url::parse(ApiPublisher::request_url(endpoint));
    if (!parsed) return std::nullopt;
    return parsed->href();
}

}  // namespace

std::string ApiPublisher::request_url(const std::string& endpoint) {
    std::string_view base = endpoint;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url(base);
    url += kIngestPath;
    return url;
}

Result<std::unique_ptr<ApiPublisher>> ApiPublisher::try_new(std::string endpoint, std::string api_key,
                                                            IdentitySource identity) {
    const auto parsed = utils::url::parse(endpoint);
    if (!parsed) {
        return Error("invalid endpoint URL '" + utils::secret_strip::strip_unparsed_url(endpoint) +
                     "': " + utils::url::parse_failure_reason(endpoint));
    }
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return Error("endpoint URL must use http or https scheme, got '" + parsed->scheme + "'");
    }
    // The ingest path appended to a URL that parses still parses; checked
    // all the same, so that publish never meets a URL it cannot send.
    if (!serialized_request_url(endpoint)) {
        return Error("invalid endpoint URL '" + utils::secret_strip::strip_unparsed_url(endpoint) +
                     "': " + utils::url::parse_failure_reason(request_url(endpoint)));
    }
    // A CR or LF in the key would end the Authorization header early and let
    // the rest of the key stand as headers of its own; no other control
    // character belongs in a key either. The key itself is never echoed.
    if (utils::has_control_character(api_key)) {
        return Error(std::string("API key contains a control character"));
    }
    // The client: its trust store is checked and settled here, so a machine
    // without usable CA certificates fails before anything is collected. The
    // user agent and the time limit go on each request in publish.
    auto trust_store = utils::http::load_trust_store();
    if (!trust_store.ok()) {
        return Error("failed to initialise HTTP client (check system CA certificates): " +
                     trust_store.error().chain());
    }
    return std::unique_ptr<ApiPublisher>(new ApiPublisher(std::move(endpoint), std::move(api_key),
                                                          std::move(trust_store).value(), std::move(identity)));
}

Status ApiPublisher::publish(const Payload& payload) {
    const std::optional<std::string> serialized = serialized_request_url(endpoint_);
    if (!serialized) return Error("invalid endpoint URL");  // refused by try_new already
    const std::string& url = *serialized;
    const EbomContext context = envelope_context(payload, identity_);
    const std::string shown_url = utils::secret_strip::strip_url_secrets(url);

    NLOG_INFO(kTarget, "publishing EBOM envelope", log::field("url", shown_url));

    utils::http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {
        {"Content-Type", "application/json"},
        {"Authorization", "ApiKey " + api_key_},
        {"User-Agent", kUserAgent},
    };
    request.body = envelope_compact(context, payload.runs);
    request.timeout = kRequestTimeout;
    request.read_body = false;
    request.trust_store = trust_store_;

    auto response = utils::http::send(request);
    if (!response.ok()) return std::move(response).error();

    const std::uint16_t status = response->status;
    if (status >= 200 && status <= 299) {
        NLOG_INFO(kTarget, "EBOM publish succeeded", log::field("status", status));
        return ok_status();
    }
    NLOG_WARN(kTarget, "API publish failed", log::field("status", status), log::field("url", shown_url));
    return Error("API returned HTTP " + std::to_string(status));
}

Status StdoutPublisher::publish(const Payload& payload) {
    const EbomContext context = envelope_context(payload, identity_);
    // Written as it is made, in chunks, so that a large inventory is never
    // held twice (as records and as text). A closed pipe or a full disk must
    // not pass for a printed envelope.
    int err = 0;
    auto write = [&](std::string_view chunk) {
        errno = 0;
        if (std::fwrite(chunk.data(), 1, chunk.size(), out_) == chunk.size()) return true;
        err = errno != 0 ? errno : EIO;
        return false;
    };
    if (stream_envelope_indented(context, payload.runs, 1 << 20, write) && write("\n")) {
        errno = 0;
        if (std::fflush(out_) != 0) err = errno != 0 ? errno : EIO;
    }
    if (err != 0) {
        return Error("failed to write envelope to standard output: " + utils::os_error_text(err));
    }
    return ok_status();
}

}  // namespace nimbrel_endpoint_cli::publish
