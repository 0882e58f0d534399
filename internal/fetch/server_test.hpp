// In-process HTTP(S) servers on 127.0.0.1 for the download client's tests,
// with a file handler that honours Range/If-Range itself and can misbehave.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/files.hpp"
#include "testsupport/server.hpp"

namespace mw::fetch::testing {

// Supplies fixtures for download tests: temporary folders and file helpers, an HTTP or HTTPS
// server whose file answers can be scripted to fail, and a CONNECT proxy. A test registers
// handlers on a TestServer, calls start, runs its client and reads back what was asked for through
// requests(). serveFile goes through get, so its requests are recorded too, and one FileSpec is
// shared by all requests to its path, so the counters run down from one request to the next. mu_
// guards the request log and the stop flag, while fileMu_ guards the specs.
inline std::string testdata(const std::string& name) { return std::string(MW_SOURCE_DIR) + "/testdata/" + name; }

using mw::testing::TempDir;
inline void writeFile(const std::string& path, const std::string& data) { mw::testing::WriteFileMkdirs(path, data); }
inline std::string readFile(const std::string& path) { return mw::testing::ReadFileRaw(path); }
inline bool exists(const std::string& path) { return mw::testing::Exists(path); }

// What one request asked for.
struct SeenRequest {
  std::string path, query, range, ifRange, userAgent, acceptEncoding;
};

// How the file handler answers; the counters apply to the first N answers.
struct FileSpec {
  std::string content;
  // An empty etag or lastModified leaves that header out of the answer.
  std::string etag = "\"strong-1\"";
  std::string lastModified = "Mon, 21 Dec 2026 10:00:00 GMT";
  std::vector<int> statuses;    // answer with these codes first (one per request), then serve
  bool ignoreRange = false;     // always 200 with the whole file
  std::string contentRange;     // a fixed, wrong Content-Range for a 206
  int refuseRanges = 0;         // answer 416 to this many range requests
  int drops = 0;                // close the connection after dropAfter body bytes, this many times
  // Counted from the start of the body being sent, not of the file: a 1000-byte file resumed at
  // 400 with dropAfter 100 delivers bytes 400 to 499.
  size_t dropAfter = 0;
  int stalls = 0;               // send stallAfter bytes, then nothing, this many times
  size_t stallAfter = 0;
  std::string bodyOverride;     // send this body instead (a wrong file)
  bool chunked = false;         // no Content-Length
  std::string extra;            // appended after the content (chunked answers only)
  std::chrono::milliseconds delay{0};  // wait this long before every answer
};

class TestServer {
 public:
  explicit TestServer(bool tls = false)
      : srv_(tls ? std::make_unique<mw::testing::LocalServer>(testdata("cert.pem"), testdata("key.pem"))
                 : std::make_unique<mw::testing::LocalServer>()) {}
  ~TestServer() { stop(); }

  void start() { srv_->Start(); }
  void stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    srv_->Stop();
  }

  std::string url(const std::string& path) const { return srv_->base() + path; }
  httplib::Server& raw() { return srv_->raw(); }

  // Registers a GET handler that records each request first.
  void get(const std::string& pattern, httplib::Server::Handler h) {
    raw().Get(pattern, [this, h](const httplib::Request& req, httplib::Response& res) {
      // The handlers answer ranges themselves (the library ignores If-Range).
      const_cast<httplib::Request&>(req).ranges.clear();
      record(req);
      h(req, res);
    });
  }

  void serveFile(const std::string& path, FileSpec spec) {
    // Held by shared_ptr because the handler is copied into the library; copies of the spec itself
    // would each have their own counters.
    auto st = std::make_shared<FileSpec>(std::move(spec));
    get(path, [this, st](const httplib::Request& req, httplib::Response& res) { answerFile(*st, req, res); });
  }

  // Returns a copy, so a test can walk it while handlers go on adding requests.
  std::vector<SeenRequest> requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  size_t requestCount() {
    std::lock_guard lk(mu_);
    return seen_.size();
  }
  // Blocks a handler until the server stops or d has passed.
  void hold(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    // The predicate covers spurious wakeups and a stop that came before the wait, in which case
    // hold returns at once.
    cv_.wait_for(lk, d, [&] { return stopping_; });
  }

 private:
  void record(const httplib::Request& req) {
    SeenRequest s;
    s.path = req.path;
    std::string q;
    // Rebuilt from the parsed parameters, so order and escaping may differ from what the client
    // sent.
    for (const auto& [k, v] : req.params) q += (q.empty() ? "" : "&") + k + "=" + v;
    s.query = q;
    s.range = req.get_header_value("Range");
    s.ifRange = req.get_header_value("If-Range");
    s.userAgent = req.get_header_value("User-Agent");
    s.acceptEncoding = req.get_header_value("Accept-Encoding");
    std::lock_guard lk(mu_);
    seen_.push_back(s);
  }

  // Settles the answer in a fixed order: delay, scripted status, refused range, then a full or
  // partial body. An answer that returns early uses up no drop or stall.
  void answerFile(FileSpec& spec, const httplib::Request& req, httplib::Response& res) {
    // Waits before taking fileMu_, so a slow file does not hold up the others.
    if (spec.delay.count() > 0) hold(spec.delay);
    std::unique_lock lk(fileMu_);
    // With statuses {503, 500} the first two requests get those codes and the third gets the file.
    if (!spec.statuses.empty()) {
      res.status = spec.statuses.front();
      spec.statuses.erase(spec.statuses.begin());
      res.set_content("<html>error page</html>", "text/html");
      return;
    }
    // Offsets and lengths below are taken from this body, so an override is served as a consistent
    // file of its own size.
    const std::string& whole = spec.bodyOverride.empty() ? spec.content : spec.bodyOverride;
    size_t start = 0;
    bool partial = false;
    std::string range = req.get_header_value("Range");
    if (!range.empty() && !spec.ignoreRange && range.starts_with("bytes=")) {
      std::string ifr = req.get_header_value("If-Range");
      // When If-Range matches neither validator, partial stays false and start 0, so the client
      // gets a 200 with the whole body.
      if (ifr.empty() || ifr == spec.etag || ifr == spec.lastModified) {
        // Only the first offset is read: "bytes=400-" and "bytes=400-499" both serve from 400 to
        // the end.
        start = std::stoull(range.substr(6));
        partial = true;
        // A start equal to the size is refused too: asking for "bytes=1000-" of a 1000-byte file
        // gives 416.
        if (spec.refuseRanges > 0 || start >= whole.size()) {
          if (spec.refuseRanges > 0) --spec.refuseRanges;
          res.status = 416;
          res.set_content("", "text/plain");
          return;
        }
      }
    }
    if (!spec.etag.empty()) res.set_header("ETag", spec.etag);
    if (!spec.lastModified.empty()) res.set_header("Last-Modified", spec.lastModified);
    if (partial) {
      res.status = 206;
      // For start 400 of 1000 bytes the computed value is "bytes 400-999/1000"; the last position
      // is inclusive.
      res.set_header("Content-Range", spec.contentRange.empty()
                                          ? "bytes " + std::to_string(start) + "-" + std::to_string(whole.size() - 1) +
                                                "/" + std::to_string(whole.size())
                                          : spec.contentRange);
    } else {
      res.status = 200;
    }
    // The provider runs after this method has returned and the lock is gone, so it needs its own
    // copy of the bytes.
    auto body = std::make_shared<std::string>(whole.substr(start));
    if (spec.chunked) *body += spec.extra;
    // npos means no cut, as the provider takes the smaller of this and the body size.
    size_t cut = std::string::npos;
    bool stall = false;
    // One answer uses up a drop or a stall, not both; drops go first.
    if (spec.drops > 0) {
      --spec.drops;
      cut = spec.dropAfter;
    } else if (spec.stalls > 0) {
      --spec.stalls;
      cut = spec.stallAfter;
      stall = true;
    }
    lk.unlock();
    // The library calls this repeatedly with the offset reached so far. With a 50000-byte body and
    // dropAfter 20000 it writes 16384 bytes, then 3616, then returns false.
    auto provider = [this, body, cut, stall](size_t off, size_t, httplib::DataSink& sink) {
      size_t end = std::min(body->size(), cut);
      if (off >= end) {
        // Twenty seconds at most; stop() ends the wait early.
        if (stall) hold(std::chrono::seconds(20));
        // A chunked body has no announced length, so the library has to be told with done() that
        // it is complete.
        if (off >= body->size()) {
          if (!sink.is_writable()) return false;
          sink.done();
          return true;
        }
        return false;  // drop the connection
      }
      size_t n = std::min<size_t>(end - off, 16 * 1024);
      return sink.write(body->data() + off, n);
    };
    if (spec.chunked) {
      res.set_chunked_content_provider("application/zip", [provider](size_t off, httplib::DataSink& sink) {
        return provider(off, 0, sink);
      });
    } else {
      // Announces the full length even when a cut is set, which lets the client notice that bytes
      // are missing.
      res.set_content_provider(body->size(), "application/zip", provider);
    }
  }

  std::unique_ptr<mw::testing::LocalServer> srv_;
  std::mutex mu_;  // guards seen_ and stopping_
  std::condition_variable cv_;
  std::vector<SeenRequest> seen_;
  bool stopping_ = false;
  std::mutex fileMu_;  // guards the FileSpecs' counters
};

// A forward proxy on 127.0.0.1 that only tunnels: it answers CONNECT with its
// own header block and then relays bytes both ways (how HTTPS reaches a server
// through a proxy).
class ConnectProxy {
 public:
  ConnectProxy() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 16) != 0)
      ADD_FAILURE() << "proxy: cannot listen";
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since the thread uses lfd_ as soon as it runs.
    th_ = std::thread([this] { acceptLoop(); });
  }
  ~ConnectProxy() {
    // The order matters: shutdown wakes the blocked accept, joining the accept thread means conns_
    // no longer grows, and only then are the descriptor closed and the connection threads joined.
    // Closing earlier could let the descriptor number be reused while accept still uses it.
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    th_.join();
    ::close(lfd_);
    for (auto& t : conns_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int tunnels() const { return tunnels_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string head;
    char buf[16384];
    // Reads one byte at a time so nothing after the blank line is consumed; those bytes already
    // belong to the tunnel.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, 1);
      if (n <= 0) return (void)::close(c);
      head.append(buf, static_cast<size_t>(n));
    }
    // "CONNECT 127.0.0.1:PORT HTTP/1.1"
    size_t colon = head.find(':'), sp = head.find(' ', colon);
    if (!head.starts_with("CONNECT ") || colon == std::string::npos) return (void)::close(c);
    int port = std::stoi(head.substr(colon + 1, sp - colon - 1));
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return (void)::close(c);
    }
    // Counted before the 200 is written, so a client that has seen the answer finds its tunnel in
    // tunnels().
    ++tunnels_;
    const std::string ok = "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n";
    (void)!::write(c, ok.data(), ok.size());
    pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
    while (!stop_) {
      // The 100 ms timeout lets an idle tunnel notice stop_.
      if (::poll(p, 2, 100) < 0) break;
      bool closed = false;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors go through read as well, whose result of 0 or less then closes the
        // tunnel.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        // p[1 - i] is the opposite side. The end of either side, or a short write, ends both
        // directions.
        if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) closed = true;
      }
      if (closed) break;
    }
    ::close(s);
    ::close(c);
  }
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tunnels_{0};
  std::thread th_;
  std::vector<std::thread> conns_;  // only the accept thread adds, joined after it ends
};

}  // namespace mw::fetch::testing
