// An HTTP or HTTPS server on 127.0.0.1 and an ephemeral port, for tests of
// the program's HTTP peers. It runs on a thread of its own from start() and
// is stopped when dropped.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace nimbrel_test {

class LoopbackServer {
public:
    explicit LoopbackServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>());
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& operator*() { return *server_; }
    httplib::Server* operator->() { return server_.get(); }

    // Binds and runs the accept loop; a failed bind fails the test.
    void start();
    // Stops the accept loop (also done when dropped).
    void stop();
    int port() const { return port_; }
    std::string url(const std::string& path, const char* scheme = "http", const char* host = "127.0.0.1") const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace nimbrel_test
