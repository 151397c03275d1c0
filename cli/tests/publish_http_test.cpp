#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log.hpp"
#include "publish/envelope.hpp"
#include "publish/publishers.hpp"
#include "fixtures.hpp"
#include "loopback_server.hpp"

namespace publish = nimbrel_endpoint_cli::publish;
namespace nlog = nimbrel_endpoint_cli::log;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using nimbrel_test::ScopedEnv;


namespace {

struct Seen {
    std::string method;
    std::string target;  // path and query as sent
    std::map<std::string, std::string> headers;
    std::string body;
};

// An ingest server on 127.0.0.1 that records every request and answers with
// a fixed status.
class IngestServer {
public:
    explicit IngestServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server)) {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                Seen s{req.method, req.target, {}, req.body};
                for (const auto& [k, v] : req.headers) s.headers[k] = v;
                seen_.push_back(std::move(s));
            }
            res.status = status_.load();
            if (body_ == Body::Late || body_ == Body::Cut) {
                // Ten bytes announced; they come late, or the connection closes.
                const bool late = body_ == Body::Late;
                res.set_content_provider(10, "application/json", [this, late](size_t, size_t, httplib::DataSink&) {
                    for (int i = 0; late && i < 400 && !stopping_; ++i) std::this_thread::sleep_for(10ms);
                    return false;
                });
            } else if (body_ == Body::Endless) {
                // A body that never ends while the client keeps reading.
                res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                    const std::string chunk(64 * 1024, 'x');
                    while (!stopping_ && sink.is_writable()) {
                        if (!sink.write(chunk.data(), chunk.size())) break;
                    }
                    return false;
                });
            } else if (res.status != 204) {
                res.set_content("{\"ignored\":true}", "application/json");
            }
        };
        server_->Post(".*", handler);
        server_->Get(".*", handler);
    }
    ~IngestServer() {
        stopping_ = true;
        server_.stop();
    }
    httplib::Server* operator->() { return server_.operator->(); }
    void start() { server_.start(); }
    std::string base(const char* scheme = "http") const { return server_.url("", scheme); }
    void answer(int status) { status_ = status; }
    // The body of the answers: a short one, one that never ends, ten bytes
    // announced that come late, or a connection closed before them.
    enum class Body { Short, Endless, Late, Cut };
    void body(Body kind) { body_ = kind; }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    std::atomic<int> status_{200};
    std::atomic<Body> body_{Body::Short};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<Seen> seen_;
    nimbrel_test::LoopbackServer server_;  // last: stopped before the state its handler uses goes
};

const char* const kKey = "k";

publish::EbomContext fixed_context() {
    return publish::build_context(std::string(64, 'f'), "dev@example.com", "Dev", "box", "m1",
                                  std::string("dev"), "linux 6.1", std::nullopt);
}

publish::Payload small_payload() {
    publish::Payload p;
    p.runs.push_back({"npm", std::vector<nimbrel_endpoint_cli::collectors::Component>{}});
    p.runs.push_back({"tessit", std::vector<nimbrel_endpoint_cli::alerts::Alert>{}});
    return p;
}

std::string expected_body() {
    publish::EbomEnvelope env;
    env.context = fixed_context();
    env.data.runs = small_payload().runs;
    return publish::envelope_compact(env);
}

class PublishTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            env_.set(name, std::nullopt);
        }
    }

    static std::unique_ptr<publish::ApiPublisher> make(const std::string& endpoint, const std::string& key = kKey) {
        auto p = publish::ApiPublisher::try_new(endpoint, key,
                                                [](const publish::IdentityOverrides&) { return fixed_context(); });
        EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().chain());
        return p.ok() ? std::move(p).value() : nullptr;
    }

    ScopedEnv env_;
    nimbrel_test::LogCapture log_{"info"};
};

TEST_F(PublishTest, PostsTheCompactEnvelope) {
    IngestServer server;
    server.answer(200);
    server.start();
    auto publisher = make(server.base());
    ASSERT_TRUE(publisher);
    const auto status = publisher->publish(small_payload());
    ASSERT_TRUE(status.ok()) << status.error().chain();

    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/scans/ebom-inventory");
    EXPECT_EQ(seen[0].headers.at("Authorization"), "ApiKey k");
    EXPECT_EQ(seen[0].headers.at("User-Agent"), "NimbrelLabs/endpoint-cli/1.4.0");
    EXPECT_EQ(seen[0].headers.at("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].body, expected_body());

    const std::string log = log_.text();
    EXPECT_NE(log.find("publishing EBOM envelope"), std::string::npos) << log;
    EXPECT_NE(log.find("url=\"" + server.base() + "/scans/ebom-inventory\""), std::string::npos) << log;
    EXPECT_NE(log.find("EBOM publish succeeded"), std::string::npos) << log;
    EXPECT_NE(log.find("status=200"), std::string::npos) << log;
}

TEST_F(PublishTest, RequestUrlIsTheEndpointTextWithThePathAppended) {
    IngestServer server;
    server.start();
    struct Case {
        std::string suffix;
        std::string target;
    };
    const std::vector<Case> cases = {
        {"/", "/scans/ebom-inventory"},
        {"///", "/scans/ebom-inventory"},
        {"/api/v1", "/api/v1/scans/ebom-inventory"},
        {"/api/v1//", "/api/v1/scans/ebom-inventory"},
        {"/base?tenant=7", "/base?tenant=7/scans/ebom-inventory"},
    };
    for (const auto& c : cases) {
        auto publisher = make(server.base() + c.suffix);
        ASSERT_TRUE(publisher);
        const auto status = publisher->publish(small_payload());
        EXPECT_TRUE(status.ok()) << c.suffix << ": " << status.error().chain();
    }
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(seen[i].target, cases[i].target) << cases[i].suffix;

    // The scheme may be written in upper case.
    auto upper = make("HTTP://127.0.0.1:" + server.base().substr(server.base().rfind(':') + 1));
    ASSERT_TRUE(upper);
    EXPECT_TRUE(upper->publish(small_payload()).ok());
}

// What is sent is the URL parser's serialization of that text: an endpoint
// that passed the check in try_new is the one requested, and the log shows
// it with its secrets stripped.
TEST_F(PublishTest, RequestUrlIsSentAsTheParserSerializesIt) {
    IngestServer server;
    server.start();
    const std::string host_port = server.base().substr(std::string("http://").size());
    struct Case {
        std::string endpoint;
        std::string target;
    };
    const std::vector<Case> cases = {
        {"  http://" + host_port, "/scans/ebom-inventory"},
        {"http://" + host_port + "\t", "/scans/ebom-inventory"},
        {"http://" + host_port + "\n", "/scans/ebom-inventory"},
        {"http:" + host_port, "/scans/ebom-inventory"},
        {"http:\\\\" + host_port, "/scans/ebom-inventory"},
        {"http://" + host_port + "/a b/", "/a%20b/scans/ebom-inventory"},
        {"http://" + host_port + "/v1?tenant=a b", "/v1?tenant=a%20b/scans/ebom-inventory"},
    };
    for (const auto& c : cases) {
        auto publisher = make(c.endpoint);
        ASSERT_TRUE(publisher) << c.endpoint;
        const auto status = publisher->publish(small_payload());
        EXPECT_TRUE(status.ok()) << c.endpoint << ": " << status.error().chain();
    }
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(seen[i].target, cases[i].target) << cases[i].endpoint;
    const std::string log = log_.text();
    EXPECT_NE(log.find("publishing EBOM envelope url=\"http://" + host_port + "/scans/ebom-inventory\""),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\\t"), std::string::npos) << log;

    // User information and the query are sent; the log shows neither secret.
    auto with_secrets = make("http://alice:hunter2@" + host_port + "/v1?token=t0p&tenant=7");
    ASSERT_TRUE(with_secrets);
    ASSERT_TRUE(with_secrets->publish(small_payload()).ok());
    EXPECT_EQ(server.seen().back().target, "/v1?token=t0p&tenant=7/scans/ebom-inventory");
    const std::string shown = log_.lines_with("publishing EBOM envelope").back();
    EXPECT_NE(shown.find("url=\"http://" + host_port + "/v1?tenant=7%2Fscans%2Febom-inventory\""), std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("t0p"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
}

TEST_F(PublishTest, StatusDecidesSuccess) {
    IngestServer server;
    server.start();
    auto publisher = make(server.base());
    ASSERT_TRUE(publisher);
    for (int code : {200, 201, 204, 299}) {
        server.answer(code);
        const auto status = publisher->publish(small_payload());
        EXPECT_TRUE(status.ok()) << code << ": " << status.error().chain();
    }
    for (int code : {401, 404, 500}) {
        server.answer(code);
        const auto status = publisher->publish(small_payload());
        ASSERT_FALSE(status.ok()) << code;
        EXPECT_EQ(status.error().chain(), "API returned HTTP " + std::to_string(code));
    }
    const std::string log = log_.text();
    EXPECT_NE(log.find("API publish failed"), std::string::npos) << log;
    EXPECT_NE(log.find("status=500"), std::string::npos) << log;
}

TEST_F(PublishTest, SecretsStayOutOfLogsAndErrors) {
    IngestServer server;
    server.answer(401);
    server.start();
    const std::string key = "very-secret-api-key";
    auto publisher = make("http://alice:hunter2@127.0.0.1:" + server.base().substr(server.base().rfind(':') + 1), key);
    ASSERT_TRUE(publisher);
    const auto status = publisher->publish(small_payload());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().chain().find(key), std::string::npos);
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers.at("Authorization"), "ApiKey " + key);

    const std::string log = log_.text();
    EXPECT_NE(log.find("API publish failed"), std::string::npos) << log;
    EXPECT_EQ(log.find(key), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_EQ(log.find("alice"), std::string::npos) << log;
}

// The response body is never read: success is decided once the status line
// and headers are in, so a body that never ends, comes late or is cut short
// does not turn a 2xx into a failure (reading it would run into the time
// limit or fail).
TEST_F(PublishTest, ResponseBodyIsNotRead) {
    for (auto kind : {IngestServer::Body::Endless, IngestServer::Body::Late, IngestServer::Body::Cut}) {
        IngestServer server;
        server.answer(kind == IngestServer::Body::Endless ? 201 : 200);
        server.body(kind);
        server.start();
        auto publisher = make(server.base());
        ASSERT_TRUE(publisher);
        const auto started = std::chrono::steady_clock::now();
        const auto status = publisher->publish(small_payload());
        EXPECT_TRUE(status.ok()) << status.error().chain();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        EXPECT_EQ(server.seen().size(), 1u);
    }
}

TEST_F(PublishTest, TransportFailureIsReturned) {
    auto publisher = make("http://127.0.0.1:" + std::to_string(nimbrel_test::unused_loopback_port()));
    ASSERT_TRUE(publisher);
    const auto status = publisher->publish(small_payload());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().display().find("API returned HTTP"), std::string::npos);
    EXPECT_FALSE(status.error().display().empty());
}

TEST_F(PublishTest, TryNewRefusals) {
    struct Case {
        std::string endpoint;
        std::string key;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"ftp://example.com/", "k", "endpoint URL must use http or https scheme, got 'ftp'"},
        {"FILE:///tmp/x", "k", "endpoint URL must use http or https scheme, got 'file'"},
        {"not a url", "k", "invalid endpoint URL 'not a url': relative URL without a base"},
        {"", "k", "invalid endpoint URL '': relative URL without a base"},
        {"http://", "k", "invalid endpoint URL 'http://': invalid URL"},
        {"https://example.com:99999", "k", "invalid endpoint URL 'https://example.com:99999': invalid URL"},
        // The text did not parse, so it is shown without what lies between
        // "://" and the last "@" of the authority and without any query or
        // fragment: a password or token in it is never echoed.
        {"https://user:hunter2@exa mple.com/p?token=abc#frag", "k",
         "invalid endpoint URL 'https://@exa mple.com/p': invalid URL"},
        {"https://a:b@c@host:99999/x@y", "k", "invalid endpoint URL 'https://@host:99999/x@y': invalid URL"},
        {"https://us:pw@ho st?key=1/more", "k", "invalid endpoint URL 'https://@ho st': invalid URL"},
        {"https://exa mple.com#pw@x", "k", "invalid endpoint URL 'https://exa mple.com': invalid URL"},
        {"not a url?token=1", "k", "invalid endpoint URL 'not a url': relative URL without a base"},
        {"https://example.com", "k\nX-Injected: 1", "API key contains a control character"},
        {"https://example.com", "k\r", "API key contains a control character"},
        {"https://example.com", std::string("k\0", 2), "API key contains a control character"},
        {"https://example.com", "k\x7f", "API key contains a control character"},
    };
    for (const auto& c : cases) {
        auto p = publish::ApiPublisher::try_new(c.endpoint, c.key);
        ASSERT_FALSE(p.ok()) << c.endpoint;
        EXPECT_EQ(p.error().chain(), c.message) << c.endpoint;
    }
}

// The HTTP client is built in try_new: a trust store from which not one
// certificate loads ends the command there, before any collection.
TEST_F(PublishTest, TryNewChecksTheTrustStore) {
    nimbrel_test::TempDir tmp("publish_trust");
    const fs::path garbage = tmp.path() / "garbage.pem";
    nimbrel_test::write_file(garbage, "this is no certificate\n");
    const fs::path empty_dir = tmp.path() / "empty";
    fs::create_directory(empty_dir);
    const std::string prefix = "failed to initialise HTTP client (check system CA certificates): ";
    struct Case {
        std::optional<std::string> cert_file, cert_dir;
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {garbage.string(), std::nullopt, prefix + "no CA certificate could be loaded from " + garbage.string()},
        {(tmp.path() / "missing.pem").string(), std::nullopt,
         prefix + "cannot read CA certificates from " + (tmp.path() / "missing.pem").string() +
             ": No such file or directory (os error 2)"},
        {std::nullopt, empty_dir.string(), prefix + "no CA certificate could be loaded from " + empty_dir.string()},
        {std::nullopt, std::nullopt, ""},  // the system store
    };
    for (const auto& c : cases) {
        env_.set("SSL_CERT_FILE", c.cert_file);
        env_.set("SSL_CERT_DIR", c.cert_dir);
        // The scheme does not matter: the client is one for all requests.
        for (const char* endpoint : {"http://127.0.0.1:1", "https://example.com"}) {
            auto p = publish::ApiPublisher::try_new(endpoint, "k");
            if (c.message.empty()) {
                EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().chain());
            } else {
                ASSERT_FALSE(p.ok()) << endpoint;
                EXPECT_EQ(p.error().chain(), c.message);
            }
        }
    }
}

TEST_F(PublishTest, KeyWithLineBreakNeverReachesTheServer) {
    IngestServer server;
    server.start();
    auto p = publish::ApiPublisher::try_new(server.base(), "k\nX-Injected: 1");
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(server.seen().empty());
    EXPECT_EQ(p.error().chain().find("X-Injected"), std::string::npos);
}

TEST_F(PublishTest, HttpsTrustedThroughSslCertFile) {
    nimbrel_test::TempDir tmp("publish_http_test");
    const fs::path dir = tmp.path();
    const fs::path cert = dir / "cert.pem";
    const fs::path key = dir / "key.pem";
    if (!nimbrel_test::make_test_certificate(cert, key)) {
        GTEST_SKIP() << "the openssl command could not make a certificate";
    }

    IngestServer server(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
    ASSERT_TRUE(server->is_valid());
    server.answer(202);
    server.start();
    auto untrusted = make(server.base("https"));
    ASSERT_TRUE(untrusted);

    // Not trusted by the system store.
    EXPECT_FALSE(untrusted->publish(small_payload()).ok());

    // The trust store is the one of try_new.
    env_.set("SSL_CERT_FILE", cert.string());
    EXPECT_FALSE(untrusted->publish(small_payload()).ok());
    auto publisher = make(server.base("https"));
    ASSERT_TRUE(publisher);
    env_.set("SSL_CERT_FILE", std::nullopt);
    const auto status = publisher->publish(small_payload());
    ASSERT_TRUE(status.ok()) << status.error().chain();
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, expected_body());
    EXPECT_EQ(seen[0].headers.at("Authorization"), "ApiKey k");
}

}  // namespace
