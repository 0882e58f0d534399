// The execute pipeline: free space, downloads on two tasks, the questions about
// failed downloads, staging into one transaction, the deletion queue, the new
// records and the commit.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/scope.hpp"
#include "engine/engine.hpp"
#include "engine/internal.hpp"
#include "txn/txn.hpp"

namespace mw::engine {

using base::Error;
using base::Errorf;
using base::Fail;
using manifest::Component;

namespace {

constexpr int kDownloadSlots = 2;
constexpr int64_t kMiB = 1048576;
// Sizes shown in messages stay within what FormatSize takes.
constexpr uint64_t kShownMax = uint64_t(1) << 62;

constexpr std::string_view kUserFiles[] = {"Data/Playlists/Favorites.json", "Manager/mwcm.cfg"};

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string slashes(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Paths the manager owns: anything under Components, and its configuration.
bool reserved(std::string_view path) {
  std::string p = slashes(path);
  std::string_view first = std::string_view(p).substr(0, p.find('/'));
  return base::EqualFoldASCII(first, "Components") || base::EqualFoldASCII(p, "Manager/mwcm.cfg");
}

bool userFile(std::string_view path) {
  std::string p = slashes(path);
  for (std::string_view u : kUserFiles) {
    if (base::EqualFoldASCII(p, u)) return true;
  }
  return false;
}

// A log value for a list of IDs: [a b c].
std::string listText(const std::vector<std::string>& v) { return "[" + base::JoinText(v, " ") + "]"; }

Event event(EventKind k, std::string_view id = {}) {
  Event e;
  e.Kind = k;
  e.ID = id;
  return e;
}

int64_t shown(uint64_t n) { return static_cast<int64_t>(std::min(n, kShownMax)); }

base::Result<fetch::Item> item(const Component& c) {
  if (c.DownloadSize <= 0) {
    return Fail(Errorf("the component list gives no download size for %s, so its download cannot be verified", c.ID));
  }
  fetch::Item it;
  it.ID = c.ID;
  it.Name = c.ZipName();
  it.Size = c.DownloadSize;
  it.CRC32 = c.CRC32;
  it.SHA256.assign(c.SHA256.begin(), c.SHA256.end());
  it.CacheBust = c.Hash;
  return it;
}

// Free space: every installed size, plus every archive not yet complete in
// the cache, plus a twentieth as margin.
uint64_t spaceNeeded(const platform::Root& root, const std::vector<const Component*>& comps) {
  uint64_t need = 0;
  for (const Component* c : comps) need = base::SatAdd(need, uint64_t(std::max<int64_t>(c->InstallSize, 0)));
  for (const Component* c : comps) {
    if (!c->HasArchive()) continue;
    bool cached = false;
    if (auto it = item(*c)) {
      if (auto name = fetch::CacheName(*it)) {
        auto fi = root.Lstat(std::string(kCacheRel) + "/" + *name);
        cached = fi && fi->IsRegular() && fi->size == uint64_t(c->DownloadSize);
      }
    }
    if (!cached) need = base::SatAdd(need, uint64_t(std::max<int64_t>(c->DownloadSize, 0)));
  }
  return base::SatAdd(need, need / 20);
}

// Refuses a change the drive has no room for; when the free space cannot be
// told, the change goes ahead.
Error checkFreeSpace(const platform::Root& root, const std::string& rootDir, const base::Logger& log,
                     const platform::Seams& seams, const std::vector<const Component*>& comps) {
  const uint64_t need = spaceNeeded(root, comps);
  auto free = seams.FreeSpace ? seams.FreeSpace(rootDir) : platform::FreeSpace(rootDir);
  if (!free) {
    log.Warn("could not determine free disk space", {{"err", free.error()}});
    return {};
  }
  if (need > 0 && *free < need) {
    return Errorf("%w: this needs about %s, but only %s is free on the drive with %s. Free up some space "
                  "and try again.",
                  ErrNoSpace, FormatSize(shown(need)), FormatSize(shown(*free)), rootDir);
  }
  return {};
}

// Appends, pass after pass, every run component that depends on a skipped one.
void withDependents(const std::vector<const Component*>& comps, std::vector<std::string>& skipped) {
  for (bool added = true; added;) {
    added = false;
    for (const Component* c : comps) {
      if (contains(skipped, c->ID)) continue;
      for (std::string_view d : c->Depends) {
        if (contains(skipped, d)) {
          skipped.emplace_back(c->ID);
          added = true;
          break;
        }
      }
    }
  }
}

struct outcome {
  std::string path;  // relative to the Marblewick folder
  Error err;
};

// One run of Execute: what the steps share.
struct run {
  const base::Context& ctx;
  const std::string& rootDir;
  const platform::Root& root;
  const base::Logger& log;
  const Hooks& hooks;  // serialized
  const fetch::Client& client;
  const platform::Seams& seams;

  outcome fetchOne(const Component& c) const {
    auto it = item(c);
    if (!it) return {"", it.error()};
    hooks.Progress(event(EventDownload, c.ID));
    fetch::ProgressFunc progress = [this](const std::string& id, int64_t done, int64_t total, double) {
      Event e = event(EventProgress, id);
      e.Done = done;
      e.Total = total;
      hooks.Progress(e);
    };
    fetch::RetryFunc retry = [this](const std::string& id, int attempt, fetch::Duration wait, const std::string&,
                                    const Error& err) {
      Event e = event(EventRetry, id);
      e.Attempt = attempt;
      e.Wait = wait;
      e.Err = err;
      hooks.Progress(e);
    };
    auto r = client.FetchArchive(ctx, root, kCacheRel, progress, retry, *it);
    if (!r) return {"", r.error()};
    return {*r, {}};
  }

  // The archives' paths by ID and the skipped IDs.
  base::Result<std::pair<std::map<std::string, std::string>, std::vector<std::string>>> download(
      const std::vector<const Component*>& comps) const {
    std::vector<const Component*> archives;
    for (const Component* c : comps) {
      if (c->HasArchive()) archives.push_back(c);
    }
    std::vector<outcome> out(archives.size());

    {
      // Parallel phase: at most two downloads at a time, started in run order.
      std::mutex mu;  // guards busy
      std::condition_variable cv;
      int busy = 0;
      base::OnDoneGuard wake(ctx, [&] {
        std::lock_guard l(mu);
        cv.notify_all();
      });
      std::vector<std::jthread> tasks;
      for (size_t i = 0; i < archives.size(); i++) {
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return busy < kDownloadSlots || ctx.Done(); });
          if (ctx.Done()) break;
          busy++;
        }
        tasks.emplace_back([&, i] {
          out[i] = fetchOne(*archives[i]);
          std::lock_guard l(mu);
          busy--;
          cv.notify_all();
        });
      }
      tasks.clear();  // joins every started task
    }
    if (ctx.Done()) {
      return Fail(Errorf("download cancelled (partial downloads are kept and resume next time): %w", ctx.Err()));
    }

    // Decision phase, on the calling task.
    std::map<std::string, std::string> paths;
    std::vector<std::string> skipped;
    for (size_t i = 0; i < archives.size(); i++) {
      const Component& c = *archives[i];
      while (out[i].err && !contains(skipped, c.ID)) {
        if (ctx.Done()) return Fail(ctx.Err());
        Decision d = hooks.OnError(ctx, std::string(c.ID), out[i].err);
        if (d == DecisionRetry) {
          out[i] = fetchOne(c);
        } else if (d == DecisionSkip) {
          log.Warn("skipping component", {{"id", c.ID}, {"because", out[i].err}});
          skipped.emplace_back(c.ID);
          withDependents(comps, skipped);
        } else {
          return Fail(Errorf("%w: %w", ErrAborted, out[i].err));
        }
      }
      if (!out[i].err) paths[std::string(c.ID)] = out[i].path;
    }
    return std::make_pair(std::move(paths), std::move(skipped));
  }

  static Error writePolicy(std::string_view id, const std::string& path) {
    return Errorf("%w: component %s would overwrite %s, which belongs to the component manager; refusing to install it",
                  ErrWritePolicy, id, path);
  }

  base::Result<std::vector<std::string>> stage(txn::Tx& tx, const Component& c, const std::string& archiveRel) const {
    hooks.Progress(event(EventExtract, c.ID));
    // The archive may unpack to a tenth more than the list says, plus 1 MiB.
    int64_t l = std::max<int64_t>(c.InstallSize, 0);
    int64_t limit = base::SatAdd(base::SatAdd(l, l / 10), kMiB);
    auto targets = tx.StageArchive(ctx, platform::JoinPath(rootDir, archiveRel), c.Path, limit);
    if (!targets) {
      const Error& err = targets.error();
      // A damaged download would fail the same way next time: fetch it afresh.
      if (err.Is(txn::ErrZipChecksum) || err.Is(txn::ErrZipFormat)) (void)root.Remove(archiveRel);
      if (const auto* r = err.As<txn::ReservedEntry>()) return Fail(writePolicy(c.ID, r->path));
      return Fail(Errorf("%s: %w", c.ID, err));
    }
    for (const std::string& p : *targets) {
      if (reserved(p)) return Fail(writePolicy(c.ID, p));
      // Anything already there counts, a link or a folder too.
      if (userFile(p) && !root.NotExist(p) && tx.Unstage(p)) {
        log.Info("keeping existing user file", {{"id", c.ID}, {"path", p}});
      }
    }
    // Dropped user files stay listed: the record owns them, so they are never
    // counted as obsolete later.
    return std::move(*targets);
  }

  Error apply(const plan::Plan& reduced, const std::vector<const Component*>& comps,
              const std::map<std::string, std::string>& paths) const {
    auto txr = txn::Begin(rootDir, log, /*replace=*/true, seams);
    if (!txr) return txr.error();
    std::unique_ptr<txn::Tx> tx = std::move(*txr);
    base::Defer abort([&] { tx->Abort(); });  // nothing after a commit

    std::map<std::string, std::vector<std::string>> targets;
    for (const Component* c : comps) {
      if (!c->HasArchive()) continue;
      auto p = paths.find(std::string(c->ID));
      if (p == paths.end()) return Errorf("%s: no downloaded archive", c->ID);
      targets[std::string(c->ID)] = TRY(stage(*tx, *c, p->second));
    }

    state::RecordSet rs = state::ReadRecords(root);
    if (!rs.Errors.empty()) {
      std::vector<Error> errs;
      // An empty ID is the listing of Components itself failing, not one record.
      for (const state::RecordError& re : rs.Errors) errs.push_back(re.ID.empty() && re.Err ? re.Err : re.AsError());
      log.Warn("unreadable records are ignored for shared-file counting", {{"errs", base::Join(errs)}});
    }

    // Records are outside input: under Components only the record files of the
    // removed components may go, whatever a record lists.
    std::set<std::string> removedRecords;
    for (const state::Record* r : reduced.Remove) {
      removedRecords.insert(base::ToLowerASCII(std::string(state::ComponentsDir) + "/" + r->ID));
    }
    for (const std::string& p : plan::FilesToDelete(rs.Records, &reduced, targets)) {
      if (userFile(p)) {
        log.Info("keeping user file", {{"path", p}});
        continue;
      }
      if (reserved(p) && !removedRecords.contains(base::ToLowerASCII(slashes(p)))) {
        log.Warn("not removing a file of the component manager", {{"path", p}});
        continue;
      }
      TRY(tx->Remove(p));
    }

    for (const Component* c : comps) {
      state::Record r;
      r.ID = c->ID;
      r.Hash = c->Hash;
      r.InstallSize = c->InstallSize;
      r.Depends.assign(c->Depends.begin(), c->Depends.end());
      if (auto t = targets.find(std::string(c->ID)); t != targets.end()) r.Files = t->second;
      TRY(tx->StageFile(std::string(state::ComponentsDir) + "/" + std::string(c->ID), state::MarshalLegacy(r)));
    }

    if (ctx.Done()) return ctx.Err();
    hooks.Progress(event(EventApply));
    return tx->Commit(ctx, [this](const std::string& path, const Error&) { return !hooks.OnLocked(ctx, path); });
  }
};

}  // namespace

Hooks Hooks::serialized() const {
  Hooks h;
  if (Progress) {
    auto mu = std::make_shared<std::mutex>();
    h.Progress = [mu, p = Progress](const Event& e) {
      std::lock_guard l(*mu);
      p(e);
    };
  } else {
    h.Progress = [](const Event&) {};
  }
  h.OnError = OnError ? OnError : [](const base::Context&, const std::string&, const Error&) { return DecisionAbort; };
  h.OnLocked = OnLocked ? OnLocked : [](const base::Context&, const std::string&) { return false; };
  return h;
}

std::pair<Result, base::Error> Engine::Execute(const base::Context& ctx, const plan::Plan* p, const Hooks& hooks) {
  Result res;
  if (!lock_.Held() || !snap_ || !p) {
    return {res, Error::New("engine: Execute needs Lock, a loaded manifest and a plan")};
  }
  const Hooks h = hooks.serialized();
  std::vector<const Component*> comps = p->Install;
  comps.insert(comps.end(), p->Update.begin(), p->Update.end());

  auto root = platform::Root::Open(root_);
  if (!root) return {res, root.error()};

  if (Error err = checkFreeSpace(*root, root_, log_, opts_.Seams, comps)) return {res, err};

  const fetch::Client c = client(mirrors(snap_->Manifest->BaseURL));
  const run r{ctx, root_, *root, log_, h, c, opts_.Seams};

  auto dl = r.download(comps);
  if (!dl) return {res, dl.error()};
  auto& [paths, skipped] = *dl;
  res.Skipped = skipped;

  plan::Plan reduced = *p;
  auto drop = [&](std::vector<const Component*>& v) {
    std::erase_if(v, [&](const Component* x) { return contains(skipped, x->ID); });
  };
  drop(reduced.Install);
  drop(reduced.Update);
  drop(comps);

  if (Error err = r.apply(reduced, comps, paths)) return {res, err};

  for (const Component* x : reduced.Install) res.Installed.emplace_back(x->ID);
  for (const Component* x : reduced.Update) res.Updated.emplace_back(x->ID);
  for (const state::Record* x : reduced.Remove) res.Removed.push_back(x->ID);

  // Only a successful change lets go of its downloads; a failed one keeps them
  // for the next attempt.
  for (const auto& [id, rel] : paths) (void)root->Remove(rel);

  log_.Info("changes applied", {{"installed", listText(res.Installed)},
                                {"updated", listText(res.Updated)},
                                {"removed", listText(res.Removed)},
                                {"skipped", listText(res.Skipped)}});
  return {res, {}};
}

}  // namespace mw::engine
