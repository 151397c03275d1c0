// The two publishers: HTTP POST to the ingest endpoint, or indented JSON on
// standard output.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "publish/envelope.hpp"
#include "publish/publisher.hpp"
#include "utils/error.hpp"
#include "utils/http.hpp"

namespace nimbrel_endpoint_cli::publish {

inline constexpr const char* kUserAgent = "NimbrelLabs/endpoint-cli/1.4.0";
inline constexpr const char* kIngestPath = "/scans/ebom-inventory";
inline constexpr std::chrono::seconds kRequestTimeout{30};

class ApiPublisher final : public Publisher {
public:
    // `identity` is where the envelope's context comes from; empty means
    // resolve_identity.
    static Result<std::unique_ptr<ApiPublisher>> try_new(std::string endpoint, std::string api_key,
                                                         IdentitySource identity = {});
    Status publish(const Payload& payload) override;

    // The ingest URL: the endpoint without its trailing "/" characters,
    // followed by "/scans/ebom-inventory".
    static std::string request_url(const std::string& endpoint);

private:
    ApiPublisher(std::string endpoint, std::string api_key, utils::http::TrustStore trust_store,
                 IdentitySource identity)
        : endpoint_(std::move(endpoint)),
          api_key_(std::move(api_key)),
          trust_store_(std::move(trust_store)),
          identity_(std::move(identity)) {}
    std::string endpoint_;
    std::string api_key_;
    // The client's TLS trust, settled once by try_new.
    utils::http::TrustStore trust_store_;
    IdentitySource identity_;
};

class StdoutPublisher final : public Publisher {
public:
    explicit StdoutPublisher(std::FILE* out = stdout, IdentitySource identity = {})
        : out_(out), identity_(std::move(identity)) {}
    Status publish(const Payload& payload) override;

private:
    std::FILE* out_;
    IdentitySource identity_;
};

}  // namespace nimbrel_endpoint_cli::publish
