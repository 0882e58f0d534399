// Placeholder run tracker until the real one lands: rows, cancelling and the
// end of a run; no progress texts and no questions (a failed download aborts).
#include "gui/core.hpp"
#include "gui/run.hpp"

namespace mw::gui {

std::shared_ptr<run> newRun(const model&, const plan::Plan& p, bool repair) {
  auto r = std::make_shared<run>();
  r->repair = repair;
  // Rows are added as installs, then updates, then removals. A component whose InstallSize is 0
  // gets Size 0 whatever its DownloadSize says: 10 bytes to download and 0 installed gives 0.
  for (const manifest::Component* c : p.Install)
    r->rows.push_back({.ID = c->ID, .Title = c->Title, .Verb = "Install", .Size = c->InstallSize > 0 ? c->DownloadSize : 0});
  for (const manifest::Component* c : p.Update)
    r->rows.push_back({.ID = c->ID, .Title = c->Title, .Verb = repair ? "Repair" : "Update",
                       .Size = c->InstallSize > 0 ? c->DownloadSize : 0});
  // Removals come from installed records, not from the component list, so the ID doubles as the
  // title.
  for (const state::Record* rec : p.Remove) r->rows.push_back({.ID = rec->ID, .Title = rec->ID, .Verb = "Remove"});
  // byID holds pointers into rows, so it is filled only after the last push_back; a later
  // insertion could move the rows and leave the pointers dangling.
  for (runRow& row : r->rows) r->byID[row.ID] = &row;
  return r;
}

void run::event(const engine::Event& ev) {
  std::lock_guard l(mu);
  // Set under the same mutex that requestCancel takes, so a cancel either comes before the commit
  // or is refused.
  if (ev.Kind == engine::EventApply) committing = true;
}

void run::setState(const std::string& id, rowState st) {
  std::lock_guard l(mu);
  if (auto it = byID.find(id); it != byID.end()) it->second->St = st;
}

void run::requestCancel() {
  std::lock_guard l(mu);
  if (committing || cancelling) return;
  cancelling = true;
  // The callback is called while mu is still held.
  if (cancel) cancel(base::Error());
}

void run::finish(engine::Result r, base::Error e) {
  std::lock_guard l(mu);
  finished = true;
  res = std::move(r);
  err = std::move(e);
  // Reads res because r has been moved from. IDs without a row are passed over.
  for (const std::string& id : res.Skipped)
    if (auto it = byID.find(id); it != byID.end()) it->second->St = rowSkipped;
}

std::tuple<std::string, std::string, bool> run::outcome() const { return {"", "", false}; }

std::string run::counts() const { return ""; }

std::vector<std::string> planLines(const model&, const plan::Plan&, bool) { return {}; }

void uiProgress(UI& u, run& r, const engine::Event& ev) {
  r.event(ev);
  u.invalidate();
}

engine::Decision uiOnError(UI& u, run& r, const model&, const base::Context&, const std::string& id,
                           const base::Error& err) {
  r.setState(id, rowFailed);
  u.logErr("could not download " + id, err);
  return engine::DecisionAbort;
}

bool uiOnLocked(UI&, run&, const base::Context&, const std::string&) { return false; }

}  // namespace mw::gui
