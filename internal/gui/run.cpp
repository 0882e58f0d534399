/*
 * Carries one change from its confirmation to its closing text. planLines words the plan for the
 * confirmation, newRun turns the same plan into rows, and the engine's events and the hooks then
 * move those rows from state to state. The hooks put questions to the user through ask, which
 * blocks the calling task until the window answers or the context ends. What the user refused is
 * stored in the run, where outcome picks it up once finish has stored the result. The members that
 * change a run lock mu themselves; outcome and counts take no lock.
 */
#include "gui/run.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "base/queue.hpp"
#include "gui/core.hpp"
#include "gui/model.hpp"
#include "gui/plain.hpp"
#include "gui/texts.hpp"

namespace mw::gui {

namespace {

using Clock = std::chrono::steady_clock;

// Capitalised because plain has already upper-cased the first letter by the time outcome looks for
// this prefix.
constexpr std::string_view kAbortedHead = "Aborted: ";

template <class Texts>
bool contains(const Texts& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A component that installs nothing counts as no download, whatever its DownloadSize says:
// InstallSize 0 with DownloadSize 300 gives 0.
int64_t bytesToDownload(const manifest::Component& c) { return c.InstallSize > 0 ? c.DownloadSize : 0; }

}  // namespace

// ---- Rows ------------------------------------------------------------------

std::shared_ptr<run> newRun(const model& m, const plan::Plan& p, bool repair) {
  auto r = std::make_shared<run>();
  r->repair = repair;
  r->rows.reserve(p.Install.size() + p.Update.size() + p.Remove.size());
  for (const manifest::Component* c : p.Install)
    r->rows.push_back({.ID = std::string(c->ID), .Title = m.title(c->ID), .Verb = "Install", .Size = bytesToDownload(*c)});
  for (const manifest::Component* c : p.Update)
    r->rows.push_back(
        {.ID = std::string(c->ID), .Title = m.title(c->ID), .Verb = repair ? "Repair" : "Update", .Size = bytesToDownload(*c)});
  // Removals download nothing, so no Size is set.
  for (const state::Record* rec : p.Remove)
    r->rows.push_back({.ID = rec->ID, .Title = m.title(rec->ID), .Verb = "Remove"});
  // The rows never move again: byID points into them.
  for (runRow& row : r->rows) r->byID.emplace(row.ID, &row);
  return r;
}

// Takes the time here, so the overload below works with whatever time it is given.
void run::event(const engine::Event& ev) { event(ev, Clock::now()); }

void run::event(const engine::Event& ev, Clock::time_point now) {
  std::lock_guard l(mu);
  // This event concerns the whole change, so it is handled before the row lookup. From here on
  // requestCancel does nothing.
  if (ev.Kind == engine::EventApply) {
    committing = true;
    return;
  }
  auto it = byID.find(ev.ID);
  // Events for a component without a row are ignored.
  if (it == byID.end()) return;
  runRow& row = *it->second;
  switch (ev.Kind) {
    case engine::EventDownload:
      row.St = rowDownloading;
      // The mark is where speed measuring starts: bytes already in Done do not count towards the
      // speed of this download.
      row.markT = now;
      row.markB = row.Done;
      break;
    case engine::EventProgress:
      row.St = rowDownloading;
      row.Done = ev.Done;
      row.Total = ev.Total;
      // The speed is an average over at least one second, so frequent events do not make it jump:
      // 3,000,000 bytes in 1.5 s give 2,000,000 per second. Earlier events leave the speed and the
      // mark alone.
      if (now - row.markT >= std::chrono::seconds(1)) {
        double secs = std::chrono::duration<double>(now - row.markT).count();
        row.speed = double(row.Done - row.markB) / secs;
        row.markT = now;
        row.markB = row.Done;
      }
      // Must follow the calculation above, which may just have set a speed for a row that is now
      // complete. A Total of 0 never counts as complete.
      if (row.Total > 0 && row.Done >= row.Total) row.speed = 0;
      break;
    case engine::EventRetry:
      row.St = rowWaiting;
      row.Attempt = ev.Attempt;
      // Stored as a point in time, not as a remaining wait, so it needs no updating while the row
      // waits.
      row.RetryAt = now + std::chrono::duration_cast<Clock::duration>(ev.Wait);
      row.speed = 0;
      break;
    case engine::EventExtract:
      row.St = rowExtracting;
      // Points into rows like byID and relies on them staying in place.
      extracting = &row;
      break;
    default:
      break;
  }
}

void run::setState(const std::string& id, rowState st) {
  std::lock_guard l(mu);
  if (auto it = byID.find(id); it != byID.end()) it->second->St = st;
}

void run::requestCancel() {
  std::lock_guard l(mu);
  // The commit keeps the folder consistent: it is never interrupted.
  if (committing || cancelling) return;
  // Set before the call and under the lock, so a second request never calls cancel again.
  cancelling = true;
  if (cancel) cancel(base::Error());
}

void run::finish(engine::Result r, base::Error e) {
  std::lock_guard l(mu);
  // All three fields change under one lock, so a reader holding mu never sees finished without its
  // result and error.
  finished = true;
  res = std::move(r);
  err = std::move(e);
  for (const std::string& id : res.Skipped)
    if (auto it = byID.find(id); it != byID.end()) it->second->St = rowSkipped;
}

// ---- End texts -------------------------------------------------------------

std::tuple<std::string, std::string, bool> run::outcome() const {
  // The tuple holds a heading, a detail text and a flag that is true only where the change itself
  // failed, not for a cancellation or a stop the user chose.
  if (!err) {
    if (!res.Skipped.empty()) return {"Finished, but some components were skipped", "", false};
    return {"All done", "", false};
  }
  if (err.Is(base::ErrCanceled))
    return {"Cancelled", "Nothing was changed. Partial downloads are kept and continue next time.", false};
  if (err.Is(engine::ErrAborted)) {
    // abortWhat is the title of the component the user gave up on. An error text "aborted: disk
    // full" becomes "Aborted: disk full.", loses its prefix and ends as "Nothing was changed. Disk
    // full."
    std::string why = plain(err, abortWhat);
    if (why.starts_with(kAbortedHead)) why.erase(0, kAbortedHead.size());
    return {"Stopped", "Nothing was changed. " + sentence(why), false};
  }
  // Checked before the remaining cases because those promise that nothing was changed, which does
  // not hold after a failed undo.
  if (err.Is(engine::ErrUndoFailed))
    return {"The change could not be completed or undone",
            plain(err, "") +
                " Close all Marblewick programs and start the manager again; it finishes the repair when it starts.",
            true};
  // lockedPath is set only when uiOnLocked got no Retry; without it a file in use is reported as
  // an ordinary failure.
  if (err.Is(engine::ErrInUse) && !lockedPath.empty())
    return {"Cancelled", "Cancelled because " + lockedPath + " was in use. Nothing was changed.", false};
  return {"The change failed", plain(err, "") + " Nothing was changed.", true};
}

// Empty lists are left out: two installed and one skipped give "Components: 2 installed, 1
// skipped", and no components at all give an empty text.
std::string run::counts() const {
  std::string out;
  auto add = [&](const std::vector<std::string>& ids, std::string_view word) {
    if (ids.empty()) return;
    out += (out.empty() ? "Components: " : ", ") + base::Sprintf("%d %s", ids.size(), word);
  };
  add(res.Installed, "installed");
  add(res.Updated, repair ? "repaired" : "updated");
  add(res.Removed, "removed");
  add(res.Skipped, "skipped");
  return out;
}

// ---- Confirmation body -----------------------------------------------------

std::vector<std::string> planLines(const model& m, const plan::Plan& p, bool repair) {
  std::map<std::string, std::string> suffix;
  for (const std::string& id : p.AddedDeps) {
    std::string who = m.whoNeeds(p, id);
    if (!who.empty()) suffix[id] = "  (needed by " + who + ")";
  }

  // Dependents removed along with a component, grouped by what they need.
  struct group {
    std::string needed;
    std::vector<std::string> ids;
  };
  std::vector<group> groups;
  std::map<std::string, size_t> groupOf;  // dependent ID -> index in groups
  // Without a snapshot the dependents get no reason and no group, but they still appear under
  // "Remove".
  const manifest::Manifest* list = m.snap ? m.snap->Manifest.get() : nullptr;
  for (const std::string& id : p.AddedDependents) {
    if (!list) break;
    auto c = list->Components.find(id);
    if (c == list->Components.end()) continue;
    const state::Record* need = nullptr;
    for (const state::Record* r : p.Remove) {
      // The first match in the plan's order wins, so a component that needs two removed ones names
      // only one of them.
      if (contains(c->second.Depends, r->ID)) {
        need = r;
        break;
      }
    }
    if (!need) continue;
    std::string needed = m.title(need->ID);
    suffix[id] = "  (removed because it needs " + needed + ")";
    size_t g = 0;
    while (g < groups.size() && groups[g].needed != needed) ++g;
    if (g == groups.size()) groups.push_back({needed, {}});
    groups[g].ids.push_back(id);
    // An index, not a pointer, because groups may still grow and move its elements.
    groupOf.emplace(id, g);
  }

  std::vector<std::string> lines;
  auto section = [&](std::string_view name, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    lines.push_back(base::Sprintf("%s (%d):", name, ids.size()));
    for (const std::string& id : ids) {
      auto g = groupOf.find(id);
      // Up to five dependents of one component get a line each. From six on they share one, such
      // as "    6 that need X: A, B, C, D, E, F", while the number in the section's heading still
      // counts each of them.
      if (g == groupOf.end() || groups[g->second].ids.size() < 6) {
        auto s = suffix.find(id);
        lines.push_back("    " + m.title(id) + (s == suffix.end() ? "" : s->second));
        continue;
      }
      const group& gr = groups[g->second];
      // The group's first member prints the shared line; the others add nothing.
      if (gr.ids.front() != id) continue;
      std::string titles;
      for (const std::string& d : gr.ids) titles += (titles.empty() ? "" : ", ") + m.title(d);
      lines.push_back(base::Sprintf("    %d that need %s: %s", gr.ids.size(), gr.needed, titles));
    }
  };
  std::vector<std::string> ids;
  for (const manifest::Component* c : p.Install) ids.emplace_back(c->ID);
  section("Install", ids);
  ids.clear();
  for (const manifest::Component* c : p.Update) ids.emplace_back(c->ID);
  section(repair ? "Repair" : "Update", ids);
  ids.clear();
  for (const state::Record* r : p.Remove) ids.push_back(r->ID);
  section("Remove", ids);

  lines.push_back("");
  lines.push_back(sizes(p));
  return lines;
}

// ---- Hooks -----------------------------------------------------------------

int ask(UI& u, const base::Context& ctx, std::string title, std::vector<std::string> body,
        std::vector<std::string> labels) {
  // Shared with the dialog's callback, so the queue outlives this call when the context ends first
  // and a choice arrives late.
  auto reply = std::make_shared<base::BoundedQueue<int>>(1);
  u.post([&u, ctx, reply, title = std::move(title), body = std::move(body), labels = std::move(labels)]() mutable {
    // Nobody waits any more: no dialog to answer.
    if (ctx.Done()) return;
    // TryPush: a second or late choice is dropped rather than blocking the window task.
    u.modal = newModal(std::move(title), std::move(body), std::move(labels), [reply](int i) { reply->TryPush(i); });
    u.modal->enter = -1;
    u.modal->escape = -1;
    u.invalidate();
  });
  // No answer becomes -1, which is no label's index. Both hooks below treat it like Abort.
  std::optional<int> got = reply->Pop(ctx);
  return got ? *got : -1;
}

void uiProgress(UI& u, run& r, const engine::Event& ev) {
  r.event(ev);
  u.invalidate();
}

// The row shows as failed while the question is open. Retry queues it again and Skip marks it
// skipped; otherwise it stays failed and the title is kept for outcome.
engine::Decision uiOnError(UI& u, run& r, const model& m, const base::Context& ctx, const std::string& id,
                           const base::Error& err) {
  r.setState(id, rowFailed);
  u.logErr("could not download " + id, err);
  std::string t = m.title(id);
  int pick = ask(u, ctx, "Download failed", {"Could not download " + t + ".", plain(err, t)},
                 {"Retry", "Skip " + t, "Abort"});
  // The numbers follow the order of the labels passed to ask, so the two must change together.
  switch (pick) {
    case 0:
      r.setState(id, rowQueued);
      return engine::DecisionRetry;
    case 1:
      r.setState(id, rowSkipped);
      return engine::DecisionSkip;
    default: {
      std::lock_guard l(r.mu);
      r.abortWhat = t;
      return engine::DecisionAbort;
    }
  }
}

// True means try the file again. Any other answer, or none, stores the path as shown to the user,
// so that outcome can name the file.
bool uiOnLocked(UI& u, run& r, const base::Context& ctx, const std::string& path) {
  std::string shown = winPath(path);
  int pick = ask(u, ctx, "A file is in use",
                 {shown + " is in use or not writable.",
                  "Close Marblewick and any program using it; if Marblewick is installed under Program Files, run "
                  "the manager as administrator. Then press Retry. Abort undoes the whole change."},
                 {"Retry", "Abort"});
  if (pick == 0) return true;
  std::lock_guard l(r.mu);
  r.lockedPath = shown;
  return false;
}

}  // namespace mw::gui
