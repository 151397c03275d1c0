// A file server on 127.0.0.1 for tests of downloads and API clients (plain
// HTTP, or HTTPS with a self-signed certificate that SSL_CERT_FILE can
// trust), and gzip-compressed tar archives built in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures.hpp"

namespace httplib {
class Server;
}

namespace nimbrel_test {

class ResourceServer {
public:
    // What a path answers to GET (and HEAD, without the body).
    struct Resource {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        // Announce the whole body but close the connection after this many
        // bytes of it.
        std::optional<std::size_t> cut_after;
        // Wait this long before answering.
        std::chrono::milliseconds delay{0};
    };
    struct Seen {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;
    };

    // With `tls`, a certificate for 127.0.0.1 is made first; usable() tells
    // whether that worked. Paths without a resource answer 404.
    explicit ResourceServer(bool tls = true);
    ~ResourceServer();
    ResourceServer(const ResourceServer&) = delete;
    ResourceServer& operator=(const ResourceServer&) = delete;

    bool usable() const { return usable_; }
    void put(const std::string& path, Resource resource);
    void put(const std::string& path, std::string body) { put(path, Resource{200, std::move(body), {}, {}, {}}); }
    void remove(const std::string& path);
    // "https://127.0.0.1:PORT" (or "http://...").
    std::string base() const;
    // The certificate to trust (TLS only); one for all servers of the
    // process.
    static std::filesystem::path cert_file();
    std::vector<Seen> seen() const;
    std::vector<std::string> seen_paths() const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_;
    bool usable_ = true;
    mutable std::mutex mutex_;
    std::map<std::string, Resource> resources_;
    std::vector<Seen> seen_;
};

// Keeps the HTTP client of the test process to the loopback servers: the
// proxy variables and SSL_CERT_DIR unset, and with `trust` SSL_CERT_FILE set
// to the servers' certificate.
void use_loopback_only(ScopedEnv& env, bool trust = true);

// One entry of a test archive.
struct TarEntry {
    enum class Kind { File, Directory, Symlink, Hardlink };
    std::string path;
    std::string data;  // File: the contents
    Kind kind = Kind::File;
    std::string link;  // Symlink, Hardlink: the target
    unsigned mode = 0755;
};

// A gzip-compressed tar (pax) archive of the entries, in order.
std::string make_tar_gz(const std::vector<TarEntry>& entries);

}  // namespace nimbrel_test
