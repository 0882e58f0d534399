/*
 * Binds the port during construction and accepts connections on a separate thread from Start until
 * Stop. The port and base URL are therefore known before Start.
 */
#include "testsupport/server.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace mw::testing {

LocalServer::LocalServer() : LocalServer(std::make_unique<httplib::Server>(), false) {}

LocalServer::LocalServer(const std::string& certFile, const std::string& keyFile)
    : LocalServer(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str()), true) {}

LocalServer::LocalServer(std::unique_ptr<httplib::Server> srv, bool tls) : srv_(std::move(srv)), tls_(tls) {
  port_ = srv_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    std::abort();
  }
}

std::string LocalServer::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void LocalServer::Start() {
  th_ = std::thread([this] { srv_->listen_after_bind(); });
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LocalServer::Stop() {
  // Not joinable before Start or after an earlier Stop, so the destructor can call this in either
  // state.
  if (th_.joinable()) {
    srv_->stop();
    th_.join();
  }
}

}  // namespace mw::testing
