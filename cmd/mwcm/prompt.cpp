// The console's side of a running change: progress lines, the question after
// a failed download, the question about a file in use, and the line reader.
#include <map>

#include "app.hpp"

namespace mw::mwcm {

using base::Clock;

namespace {

// How long a file may stay in use without a console before the change gives up.
constexpr auto lockedLimit = std::chrono::seconds(60);
// At most one "Downloaded" line this often.
constexpr auto progressEvery = std::chrono::seconds(3);

// State of one Execute's hooks.
struct hookState {
  int64_t total = 0;
  std::map<std::string, int64_t> done;  // last Done per download
  Clock::time_point last;               // when the last "Downloaded" line was written
  std::map<std::string, Clock::time_point> firstReport;  // in-use paths, without a console
};

}  // namespace

app::rawLine app::readRaw() {
  rawLine r;
  std::string s;
  std::getline(*in, s);
  // getline fails only when it took nothing at all, not even a line end.
  r.any = !in->fail() || !s.empty();
  r.end = in->eof() || in->fail();
  r.text = std::string(base::TrimSpace(s));
  return r;
}

std::pair<std::string, bool> app::readLine() {
  rawLine r = readRaw();
  if (!r.any) return {"", false};
  return {std::move(r.text), true};
}

engine::Hooks app::hooks(const plan::Plan& p) {
  auto st = std::make_shared<hookState>();
  st->last = now();
  for (const auto* list : {&p.Install, &p.Update}) {
    for (const manifest::Component* c : *list) {
      if (c->HasArchive()) st->total = base::SatAdd(st->total, c->DownloadSize);
    }
  }

  engine::Hooks h;
  // Called from the download tasks, never two at a time.
  h.Progress = [this, st](const engine::Event& ev) {
    switch (ev.Kind) {
      case engine::EventDownload:
        line("Downloading %s...", ev.ID);
        break;
      case engine::EventProgress: {
        st->done[ev.ID] = ev.Done;
        const auto t = now();
        if (t - st->last < progressEvery) break;
        st->last = t;
        int64_t sum = 0;
        for (const auto& [id, n] : st->done) sum = base::SatAdd(sum, n);
        line("Downloaded %s of %s", base::FormatSize(sum), base::FormatSize(st->total));
        break;
      }
      case engine::EventRetry:
        line("Retrying %s in %s (attempt %d failed: %v)", ev.ID, wholeSeconds(ev.Wait), ev.Attempt, ev.Err);
        break;
      case engine::EventExtract:
        line("Extracting %s...", ev.ID);
        break;
      case engine::EventApply:
        line("Applying changes...");
        break;
      default:
        break;
    }
  };

  h.OnError = [this](const base::Context& ctx, const std::string& id, const base::Error& err) {
    msg("%v", err);
    if (!stdinTTY) return engine::DecisionAbort;
    while (!ctx.Done()) {
      prompt("[r]etry, [s]kip " + id + ", or [a]bort? ");
      auto [answer, ok] = readLine();
      if (!ok) return engine::DecisionAbort;
      const std::string a = base::ToLowerASCII(answer);
      if (a == "r" || a == "retry") return engine::DecisionRetry;
      if (a == "s" || a == "skip") return engine::DecisionSkip;
      if (a == "a" || a == "abort") return engine::DecisionAbort;
    }
    return engine::DecisionAbort;
  };

  h.OnLocked = [this, st](const base::Context&, const std::string& path) {
    if (stdinTTY) {
      prompt(path + " is in use or not writable. " +
             "Close Marblewick and any program using it; if Marblewick is installed under Program Files, run the "
             "manager as administrator." +
             " Then press Enter to try again (or type a and Enter to abort): ");
      auto [answer, ok] = readLine();
      if (!ok) return false;
      return !(base::EqualFoldASCII(answer, "a") || base::EqualFoldASCII(answer, "abort"));
    }
    const auto t = now();
    auto it = st->firstReport.find(path);
    if (it == st->firstReport.end()) {
      st->firstReport.emplace(path, t);
      msg("%s is in use; waiting up to %s for Marblewick and any program using it to close", path,
          base::DurationText(lockedLimit));
      return true;
    }
    if (t - it->second >= lockedLimit) {
      msg("%s is still in use; giving up", path);
      return false;
    }
    return true;
  };
  return h;
}

}  // namespace mw::mwcm
