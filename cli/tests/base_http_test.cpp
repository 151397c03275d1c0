/*
 * Checks the HTTP client against a real server on the loopback address, with handlers that record
 * what arrives or misbehave on purpose. The main rule under test is that a response with any
 * status is a success of send(), while transport failures are errors, and is_body_error() marks
 * those that come after the headers. The fixture unsets proxy and certificate variables first,
 * because the client takes both from the environment. Handlers are registered before
 * server.start() and run on other threads, so what they share with the test is guarded by a mutex
 * or atomic.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "utils/http.hpp"
#include "fixtures.hpp"
#include "loopback_server.hpp"

namespace http = nimbrel_endpoint_cli::utils::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using nimbrel_test::ScopedEnv;
using nimbrel_test::TempDir;

using nimbrel_test::read_file;

namespace {

using nimbrel_test::LoopbackServer;

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing of the machine's own proxy or trust settings leaks in.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            // env_ lives as long as the fixture, so the variables stay unset for the whole test
            // body, and a test may set one again through the same object.
            env_.set(name, std::nullopt);
        }
    }
    // The timeout of 10 seconds bounds a request that hangs. Tests that need a shorter one or
    // another method change the returned request before sending it.
    static http::Request get(std::string url) {
        http::Request r;
        r.url = std::move(url);
        r.timeout = 10s;
        return r;
    }
    ScopedEnv env_;
};

TEST_F(HttpTest, SendsHeadersAndBodyAndReturnsResponse) {
    LoopbackServer server;
    std::mutex m;
    httplib::Headers seen_get;
    httplib::Headers seen_post;
    std::string seen_body;
    server->Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
        // The handler runs on a server thread. The test takes the same mutex before it looks at
        // the recorded headers and body.
        std::lock_guard<std::mutex> lock(m);
        seen_get = req.headers;
        res.set_header("X-Reply", "yes");
        res.set_content("hi there", "text/plain");
    });
    server->Post("/ingest", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(m);
        seen_post = req.headers;
        seen_body = req.body;
        res.status = 201;
    });
    server.start();

    auto g = get(server.url("/hello"));
    g.headers = {{"Authorization", "ApiKey k1"}};
    auto r = http::send(g);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hi there");
    // The server sent "X-Reply", so a lookup in lower case shows that header names are matched
    // without regard to case. A header that is absent gives nullopt and not an empty string.
    EXPECT_EQ(r->header("x-reply"), "yes");
    EXPECT_EQ(r->header("Content-Type"), "text/plain");
    EXPECT_EQ(r->header("missing"), std::nullopt);

    http::Request p = get(server.url("/ingest"));
    p.method = "POST";
    p.headers = {{"Content-Type", "application/json"}, {"User-Agent", "NimbrelLabs/endpoint-cli/1.4.0"}};
    p.body = std::string(2000000, 'x');  // large enough that curl would ask for 100-continue
    auto pr = http::send(p);
    ASSERT_TRUE(pr.ok()) << pr.error().chain();
    EXPECT_EQ(pr->status, 201);

    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(seen_get.find("Authorization")->second, "ApiKey k1");
    EXPECT_EQ(seen_get.count("User-Agent"), 0u);  // none unless the caller sets one
    EXPECT_EQ(seen_body, p.body);
    EXPECT_EQ(seen_post.find("Content-Type")->second, "application/json");
    EXPECT_EQ(seen_post.find("User-Agent")->second, "NimbrelLabs/endpoint-cli/1.4.0");
    // With "Expect: 100-continue" a client waits for the server's go-ahead before sending a large
    // body, so the header must not appear even for these 2,000,000 bytes.
    EXPECT_EQ(seen_post.count("Expect"), 0u);
}

TEST_F(HttpTest, PostWithoutContentTypeGetsNoDefaultOne) {
    LoopbackServer server;
    // Starts as true so that the test fails if the handler does not run. curl by itself labels a
    // POST body as a form, and that default has to be suppressed.
    std::atomic<bool> had_content_type{true};
    server->Post("/p", [&](const httplib::Request& req, httplib::Response&) {
        had_content_type = req.has_header("Content-Type");
    });
    server.start();
    auto p = get(server.url("/p"));
    p.method = "POST";
    p.body = "a=b";
    ASSERT_TRUE(http::send(p).ok());
    EXPECT_FALSE(had_content_type);
}

TEST_F(HttpTest, ErrorStatusIsAResponse) {
    LoopbackServer server;
    server->Get("/boom", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("broken", "text/plain");
    });
    // The server answers HEAD through the handler registered for GET, so this handler serves the
    // HEAD request below.
    server->Get("/head", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("x-amz-meta-version", "v1.5.0");
        res.set_content("ignored", "text/plain");
    });
    server.start();
    // ok() says that a response arrived, not that the server was content. Callers have to look at
    // the status themselves.
    auto r = http::send(get(server.url("/boom")));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "broken");
    EXPECT_EQ(http::status_error_text(r->status), "HTTP status server error (500 Internal Server Error)");

    auto h = get(server.url("/head"));
    h.method = "HEAD";
    auto hr = http::send(h);
    ASSERT_TRUE(hr.ok()) << hr.error().chain();
    EXPECT_EQ(hr->status, 200);
    EXPECT_EQ(hr->header("X-Amz-Meta-Version"), "v1.5.0");
    // The reply to HEAD describes a body of 7 bytes ("ignored") but does not carry it. The client
    // must finish without waiting for those bytes.
    EXPECT_EQ(hr->body, "");
}

TEST_F(HttpTest, TransportFailuresAreErrors) {
    LoopbackServer server;
    server->Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(1500ms);
        res.set_content("late", "text/plain");
    });
    server.start();

    // Nothing listens on this port, so the connection itself is refused and no headers arrive.
    // That is why it must not count as a body error.
    auto refused = http::send(get("http://127.0.0.1:" + std::to_string(nimbrel_test::unused_loopback_port()) + "/"));
    ASSERT_FALSE(refused.ok());
    // Leaving out the first letter lets the text match both "Connection" and "connect".
    EXPECT_NE(refused.error().display().find("onnect"), std::string::npos) << refused.error().display();
    EXPECT_FALSE(http::is_body_error(refused.error()));

    auto slow = get(server.url("/slow"));
    slow.timeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    auto timed_out = http::send(slow);
    // The handler sleeps for 1500 ms and the timeout is 200 ms. A return within 1200 ms shows that
    // the client gave up by itself and did not wait for the late answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
    ASSERT_FALSE(timed_out.ok());
    EXPECT_NE(timed_out.error().display().find("timed out"), std::string::npos) << timed_out.error().display();
    EXPECT_FALSE(http::is_body_error(timed_out.error()));

    // Schemes other than http and https are refused, as is text that is no URL. The file case
    // matters because the transfer library could otherwise read local files.
    for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/hostname", "not a url"}) {
        auto r = http::send(get(url));
        EXPECT_FALSE(r.ok()) << url;
    }
}

TEST_F(HttpTest, RefusesBadHeadersWithoutNamingTheValue) {
    std::atomic<int> hits{0};
    LoopbackServer server;
    server->Get("/", [&](const httplib::Request&, httplib::Response&) { ++hits; });
    server.start();
    auto r = get(server.url("/"));
    // The line break would end the Authorization header and start a second one, so the request has
    // to be refused. The error text may reach a log or terminal, so it must not repeat the value.
    r.headers = {{"Authorization", "ApiKey secret\r\nX-Injected: 1"}};
    auto res = http::send(r);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().display().find("secret"), std::string::npos);
    r.headers = {{"Bad Name", "v"}};
    EXPECT_FALSE(http::send(r).ok());
    // Both requests were refused before anything was sent; the server did not see a single one.
    EXPECT_EQ(hits, 0);
}

TEST_F(HttpTest, BodyFailuresAreMarkedAsSuch) {
    LoopbackServer server;
    // Headers at once, then a body that stalls.
    server->Get("/stall", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            sink.write("partial", 7);
            std::this_thread::sleep_for(300ms);
            return sink.is_writable();
        });
    });
    // An error status whose body never ends.
    server->Get("/missing-endless", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            const std::string chunk(65536, 'z');
            return sink.write(chunk.data(), chunk.size());
        });
    });
    // A body without end.
    server->Get("/endless", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            const std::string chunk(65536, 'z');
            return sink.write(chunk.data(), chunk.size());
        });
    });
    // A complete status line and headers announcing ten bytes of body that
    // come late, or never (the connection closes).
    auto ten_bytes = [](int status, bool late) {
        // Both values are captured by copy, because the parameters of ten_bytes are gone by the
        // time the server calls the handler.
        return [status, late](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content_provider(10, "text/plain", [late](size_t, size_t, httplib::DataSink& sink) {
                // Returning false ends the response with none of the ten announced bytes sent, so
                // the client sees a body that is cut short.
                if (!late) return false;
                std::this_thread::sleep_for(1500ms);
                return sink.write("0123456789", 10);
            });
        };
    };
    server->Get("/late", ten_bytes(202, true));
    server->Get("/cut", ten_bytes(200, false));
    server->Get("/missing-late", ten_bytes(404, true));
    server.start();

    auto stall = get(server.url("/stall"));
    stall.timeout = 150ms;
    auto r = http::send(stall);
    ASSERT_FALSE(r.ok());
    // The headers had already arrived when time ran out, so this timeout is a body error, unlike
    // the one for /slow, where nothing had come back.
    EXPECT_TRUE(http::is_body_error(r.error())) << r.error().chain();
    EXPECT_NE(r.error().chain().find("timed out"), std::string::npos) << r.error().chain();

    auto capped = get(server.url("/endless"));
    // The server sends chunks of 65536 bytes, so the second one takes the total to 131072 and past
    // the limit. The limit has to act while reading, since this body has no announced length and
    // no end.
    capped.max_body_bytes = 100000;
    auto c = http::send(capped);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(http::is_body_error(c.error()));
    EXPECT_EQ(c.error().chain(), "error reading response body: response body exceeds the limit of 100000 bytes");

    // The body of an error status can be left unread: a 404 whose body
    // never ends is still a plain response.
    auto error_unread = get(server.url("/missing-endless"));
    error_unread.read_error_body = false;
    // The small limit is a second guard: if the client did read this body, the request would fail
    // and not return the 404.
    error_unread.max_body_bytes = 100000;
    auto e = http::send(error_unread);
    ASSERT_TRUE(e.ok()) << e.error().chain();
    EXPECT_EQ(e->status, 404);
    EXPECT_EQ(e->body, "");

    // Not reading the body ends the request at the headers.
    auto unread = get(server.url("/endless"));
    // read_body covers successful statuses, read_error_body the error ones. The table below pairs
    // them: 202 and 200 need the first to be false, 404 the second.
    unread.read_body = false;
    auto u = http::send(unread);
    ASSERT_TRUE(u.ok()) << u.error().chain();
    EXPECT_EQ(u->status, 200);
    EXPECT_EQ(u->body, "");

    // ... even when the body is late or cut short: once the headers are in,
    // nothing is waited for. A body that is read still fails.
    struct Unread {
        const char* path;
        bool read_body;
        bool read_error_body;
        int status;
    } unread_cases[] = {
        {"/late", false, true, 202},
        {"/cut", false, true, 200},
        {"/missing-late", true, false, 404},
    };
    for (const auto& c : unread_cases) {
        auto req = get(server.url(c.path));
        // The timeout of 1 second is shorter than the 1500 ms delay, so waiting for the body would
        // fail. The 900 ms bound below also rules out a client that waits for the full timeout and
        // then returns the status anyway.
        req.timeout = 1s;
        req.read_body = c.read_body;
        req.read_error_body = c.read_error_body;
        const auto started = std::chrono::steady_clock::now();
        auto res = http::send(req);
        ASSERT_TRUE(res.ok()) << c.path << ": " << res.error().chain();
        EXPECT_EQ(res->status, c.status) << c.path;
        EXPECT_EQ(res->body, "") << c.path;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms) << c.path;
    }
    // The same paths with the body read: /late runs into the timeout and /cut into the closed
    // connection. Both fail after the headers, so both are body errors.
    for (const char* path : {"/late", "/cut"}) {
        auto req = get(server.url(path));
        req.timeout = 1s;
        auto res = http::send(req);
        ASSERT_FALSE(res.ok()) << path;
        EXPECT_TRUE(http::is_body_error(res.error())) << path << ": " << res.error().chain();
    }
}

TEST_F(HttpTest, FollowsRedirectsWithoutForwardingCredentials) {
    LoopbackServer server;
    std::mutex m;
    std::optional<std::string> auth_at_final;
    server->Get("/start", [&](const httplib::Request&, httplib::Response& res) {
        // Another host name for the same server.
        res.set_redirect(server.url("/final", "http", "localhost"));
    });
    server->Get("/final", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(m);
        // The variable also starts as nullopt, so the check on it means something only together
        // with the body "arrived", which shows that this handler ran.
        auth_at_final = req.has_header("Authorization") ? std::optional(req.get_header_value("Authorization"))
                                                        : std::nullopt;
        res.set_content("arrived", "text/plain");
    });
    server->Get("/loop", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    server->Get("/to-file", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/hostname");
    });
    server.start();

    auto start = get(server.url("/start"));
    start.headers = {{"Authorization", "ApiKey k"}};
    auto r = http::send(start);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "arrived");
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(auth_at_final, std::nullopt);
    }

    auto loop = http::send(get(server.url("/loop")));
    ASSERT_FALSE(loop.ok());
    EXPECT_FALSE(http::is_body_error(loop.error())) << loop.error().chain();
    // The default limit is 10 redirects and the message has to mention the number. Running into it
    // is an error, but not a body error.
    EXPECT_NE(loop.error().display().find("10"), std::string::npos) << loop.error().display();

    auto no_follow = get(server.url("/loop"));
    // With 0, redirects are not followed and the 302 comes back as an ordinary response, not as an
    // error for too many redirects.
    no_follow.max_redirects = 0;
    auto nf = http::send(no_follow);
    ASSERT_TRUE(nf.ok());
    EXPECT_EQ(nf->status, 302);

    // The first URL is plain http, so the check on schemes has to apply to redirect targets as
    // well as to the URL of the request.
    EXPECT_FALSE(http::send(get(server.url("/to-file"))).ok());
}

TEST_F(HttpTest, ProxyVariablesAreHonouredAndBypassed) {
    LoopbackServer server;
    server->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
    server.start();
    // A proxy address where nothing listens. A request sent through it fails and a direct one
    // succeeds, so r.ok() tells which way was taken.
    const std::string dead = "http://127.0.0.1:" + std::to_string(nimbrel_test::unused_loopback_port());

    struct Case {
        const char* name;
        std::map<std::string, std::string> vars;
        bool reaches_server;
    };
    // curl reads http_proxy in lower case only, so the HTTP_PROXY row needs the client to look it
    // up itself. An empty value counts as unset, and no_proxy may be a list, where one matching
    // entry is enough.
    const Case cases[] = {
        {"no proxy variables", {}, true},
        {"http_proxy", {{"http_proxy", dead}}, false},
        {"HTTP_PROXY", {{"HTTP_PROXY", dead}}, false},
        {"ALL_PROXY", {{"ALL_PROXY", dead}}, false},
        {"https_proxy only applies to https", {{"https_proxy", dead}, {"HTTPS_PROXY", dead}}, true},
        {"empty http_proxy is unset", {{"http_proxy", ""}}, true},
        {"no_proxy bypasses", {{"http_proxy", dead}, {"no_proxy", "127.0.0.1"}}, true},
        {"NO_PROXY bypasses", {{"HTTP_PROXY", dead}, {"NO_PROXY", "localhost,127.0.0.1"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scope for each case keeps the variables of one row out of the next; a leftover
        // http_proxy would break the row that sets just the https ones.
        ScopedEnv env;
        for (const auto& [k, v] : c.vars) env.set(k, v);
        auto r = http::send(get(server.url("/")));
        EXPECT_EQ(r.ok(), c.reaches_server) << (r.ok() ? r->body : r.error().chain());
    }
}

TEST_F(HttpTest, HttpsIsVerifiedAgainstSslCertFile) {
    TempDir dir;
    const fs::path cert = dir.path() / "cert.pem";
    const fs::path key = dir.path() / "key.pem";
    // The certificate is made by an external command, so a machine without it skips the test and
    // does not fail.
    if (!nimbrel_test::make_test_certificate(cert, key)) {
        GTEST_SKIP() << "the openssl command could not make a certificate";
    }

    LoopbackServer server(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
    ASSERT_TRUE(server->is_valid());
    server->Get("/secure", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("tls ok", "text/plain");
    });
    server.start();

    // SetUp has unset both certificate variables and this certificate is not among the trusted
    // ones, so the handshake has to fail, with a message that names the certificate as the cause.
    auto untrusted = http::send(get(server.url("/secure", "https")));
    ASSERT_FALSE(untrusted.ok());
    EXPECT_NE(untrusted.error().display().find("certificate"), std::string::npos) << untrusted.error().display();

    // The variable is set after a request has already been sent in this process, so the client has
    // to read it again for later requests.
    env_.set("SSL_CERT_FILE", cert.string());
    auto trusted = http::send(get(server.url("/secure", "https")));
    ASSERT_TRUE(trusted.ok()) << trusted.error().chain();
    EXPECT_EQ(trusted->body, "tls ok");

    // The name must still match the certificate.
    auto wrong_name = http::send(get(server.url("/secure", "https", "localhost")));
    EXPECT_FALSE(wrong_name.ok());

    // A directory of hashed certificates works the same way.
    env_.set("SSL_CERT_FILE", std::nullopt);
    const fs::path certs = dir.path() / "certs";
    fs::create_directory(certs);
    fs::copy_file(cert, certs / "server.pem");
    // OpenSSL looks certificates up in a directory by names made from a hash of the subject, and
    // rehash creates those links. If the command fails, this last part is left out and the test
    // still passes.
    if (std::system(("openssl rehash '" + certs.string() + "' >/dev/null 2>&1").c_str()) == 0) {
        env_.set("SSL_CERT_DIR", certs.string());
        auto by_dir = http::send(get(server.url("/secure", "https")));
        EXPECT_TRUE(by_dir.ok()) << by_dir.error().chain();
    }
}

TEST_F(HttpTest, DownloadStreamsSuccessfulBodiesOnly) {
    TempDir dir;
    LoopbackServer server;
    const std::string payload(300000, 'p');
    server->Get("/file", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(payload, "application/octet-stream");
    });
    server->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("not here", "text/plain");
    });
    server->Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    server->Get("/broken", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
            sink.write("start", 5);
            std::this_thread::sleep_for(300ms);
            return sink.is_writable();
        });
    });
    server.start();

    const fs::path dest = dir.path() / "out.bin";
    auto ok = http::download(get(server.url("/file")), dest);
    ASSERT_TRUE(ok.ok()) << ok.error().chain();
    EXPECT_EQ(ok->status, 200);
    // The body went to the file, so the response carries an empty one. Status and headers are
    // still there for the caller.
    EXPECT_EQ(ok->body, "");
    EXPECT_EQ(read_file(dest), payload);

    // dest still holds the earlier download. A 404 is a response and not an error, so callers must
    // check the status, and the file must not be replaced or truncated by the error text.
    auto missing = http::download(get(server.url("/missing")), dest);
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(read_file(dest), payload);  // untouched

    const fs::path empty = dir.path() / "empty.bin";
    auto e = http::download(get(server.url("/empty")), empty);
    ASSERT_TRUE(e.ok()) << e.error().chain();
    // A body of zero bytes is still a complete download, so the file has to exist even though
    // there was no data to write.
    EXPECT_TRUE(fs::exists(empty));
    EXPECT_EQ(fs::file_size(empty), 0u);

    const fs::path partial = dir.path() / "partial.bin";
    auto broken = get(server.url("/broken"));
    // The server sends "start" and then pauses for 300 ms, so the 150 ms timeout strikes in the
    // middle of the body. The five bytes must not stay behind as a file that looks finished.
    broken.timeout = 150ms;
    auto b = http::download(broken, partial);
    ASSERT_FALSE(b.ok());
    EXPECT_TRUE(http::is_body_error(b.error()));
    EXPECT_FALSE(fs::exists(partial));

    // Here the fault is local: the parent folder does not exist. The error has to show the
    // system's own text, so the user sees that the destination is the problem and not the network.
    auto unwritable = http::download(get(server.url("/file")), dir.path() / "no-such-dir" / "x");
    ASSERT_FALSE(unwritable.ok());
    EXPECT_NE(unwritable.error().display().find("No such file or directory"), std::string::npos)
        << unwritable.error().display();
}

}  // namespace
