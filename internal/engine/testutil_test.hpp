// Test helpers: a Marblewick folder in a temporary directory, a list server on
// 127.0.0.1, real zip archives, and component lists built from them.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "base/logger.hpp"
#include "engine/engine.hpp"
#include "engine/internal.hpp"
#include "testsupport/data.hpp"
#include "testsupport/files.hpp"
#include "testsupport/server.hpp"

namespace mw::engine::test {

namespace fs = std::filesystem;
using mw::testing::Files;

inline std::string readFile(const fs::path& p) { return mw::testing::ReadFileRaw(p); }
inline void writeFile(const fs::path& p, std::string_view data) { mw::testing::WriteFileMkdirs(p, data); }

using TempDir = mw::testing::FsTempDir;

using mw::testing::MakeZip;
using mw::testing::Sha256Hex;

// One component of a test list. With files it has an archive, built here.
struct Comp {
  std::string cat{};  // top-level category ("core", "games")
  std::string id{};   // local id
  std::string path{};
  Files files{};
  std::string depends{};  // full IDs, blank separated
  int64_t installSize = -1;   // -1: the sum of the files (0 without files)
  int64_t downloadSize = -1;  // -1: the archive's size
  std::string zip{};          // set by the list builder unless given
  bool store = false;

  std::string full() const { return cat + "-" + id; }
  std::string hash() const { return zip.empty() ? "0000abcd" : mw::testing::Crc32Hex(zip); }
  std::string zipName() const { return mw::testing::Crc32Hex(zip) + "-" + full() + ".zip"; }
};

// A list server: serves whatever paths were set, counts hits, and can fail
// the next requests of a path.
class Server {
 public:
  Server() {
    http_.raw().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    http_.Start();
  }
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Stop() { http_.Stop(); }
  std::string URL(std::string_view path) const { return http_.base() + std::string(path); }

  void Set(const std::string& path, std::string body) {
    std::lock_guard l(mu_);
    bodies_[path] = std::move(body);
  }
  void Unset(const std::string& path) {
    std::lock_guard l(mu_);
    bodies_.erase(path);
  }
  // The next n requests of path answer with status.
  void FailNext(const std::string& path, int n, int status) {
    std::lock_guard l(mu_);
    fails_[path] = {n, status};
  }
  int Hits(const std::string& path) const {
    std::lock_guard l(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  // The next request of path runs fn first (outside the server's lock).
  void OnNext(const std::string& path, std::function<void()> fn) {
    std::lock_guard l(mu_);
    hooks_[path] = std::move(fn);
  }
  // Archive answers wait this long (to see downloads overlap).
  void SetDelay(std::chrono::milliseconds d) {
    std::lock_guard l(mu_);
    delay_ = d;
  }
  int MaxInFlight() const {
    std::lock_guard l(mu_);
    return maxInFlight_;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock l(mu_);
    if (auto h = hooks_.find(req.path); h != hooks_.end()) {
      auto fn = std::move(h->second);
      hooks_.erase(h);
      l.unlock();
      fn();
      l.lock();
    }
    hits_[req.path]++;
    if (auto f = fails_.find(req.path); f != fails_.end() && f->second.first > 0) {
      f->second.first--;
      res.status = f->second.second;
      return;
    }
    auto b = bodies_.find(req.path);
    if (b == bodies_.end()) {
      res.status = 404;
      return;
    }
    std::string body = b->second;
    auto delay = delay_;
    inFlight_++;
    maxInFlight_ = std::max(maxInFlight_, inFlight_);
    l.unlock();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    res.set_content(body, "application/octet-stream");
    l.lock();
    inFlight_--;
  }

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::string> bodies_;
  std::map<std::string, std::pair<int, int>> fails_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::function<void()>> hooks_;
  std::chrono::milliseconds delay_{0};
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  mw::testing::LocalServer http_;  // last: its handler uses the members above
};

// Requests without designated initializers (g++ 12 warns about the omitted members).
inline plan::Request installReq(std::vector<std::string> ids, bool autoDeps = false) {
  plan::Request r;
  r.Install = std::move(ids);
  r.AutoDeps = autoDeps;
  return r;
}
inline plan::Request updateReq(std::vector<std::string> ids) {
  plan::Request r;
  r.Update = std::move(ids);
  return r;
}
inline plan::Request removeReq(std::vector<std::string> ids) {
  plan::Request r;
  r.Remove = std::move(ids);
  return r;
}

inline const std::string kListPath = "/repository/stable/components.xml";

// Builds the archives of the components (unless given) and the XML list.
inline std::string buildList(std::vector<Comp>& comps, const std::string& baseURL) {
  std::map<std::string, std::vector<const Comp*>> byCat;
  std::vector<std::string> cats;
  for (Comp& c : comps) {
    if (c.zip.empty() && !c.files.empty()) c.zip = MakeZip(c.files, c.store);
    if (!byCat.contains(c.cat)) cats.push_back(c.cat);
    byCat[c.cat].push_back(&c);
  }
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<list url=\"" + baseURL + "\">\n";
  for (const std::string& cat : cats) {
    x += "  <category id=\"" + cat + "\" title=\"" + cat + "\" description=\"\">\n";
    for (const Comp* c : byCat[cat]) {
      int64_t inst = c->installSize;
      if (inst < 0) {
        inst = 0;
        for (const auto& f : c->files) inst += int64_t(f.second.size()) + 1;
      }
      int64_t dl = c->downloadSize >= 0 ? c->downloadSize : int64_t(c->zip.size());
      x += "    <component id=\"" + c->id + "\" title=\"" + c->id + "\" description=\"d\" hash=\"" + c->hash() +
           "\" install-size=\"" + std::to_string(inst) + "\" download-size=\"" + std::to_string(dl) + "\" path=\"" +
           c->path + "\"";
      if (!c->depends.empty()) x += " depends=\"" + c->depends + "\"";
      if (!c->zip.empty()) x += " sha256=\"" + Sha256Hex(c->zip) + "\"";
      x += "/>\n";
    }
    x += "  </category>\n";
  }
  x += "</list>\n";
  return x;
}

// Builds the list of comps and serves it at kListPath and each archive under
// /files/; returns the list.
inline std::string serveList(Server& srv, std::vector<Comp>& comps) {
  std::string list = buildList(comps, srv.URL("/files/"));
  srv.Set(kListPath, list);
  for (const Comp& c : comps)
    if (!c.zip.empty()) srv.Set("/files/" + c.full() + ".zip", c.zip);
  return list;
}

// A Marblewick folder (Launcher, Data, Manager) with mwcm.cfg pointing at the
// test server's list.
struct Folder {
  TempDir tmp;
  fs::path root = tmp.path() / "mw";
  fs::path manager = root / "Manager";
  std::shared_ptr<base::StringWriter> logs = std::make_shared<base::StringWriter>();

  explicit Folder(const std::string& source) {
    fs::create_directories(root / "Launcher");
    fs::create_directories(root / "Data");
    fs::create_directories(manager);
    writeFile(manager / "mwcm.cfg", "..\r\n" + source + "\r\n");
  }

  Options options() const {
    Options o;
    o.ManagerDir = manager.string();
    o.Logger = base::Logger(logs, base::Level::Debug);
    o.UserAgent = "engine-test";
    o.Fetch.RetryBudget = std::chrono::milliseconds(300);
    o.Fetch.BaseBackoff = std::chrono::milliseconds(1);
    o.Fetch.MaxBackoff = std::chrono::milliseconds(5);
    o.Fetch.StallTimeout = std::chrono::seconds(5);
    return o;
  }
  fs::path at(const std::string& rel) const { return root / rel; }
  bool exists(const std::string& rel) const { return fs::exists(fs::symlink_status(root / rel)); }
  std::string read(const std::string& rel) const { return readFile(root / rel); }
  // Entries left below Components/.mwcm/txn.
  int txnFolders() const {
    fs::path d = root / "Components/.mwcm/txn";
    if (!fs::exists(d)) return 0;
    return int(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }
};

// Runs fn in a child process; returns its exit status (or -1 when it was
// killed or did not end within the time-out).
template <class F>
int inChild(F fn, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int code = fn();
    _exit(code);
  }
  auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another engine on the same folder: can it take the lock?
inline bool lockFree(const Folder& dir) {
  auto e = Engine::Open(dir.options());
  if (!e) return false;
  auto [rolled, err] = (*e)->Lock();
  (void)rolled;
  return !err;
}

}  // namespace mw::engine::test
