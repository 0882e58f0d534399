// Starts a real nginx on 127.0.0.1 with a configuration of our own, for the
// resume test and the download benchmark. Stopped (by its process id) on
// destruction.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace mw::fetch::testing {

// Runs a real nginx as a child process and owns it until destruction. Start picks a free port,
// writes a configuration for it, forks and execs nginx, then polls until the port accepts a
// connection; if the child exits first, it begins again with a new port. The configuration keeps
// nginx in the foreground as a single process, so the forked pid is the server itself and can be
// waited for and signalled directly. url() and accessLog() then use the port and folder of the
// attempt that succeeded.
class Nginx {
 public:
  // Serves the folder `www`; `dir` holds the configuration, logs and temp
  // folders. `locationConf` goes into the location block, `listenOpts` after
  // the listen address. On failure returns
  // null and sets *err to a message that says why.
  static std::unique_ptr<Nginx> Start(const std::string& dir, const std::string& www, const std::string& locationConf,
                                      std::string* err, const std::string& listenOpts = "") {
    std::string bin = findNginx();
    if (bin.empty()) {
      *err = "nginx not found (install it with scripts/setup)";
      return nullptr;
    }
    for (int tries = 0; tries < 5; ++tries) {
      int port = freePort();
      if (port <= 0) {
        *err = "no free port on 127.0.0.1";
        return nullptr;
      }
      writeConf(dir, www, locationConf, listenOpts, port);
      pid_t pid = ::fork();
      if (pid < 0) {
        *err = "fork failed";
        return nullptr;
      }
      // execl returns only when it fails; _exit then ends the child without running exit handlers
      // or flushing stdio buffers copied from the parent. The parent sees that as an early exit
      // and tries again.
      if (pid == 0) {
        std::string conf = dir + "/nginx.conf";
        std::string elog = dir + "/error.log";
        ::execl(bin.c_str(), bin.c_str(), "-e", elog.c_str(), "-p", dir.c_str(), "-c", conf.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
      // From here n owns the child, so returning null on a timeout also stops and reaps it.
      std::unique_ptr<Nginx> n(new Nginx(pid, port, dir));
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        // WNOHANG makes this a poll: 0 while the child runs, its pid once it has exited and been
        // reaped.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          // A reaped pid may be reused by another process, so it must not be signalled or waited
          // for again. The -1 also tells the check after the loop that this was an exit and not a
          // timeout.
          n->pid_ = -1;
          break;  // exited: most likely the port was taken meanwhile
        }
        if (canConnect(port)) return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Still positive: ten seconds passed with the child alive but not accepting. This case is
      // not retried.
      if (n->pid_ > 0) {
        *err = "nginx did not start listening; see " + dir + "/error.log";
        return nullptr;
      }
    }
    std::ifstream f(dir + "/error.log");
    std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    *err = "nginx failed to start: " + log;
    return nullptr;
  }

  ~Nginx() {
    // The blocking wait leaves no zombie and means nginx is gone by the time the destructor
    // returns.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string accessLog() const {
    std::ifstream f(dir_ + "/access.log");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

 private:
  Nginx(pid_t pid, int port, std::string dir) : pid_(pid), port_(port), dir_(std::move(dir)) {}

  static std::string findNginx() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
      if (::access(p, X_OK) == 0) return p;
    return "";
  }
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
  // closed again, so the number is a hint and not a reservation, which is why Start retries.
  // Returns -1 on failure.
  static int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(s);
    return port;
  }
  static bool canConnect(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }
  static void writeConf(const std::string& dir, const std::string& www, const std::string& locationConf,
                        const std::string& listenOpts, int port) {
    // Also creates dir itself when it is missing, before the file is opened in it.
    std::filesystem::create_directories(dir + "/tmp");
    std::ofstream f(dir + "/nginx.conf", std::ios::trunc);
    // A request for bytes 100 onwards of a 1000-byte file is logged with status 206, "bytes=100-"
    // and 900 body bytes, so a test can tell a resumed download from a full one.
    f << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "pid " << dir << "/nginx.pid;\n"
      << "error_log " << dir << "/error.log warn;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n"
      << "  log_format t escape=none '$status \"$http_range\" \"$http_if_range\" $body_bytes_sent';\n"
      << "  access_log " << dir << "/access.log t;\n"
      << "  client_body_temp_path " << dir << "/tmp/body;\n"
      << "  proxy_temp_path " << dir << "/tmp/proxy;\n"
      << "  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n"
      << "  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
      << "  scgi_temp_path " << dir << "/tmp/scgi;\n"
      << "  default_type application/octet-stream;\n"
      << "  sendfile on;\n  tcp_nopush on;\n"
      << "  server {\n    listen 127.0.0.1:" << port << " " << listenOpts << ";\n    root " << www << ";\n"
      << "    location / {\n      " << locationConf << "\n    }\n  }\n}\n";
  }

  pid_t pid_;
  int port_;
  std::string dir_;
};

}  // namespace mw::fetch::testing
