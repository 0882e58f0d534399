// An in-process HTTP(S) server on 127.0.0.1 for tests, on a free port, that
// accepts on a thread of its own.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace mw::testing {

class LocalServer {
 public:
  // Plain HTTP, or HTTPS with this certificate and key.
  LocalServer();
  LocalServer(const std::string& certFile, const std::string& keyFile);
  ~LocalServer() { Stop(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Register handlers here before Start.
  httplib::Server& raw() { return *srv_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https).
  std::string base() const;

  // Returns once the accept loop runs: a Stop before that would be lost.
  void Start();
  // Stops accepting and waits for the thread; again is harmless.
  void Stop();

 private:
  explicit LocalServer(std::unique_ptr<httplib::Server> srv, bool tls);

  std::unique_ptr<httplib::Server> srv_;
  bool tls_ = false;
  int port_ = 0;
  std::thread th_;
};

}  // namespace mw::testing
