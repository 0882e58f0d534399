// download, update and remove: lock, load for changes, plan, confirm, execute.
#include <set>

#include "app.hpp"
#include "base/scope.hpp"

namespace mw::mwcm {

using base::Error;

namespace {

// Each phrase is the middle of the sentence changeCmd prints, "Component ID ... and will be
// skipped", so a new one has to start with a verb and carry no full stop. A reason without a case
// gets the general wording after the switch.
std::string_view skipText(plan::SkipReason r) {
  switch (r) {
    case plan::SkipAlreadyInstalled:
      return "is already downloaded";
    case plan::SkipNotInstalled:
      return "is not downloaded";
    case plan::SkipUpToDate:
      return "is already up-to-date";
  }
  return "cannot be changed";
}

// executeFailed cuts this ending off an error's text, because it prints the same statement as a
// line of its own.
constexpr std::string_view noChangesSuffix = " (no changes were made)";

}  // namespace

// Keeps the order and the duplicates of names. A record's ID counts for remove alone, so a
// component that has left the list can still be removed, while download and update report the same
// name as nonexistent.
std::vector<std::string> app::knownNames(const engine::Snapshot& snap, const std::vector<std::string>& names) {
  const manifest::Manifest& m = *snap.Manifest;
  std::vector<std::string> valid;
  for (const std::string& n : names) {
    const bool known = m.Components.contains(n) || m.Categories.contains(n) ||
                       (cmd == "remove" && snap.Records.contains(n));
    if (!known) {
      msg("Component or category %s does not exist and will be skipped", n);
      continue;
    }
    valid.push_back(n);
  }
  return valid;
}

// Whether the user gave names is judged by names, not by valid. If valid decided, "update nope"
// would end up with an empty list and turn into an update of everything.
plan::Request app::changeRequest(const manifest::Manifest& m, const std::vector<std::string>& names,
                                 const std::vector<std::string>& valid) const {
  plan::Request req;
  if (cmd == "download") {
    req.Install = names.empty() ? std::vector<std::string>(m.Order.begin(), m.Order.end()) : valid;
    req.AutoDeps = true;
  } else if (cmd == "update") {
    req.Update = valid;
    req.UpdateAll = names.empty();
    req.AutoDeps = true;
  } else {
    // An empty list cannot mean "all" here: changeCmd has already refused a remove without names.
    req.Remove = valid;
  }
  return req;
}

// Turns a failed Execute into messages and an exit code. The order of the tests matters: a failed
// undo comes first, since both later branches tell the user that nothing was changed.
int app::executeFailed(const base::Context& ctx, const base::Error& err) {
  // A change that could not be undone must never read as "nothing changed",
  // cancelled or not.
  if (err.Is(engine::ErrUndoFailed)) {
    msg("%v", err);
    msg("The Marblewick folder may be inconsistent. Close all Marblewick programs and run \"mwcm recover\".");
    return exitError;
  }
  // An abort answered because the context ended is the interrupt's doing.
  if (err.Is(base::ErrCanceled) || (ctx.Done() && err.Is(engine::ErrAborted))) {
    msg("cancelled; nothing was changed (partial downloads are kept and resume next time)");
    return exitCancelled;
  }
  log.Error("command failed", {{"cmd", cmd}, {"err", err}});
  std::string text = err.Text();
  // "disk full (no changes were made)" is printed as "disk full", followed by the separate line
  // below. The log entry above keeps the whole error.
  if (text.ends_with(noChangesSuffix)) text.resize(text.size() - noChangesSuffix.size());
  msg("%s", text);
  msg("No changes were made.");
  return exitError;
}

// Counts come from what Execute reports, not from the plan. The command's own verb is printed even
// for zero: a download that just updated two components reads "Successfully downloaded 0
// components and updated 2 components".
std::string app::doneText(const engine::Result& res) const {
  std::string done;
  if (cmd == "download") {
    done = base::Sprintf("Successfully %s %d components", "downloaded", res.Installed.size());
    if (!res.Updated.empty()) done += base::Sprintf(" and updated %d components", res.Updated.size());
  } else if (cmd == "update") {
    done = base::Sprintf("Successfully %s %d components", "updated", res.Updated.size());
    if (!res.Installed.empty()) done += base::Sprintf(" and downloaded %d components", res.Installed.size());
  } else {
    done = base::Sprintf("Successfully %s %d components", "removed", res.Removed.size());
  }
  return done;
}

int app::changeCmd(const base::Context& ctx, const std::vector<std::string>& args) {
  const std::vector<std::string> names = splitFields(args);
  if (cmd == "remove" && names.empty()) return fail(usageError{"At least one argument is required"}.err());

  auto opened = open(ctx);
  if (!opened) return fail(opened.error());
  engine::Engine& eng = **opened;
  // Declared after opened, so it runs while the engine still exists; snap and p, declared further
  // down, are gone by then.
  base::Defer unlock([&] { (void)eng.Close(); });  // on every way out of the command

  // Taken before the load, so that the records the plan is built on are read under the lock and
  // the same lock covers Execute.
  auto [finished, lockErr] = eng.Lock();
  if (lockErr) return fail(lockErr);
  if (finished) msg("finished an update that was interrupted earlier");

  auto loadedSnap = eng.LoadManifest(ctx, true);
  if (!loadedSnap) return fail(loadedSnap.error());
  // Held for the whole command: the plan points into it.
  const std::shared_ptr<const engine::Snapshot> snap = *loadedSnap;
  for (const std::string& w : snap->Warnings) msg("%s", w);

  const std::vector<std::string> valid = knownNames(*snap, names);
  plan::Plan p;
  // When names were given but none is valid, p stays empty and the command leaves through the "No
  // components" exit.
  if (names.empty() || !valid.empty()) {
    auto planned = eng.Plan(changeRequest(*snap->Manifest, names, valid));
    if (!planned) return fail(planned.error());
    p = std::move(*planned);
  }
  // Printed ahead of the test for an empty plan, so the user learns why there is nothing to do.
  for (const plan::Skip& s : p.Skipped) msg("Component %s %s and will be skipped", s.ID, skipText(s.Reason));
  for (const std::string& w : p.Warnings) log.Info("plan", {{"warning", w}});

  if (p.Empty()) {
    out("%s: No components to %s", cmd, cmd);
    return exitOK;
  }
  printPlan(p);
  // Declining is a normal outcome and exits like success.
  if (!confirm()) return exitOK;

  auto [res, err] = eng.Execute(ctx, &p, hooks(p));
  if (err) return executeFailed(ctx, err);
  out("%s: %s", cmd, doneText(res));

  // These were dropped while the plan ran, for example by answering skip after a failed download.
  // Skips made by the planner do not alter the exit code.
  if (!res.Skipped.empty()) {
    msg("%d component(s) were skipped: %s", res.Skipped.size(), base::JoinText(res.Skipped, ", "));
    return exitSkipped;
  }
  return exitOK;
}

void app::printPlan(const plan::Plan& p) {
  auto section = [this](const std::vector<std::string>& ids, std::string_view verb) {
    if (ids.empty()) return;
    out("%d component(s) will be %s:", ids.size(), verb);
    for (const std::string& id : ids) out("  %s", id);
    out("");
  };
  std::vector<std::string> upd, inst, rem;
  for (const manifest::Component* c : p.Update) upd.emplace_back(c->ID);
  for (const manifest::Component* c : p.Install) inst.emplace_back(c->ID);
  for (const state::Record* r : p.Remove) rem.push_back(r->ID);
  section(upd, "updated");
  section(inst, "downloaded");
  section(rem, "removed");

  if (cmd == "remove") {
    int64_t freed = 0;
    for (const state::Record* r : p.Remove) freed = base::SatAdd(freed, r->InstallSize);
    out("Estimated freed size: %s", base::FormatSize(freed));
  } else if (cmd == "download" && p.Update.empty()) {
    int64_t size = 0;
    for (const manifest::Component* c : p.Install) size = base::SatAdd(size, c->InstallSize);
    out("Estimated download size: %s", base::FormatSize(p.DownloadBytes));
    out("Estimated install size:  %s", base::FormatSize(size));
  } else {
    out("Estimated download size: %s", base::FormatSize(p.DownloadBytes));
    out("Estimated changed size:  %s", base::FormatSize(p.DiskDelta));
  }
  out("");
}

// The --yes option is tested first, which is why it also silences the notice. Without a terminal
// the input is not read at all.
bool app::confirm() {
  if (opts.yes) return true;
  if (!stdinTTY) {
    msg("input is not a terminal; continuing without asking (use --yes to hide this notice)");
    return true;
  }
  for (;;) {
    writeOut("Is this OK? [y/n]: ");
    const rawLine r = readRaw();
    // The answers are tested before the end of input, so a final "y" without a line end still
    // counts. Other text, "Y" and "yes" included, brings the question again.
    if (r.text == "n") return false;
    if (r.text == "y") return true;
    if (r.end) {
      // No line end was typed after the question, so one is written before whatever follows.
      writeOut("\r\n");
      return false;
    }
  }
}

}  // namespace mw::mwcm
