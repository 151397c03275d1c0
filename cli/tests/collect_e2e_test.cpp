// `collect` end to end: the built program run as an unprivileged user in a
// temporary home, printing its envelope or posting it to a local server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixtures.hpp"
#include "sandbox.hpp"

namespace fs = std::filesystem;
using nimbrel_test::ProgramSandbox;
using nimbrel_test::Ran;
using ordered = nlohmann::ordered_json;

namespace {

const std::vector<std::string> kRegistry = {
    "agents", "cli_agents", "homebrew", "node", "python", "mcp_servers",
    "browser_extensions", "ide_extensions", "agent_skills", "node_config", "tessit",
};

std::string sha256_hex(const std::string& text) {
    char tmpl[] = "/tmp/nimbrel-sha-XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    std::string cmd = std::string("sha256sum ") + tmpl;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[128] = {0};
    EXPECT_NE(fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    unlink(tmpl);
    return std::string(buf, 64);
}

// A machine where the program has run as root holds the daemon's seed; an
// account without a store of its own adopts it on its first run.
std::optional<std::string> system_seed() {
    std::string text = nimbrel_test::read_file("/var/lib/NimbrelLabs/state/endpoint-cli/identity/developer-id");
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (text.size() != 64 || text.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    return text;
}

// The id of a first run whose git email is dev@example.com.
std::string first_run_id() { return system_seed().value_or(sha256_hex("dev@example.com")); }

std::vector<std::string> keys(const ordered& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
}

// Host facts without touching the machine: fake git, hostname, whoami, uname.
void fake_host_tools(const ProgramSandbox& box, const std::string& email) {
    box.write_script("git",
                     "#!/bin/sh\n"
                     "[ \"$1 $2 $3\" = \"config --global user.email\" ] && { printf '%s\\n' '" + email +
                         "'; exit 0; }\n"
                     "[ \"$1 $2 $3\" = \"config --global user.name\" ] && { echo 'Dev Eloper'; exit 0; }\n"
                     "exit 1\n");
    box.write_script("hostname", "#!/bin/sh\necho devbox\n");
    box.write_script("whoami", "#!/bin/sh\necho dev\n");
    box.write_script("uname", "#!/bin/sh\necho 6.1.0-test\n");
}

fs::path store_path(const ProgramSandbox& box) {
    return box.home() / ".local/share/NimbrelLabs/identity/identity.json";
}

struct Capture {
    std::mutex mu;
    int posts = 0;
    std::string path, authorization, user_agent, content_type, body;
};

class Server {
public:
    explicit Server(int status, httplib::Server* impl = nullptr) : owned_(impl == nullptr ? new httplib::Server : nullptr) {
        srv_ = impl != nullptr ? impl : owned_.get();
        srv_->Post(".*", [this, status](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(cap.mu);
            ++cap.posts;
            cap.path = req.path;
            cap.authorization = req.get_header_value("Authorization");
            cap.user_agent = req.get_header_value("User-Agent");
            cap.content_type = req.get_header_value("Content-Type");
            cap.body = req.body;
            res.status = status;
            res.set_content("{\"ok\":true}", "application/json");
        });
        port_ = srv_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { srv_->listen_after_bind(); });
        while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Server() {
        srv_->stop();
        thread_.join();
    }
    int port() const { return port_; }
    Capture cap;

private:
    std::unique_ptr<httplib::Server> owned_;
    httplib::Server* srv_;
    int port_ = 0;
    std::thread thread_;
};

class CollectE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!box.usable()) GTEST_SKIP() << "running as root and setpriv is not available";
        fake_host_tools(box, "  Dev@Example.COM ");
    }
    Ran collect(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
        std::vector<std::string> args{"collect"};
        args.insert(args.end(), extra.begin(), extra.end());
        return box.run(args, env);
    }
    ProgramSandbox box;
};

}  // namespace

TEST_F(CollectE2E, DryRunPrintsTheEnvelopeAndKeepsTheIdentity) {
    Ran first = collect({"--dry-run", "--no-cache"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_FALSE(first.out.empty());
    EXPECT_EQ(first.out.back(), '\n');
    ordered env = ordered::parse(first.out);
    EXPECT_EQ(first.out, env.dump(2) + "\n") << "indented with two spaces";

    EXPECT_EQ(keys(env), (std::vector<std::string>{"version", "context", "data"}));
    EXPECT_EQ(env["version"], "ebom/v2");
    const ordered& ctx = env["context"];
    std::vector<std::string> context_keys{"developer_id", "developer_name", "aliases", "workstation_id",
                                          "computer_name", "operating_system", "analyzer_id"};
    // The previous id is the email only when the id was computed here.
    if (!system_seed()) context_keys.push_back("previous_developer_id");
    EXPECT_EQ(keys(ctx), context_keys);
    const std::string id = first_run_id();
    EXPECT_EQ(ctx["developer_id"], id);
    EXPECT_EQ(ctx["developer_name"], "Dev Eloper");
    EXPECT_EQ(ctx["aliases"], ordered::parse(R"([{"type":"email","value":"dev@example.com"},
        {"type":"git_user","value":"Dev Eloper"},{"type":"workstation_username","value":"dev"}])"));
    EXPECT_EQ(ctx["computer_name"], "devbox");
    EXPECT_EQ(ctx["operating_system"], "linux 6.1.0-test");
    EXPECT_EQ(ctx["analyzer_id"], "nimbrelhq/cli-endpoint");
    if (!system_seed()) {
        EXPECT_EQ(ctx["previous_developer_id"], "dev@example.com");
    }

    const ordered& data = env["data"];
    EXPECT_EQ(keys(data), (std::vector<std::string>{"version", "runs"}));
    EXPECT_EQ(data["version"], "endpoint-inventory/v2");
    std::vector<std::string> tools;
    for (const auto& run : data["runs"]) {
        tools.push_back(run["tool_id"]);
        const bool alert = run["tool_id"] == "node_config" || run["tool_id"] == "tessit";
        EXPECT_EQ(keys(run), (std::vector<std::string>{"type", "tool_id", alert ? "alerts" : "components"}));
        EXPECT_EQ(run["type"], alert ? "endpoint_inventory_alert_run" : "endpoint_inventory_component_run");
    }
    EXPECT_EQ(tools, kRegistry);

    struct stat st {};
    ASSERT_EQ(stat(store_path(box).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A later run with another git email keeps the stored id and reports no
    // previous id.
    fake_host_tools(box, "other@example.com");
    Ran second = collect({"--dry-run", "--no-cache"});
    ASSERT_EQ(second.status, 0) << second.err;
    ordered again = ordered::parse(second.out);
    EXPECT_EQ(again["context"]["developer_id"], id);
    EXPECT_FALSE(again["context"].contains("previous_developer_id"));
}

TEST_F(CollectE2E, EmailOverrideDrivesAndRotatesTheId) {
    ASSERT_EQ(collect({"--dry-run", "--no-cache"}).status, 0);
    const std::string git_id = first_run_id();
    const std::string override_id = sha256_hex("boss@example.com");

    Ran rotated = collect({"--dry-run", "--no-cache", "--developer-email", " Boss@Example.com"});
    ASSERT_EQ(rotated.status, 0) << rotated.err;
    ordered ctx = ordered::parse(rotated.out)["context"];
    EXPECT_EQ(ctx["developer_id"], override_id);
    EXPECT_EQ(ctx["previous_developer_id"], git_id);

    // The same override from the environment keeps the rotated id; the name
    // override replaces the name.
    Ran kept = collect({"--dry-run", "--no-cache"},
                       {{"NIMBRELLAB_DEVELOPER_EMAIL", "boss@example.com"}, {"NIMBRELLAB_DEVELOPER_NAME", "B. Oss"}});
    ASSERT_EQ(kept.status, 0) << kept.err;
    ctx = ordered::parse(kept.out)["context"];
    EXPECT_EQ(ctx["developer_id"], override_id);
    EXPECT_EQ(ctx["previous_developer_id"], git_id);
    EXPECT_EQ(ctx["developer_name"], "B. Oss");
}

TEST_F(CollectE2E, ProbeSelectionAndItsMessages) {
    const std::string valid =
        "valid probes: agents, cli_agents, homebrew, node, python, mcp_servers, browser_extensions, "
        "ide_extensions, agent_skills, node_config, tessit\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--probe", "node,,python"}, "error: --probe value is empty (check for stray or trailing commas). " + valid},
        {{"--probe", "node,"}, "error: --probe value is empty (check for stray or trailing commas). " + valid},
        {{"--probe", "Node"}, "error: unknown probe 'Node'. " + valid},
        {{"--probe", "bogus,"}, "error: unknown probe 'bogus'. " + valid},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.push_back("--dry-run");
        Ran r = collect(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.empty()) << "nothing is published";
        ASSERT_GE(r.err.size(), c.err.size());
        EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err);
    }

    auto tool_ids = [](const Ran& r) {
        std::vector<std::string> ids;
        const ordered doc = ordered::parse(r.out);
        for (const auto& run : doc["data"]["runs"]) ids.push_back(run["tool_id"]);
        return ids;
    };
    Ran some = collect({"--dry-run", "--no-cache", "--probe", "tessit, node", "--dataset", "assets"},
                       {{"NIMBREL_LOG", "info"}});
    ASSERT_EQ(some.status, 0) << some.err;
    EXPECT_EQ(tool_ids(some), (std::vector<std::string>{"node", "tessit"}));
    EXPECT_NE(some.err.find("--probe is set; --dataset Assets is ignored"), std::string::npos) << some.err;

    Ran alerts = collect({"--dry-run", "--no-cache", "--dataset", "alerts"});
    ASSERT_EQ(alerts.status, 0) << alerts.err;
    EXPECT_EQ(tool_ids(alerts), (std::vector<std::string>{"node_config", "tessit"}));
    Ran assets = collect({"--dry-run", "--no-cache", "--dataset", "assets"});
    ASSERT_EQ(assets.status, 0) << assets.err;
    EXPECT_EQ(tool_ids(assets), std::vector<std::string>(kRegistry.begin(), kRegistry.end() - 2));
}

TEST_F(CollectE2E, PostsTheEnvelopeWithTheKey) {
    Server server(201);
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "//";
    Ran r = collect({"--no-cache", "--endpoint", endpoint}, {{"NIMBREL_API_KEY", "sekrit-key"}, {"NIMBREL_LOG", "debug"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err.find("sekrit-key"), std::string::npos) << "the key is never logged";
    std::unique_lock<std::mutex> lock(server.cap.mu);
    EXPECT_EQ(server.cap.posts, 1);
    EXPECT_EQ(server.cap.path, "/scans/ebom-inventory");
    EXPECT_EQ(server.cap.authorization, "ApiKey sekrit-key");
    EXPECT_EQ(server.cap.user_agent, "NimbrelLabs/endpoint-cli/1.4.0");
    EXPECT_EQ(server.cap.content_type, "application/json");
    ordered body = ordered::parse(server.cap.body);
    EXPECT_EQ(server.cap.body, body.dump()) << "compact";
    EXPECT_EQ(body["context"]["developer_id"], first_run_id());

    // --dry-run or an empty key print instead of posting.
    lock.unlock();
    EXPECT_EQ(collect({"--no-cache", "--dry-run", "--endpoint", endpoint, "--api-key", "k"}).status, 0);
    Ran empty = collect({"--no-cache", "--endpoint", "not a url"}, {{"NIMBREL_API_KEY", ""}});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_FALSE(empty.out.empty());
    lock.lock();
    EXPECT_EQ(server.cap.posts, 1);
    lock.unlock();

    // An endpoint that the URL check accepts is the one requested.
    const std::string host_port = "127.0.0.1:" + std::to_string(server.port());
    for (const std::string& messy : {"  http://" + host_port + "\t", "http:\\\\" + host_port + "\n"}) {
        Ran sent = collect({"--no-cache", "--api-key", "k", "--endpoint", messy});
        EXPECT_EQ(sent.status, 0) << sent.err;
        std::lock_guard<std::mutex> seen(server.cap.mu);
        EXPECT_EQ(server.cap.path, "/scans/ebom-inventory");
    }
    lock.lock();
    EXPECT_EQ(server.cap.posts, 3);
}

TEST_F(CollectE2E, PublishFailuresEndWithStatusOne) {
    {
        Server server(500);
        Ran r = collect({"--no-cache", "--api-key", "k", "--endpoint",
                         "http://127.0.0.1:" + std::to_string(server.port())});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("error: API returned HTTP 500\n"), std::string::npos) << r.err;
    }
    // Nothing listens on this port once the server is gone.
    int port = 0;
    {
        Server gone(200);
        port = gone.port();
    }
    Ran refused = collect({"--no-cache", "--api-key", "k", "--endpoint", "http://127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.rfind("error: ", 0) == 0 || refused.err.find("\nerror: ") != std::string::npos, true)
        << refused.err;

    Ran unparsed = collect({"--no-cache", "--api-key", "k", "--endpoint", "https://u:hunter2@exa mple.com/?token=t0k"});
    EXPECT_EQ(unparsed.status, 1);
    EXPECT_NE(unparsed.err.find("error: invalid endpoint URL 'https://@exa mple.com/': invalid URL\n"),
              std::string::npos)
        << unparsed.err;
    EXPECT_EQ(unparsed.err.find("hunter2"), std::string::npos) << unparsed.err;
    EXPECT_EQ(unparsed.err.find("t0k"), std::string::npos) << unparsed.err;

    Ran bad = collect({"--no-cache", "--api-key", "k", "--endpoint", "ftp://example.com"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("error: endpoint URL must use http or https scheme, got 'ftp'"), std::string::npos);
    EXPECT_FALSE(fs::exists(box.home() / ".cache/NimbrelLabs/scan-cache.db")) << "no cache before the publisher";

    // A trust store without a certificate fails the HTTP client at once:
    // nothing is collected, the cache is not opened, nothing is sent.
    const fs::path garbage = box.root() / "garbage.pem";
    nimbrel_test::write_file(garbage, "no certificate here\n");
    fs::permissions(garbage, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
    Server server(200);
    Ran untrusted = collect({"--api-key", "k", "--endpoint", "http://127.0.0.1:" + std::to_string(server.port())},
                            {{"SSL_CERT_FILE", garbage.string()}, {"NIMBREL_LOG", "debug"}});
    EXPECT_EQ(untrusted.status, 1);
    EXPECT_NE(untrusted.err.find("\nerror: failed to initialise HTTP client (check system CA certificates): no CA "
                                 "certificate could be loaded from " + garbage.string() + "\n"),
              std::string::npos)
        << untrusted.err;
    EXPECT_EQ(untrusted.err.find("opening scan cache"), std::string::npos) << untrusted.err;
    EXPECT_EQ(untrusted.err.find("probe"), std::string::npos) << untrusted.err;
    EXPECT_FALSE(fs::exists(box.home() / ".cache/NimbrelLabs/scan-cache.db"));
    std::lock_guard<std::mutex> lock(server.cap.mu);
    EXPECT_EQ(server.cap.posts, 0);
}

TEST_F(CollectE2E, HttpsWithTheCertificateNamedBySslCertFile) {
    const fs::path dir = box.root() / "tls";
    fs::create_directories(dir);
    ASSERT_TRUE(nimbrel_test::make_test_certificate(dir / "cert.pem", dir / "key.pem"));
    fs::permissions(dir, fs::perms::all);
    fs::permissions(dir / "cert.pem", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read |
                                          fs::perms::group_read);
    httplib::SSLServer ssl((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
    Server server(200, &ssl);
    const std::string endpoint = "https://127.0.0.1:" + std::to_string(server.port());

    Ran trusted = collect({"--no-cache", "--api-key", "k", "--endpoint", endpoint},
                          {{"SSL_CERT_FILE", (dir / "cert.pem").string()}});
    EXPECT_EQ(trusted.status, 0) << trusted.err;
    Ran untrusted = collect({"--no-cache", "--api-key", "k", "--endpoint", endpoint},
                            {{"SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"}});
    EXPECT_EQ(untrusted.status, 1);
    std::lock_guard<std::mutex> lock(server.cap.mu);
    EXPECT_EQ(server.cap.posts, 1);
}
