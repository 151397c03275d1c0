// The endpoint-policy client: base-URL validation, the request it sends and
// its six typed errors, against a loopback server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures.hpp"
#include "log.hpp"
#include "loopback.hpp"
#include "policy/src/client/mod.hpp"

namespace nimbrel_endpoint_policy::client {
namespace {

namespace nlog = nimbrel_endpoint_cli::log;
using nimbrel_test::CaptureSink;
using nimbrel_test::ResourceServer;
using nimbrel_test::ScopedEnv;
using ::testing::HasSubstr;
using Kind = error::Error::Kind;

class PolicyClient : public ::testing::Test {
protected:
    void SetUp() override {
        nimbrel_test::use_loopback_only(env_, false);
        sink_ = std::make_shared<CaptureSink>();
        nlog::LoggerConfig config;
        config.filter = *nlog::Filter::parse("debug");
        config.sink = sink_;
        nlog::install(std::move(config));
    }
    void TearDown() override { nlog::install(nlog::LoggerConfig{}); }

    EndpointPolicyClient client(const std::string& base, Auth auth = Auth::api_key("the-key")) {
        auto c = EndpointPolicyClient::with_client(base, std::move(auth), HttpClient{std::chrono::seconds(10)});
        EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
        return std::move(c).value();
    }

    ScopedEnv env_;
    std::shared_ptr<CaptureSink> sink_;
    ResourceServer server_{false};
};

TEST_F(PolicyClient, FetchesTheBodyWithTheCredential) {
    server_.put("/endpoint-policy", "{\"rules\":[]}");
    EndpointPolicyClient c = client(server_.base() + "///");
    EXPECT_EQ(c.base_url(), server_.base());
    EXPECT_EQ(c.endpoint_url(), server_.base() + "/endpoint-policy");
    auto body = c.fetch_raw();
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_EQ(*body, "{\"rules\":[]}");
    auto seen = server_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/endpoint-policy");
    EXPECT_EQ(seen[0].headers["Authorization"], "ApiKey the-key");
    EXPECT_EQ(seen[0].headers.count("User-Agent"), 0u);
    EXPECT_THAT(sink_->text(), HasSubstr("DEBUG nimbrel_endpoint_policy::client: querying endpoint-policy API url=" +
                                         server_.base() + "/endpoint-policy"));
    EXPECT_EQ(sink_->text().find("the-key"), std::string::npos);
}

TEST_F(PolicyClient, ABaseWithAPathKeepsItAndBearerTokensWork) {
    server_.put("/api/v1/endpoint-policy", "p");
    EndpointPolicyClient c = client(server_.base() + "/api/v1/", Auth::bearer("tok"));
    EXPECT_EQ(c.endpoint_url(), server_.base() + "/api/v1/endpoint-policy");
    ASSERT_TRUE(c.fetch_raw().ok());
    EXPECT_EQ(server_.seen().at(0).headers["Authorization"], "Bearer tok");
    EXPECT_EQ(Auth::api_key("k").header_value(), "ApiKey k");
    EXPECT_EQ(Auth::bearer("t").header_value(), "Bearer t");
}

TEST_F(PolicyClient, EmptyAndInvalidUtf8BodiesComeBackAsText) {
    server_.put("/endpoint-policy", ResourceServer::Resource{204, "", {}, {}, {}});
    auto empty = client(server_.base()).fetch_raw();
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");
    server_.put("/endpoint-policy", "a\xff" "b");
    auto lossy = client(server_.base()).fetch_raw();
    ASSERT_TRUE(lossy.ok());
    EXPECT_EQ(*lossy, "a\xEF\xBF\xBD" "b");
}

TEST(PolicyClientUrls, InvalidBaseUrl) {
    auto r = EndpointPolicyClient::create("example.com/policy", Auth::api_key("k"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Kind::InvalidBaseUrl);
    EXPECT_EQ(r.error().message(), "invalid base URL `example.com/policy`");
    ASSERT_NE(r.error().source(), nullptr);
    EXPECT_EQ(r.error().source()->chain(), "relative URL without a base");
    EXPECT_EQ(r.error().to_error().chain(), "invalid base URL `example.com/policy`: relative URL without a base");
    EXPECT_EQ(r.error().debug(), "InvalidBaseUrl { url: \"example.com/policy\", source: \"relative URL without a base\" }");
    EXPECT_EQ(EndpointPolicyClient::create("http://[::1", Auth::api_key("k")).error().kind(), Kind::InvalidBaseUrl);
    // The credentials of a URL that does not parse are not shown either.
    auto secret = EndpointPolicyClient::create("https://user:hunter2@exa mple.com/p?token=abc", Auth::api_key("k"));
    ASSERT_FALSE(secret.ok());
    EXPECT_EQ(secret.error().message().find("hunter2"), std::string::npos) << secret.error().message();
    EXPECT_EQ(secret.error().message().find("abc"), std::string::npos) << secret.error().message();
    EXPECT_EQ(secret.error().debug().find("hunter2"), std::string::npos) << secret.error().debug();
}

TEST(PolicyClientUrls, UnsupportedScheme) {
    struct Case {
        const char* url;
        const char* scheme;
    };
    for (const Case& c : {Case{"file:///etc/passwd", "file"}, Case{"ftp://example.com/", "ftp"},
                          Case{"localhost:8080", "localhost"}}) {
        auto r = EndpointPolicyClient::create(c.url, Auth::api_key("k"));
        ASSERT_FALSE(r.ok()) << c.url;
        EXPECT_EQ(r.error().kind(), Kind::UnsupportedScheme);
        EXPECT_EQ(r.error().scheme(), c.scheme);
        EXPECT_EQ(r.error().message(), std::string("base URL `") + c.url + "` uses unsupported scheme `" + c.scheme +
                                           "` (expected http or https)");
        EXPECT_EQ(r.error().source(), nullptr);
    }
    EXPECT_EQ(EndpointPolicyClient::create("file:///x", Auth::api_key("k")).error().debug(),
              "UnsupportedScheme { url: \"file:///x\", scheme: \"file\" }");
    // Credentials in the URL are not shown.
    EXPECT_EQ(EndpointPolicyClient::create("ftp://user:secret@example.com/", Auth::api_key("k")).error().message(),
              "base URL `ftp://example.com/` uses unsupported scheme `ftp` (expected http or https)");
    // The scheme is compared as the parser normalises it.
    auto upper = EndpointPolicyClient::create("HTTPS://Example.COM//", Auth::api_key("k"));
    ASSERT_TRUE(upper.ok());
    EXPECT_EQ(upper->base_url(), "HTTPS://Example.COM");
}

TEST_F(PolicyClient, TransportBeforeAnyResponse) {
    auto r = client("http://127.0.0.1:" + std::to_string(nimbrel_test::unused_loopback_port())).fetch_raw();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Kind::Transport);
    EXPECT_EQ(r.error().message(), "request to endpoint-policy API failed");
    ASSERT_NE(r.error().source(), nullptr);
    EXPECT_THAT(r.error().source()->chain(), HasSubstr("onnect"));

    // A key that cannot stand in a header fails the same way, before any
    // request is sent.
    auto bad_key = client(server_.base(), Auth::api_key("k\r\nX-Injected: 1")).fetch_raw();
    ASSERT_FALSE(bad_key.ok());
    EXPECT_EQ(bad_key.error().kind(), Kind::Transport);
    EXPECT_TRUE(server_.seen().empty());
}

TEST_F(PolicyClient, UnauthorizedFor401And403) {
    for (int status : {401, 403}) {
        server_.put("/endpoint-policy", ResourceServer::Resource{status, "denied", {}, {}, {}});
        auto r = client(server_.base()).fetch_raw();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), Kind::Unauthorized);
        EXPECT_EQ(r.error().message(), "endpoint-policy API rejected the credentials");
        EXPECT_EQ(r.error().debug(), "Unauthorized");
        EXPECT_THAT(sink_->text(), HasSubstr("WARN nimbrel_endpoint_policy::client: endpoint-policy API rejected the "
                                             "credentials status=" + std::to_string(status) + "\n"));
    }
}

TEST_F(PolicyClient, UnexpectedStatusFor404And5xx) {
    for (int status : {404, 500, 503, 302}) {
        server_.put("/endpoint-policy", ResourceServer::Resource{status, "body", {}, {}, {}});
        auto r = client(server_.base()).fetch_raw();
        ASSERT_FALSE(r.ok()) << status;
        EXPECT_EQ(r.error().kind(), Kind::UnexpectedStatus);
        EXPECT_EQ(r.error().status(), status);
        EXPECT_EQ(r.error().message(), "endpoint-policy API returned unexpected HTTP status " + std::to_string(status));
        EXPECT_EQ(r.error().debug(), "UnexpectedStatus(" + std::to_string(status) + ")");
        EXPECT_THAT(sink_->text(), HasSubstr("WARN nimbrel_endpoint_policy::client: endpoint-policy API returned "
                                             "unexpected HTTP status status=" + std::to_string(status) + "\n"));
    }
}

TEST_F(PolicyClient, DecodeForABodyCutAfterA2xx) {
    server_.put("/endpoint-policy", ResourceServer::Resource{200, std::string(1000, 'x'), {}, 100, {}});
    auto r = client(server_.base()).fetch_raw();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Kind::Decode);
    EXPECT_EQ(r.error().message(), "failed to decode endpoint-policy API response");
    ASSERT_NE(r.error().source(), nullptr);
    EXPECT_THAT(r.error().to_error().chain(),
                ::testing::StartsWith("failed to decode endpoint-policy API response: error reading response body: "));
}

}  // namespace
}  // namespace nimbrel_endpoint_policy::client
