// End-to-end harness: a Marblewick folder in a temporary directory with the
// built mwcm copied into its Manager folder, a component list with real zip
// archives served from 127.0.0.1, and the program run as a child process whose
// streams, exit code and leftover files the tests compare.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/data.hpp"
#include "testsupport/files.hpp"
#include "testsupport/server.hpp"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mw::testing::Crc32Hex;
using mw::testing::Files;
using mw::testing::MakeZip;
using mw::testing::Sha256Hex;

inline std::string readFile(const fs::path& p) { return mw::testing::ReadFileRaw(p); }
inline void writeFile(const fs::path& p, std::string_view data) { mw::testing::WriteFileMkdirs(p, data); }
inline bool present(const fs::path& p) { return mw::testing::Exists(p); }

// Incompressible bytes, so that an archive is as large as its contents.
inline std::string noise(size_t n, uint32_t seed) { return mw::testing::RandomBytes(n, seed); }

// The size text of messages and plans: one decimal, thousands separators,
// units in steps of 1024, halves rounded to the even tenth.
inline std::string formatSize(int64_t n) {
  uint64_t a = n < 0 ? uint64_t(-(n + 1)) + 1 : uint64_t(n);
  const char* unit = "B";
  uint64_t div = 1;
  if (a >= (1ull << 30)) unit = "GB", div = 1ull << 30;
  else if (a >= (1ull << 20)) unit = "MB", div = 1ull << 20;
  else if (a >= 1024) unit = "KB", div = 1024;
  // tenths = round-half-even(a * 10 / div)
  unsigned __int128 num = (unsigned __int128)a * 10;
  uint64_t q = uint64_t(num / div), r = uint64_t(num % div);
  if (2 * (unsigned __int128)r > div || (2 * (unsigned __int128)r == div && (q & 1))) q++;
  std::string ip = std::to_string(q / 10), grouped;
  for (size_t i = 0; i < ip.size(); i++) {
    if (i && (ip.size() - i) % 3 == 0) grouped += ',';
    grouped += ip[i];
  }
  return (n < 0 ? "-" : "") + grouped + "." + std::to_string(q % 10) + unit;
}

using TempDir = mw::testing::FsTempDir;

inline void needTool(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "the tool '" << tool << "' is missing; scripts/setup installs it";
    std::abort();
  }
}

// ---------------------------------------------------------------- the list

// One component of a test list. Its ID is the full ID; the categories above
// it are made from its leading segments. With files it has a real archive.
struct Comp {
  std::string id;
  std::string title = "";
  std::string description = "";
  std::string path = "";
  Files files = {};
  std::string depends = "";
  int64_t installSize = -1;   // -1: the sum of the files
  int64_t downloadSize = -1;  // -1: the archive's size (0 without archive)
  std::string hash = "";      // empty: the archive's CRC-32 (or 0000abcd without archive)
  std::string date = "";      // date-modified attribute
  bool sha = true;            // give the sha256 attribute

  std::string zip = "";  // filled by List
};

class List {
 public:
  // base: the "url" attribute (the archives' folder, ending in "/").
  explicit List(std::string base) : base_(std::move(base)) {}

  Comp& add(Comp c) {
    if (!c.files.empty() && c.zip.empty()) c.zip = MakeZip(c.files);
    if (c.hash.empty()) c.hash = c.zip.empty() ? "0000abcd" : Crc32Hex(c.zip);
    if (c.installSize < 0) {
      c.installSize = 0;
      for (const auto& f : c.files) c.installSize += int64_t(f.second.size());
    }
    if (c.downloadSize < 0) c.downloadSize = int64_t(c.zip.size());
    if (c.title.empty()) c.title = "Title of " + c.id;
    comps_.push_back(std::move(c));
    return comps_.back();
  }
  const Comp& get(const std::string& id) const {
    for (const auto& c : comps_)
      if (c.id == id) return c;
    ADD_FAILURE() << "no component " << id;
    std::abort();
  }
  Comp& mut(const std::string& id) { return const_cast<Comp&>(get(id)); }
  const std::vector<Comp>& comps() const { return comps_; }

  std::string xml() const {
    // Categories in order of first mention, nested by ID prefix.
    struct Node {
      std::string local;
      std::vector<std::pair<bool, size_t>> items;  // (is category, index)
    };
    std::deque<Node> cats;  // stable addresses while categories are added
    std::map<std::string, size_t> catIndex;
    std::vector<std::pair<bool, size_t>> roots;
    auto catOf = [&](const std::string& full) -> std::vector<std::pair<bool, size_t>>& {
      std::vector<std::pair<bool, size_t>>* into = &roots;
      std::string prefix;
      size_t start = 0;
      while (true) {
        size_t dash = full.find('-', start);
        if (dash == std::string::npos) break;
        std::string seg = full.substr(start, dash - start);
        prefix = prefix.empty() ? seg : prefix + "-" + seg;
        auto it = catIndex.find(prefix);
        size_t idx;
        if (it == catIndex.end()) {
          idx = cats.size();
          cats.push_back(Node{seg, {}});
          catIndex[prefix] = idx;
          into->push_back({true, idx});
        } else {
          idx = it->second;
        }
        into = &cats[idx].items;
        start = dash + 1;
      }
      return *into;
    };
    for (size_t i = 0; i < comps_.size(); i++) catOf(comps_[i].id).push_back({false, i});

    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<list url=\"" + base_ + "\">\n";
    std::function<void(const std::pair<bool, size_t>&, int)> emit = [&](const std::pair<bool, size_t>& it, int depth) {
      std::string ind(size_t(depth) * 2, ' ');
      if (it.first) {
        const Node& n = cats[it.second];
        out += ind + "<category id=\"" + n.local + "\" title=\"Category " + n.local + "\" description=\"\">\n";
        for (const auto& ch : n.items) emit(ch, depth + 1);
        out += ind + "</category>\n";
        return;
      }
      const Comp& c = comps_[it.second];
      std::string local = c.id.substr(c.id.rfind('-') + 1);
      out += ind + "<component id=\"" + local + "\" title=\"" + c.title + "\" description=\"" + c.description +
             "\" hash=\"" + c.hash + "\"";
      if (c.downloadSize > 0) out += " download-size=\"" + std::to_string(c.downloadSize) + "\"";
      if (c.installSize > 0) out += " install-size=\"" + std::to_string(c.installSize) + "\"";
      if (!c.date.empty()) out += " date-modified=\"" + c.date + "\"";
      if (!c.path.empty()) out += " path=\"" + c.path + "\"";
      if (!c.depends.empty()) out += " depends=\"" + c.depends + "\"";
      if (c.sha && !c.zip.empty()) out += " sha256=\"" + Sha256Hex(c.zip) + "\"";
      out += "/>\n";
    };
    for (const auto& r : roots) emit(r, 1);
    out += "</list>\n";
    return out;
  }

 private:
  std::string base_;
  std::vector<Comp> comps_;
};

// ---------------------------------------------------------------- the server

// How an archive is served. Counters apply to the first answers only.
struct Serve {
  std::string bytes;
  std::string etag = "\"v1\"";
  int failStatus = 0;     // answer this status ...
  int failCount = 0;      // ... to this many requests (-1: always)
  size_t dropAfter = 0;   // close the connection after this many body bytes ...
  int drops = 0;          // ... this many times
  size_t stallAfter = 0;  // send this many body bytes, then wait for Release ...
  int stalls = 0;         // ... this many times
};

struct Seen {
  std::string path, range, ifRange, userAgent;
  int status = 0;
};

class Server {
 public:
  Server() {
    http_.raw().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    http_.Start();
  }
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Stop() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    http_.Stop();
  }

  int port() const { return http_.port(); }
  std::string base() const { return http_.base(); }
  std::string listURL() const { return base() + "/repository/stable/components.xml"; }
  std::string filesURL() const { return base() + "/files/"; }

  void SetList(std::string xml) {
    std::lock_guard l(mu_);
    list_ = std::move(xml);
  }
  // The list request waits (sending nothing) until Release or Stop.
  void StallList(bool on) {
    std::lock_guard l(mu_);
    stallList_ = on;
  }
  void SetArchive(const std::string& name, Serve s) {
    std::lock_guard l(mu_);
    archives_[name] = std::make_shared<Serve>(std::move(s));
  }
  // Serves every archive of the list under its ZipName.
  void ServeAll(const List& list) {
    for (const auto& c : list.comps())
      if (!c.zip.empty()) SetArchive(c.id + ".zip", Serve{.bytes = c.zip});
    SetList(list.xml());
  }
  void Release() {
    {
      std::lock_guard l(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::vector<Seen> requests(const std::string& path = "") {
    std::lock_guard l(mu_);
    std::vector<Seen> r;
    for (const auto& s : seen_)
      if (path.empty() || s.path == path) r.push_back(s);
    return r;
  }
  // Waits until n requests of path have arrived.
  bool WaitRequests(const std::string& path, size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      size_t k = 0;
      for (const auto& s : seen_) k += s.path == path;
      return k >= n;
    });
  }
  // Waits until a stalled answer has sent its first bytes.
  bool WaitStalled(std::chrono::milliseconds limit = 20s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return stalled_ > 0; });
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    // Ranges are answered here: the library would ignore If-Range.
    const_cast<httplib::Request&>(req).ranges.clear();
    Seen s{req.path, req.get_header_value("Range"), req.get_header_value("If-Range"),
           req.get_header_value("User-Agent")};
    std::unique_lock l(mu_);
    size_t idx = seen_.size();
    seen_.push_back(s);
    cv_.notify_all();
    if (req.path == "/repository/stable/components.xml") {
      if (stallList_) {
        cv_.wait(l, [&] { return stopping_ || released_; });
      }
      if (list_.empty()) {
        res.status = 404;
        seen_[idx].status = 404;
        return;
      }
      seen_[idx].status = 200;
      res.set_content(list_, "application/xml");
      return;
    }
    auto it = req.path.starts_with("/files/") ? archives_.find(req.path.substr(7)) : archives_.end();
    if (it == archives_.end()) {
      res.status = 404;
      seen_[idx].status = 404;
      res.set_content("not here", "text/plain");
      return;
    }
    auto sv = it->second;
    if (sv->failCount != 0) {
      if (sv->failCount > 0) sv->failCount--;
      res.status = sv->failStatus;
      seen_[idx].status = sv->failStatus;
      res.set_content("failing on purpose", "text/plain");
      return;
    }
    size_t start = 0;
    bool partial = false;
    std::string range = req.get_header_value("Range");
    if (range.starts_with("bytes=")) {
      std::string ifr = req.get_header_value("If-Range");
      if (ifr.empty() || ifr == sv->etag) {
        start = std::stoull(range.substr(6));
        partial = start < sv->bytes.size();
      }
    }
    res.status = partial ? 206 : 200;
    seen_[idx].status = res.status;
    res.set_header("ETag", sv->etag);
    if (partial)
      res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(sv->bytes.size() - 1) +
                                          "/" + std::to_string(sv->bytes.size()));
    auto body = std::make_shared<std::string>(sv->bytes.substr(start));
    size_t cut = std::string::npos;
    bool stall = false;
    if (sv->drops > 0) {
      sv->drops--;
      cut = sv->dropAfter;
    } else if (sv->stalls > 0) {
      sv->stalls--;
      cut = sv->stallAfter;
      stall = true;
    }
    res.set_content_provider(body->size(), "application/zip",
                             [this, body, cut, stall](size_t off, size_t len, httplib::DataSink& sink) {
                               size_t end = std::min(off + len, body->size());
                               if (cut != std::string::npos) {
                                 if (off >= cut) {
                                   if (stall) {
                                     std::unique_lock l(mu_);
                                     stalled_++;
                                     cv_.notify_all();
                                     cv_.wait(l, [&] { return stopping_ || released_; });
                                   }
                                   return false;  // drop the connection
                                 }
                                 end = std::min(end, cut);
                               }
                               sink.write(body->data() + off, end - off);
                               return true;
                             });
  }

  std::mutex mu_;  // guards everything below but http_
  std::condition_variable cv_;
  bool stopping_ = false, released_ = false, stallList_ = false;
  int stalled_ = 0;
  std::string list_;
  std::map<std::string, std::shared_ptr<Serve>> archives_;
  std::vector<Seen> seen_;
  mw::testing::LocalServer http_;  // last: its handler uses the members above
};

// ---------------------------------------------------------------- the child

struct Result {
  int code = -1;  // exit code, or -1 when killed by a signal
  int signal = 0;
  bool timedOut = false;
  std::string out, err;
  long maxRssKiB = 0;  // the child's peak resident size
};

struct RunOpts {
  std::string input = "";
  bool tty = false;         // standard input is a terminal
  bool keepInput = false;   // leave the input open after writing it
  fs::path cwd = "";        // working folder (default: the temporary folder)
  bool fullOut = false;     // standard output is /dev/full, so every write to it fails
  std::chrono::milliseconds timeout = 30s;
};

// A running mwcm: its stdout and stderr are read by two threads; standard
// input is a pipe or a pseudo-terminal.
class Child {
 public:
  Child(const fs::path& exe, const std::vector<std::string>& args, const RunOpts& o) : timeout_(o.timeout) {
    int full = o.fullOut ? ::open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
    int outp[2], errp[2], inp[2] = {-1, -1};
    if (pipe2(outp, O_CLOEXEC) || pipe2(errp, O_CLOEXEC)) std::abort();
    int childIn = -1;
    if (o.tty) {
      master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (master_ < 0 || grantpt(master_) || unlockpt(master_)) std::abort();
      childIn = ::open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (childIn < 0) std::abort();
      termios t{};
      tcgetattr(childIn, &t);
      t.c_lflag &= ~tcflag_t(ECHO | ECHONL);
      tcsetattr(childIn, TCSANOW, &t);
      inFd_ = master_;
    } else {
      if (pipe2(inp, O_CLOEXEC)) std::abort();
      childIn = inp[0];
      inFd_ = inp[1];
    }
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) {
      std::string v = *e;
      std::string k = v.substr(0, v.find('='));
      std::string lk = k;
      for (auto& c : lk) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (lk == "http_proxy" || lk == "https_proxy" || lk == "all_proxy" || lk == "no_proxy" || k == "TZ") continue;
      envs.push_back(v);
    }
    envs.push_back("TZ=UTC");
    envs.push_back("NO_PROXY=*");
    std::vector<char*> ev;
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    std::string cwd = o.cwd.empty() ? fs::temp_directory_path().string() : o.cwd.string();

    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      sigaction(SIGINT, &sa, nullptr);
      sigaction(SIGPIPE, &sa, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(childIn, 0);
      dup2(full >= 0 ? full : outp[1], 1);
      dup2(errp[1], 2);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    ::close(childIn);
    if (full >= 0) ::close(full);
    ::close(outp[1]);
    ::close(errp[1]);
    outT_ = std::thread([this, fd = outp[0]] { pump(fd, out_); });
    errT_ = std::thread([this, fd = errp[0]] { pump(fd, err_); });
    if (!o.input.empty()) Write(o.input);
    if (!o.keepInput) CloseInput();
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (inFd_ >= 0) ::close(inFd_);
    if (outT_.joinable()) outT_.join();
    if (errT_.joinable()) errT_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  void Write(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(inFd_, s.data(), s.size());
      if (n <= 0) return;
      s.remove_prefix(size_t(n));
    }
  }
  // Ends the input: closes the pipe, or sends end-of-file on the terminal.
  void CloseInput() {
    if (inFd_ < 0) return;
    if (master_ >= 0) {
      Write("\x04");
      return;  // the terminal stays open, so reads see end-of-file, not an error
    }
    ::close(inFd_);
    inFd_ = -1;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  bool WaitErr(const std::string& needle, std::chrono::milliseconds limit = 20s) { return waitFor(err_, needle, limit); }
  bool WaitOut(const std::string& needle, std::chrono::milliseconds limit = 20s) { return waitFor(out_, needle, limit); }

  std::string Out() {
    std::lock_guard l(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard l(mu_);
    return err_;
  }

  Result Wait() {
    Result r;
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    int st = 0;
    struct rusage ru {};
    while (true) {
      pid_t w = ::wait4(pid_, &st, WNOHANG, &ru);
      if (w == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        r.timedOut = true;
        ::kill(pid_, SIGKILL);
        ::wait4(pid_, &st, 0, &ru);
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    reaped_ = true;
    if (outT_.joinable()) outT_.join();
    if (errT_.joinable()) errT_.join();
    if (WIFEXITED(st)) r.code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    r.maxRssKiB = ru.ru_maxrss;
    r.out = Out();
    r.err = Err();
    return r;
  }

 private:
  void pump(int fd, std::string& into) {
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard l(mu_);
        into.append(buf, size_t(n));
      }
      cv_.notify_all();
    }
    ::close(fd);
  }
  bool waitFor(const std::string& s, const std::string& needle, std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return s.find(needle) != std::string::npos; });
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int inFd_ = -1, master_ = -1;
  std::chrono::milliseconds timeout_;
  std::thread outT_, errT_;
  std::mutex mu_;  // guards out_ and err_
  std::condition_variable cv_;
  std::string out_, err_;
};

// ---------------------------------------------------------------- the folder

// A Marblewick folder <tmp>/Marblewick with the program in Manager/.
class Folder {
 public:
  enum Kind { kLauncherData, kBare };
  explicit Folder(Kind k = kLauncherData) {
    root = tmp_.path() / "Marblewick";
    manager = root / "Manager";
    fs::create_directories(manager);
    if (k == kLauncherData) {
      fs::create_directories(root / "Launcher");
      fs::create_directories(root / "Data");
    }
    fs::path exe = manager / "mwcm";
    std::error_code ec;
    fs::create_hard_link(MWCM_PATH, exe, ec);
    if (ec) fs::copy_file(MWCM_PATH, exe, fs::copy_options::overwrite_existing);
  }
  fs::path root, manager;
  const fs::path& tmp() const { return tmp_.path(); }
  fs::path cfgPath() const { return manager / "mwcm.cfg"; }

  void Config(const std::string& line1, const std::string& line2) {
    writeFile(cfgPath(), line1 + "\r\n" + line2 + "\r\n");
  }
  // A record as the record format writes it: header, then one line per file
  // with backslashes, all lines ending in CR LF.
  static std::string RecordText(const std::string& hash, int64_t size, const std::string& deps,
                                const std::vector<std::string>& files) {
    std::string s = hash + " " + std::to_string(size) + (deps.empty() ? "" : " " + deps) + "\r\n";
    for (auto f : files) {
      for (auto& c : f)
        if (c == '/') c = '\\';
      s += f + "\r\n";
    }
    return s;
  }
  void Record(const std::string& id, const std::string& text) { writeFile(root / "Components" / id, text); }
  // Installs a component by hand: its files and its record.
  void Install(const std::string& id, const std::string& hash, int64_t size, const std::string& deps,
               const Files& files) {
    std::vector<std::string> names;
    for (const auto& [n, d] : files) {
      writeFile(root / n, d);
      names.push_back(n);
    }
    Record(id, RecordText(hash, size, deps, names));
  }
  std::string Read(const std::string& rel) const { return readFile(root / rel); }
  bool Has(const std::string& rel) const { return present(root / rel); }

  Result Run(const std::vector<std::string>& args, const RunOpts& o = {}) {
    Child c(manager / "mwcm", args, o);
    return c.Wait();
  }
  std::unique_ptr<Child> Start(const std::vector<std::string>& args, const RunOpts& o = {}) {
    return std::make_unique<Child>(manager / "mwcm", args, o);
  }

  // Starts mwcm in a mount namespace of its own in which the file busy is
  // bind-mounted onto itself, so that renaming it fails with EBUSY: the file
  // is "in use" until Release unmounts it.
  std::unique_ptr<Child> StartInUse(const std::string& busyRel, const std::vector<std::string>& args,
                                    const RunOpts& o = {}) {
    needTool("unshare");
    needTool("nsenter");
    std::vector<std::string> a{"-m", "--propagation", "private", "sh", "-c",
                               "p=$1; shift; mount --bind \"$p\" \"$p\" || exit 97; exec \"$@\"", "sh",
                               (root / busyRel).string(), (manager / "mwcm").string()};
    a.insert(a.end(), args.begin(), args.end());
    return std::make_unique<Child>("/usr/bin/unshare", a, o);
  }
  void ReleaseInUse(const Child& c, const std::string& busyRel) {
    std::string cmd = "nsenter -t " + std::to_string(c.pid()) + " -m umount '" + (root / busyRel).string() + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not unmount " << busyRel;
  }

  // Every file (with its bytes, or their hash) and folder below the folder, except the
  // paths that a change may touch without changing the installation.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> t;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), root).generic_string();
      if (rel == "Temp" || rel == "Logs" || rel == "Components/.mwcm" || rel == "Components/components.bak" ||
          rel == "Manager/mwcm") {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (rel == "Components" && it->is_directory()) continue;  // made by the first lock
      if (it->is_directory()) {
        t[rel] = "<dir>";
        continue;
      }
      std::string data = readFile(it->path());
      t[rel] = data.size() <= 64 ? data : "sha256:" + Sha256Hex(data);  // short enough to read in a failure

    }
    return t;
  }

 private:
  TempDir tmp_;
};

// Lines of a text split after each CR LF (a rest without one is the last).
inline std::vector<std::string> crlfLines(const std::string& s) {
  std::vector<std::string> r;
  size_t start = 0;
  while (start < s.size()) {
    size_t e = s.find("\r\n", start);
    if (e == std::string::npos) {
      r.push_back(s.substr(start));
      break;
    }
    r.push_back(s.substr(start, e - start));
    start = e + 2;
  }
  return r;
}

// Takes the byte-range lock on the folder's lock file, as another running
// manager would.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& root) {
    fs::create_directories(root / "Components/.mwcm");
    fd_ = ::open((root / "Components/.mwcm/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (fd_ < 0 || fcntl(fd_, F_OFD_SETLK, &fl) != 0) ADD_FAILURE() << "could not take the folder lock";
  }
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

}  // namespace e2e
