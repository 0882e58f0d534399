// The run screen: one change while the engine executes it, and its outcome.
#include "gui/run_screen.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "base/format.hpp"
#include "gui/core.hpp"
#include "gui/plain.hpp"
#include "gui/screens.hpp"
#include "gui/texts.hpp"

namespace mw::gui {

namespace {

using namespace std::chrono_literals;

// Turns the state of a run into one frame of the window. runView handles the clicks first, then
// holds the run's mutex while it builds the column of title, status, overall bar, rows and
// buttons. The texts, the fraction and the button choice are computed afresh from the run's fields
// on each frame, so a changed field shows up in the next one. The helpers don't lock: runView
// calls them with the mutex held, and a std::mutex can't be taken twice by one thread.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

bool has(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Bytes beyond the row's size count as its size, so one row can't push the overall sum past its
// total. 5000 of 1024 counts as 1024. The clamp needs a Size of at least 0.
int64_t doneOf(const runRow& row) { return std::clamp<int64_t>(row.Done, 0, row.Size); }

FlexChild label(LabelStyle l) {
  // The style moves into the closure because it is laid out later, when the caller's temporary is
  // gone.
  return ui::Rigid([l = std::move(l)](Context& g) { return l.Layout(g); });
}

FlexChild space(float dp) { return ui::Rigid(ui::Spacer(0, dp)); }

FlexChild bar(double f, float heightDp) {
  return ui::Rigid([f, heightDp](Context& g) {
    ui::ProgressBarStyle p{.progress = static_cast<float>(f), .color = colAccent, .trackColor = colLine,
                           .heightDp = heightDp, .radiusDp = 2};
    return p.Layout(g);
  });
}

}  // namespace

// ---- Texts -----------------------------------------------------------------

std::string status(const run& r) {
  // Checked first, so that a cancelled run says so whatever its rows are still doing.
  if (r.cancelling) return "Cancelling" + std::string(kEllipsis);
  if (r.committing) return "Moving files into place. This can't be cancelled; it keeps your Marblewick folder consistent.";
  if (r.extracting) {
    // The pointer points into rows, so the distance from the first element is the index: the third
    // row gives 2, shown as 3. This holds only while rows isn't reallocated.
    const long pos = (r.extracting - r.rows.data()) + 1;
    return base::Sprintf("Extracting %s (%d of %d)", r.extracting->Title, pos, r.rows.size()) + std::string(kEllipsis);
  }
  int64_t done = 0, todo = 0;
  double speed = 0;
  for (const runRow& row : r.rows) {
    done += doneOf(row);
    todo += row.Size;
    // A row that waits or has moved on may still carry its last measured speed, which would
    // inflate the sum.
    if (row.St == rowDownloading) speed += row.speed;
  }
  // With removals only, no row has bytes to fetch; this avoids "0 B of 0 B".
  if (todo == 0) return "Preparing" + std::string(kEllipsis);
  std::string s = base::Sprintf("Downloaded %s of %s", size(done), size(todo));
  if (speed > 0) s += base::Sprintf("  \xC2\xB7  %s/s", size(static_cast<int64_t>(speed)));
  return s;
}

double fraction(const run& r) {
  if (r.committing) return 1;
  int sized = 0, extracted = 0;
  int64_t done = 0, todo = 0;
  for (const runRow& row : r.rows) {
    // Rows without an archive would otherwise dilute the share: with sizes 2048, 0, 1024 and 0,
    // one extracted archive is 1 of 2, not 1 of 4.
    if (row.Size <= 0) continue;
    ++sized;
    // A row keeps this state after its archive is unpacked, so the count covers the current
    // archive and those before it.
    if (row.St == rowExtracting) ++extracted;
    done += doneOf(row);
    todo += row.Size;
  }
  // Once one archive is extracting, the share of extracted archives counts.
  if (extracted > 0) return double(extracted) / double(sized);
  if (todo > 0) return double(done) / double(todo);
  return 0;
}

std::pair<std::string, Color> rowText(const run& r, const runRow& row, ui::Clock::time_point now) {
  const bool removing = row.Verb == "Remove";
  // The row's own failure or skip comes before the run's outcome; otherwise a skipped row of a
  // successful run would read "Installed".
  if (row.St == rowFailed) return {"Failed", colAccent};
  if (row.St == rowSkipped) return {"Skipped", colAmber};
  if (r.finished && !r.err) {
    if (row.Verb == "Install") return {"Installed", colGreen};
    if (row.Verb == "Update") return {"Updated", colGreen};
    if (row.Verb == "Repair") return {"Repaired", colGreen};
    return {"Removed", colGreen};
  }
  if (r.finished) return {"Not changed", colMuted};
  // Stands before the download states, because a row can still be in one of them when the commit
  // begins.
  if (r.committing) return {(removing ? "Removing" : "Installing") + std::string(kEllipsis), colText};
  if (row.St == rowWaiting) {
    const double left = std::chrono::duration<double>(row.RetryAt - now).count();
    // Rounds to the nearest second, 2.4 to 2 and 2.6 to 3. A retry time already past gives 0
    // instead of a negative count.
    const long secs = std::max(0L, std::lround(left));
    // Attempt counts from 0, the text from 1.
    return {base::Sprintf("Connection problem, retrying in %d s (attempt %d)", secs, row.Attempt + 1), colAmber};
  }
  // Must precede the state check below: several rows can be in rowExtracting, but only the one
  // pointed to is being worked on.
  if (r.extracting == &row) return {"Extracting" + std::string(kEllipsis), colText};
  if (row.St == rowExtracting) return {"Ready", colMuted};
  if (row.St == rowDownloading) {
    // Total stays 0 until it is known; without the first test, 0 of 0 would pass as downloaded.
    if (row.Total > 0 && row.Done >= row.Total) return {"Downloaded and verified", colMuted};
    // Falls back to Size while Total is 0, and takes Total when that is larger.
    std::string s = base::Sprintf("Downloading %s of %s", size(row.Done), size(std::max(row.Total, row.Size)));
    if (row.speed > 0) s += base::Sprintf(" at %s/s", size(static_cast<int64_t>(row.speed)));
    return {s, colText};
  }
  if (removing) return {"Will be removed", colMuted};
  return {"Waiting", colMuted};
}

bool managerUpdated(const run& r) {
  if (!r.finished || r.err) return false;
  return has(r.res.Updated, kManagerID) || has(r.res.Installed, kManagerID);
}

// ---- Buttons and rows ---------------------------------------------------------

std::vector<FlexChild> runButtons(UI& u, run& r) {
  std::vector<FlexChild> out{spring};
  if (!r.finished) {
    out.push_back(ui::Rigid(btn(u.th, u.cancelB, "Cancel", false, !r.committing && !r.cancelling)));
    return out;
  }
  if (u.downloadMode()) {
    out.push_back(ui::Rigid(btn(u.th, u.quitBtn, "Close", true, true)));
    return out;
  }
  const bool updated = managerUpdated(r);
  out.push_back(ui::Rigid(btn(u.th, u.launcher, "Open Launcher", false, true)));
  out.push_back(gap(8));
  // Primary unless the restart button is shown, so that just one button stands out.
  out.push_back(ui::Rigid(btn(u.th, u.done, "Back to components", !updated, !u.busy)));
  if (updated) {
    out.push_back(gap(8));
    out.push_back(ui::Rigid(btn(u.th, u.restart, "Restart manager", true, true)));
  }
  return out;
}

Dims runRowView(UI& u, Context& gtx, run& r, const runRow& row) {
  auto [text, color] = rowText(r, row, gtx.Now());
  // The test for a Size of 0 also guards the division by it below.
  const bool ownBar = row.St == rowDownloading && row.Size != 0 && row.Done < row.Size && !r.committing && !r.finished;
  return ui::Inset{7, 0, 7, 0}.Layout(gtx, [&](Context& g) {
    return hrow(g, {
        fixed(70, [&](Context& c) { return lbl(u.th, row.Verb, colMuted, 12).Layout(c); }),
        ui::Flexed(0.45f, [&](Context& c) { return lbl(u.th, row.Title, colText, 14).Layout(c); }),
        gap(12),
        ui::Flexed(0.55f, [&](Context& c) {
          std::vector<FlexChild> kids{label(lbl(u.th, text, color, 13))};
          if (ownBar) {
            kids.push_back(space(4));
            kids.push_back(bar(double(row.Done) / double(row.Size), 4));
          }
          return vcol(c, std::move(kids));
        }),
    });
  });
}

// ---- The screen ------------------------------------------------------------

Dims runView(UI& u, Context& gtx) {
  // Our own reference: reload and restartManager drop the window's.
  std::shared_ptr<run> rp = u.run;
  if (!rp) return gtx.cs.min;
  run& r = *rp;

  // Clicks first, before the mutex: requestCancel takes it too.
  if (u.cancelB.Clicked(gtx)) r.requestCancel();
  bool finished;
  {
    // A short lock for the flag alone: the click handlers below run without the mutex. If the run
    // ends before the second lock, this frame already draws the outcome and its buttons react from
    // the next one.
    std::lock_guard l(r.mu);
    finished = r.finished;
  }
  if (finished) {
    if (u.done.Clicked(gtx) && !u.busy) {
      u.reload();
      // reload has dropped the window's run, so the finished screen isn't drawn again.
      return gtx.cs.min;
    }
    if (u.restart.Clicked(gtx)) {
      u.restartManager();
      return gtx.cs.min;
    }
    if (u.launcher.Clicked(gtx)) {
      u.openLauncher();
    } else if (u.quitBtn.Clicked(gtx)) {
      u.quit = true;
    }
  } else if (gtx.Enabled()) {
    // Keeps the speed, the retry countdown and the status current between
    // progress events; not while a dialog covers the screen.
    gtx.RedrawAt(gtx.Now() + 500ms);
  }

  // The whole layout under the mutex: a frame never shows half an update.
  std::lock_guard l(r.mu);
  std::vector<FlexChild> kids;
  if (!r.finished) {
    std::string title = u.downloadMode() ? "Installing components" : "Applying changes";
    std::string st = status(r);
    if (u.closeAfterRun) st += " The window closes when this is finished.";
    kids.push_back(label(bold(lbl(u.th, title, colText, 19))));
    kids.push_back(space(8));
    kids.push_back(label(lbl(u.th, st, colMuted, 14)));
    kids.push_back(space(10));
    kids.push_back(bar(fraction(r), 8));
  } else {
    auto [title, text, isErr] = r.outcome();
    kids.push_back(label(bold(lbl(u.th, title, colText, 19))));
    kids.push_back(space(8));
    if (std::string c = r.counts(); !c.empty()) kids.push_back(label(para(u.th, c + ".", colText)));
    if (!text.empty()) kids.push_back(label(para(u.th, text, isErr ? colAccent : colText)));
    if (!u.dlUnknown.empty()) {
      std::string ids;
      for (const std::string& id : u.dlUnknown) ids += (ids.empty() ? "" : ", ") + id;
      kids.push_back(label(para(u.th, "Not in the component list: " + ids + ".", colAccent)));
    }
    if (managerUpdated(r))
      kids.push_back(label(para(u.th, "The manager itself was updated. Restart it to use the new version.", colText)));
  }
  kids.push_back(space(14));
  kids.push_back(ui::Rigid(hline));
  // The list takes the height that is left, which keeps the buttons at the bottom. Its closure
  // captures by reference, which works because it is laid out before this function returns.
  kids.push_back(ui::Flexed(1, [&](Context& c) {
    return r.list.Layout(c, static_cast<int>(r.rows.size()),
                         [&](Context& rc, int i) { return runRowView(u, rc, r, r.rows[size_t(i)]); });
  }));
  kids.push_back(ui::Rigid(hline));
  kids.push_back(space(12));
  kids.push_back(ui::Rigid(row(runButtons(u, r))));
  return ui::Inset{18, 24, 14, 24}.Layout(gtx, [&](Context& g) { return vcol(g, std::move(kids)); });
}

}  // namespace mw::gui
