/*
 * Serves canned resources over loopback HTTP or HTTPS and records what was asked for. The handler
 * runs on the server's threads while the test calls put(), remove() and seen(), so the resource
 * map and the request list share one mutex. TLS servers use a single certificate, made on first
 * demand and kept until the process exits. Two helpers complete the set: one points the client's
 * environment at these servers, the other builds archives to serve.
 */
#include "loopback.hpp"

#include <archive.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <archive_entry.h>
#include <httplib.h>

#include <stdexcept>

namespace nimbrel_test {

namespace {

// The certificate and key shared by the servers of the process, made once.
struct Certificate {
    TempDir dir{"nimbrel-loopback"};
    bool made = false;
    // dir is a member declared earlier, so the directory exists by the time this body writes into
    // it.
    Certificate() { made = make_test_certificate(dir.path() / "cert.pem", dir.path() / "key.pem"); }
};

Certificate& certificate() {
    // A function-local static is built once, on the first call, even when several threads arrive
    // together. Its TempDir removes the files at process exit.
    static Certificate c;
    return c;
}

}  // namespace

std::filesystem::path ResourceServer::cert_file() { return certificate().dir.path() / "cert.pem"; }

ResourceServer::ResourceServer(bool tls) : tls_(tls) {
    if (tls) {
        // Without a certificate the constructor ends with no server and no thread, so a caller
        // checks usable() before relying on base().
        if (!certificate().made) {
            usable_ = false;
            return;
        }
        const auto key = certificate().dir.path() / "key.pem";
        server_ = std::make_unique<httplib::SSLServer>(cert_file().c_str(), key.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        Resource r;
        {
            // The lock covers recording the request and copying the resource, and is released
            // before the delay. A slow answer therefore holds up neither other requests nor a
            // put() from the test.
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded ahead of the lookup, so requests that end in 404 appear in seen() too.
            Seen s{req.method, req.path, {}};
            // The map holds one value per name, so a repeated header is seen once.
            for (const auto& [k, v] : req.headers) s.headers[k] = v;
            seen_.push_back(std::move(s));
            auto it = resources_.find(req.path);
            if (it == resources_.end()) {
                res.status = 404;
                res.set_content("not found", "text/plain");
                return;
            }
            r = it->second;
        }
        if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
        res.status = r.status;
        for (const auto& [k, v] : r.headers) res.set_header(k, v);
        if (r.cut_after) {
            // The provider runs after this handler has returned and r is gone, so the lambda takes
            // its own copy of the body.
            const std::string body = r.body;
            // With a 10-byte body and cut_after 4, the response announces 10 bytes. The call at
            // offset 0 writes 4 and returns true; the next, at offset 4, returns false and ends
            // the connection. A cut beyond the body is clamped to its size, so the whole body goes
            // out.
            const std::size_t cut = std::min(*r.cut_after, body.size());
            res.set_content_provider(body.size(), "application/octet-stream",
                                     [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset < cut) sink.write(body.data() + offset, cut - offset);
                                         return offset < cut;  // false: the connection is dropped
                                     });
        } else {
            res.set_content(r.body, "application/octet-stream");
        }
    });
    // Binding comes before the thread starts, so the port is known to base() and connections have
    // somewhere to go.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        usable_ = false;
        return;
    }
    // The constructor then waits for the accept loop, because a stop() issued before it runs would
    // have no effect and the destructor's join would hang.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ResourceServer::~ResourceServer() {
    // server_ is null when the certificate failed, and the thread is not joinable when the bind
    // failed. The join comes before the members the handler uses are destroyed.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

void ResourceServer::put(const std::string& path, Resource resource) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces an earlier resource at this path; a request already being answered keeps the copy
    // it took.
    resources_[path] = std::move(resource);
}

void ResourceServer::remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    resources_.erase(path);
}

std::string ResourceServer::base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<ResourceServer::Seen> ResourceServer::seen() const {
    // Returns a snapshot, so the caller can walk it while requests still arrive.
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

std::vector<std::string> ResourceServer::seen_paths() const {
    std::vector<std::string> out;
    for (const Seen& s : seen()) out.push_back(s.method + " " + s.path);
    return out;
}

void use_loopback_only(ScopedEnv& env, bool trust) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "SSL_CERT_DIR"}) {
        env.set(name, std::nullopt);
    }
    // cert_file() makes the shared certificate if no server has yet, so this may come before or
    // after the server is built. The settings last as long as env does.
    if (trust) env.set("SSL_CERT_FILE", ResourceServer::cert_file().string());
}


std::string make_tar_gz(const std::vector<TarEntry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // Receives the compressed output in blocks and appends them to out. Returning n tells
    // libarchive that the whole block was taken.
    auto write_cb = [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
    };
    if (archive_write_open(a, &out, nullptr, write_cb, nullptr) != ARCHIVE_OK) {
        archive_write_free(a);
        throw std::runtime_error("archive_write_open failed");
    }
    for (const TarEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
            case TarEntry::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The size goes into the header, which is written before the data: a 5-byte file
                // announces 5 and then supplies exactly 5 bytes.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case TarEntry::Kind::Directory:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case TarEntry::Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.link.c_str());
                break;
            case TarEntry::Kind::Hardlink:
                // A hard link is a regular entry that names its target and carries no data; e.data
                // is ignored for it.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.link.c_str());
                break;
        }
        archive_write_header(a, entry);
        if (e.kind == TarEntry::Kind::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes gzip into out, so it has to happen before
    // out is returned.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

}  // namespace nimbrel_test
