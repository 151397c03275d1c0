/*
 * Runs a caller-supplied httplib server on its own thread. Handlers are registered through the *
 * and -> operators, then start() binds and launches the loop, after which url() has a real port.
 */
#include "loopback_server.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace nimbrel_test {

LoopbackServer::LoopbackServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    // A failed assertion returns from start() here, before any thread exists.
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is a no-op until the accept loop runs.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::stop() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::url(const std::string& path, const char* scheme, const char* host) const {
    return std::string(scheme) + "://" + host + ":" + std::to_string(port_) + path;
}

}  // namespace nimbrel_test
