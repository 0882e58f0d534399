#include "engine/engine.hpp"

#include <algorithm>
#include <future>
#include <cstring>
#include <set>
#include <thread>

#include "base/url.hpp"
#include "platform/sysinfo.hpp"
#include "engine/internal.hpp"
#include "txn/txn.hpp"

namespace mw::engine {

using base::Error;
using base::Errorf;
using base::Fail;

namespace {

// Only lockFile returns it; Lock turns it into ErrBusy.
inline constexpr base::ErrorKind errLockHeld{"lock held"};

// The lock file, relative to the Marblewick folder.
constexpr std::string_view kLockRel = "Components/.mwcm/lock";

// Handed to FetchSmall as the limit for the signature download.
constexpr int64_t kSignatureLimit = 65536;

// Parses an absolute URL of any scheme; nullopt when it does not parse or has no host.
std::optional<URL> parseURL(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // libcurl is lenient about the slashes after the scheme ("https:///x" gets
  // the host "x"); insist on "scheme://" followed by an authority. Checked by
  // hand: a backtracking regex overflows the stack on a long URL.
  auto isAlpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto isSchemeChar = [&](char c) { return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-'; };
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  for (size_t i = 1; i < colon; i++) {
    if (!isSchemeChar(text[i])) return std::nullopt;
  }
  if (text.compare(colon, 3, "://") != 0 || colon + 3 >= text.size()) return std::nullopt;
  if (char c = text[colon + 3]; c == '/' || c == '?' || c == '#') return std::nullopt;
  auto u = base::CurlURL::Parse(text, /*anyScheme=*/true);
  if (!u) return std::nullopt;
  using Part = base::CurlURL::Part;
  URL out;
  out.Raw = text;
  out.Scheme = base::ToLowerASCII(u->GetOr(Part::Scheme));
  out.Host = base::ToLowerASCII(u->GetOr(Part::Host));
  if (out.Host.empty()) return std::nullopt;
  if (std::string port = u->GetOr(Part::Port); !port.empty()) out.Host += ":" + port;
  out.Path = u->GetOr(Part::Path, /*decode=*/true);
  return out;
}

// Joins errors with line breaks between their texts, keeping them as causes.
Error joinLines(std::vector<Error> errs) {
  // An empty list gives an empty Error, which tests as no error, and a single error is passed on
  // unchanged instead of being wrapped.
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs[0];
  std::string text;
  for (const Error& e : errs) {
    if (!text.empty()) text += "\n";
    text += e.Text();
  }
  return Error::Make(std::move(text), nullptr, std::move(errs));
}

}  // namespace

std::string_view OriginText(Origin o) {
  switch (o) {
    case OriginNetwork:
      return "network";
    case OriginBackup:
      return "components.bak";
  }
  return "";
}

// Accepts plain http too, unlike SaveSettings, which demands https for a changed URL. The message
// carries the redacted form of the URL.
base::Result<URL> ValidSource(const std::string& text) {
  auto u = parseURL(text);
  if (!u || (u->Scheme != "https" && u->Scheme != "http")) {
    return Fail(Errorf("the component list URL %q is not a valid http(s) URL", fetch::RedactURL(text)));
  }
  return *u;
}

// Derives the channel name, which selects the keys and is passed to trust::Check. A path of
// "/mw/stable/list" has the folder "/mw/stable" and gives "stable"; "/list" leaves an empty name
// and gives "custom", as does a folder name with a capital letter.
std::string channelOf(const URL& u) {
  // The folder that holds the list file: drop the last segment, then take the
  // last remaining one, with "." and ".." resolved as a path would be.
  const std::string& p = u.Path;
  const size_t slash = p.rfind('/');
  const std::string dir = platform::CleanPath("/" + (slash == std::string::npos ? std::string() : p.substr(0, slash)));
  const std::string_view name = std::string_view(dir).substr(dir.rfind('/') + 1);
  // 1 to 64 of a-z 0-9 . _ -, beginning with a letter or digit.
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  const bool valid = !name.empty() && name.size() <= 64 && lowerOrDigit(name.front()) &&
                     std::all_of(name.begin(), name.end(),
                                 [&](char c) { return lowerOrDigit(c) || c == '.' || c == '_' || c == '-'; });
  return valid ? std::string(name) : "custom";
}

std::vector<std::string> mirrors(const std::string& baseURL) {
  auto u = parseURL(baseURL);
  if (!u) return {baseURL};
  std::string other;
  if (u->Host == kMirrorHostA) {
    other = std::string(kMirrorHostB);
  } else if (u->Host == kMirrorHostB) {
    other = std::string(kMirrorHostA);
  } else {
    return {baseURL};
  }
  auto c = base::CurlURL::Parse(baseURL, /*anyScheme=*/true);
  if (!c || c->SetHost(other)) return {baseURL};
  std::string second = c->GetOr(base::CurlURL::Part::Whole);
  if (second.empty()) return {baseURL};
  return {baseURL, second};
}

base::Error SaveSettings(const std::string& managerDir, const std::string& folder, const std::string& url) {
  std::string manager = platform::AbsPath(managerDir);
  state::Config cfg = TRY(state::LoadConfig(manager));

  std::string dir(base::TrimSpace(folder));
  if (!dir.empty()) {
    std::string abs = platform::AbsPath(dir);
    if (!state::IsRoot(abs)) {
      // Folder names in messages are native, like those of the folder-not-found text.
      return Errorf("%s is not a Marblewick folder (it has neither Components/ records nor Launcher/ and Data/ folders)",
                    abs);
    }
    cfg.RootRaw = sameDir(abs, platform::DirName(manager)) ? "..\\" : abs;
  }

  std::string src(base::TrimSpace(url));
  if (!src.empty() && src != cfg.Source) {
    auto u = parseURL(src);
    if (!u || u->Scheme != "https") {
      return Errorf("the component list URL %q is not a valid https URL", fetch::RedactURL(src));
    }
    cfg.Source = src;
  }
  return state::SaveConfig(manager, cfg);
}

bool sameDir(const std::string& a, const std::string& b) {
  auto sa = platform::StatPath(a);
  auto sb = platform::StatPath(b);
  return sa && sb && sa->IsDir() && sb->IsDir() && platform::SameFile(*sa, *sb);
}

Engine::~Engine() = default;

base::Result<std::unique_ptr<Engine>> Engine::Open(Options opts) {
  if (opts.ManagerDir.empty()) return Fail(Error::New("engine: ManagerDir is required"));
  std::unique_ptr<Engine> e(new Engine());
  e->opts_ = std::move(opts);
  e->log_ = e->opts_.Logger;
  const std::string manager = platform::AbsPath(e->opts_.ManagerDir);
  state::Config cfg = TRY(state::LoadConfig(manager));
  e->source_ = cfg.Source;

  if (!e->opts_.RootOverride.empty()) {
    e->root_ = platform::AbsPath(e->opts_.RootOverride);
    if (!platform::IsDir(e->root_)) return Fail(Errorf("%w: %s does not exist", ErrRootNotFound, e->root_));
  } else {
    auto found = state::FindRoot(manager, cfg);
    if (!found) {
      return Fail(Errorf("%w. Set the folder with \"mwcm path <folder>\" or --path", found.error()));
    }
    e->root_ = found->Dir;
    if (found->Fallback) {
      // Line 1 names a folder that is no Marblewick folder while the program
      // sits inside one: point the file at the parent for next time.
      std::string notice = base::Sprintf("mwcm.cfg pointed at %q, which is not a Marblewick folder; using %s",
                                         cfg.RootRaw, e->root_);
      state::Config repaired{.RootRaw = "..\\", .Source = cfg.Source};
      if (Error err = state::SaveConfig(manager, repaired, e->opts_.Seams)) {
        e->log_.Warn("could not repair mwcm.cfg", {{"err", err}});
      } else {
        notice += " and saved it as \"..\\\" in mwcm.cfg";
      }
      e->log_.Warn(notice);
      e->notices_.push_back(std::move(notice));
    }
  }

  if (!e->opts_.SourceOverride.empty()) e->source_ = e->opts_.SourceOverride;
  auto u = ValidSource(e->source_);
  if (!u) return Fail(Errorf("%w; set it with \"mwcm source <url>\"", u.error()));
  e->channel_ = channelOf(*u);
  e->log_.Debug("opened", {{"root", e->root_},
                           {"manager", manager},
                           {"source", fetch::RedactURL(e->source_)},
                           {"channel", e->channel_}});
  return e;
}

std::string Engine::archiveCache() const { return platform::JoinPath(root_, kCacheRel); }

// ---- Lock ----------------------------------------------------------------

namespace {

base::Result<platform::FileLock> lockFile(const platform::Root& root) {
  auto l = platform::FileLock::Acquire(root, kLockRel);
  if (!l) {
    if (l.error().Is(platform::ErrLockHeld)) return Fail(Error(errLockHeld));
    return Fail(l.error());
  }
  return std::move(*l);
}

}  // namespace

std::pair<bool, base::Error> Engine::Lock() {
  if (lock_.Held()) return {false, {}};
  if (auto dir = state::PrivateDir(root_); !dir) {
    return {false, Errorf("cannot write to the Marblewick folder: %w", dir.error())};
  }
  auto root = platform::Root::Open(root_);
  if (!root) return {false, Errorf("create lock file: %w", root.error())};
  {
    // Created when missing; never written to and never deleted.
    auto f = root->OpenReadWrite(kLockRel, 0644);
    if (!f) return {false, Errorf("create lock file: %w", f.error())};
  }
  auto l = lockFile(*root);
  if (!l) {
    if (l.error().Is(errLockHeld)) return {false, Error(ErrBusy)};
    return {false, Errorf("lock %s: %w", root->Native(kLockRel), l.error())};
  }
  lock_ = std::move(*l);

  txn::RecoverResult rr = txn::Recover(root_, log_, opts_.Seams);
  if (rr.err) return {rr.rolledBack, Errorf("an interrupted update could not be undone: %w", rr.err)};
  return {rr.rolledBack, {}};
}

// Does nothing when no lock is held. lock_ is replaced even when Release fails, so the engine does
// not cling to the old handle, and the error still reaches the caller.
base::Error Engine::Close() {
  if (!lock_.Held()) return {};
  Error err = lock_.Release();
  lock_ = platform::FileLock();
  return err;
}

// ---- Loading -------------------------------------------------------------

fetch::Options Engine::clientOptions(const std::vector<std::string>& mirrorList) const {
  // The caller's fetch options are the base; mirrors, user agent and logger are replaced whatever
  // they held. Before the first load snap_ is null and the caller's retry budget stands.
  fetch::Options o = opts_.Fetch;
  o.Mirrors = mirrorList;
  o.UserAgent = opts_.UserAgent;
  o.Logger = log_;
  // After an offline load the servers were unreachable a moment ago: spend the
  // retry budget at once instead of waiting a minute per archive.
  if (snap_ && snap_->Origin != OriginNetwork) o.RetryBudget = std::chrono::nanoseconds(1);
  return o;
}

fetch::Client Engine::client(const std::vector<std::string>& mirrorList) const {
  return fetch::Client::New(clientOptions(mirrorList));
}

// Keys given in the options replace the built-in table completely, even when that list is empty. A
// channel without an entry yields no keys, and fetchManifest then skips the signature download.
std::vector<trust::PublicKey> Engine::keys() const {
  if (opts_.Keys) return *opts_.Keys;
  const auto& table = trust::ChannelKeys();
  auto it = table.find(channel_);
  return it == table.end() ? std::vector<trust::PublicKey>{} : it->second;
}

base::Result<std::string> Engine::fetchManifest(const base::Context& ctx, const std::vector<trust::PublicKey>& ks,
                                                trust::Result* trustOut, fetch::Expected* expect, bool* same) {
  fetch::Client c = client({});
  std::string list = TRY(c.FetchManifest(ctx, source_, expect, same));
  std::string sig;
  if (!ks.empty()) {
    auto s = c.FetchSmall(ctx, source_ + ".minisig", kSignatureLimit);
    if (s) {
      sig = std::move(*s);
    } else if (!s.error().Is(fetch::ErrNotFound)) {
      return Fail(Errorf("download signature: %w", s.error()));
    }
  }
  *trustOut = TRY(trust::Check(ks, channel_, list, sig));
  return list;
}

base::Result<std::shared_ptr<const manifest::Manifest>> Engine::parseList(
    std::string bytes, std::function<void(std::string_view)> readAlongside, const std::atomic<bool>* cancel) const {
  bool allowHTTP = base::ToLowerASCII(source_).starts_with("http://");
  // Parsed where they lie: the list keeps the bytes as its texts.
  return manifest::ParseOwned(std::move(bytes), manifest::ParseOptions{.AllowHTTP = allowHTTP,
                                                                       .ReadAlongside = std::move(readAlongside),
                                                                       .Cancel = cancel});
}

void Engine::logWarnings(const manifest::Manifest& m) {
  for (const std::string& w : m.Warnings) log_.Info("component list", {{"warning", w}});
}

base::Result<std::shared_ptr<const manifest::Manifest>> Engine::parse(
    std::string bytes, std::function<void(std::string_view)> readAlongside) {
  auto m = TRY(parseList(std::move(bytes), std::move(readAlongside)));
  logWarnings(*m);
  return m;
}

namespace {

// The offline copy could not be read again, or was changed in place, while a
// download was compared with it.
inline constexpr base::ErrorKind errCopyUnusable{"the offline copy could not be compared with the list"};

// The offline copy as the list a download is expected to bring, read
// through one open file: what is parsed and what the download is compared
// with are the same file, even if another is put in its place meanwhile.
class OfflineCopy final : public fetch::Expected {
 public:
  static std::unique_ptr<OfflineCopy> Open(const std::string& rootDir) {
    auto root = platform::Root::Open(rootDir);
    if (!root) return nullptr;
    auto f = root->OpenRead(state::BackupManifestRel);
    if (!f) return nullptr;
    auto info = f->Stat();
    if (!info || !info->IsRegular()) return nullptr;
    auto c = std::unique_ptr<OfflineCopy>(new OfflineCopy);
    c->root_ = std::move(*root);
    c->f_ = std::move(*f);
    c->info_ = *info;
    return c;
  }

  // Set by Dropped, or by whoever no longer needs the parse of it.
  std::atomic<bool> dropped{false};

  uint64_t Size() const override { return info_.size; }
  // Compared in steps of the window, read ahead, since the download comes
  // in pieces much smaller.
  bool Same(uint64_t at, const char* p, size_t n) override {
    if (at > info_.size || n > info_.size - at) return false;
    while (n > 0) {
      if (at < windowAt_ || at >= windowAt_ + window_.size()) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(kWindow, info_.size - at));
        window_.resize(k);
        windowAt_ = at;
        if (readAt(window_.data(), k, at)) {
          window_.clear();
          return false;
        }
      }
      const size_t off = static_cast<size_t>(at - windowAt_);
      const size_t k = std::min(n, window_.size() - off);
      if (std::memcmp(window_.data() + off, p, k) != 0) return false;
      at += k;
      p += k;
      n -= k;
    }
    return true;
  }
  // Read again: they were the download's when compared, and are still
  // unless the file was changed in place since.
  Error AppendStart(std::string& out, size_t n) override {
    const size_t have = out.size();
    Error err;
    out.resize_and_overwrite(have + n, [&](char* p, size_t size) {
      err = readAt(p + have, n, 0);
      return err ? have : size;
    });
    if (err) return err.WithKind(errCopyUnusable);
    if (!unchanged()) return Error(errCopyUnusable);
    return {};
  }
  void Dropped() override { dropped = true; }
  // The whole of it, read in steps on up to three threads (most of the
  // time goes to the fresh pages it fills, which threads fault in side by
  // side); nothing once dropped (the parse of it is then of no use).
  std::optional<std::string> ReadAll() {
    std::string s;
    bool whole = false;
    s.resize_and_overwrite(static_cast<size_t>(info_.size), [&](char* p, size_t n) {
      constexpr size_t kStep = 256 << 10;
      std::atomic<size_t> next{0};
      std::atomic<bool> failed{false};
      auto read = [&] {
        for (size_t at; !failed && (at = next.fetch_add(kStep)) < n;) {
          if (dropped || readAt(p + at, std::min(kStep, n - at), at)) failed = true;
        }
      };
      {
        std::vector<std::jthread> helpers;
        for (int k = 0; k < 2 && n > 2 * kStep; ++k) {
          try {
            helpers.emplace_back(read);
          } catch (const std::system_error&) {
            break;  // fewer hands
          }
        }
        read();
      }
      if (failed) return size_t{0};
      whole = true;
      return n;
    });
    if (!whole) return std::nullopt;
    return s;
  }
  // Whether it is still as it was when opened and still the offline copy:
  // a change in place would be seen by the comparison and not by the parse,
  // and a copy put in its place is to be compared with the list again.
  bool Unchanged() const {
    auto there = root_.Lstat(state::BackupManifestRel);
    return unchanged() && there && there->id == info_.id;
  }

 private:
  OfflineCopy() = default;
  // The file opened is as it was then: the same size and time.
  bool unchanged() const {
    auto now = f_.Stat();
    return now && now->size == info_.size && now->mtime == info_.mtime && now->id == info_.id;
  }
  Error readAt(char* p, size_t n, uint64_t at) {
    while (n > 0) {
      auto k = f_.ReadAt(p, n, at);
      if (!k) return k.error();
      if (*k == 0) return Error::New("components.bak: shorter than it was");
      p += *k;
      n -= *k;
      at += *k;
    }
    return {};
  }

  static constexpr size_t kWindow = 64 << 10;
  platform::Root root_;
  platform::File f_;
  platform::FileInfo info_;
  std::string window_;  // the bytes from windowAt_ on, as Same read them last
  uint64_t windowAt_ = 0;
};

// From this size on, a list the offline copy holds is parsed from the copy
// while the download confirms it (below it, threads cost more than they
// save).
constexpr uint64_t kAlongsideFrom = 256 << 10;

}  // namespace

// The offline copy, parsed on a thread of its own while the list downloads;
// the parse stops early once the download turns out to differ.
struct Engine::Alongside {
  std::unique_ptr<OfflineCopy> copy;
  std::optional<base::Result<std::shared_ptr<const manifest::Manifest>>> result;  // by the worker, once read
  std::jthread worker;

  ~Alongside() { stop(); }
  // Ends the parse and lets go of what it made.
  void stop() {
    if (copy) copy->dropped = true;
    if (worker.joinable()) worker.join();
    result.reset();
  }
  // The parse's outcome, when the copy could be read and was not changed
  // meanwhile.
  std::optional<base::Result<std::shared_ptr<const manifest::Manifest>>> take() {
    if (worker.joinable()) worker.join();
    if (!result || !copy->Unchanged()) return std::nullopt;
    return std::move(result);
  }
};

void Engine::startAlongside(Alongside& a) const {
  if (opts_.ParseCopyAlongside == false) return;
  a.copy = OfflineCopy::Open(root_);
  // Where the parse would wait for a processor, the download is the better
  // use of it.
  const bool worth = opts_.ParseCopyAlongside.value_or(a.copy && a.copy->Size() >= kAlongsideFrom &&
                                                       platform::SpareProcessors() >= 2);
  if (!a.copy || a.copy->Size() > manifest::MaxListSize || !worth) {
    a.copy.reset();
    return;
  }
  try {
    a.worker = std::jthread([this, &a] {
      auto bytes = a.copy->ReadAll();
      if (bytes) a.result = parseList(std::move(*bytes), nullptr, &a.copy->dropped);
    });
  } catch (const std::system_error&) {
    a.copy.reset();  // no thread to be had: the download is parsed as usual
  }
}

base::Result<std::shared_ptr<const Snapshot>> Engine::LoadManifest(const base::Context& ctx, bool forChanges) {
  Snapshot snap;
  snap.Warnings = notices_;
  const std::vector<trust::PublicKey> ks = keys();
  // The records do not depend on the list: they are read while it downloads
  // (or right here, when no thread can be started).
  std::future<state::RecordSet> records = std::async([root = root_] { return state::ReadRecords(root); });

  trust::Result tr = trust::Result::Unsigned;
  Error failure;
  // A large unsigned list is usually the one the offline copy holds: the
  // copy is parsed while the download only compares what arrives with it,
  // and a download that brings the same bytes gets that parse (the bytes
  // are not kept twice). A signed list is checked on the bytes downloaded.
  Alongside along;
  if (ks.empty()) startAlongside(along);
  bool same = false;
  auto bytes = fetchManifest(ctx, ks, &tr, along.copy.get(), &same);
  std::optional<base::Result<std::shared_ptr<const manifest::Manifest>>> early;
  if (bytes && same) {
    early = along.take();
    if (early) log_.Debug("component list read from the offline copy, which the download matched");
  }
  // The copy could not be read, or changed while it was compared: the
  // usual way.
  if ((bytes && same && !early) || (!bytes && bytes.error().Is(errCopyUnusable))) bytes = fetchManifest(ctx, ks, &tr);
  along.stop();
  if (bytes) {
    // Settled before the parse changes the bytes: whether the offline copy
    // holds them already, and if not a copy to write it from.
    bool backedUp = early.has_value();
    std::string copy;
    auto m = early ? std::move(*early) : parseList(std::move(*bytes), [&](std::string_view doc) {
      backedUp = state::BackupManifestHolds(root_, doc);
      if (!backedUp) copy = std::string(doc);
    });
    if (m) logWarnings(**m);
    if (m) {
      snap.Manifest = std::move(*m);
      snap.Trust = tr;
      snap.Origin = OriginNetwork;
      if (!backedUp) {
        if (Error err = state::WriteBackupManifest(root_, copy, opts_.Seams)) {
          log_.Warn("could not write components.bak", {{"err", err}});
        }
      }
      return finish(std::move(snap), records.get());
    }
    failure = m.error();
  } else {
    failure = bytes.error();
  }

  // A cancellation ends the load; an expired deadline falls back like any failure.
  if (ctx.Done() && ctx.Err().Is(base::ErrCanceled)) {
    return Fail(failure.Is(base::ErrCanceled) ? failure : ctx.Err());
  }
  log_.Warn("component list download failed", {{"err", failure}});
  Error dlErr = Errorf("could not download the component list (%w)", failure);

  auto bak = state::ReadBackupManifest(root_);
  if (!bak) {
    if (bak.error().Is(platform::ErrNotExist)) return Fail(Errorf("%w, and there is no offline copy", dlErr));
    return Fail(Errorf("%w, and the offline copy is unreadable: %w", dlErr, bak.error()));
  }
  if (auto chk = trust::Check(ks, channel_, *bak, ""); !chk) {
    if (forChanges) {
      return Fail(Errorf("%w, and the offline copy components.bak cannot be trusted for changes: %w", dlErr,
                         chk.error()));
    }
    snap.warn("components.bak is not verified (%v); showing it anyway", chk.error());
  }
  auto m = parse(std::move(*bak));
  if (!m) return Fail(Errorf("%w, and the offline copy is damaged: %w", dlErr, m.error()));
  snap.Manifest = std::move(*m);
  snap.Trust = trust::Result::Unsigned;
  snap.Origin = OriginBackup;
  snap.warn("%v; using the offline copy components.bak", dlErr);
  return finish(std::move(snap), records.get());
}

base::Error Engine::readRecords(std::map<std::string, state::Record>& records,
                                std::map<std::string, base::Error>& broken) const {
  return takeRecords(state::ReadRecords(root_), records, broken);
}

base::Error Engine::takeRecords(state::RecordSet rs, std::map<std::string, state::Record>& records,
                                std::map<std::string, base::Error>& broken,
                                std::optional<std::vector<std::string>>* listing,
                                std::map<std::string, state::RecordHead, std::less<>>* heads) const {
  records = std::move(rs.Records);
  if (listing) *listing = std::move(rs.Listing);
  if (heads) *heads = std::move(rs.Heads);
  std::vector<Error> rest;
  for (const state::RecordError& re : rs.Errors) {
    if (!re.ID.empty()) {
      broken[re.ID] = re.AsError();
    } else {
      rest.push_back(re.Err ? re.Err : re.AsError());
    }
  }
  return joinLines(std::move(rest));
}

std::shared_ptr<const Snapshot> Engine::finish(Snapshot snap, state::RecordSet records) {
  if (Error err = takeRecords(std::move(records), snap.Records, snap.Broken, &snap.Listing, &snap.Heads)) {
    snap.Warnings.push_back(err.Text());
  }
  for (const auto& [id, err] : snap.Broken) snap.warn("%v; reinstall the component to repair it", err);
  for (const auto& [id, rec] : snap.Records) {
    for (const std::string& w : rec.Warnings) snap.warn("%s; reinstall the component to repair it", w);
  }
  auto out = std::make_shared<const Snapshot>(std::move(snap));
  snap_ = out;
  log_.Info("component list loaded", {{"origin", OriginText(out->Origin)},
                                      {"trust", trust::String(out->Trust)},
                                      {"components", out->Manifest->Order.size()},
                                      {"installed", out->Records.size()},
                                      {"broken", out->Broken.size()}});
  return out;
}

// ---- Verify and Plan ------------------------------------------------------

std::pair<std::vector<VerifyResult>, base::Error> Engine::Verify(const base::Context& ctx,
                                                                 const std::vector<std::string>& ids) {
  std::map<std::string, state::Record> records;
  std::map<std::string, Error> broken;
  if (Error err = readRecords(records, broken)) return {{}, err};

  std::vector<std::string> want = ids;
  // No IDs means everything with a record, including the broken ones, which then show up with
  // their errors.
  if (want.empty()) {
    for (const auto& [id, r] : records) want.push_back(id);
    for (const auto& [id, e] : broken) want.push_back(id);
  }
  // unique drops only neighbouring duplicates, so the sort must come first: b, a, b becomes a, b.
  // Results therefore come in ID order, not in the order asked.
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());

  // A folder that cannot be opened does not end the call; each recorded file is then listed as
  // missing.
  auto root = platform::Root::Open(root_);
  std::vector<VerifyResult> out;
  for (const std::string& id : want) {
    // On cancellation the results gathered so far are returned along with the error.
    if (ctx.Done()) return {std::move(out), ctx.Err()};
    VerifyResult vr;
    vr.ID = id;
    if (auto b = broken.find(id); b != broken.end()) {
      vr.Err = b->second;
    } else if (auto r = records.find(id); r != records.end()) {
      // Looks only at whether each recorded file is present; its contents are not compared.
      for (const std::string& f : r->second.Files) {
        // Any look-up failure counts, a link on the way included.
        if (!root || !root->Lstat(f)) vr.Missing.push_back(f);
      }
    } else {
      vr.Err = Errorf("component %s is not installed", id);
    }
    out.push_back(std::move(vr));
  }
  return {std::move(out), {}};
}

base::Result<plan::Plan> Engine::Plan(const plan::Request& req) const {
  if (!snap_) return Fail(Error::New("engine: LoadManifest must be called before Plan"));
  // Works on the records as they were at the last load, so changes on disk since then need another
  // LoadManifest to be seen.
  return plan::Resolve(snap_->Manifest.get(), snap_->Records, req);
}

}  // namespace mw::engine
