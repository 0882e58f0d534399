// The run tracker without a window: rows of a plan, progress events and
// speed, cancelling, the questions through the reply queue, the outcome and
// counts texts, and the confirmation body.
#include "gui/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "gui/core.hpp"
#include "gui/model.hpp"
#include "gui/testutil_test.hpp"
#include "gui/texts.hpp"

namespace mw::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Feeds runs with hand-made plans, events, results and errors and checks the rows, flags and texts
// that come out. Most tests stay on one thread and pass the time in, so speeds and retry times are
// exact. The question tests start the engine hooks on threads of their own while the test thread
// plays the window: it runs the posted functions until a dialog is open, picks a button and then
// reads the hook's answer. The run's mutex is taken wherever a method expects it to be held, and
// after finish, which takes it itself.
std::shared_ptr<model> fixtureModel() {
  test::SnapBuilder b;
  b.category("", "core", "Core");
  b.component("core", "launcher", "Launcher", 80, 200);
  b.category("", "games", "Games");
  b.component("games", "arcade", "Arcade", 400, 1000);
  b.component("games", "notes", "Notes", 10, 0);  // no archive
  b.record("games-arcade", 900, {}, "ffffffff");
  b.record("old-thing", 50);
  return newModel(b.snapshot());
}

// Install launcher and notes, update arcade, remove old-thing.
plan::Plan fixturePlan(const model& m) {
  // The plan points into m's snapshot, so m has to outlive it. The totals are written by hand to
  // agree with the fixture. The download is 80 + 400 = 480, without the 10 of notes, which has no
  // archive. The disk change is +200 for launcher, 1000 - 900 = +100 for arcade and -50 for
  // old-thing, together 250.
  const auto& cs = m.snap->Manifest->Components;
  plan::Plan p;
  p.Install = {&cs.at("core-launcher"), &cs.at("games-notes")};
  p.Update = {&cs.at("games-arcade")};
  p.Remove = {&m.snap->Records.at("old-thing")};
  p.DownloadBytes = 480;
  p.DiskDelta = 250;
  return p;
}

// ---- Rows ------------------------------------------------------------------

TEST(NewRun, OneRowPerPlannedComponent) {
  auto m = fixtureModel();
  for (bool repair : {false, true}) {
    auto r = newRun(*m, fixturePlan(*m), repair);
    struct Want {
      std::string id, title, verb;
      int64_t size;
    };
    // Rows come in the order install, update, remove. A removed record without a component has no
    // title of its own, so its ID is shown. Only the verb of an update depends on the repair flag.
    std::vector<Want> want{
        {"core-launcher", "Launcher", "Install", 80},
        {"games-notes", "Notes", "Install", 0},  // no archive: nothing to download
        {"games-arcade", "Arcade", repair ? "Repair" : "Update", 400},
        {"old-thing", "old-thing", "Remove", 0},
    };
    ASSERT_EQ(r->rows.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const runRow& row = r->rows[i];
      EXPECT_EQ(row.ID, want[i].id);
      EXPECT_EQ(row.Title, want[i].title);
      EXPECT_EQ(row.Verb, want[i].verb);
      EXPECT_EQ(row.Size, want[i].size);
      EXPECT_EQ(row.St, rowQueued);
      // byID must point at the elements of rows themselves. Adding rows after the map is filled
      // could move them and leave these pointers dangling.
      EXPECT_EQ(r->byID.at(row.ID), &row);
    }
    EXPECT_EQ(r->repair, repair);
    EXPECT_FALSE(r->committing || r->cancelling || r->finished);
  }
}

// ---- Progress events -------------------------------------------------------

engine::Event ev(engine::EventKind k, std::string id, int64_t done = 0, int64_t total = 0) {
  // Attempt and Wait keep their defaults; a retry event needs them set afterwards.
  engine::Event e;
  e.Kind = k;
  e.ID = std::move(id);
  e.Done = done;
  e.Total = total;
  return e;
}

TEST(Events, SpeedIsMeasuredOverWindowsOfAtLeastOneSecond) {
  auto m = fixtureModel();
  auto r = newRun(*m, fixturePlan(*m), false);
  runRow& row = *r->byID.at("games-arcade");
  const Clock::time_point t0 = Clock::now();
  r->event(ev(engine::EventDownload, "games-arcade"), t0);
  EXPECT_EQ(row.St, rowDownloading);
  struct Step {
    std::chrono::milliseconds at;
    int64_t done;
    double speed;
  };
  // The window's start mark moves only when a speed is computed, not on every event. So the step
  // at 2500 ms measures from 1000 ms: 6300 - 3000 = 3300 bytes in 1.5 s, which is 2200 per second.
  // Done and Total are updated by each event regardless.
  for (const Step& s : std::vector<Step>{
           {400ms, 1000, 0},     // 400 ms apart: unchanged
           {800ms, 2000, 0},     // still inside the first second
           {1000ms, 3000, 3000}, // one second after the start: 3000 B in 1 s
           {1400ms, 5000, 3000}, // the new window is 400 ms old
           {2500ms, 6300, 2200}, // 3300 B in 1.5 s
       }) {
    r->event(ev(engine::EventProgress, "games-arcade", s.done, 6400), t0 + s.at);
    EXPECT_EQ(row.Done, s.done);
    EXPECT_EQ(row.Total, 6400);
    EXPECT_DOUBLE_EQ(row.speed, s.speed) << s.at.count();
  }
  // Complete: no speed any more, also inside a window.
  r->event(ev(engine::EventProgress, "games-arcade", 6400, 6400), t0 + 2600ms);
  // The current window is only 100 ms old, so the speed would normally stay at 2200. Done reaching
  // Total clears it at once. The state stays rowDownloading until an extract event arrives.
  EXPECT_EQ(row.speed, 0);
  EXPECT_EQ(row.St, rowDownloading);
}

TEST(Events, RetryExtractApplyAndUnknownIDs) {
  auto m = fixtureModel();
  auto r = newRun(*m, fixturePlan(*m), false);
  runRow& row = *r->byID.at("games-arcade");
  const Clock::time_point t0 = Clock::now();
  r->event(ev(engine::EventDownload, "games-arcade"), t0);
  // One second after the start, so 100 bytes give a speed, which the retry below then has to
  // clear.
  r->event(ev(engine::EventProgress, "games-arcade", 100, 400), t0 + 1s);
  EXPECT_GT(row.speed, 0);

  engine::Event retry = ev(engine::EventRetry, "games-arcade");
  retry.Attempt = 2;
  retry.Wait = 5s;
  r->event(retry, t0 + 2s);
  EXPECT_EQ(row.St, rowWaiting);
  EXPECT_EQ(row.Attempt, 2);
  // The event carries a waiting time, and the row stores a point in time: 2 s + 5 s = 7 s after
  // the start. A countdown can then be worked out from the time of each frame.
  EXPECT_EQ(row.RetryAt, t0 + 7s);
  EXPECT_EQ(row.speed, 0);

  r->event(ev(engine::EventDownload, "games-arcade"), t0 + 7s);
  EXPECT_EQ(row.St, rowDownloading);
  EXPECT_EQ(row.markT, t0 + 7s);
  EXPECT_EQ(row.markB, 100);  // the window restarts from what is already there

  r->event(ev(engine::EventExtract, "games-arcade"), t0 + 8s);
  EXPECT_EQ(row.St, rowExtracting);
  EXPECT_EQ(r->extracting, &row);

  // No row for these: nothing changes; applying still marks the commit.
  r->event(ev(engine::EventExtract, "nowhere"), t0 + 9s);
  r->event(ev(engine::EventProgress, "nowhere", 5, 5), t0 + 9s);
  r->setState("nowhere", rowFailed);
  // An extract event for an unknown ID must not clear or move the pointer, or the screen would
  // lose the row being extracted.
  EXPECT_EQ(r->extracting, &row);
  EXPECT_FALSE(r->committing);
  // Uses the overload without a time, since applying measures nothing. The event has no ID and
  // concerns the whole run.
  r->event(ev(engine::EventApply, ""));
  EXPECT_TRUE(r->committing);
  for (const runRow& x : r->rows) {
    if (&x != &row) {
      EXPECT_EQ(x.St, rowQueued) << x.ID;
    }
  }
}

// ---- Cancelling and finishing ----------------------------------------------

TEST(Cancel, OnceAndNeverDuringTheCommit) {
  auto m = fixtureModel();
  {
    auto r = newRun(*m, fixturePlan(*m), false);
    int calls = 0;
    r->cancel = [&](base::Error) { ++calls; };
    r->requestCancel();
    // The second request finds cancelling already set, so the cancel function isn't called again.
    r->requestCancel();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(r->cancelling);
  }
  {
    auto r = newRun(*m, fixturePlan(*m), false);
    int calls = 0;
    r->cancel = [&](base::Error) { ++calls; };
    // Sets committing before the request comes. From then on a cancel has to be ignored, because
    // files are already being moved.
    r->event(ev(engine::EventApply, ""));
    r->requestCancel();
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(r->cancelling);  // ignored, not remembered
  }
}

TEST(Finish, SkippedComponentsRowsBecomeSkipped) {
  auto m = fixtureModel();
  auto r = newRun(*m, fixturePlan(*m), false);
  r->setState("games-arcade", rowFailed);
  r->setState("core-launcher", rowExtracting);
  engine::Result res;
  res.Installed = {"core-launcher", "games-notes"};
  res.Removed = {"old-thing"};
  // Lists an ID that has no row as well; finish must pass over it without adding one.
  res.Skipped = {"games-arcade", "not-a-row"};
  r->finish(res, base::Error());
  EXPECT_TRUE(r->finished);
  EXPECT_EQ(r->byID.at("games-arcade")->St, rowSkipped);
  EXPECT_EQ(r->byID.at("core-launcher")->St, rowExtracting);  // keeps its last state
  // outcome expects mu to be held. The lock is taken only after finish, which locks the same
  // non-recursive mutex and would otherwise deadlock.
  std::lock_guard l(r->mu);
  EXPECT_EQ(std::get<0>(r->outcome()), "Finished, but some components were skipped");
}

// ---- Outcome and counts ----------------------------------------------------

// A server's answer the way the download client reports it.
base::Error httpError(const std::string& url, int code, const std::string& reason) {
  // Only 404 and 410 carry ErrNotFound, which lets the outcome say that a component is missing on
  // the server. Any other code is plain text and is shown as such.
  std::string text = base::Sprintf("%s: server returned HTTP %d %s", url, code, reason);
  if (code == 404 || code == 410) return base::Error::Make(text, &engine::ErrNotFound);
  return base::Error::New(text);
}

// Wraps both errors, so the result matches ErrAborted and the cause can still be examined for a
// missing archive or a lost connection.
base::Error aborted(const base::Error& cause) { return base::Errorf("%w: %w", engine::ErrAborted, cause); }

TEST(Outcome, Table) {
  const base::Error notFound = httpError("https://h.example/files/games-arcade.zip?h=ffffffff", 404, "Not Found");
  struct Case {
    std::string name;
    base::Error err;
    std::vector<std::string> skipped;
    std::string abortWhat, lockedPath;
    std::string title, text;
    bool isErr;
  };
  // The kind of error picks the title, and the fields of the run refine it. An abort takes the
  // component's name from abortWhat and shows the cause without the abort's own text. A file in
  // use counts as cancelled only when lockedPath is set; the same error without a path is a
  // failure. In the last case the query "?h=00ff" is cut from the address before it is shown.
  const std::vector<Case> cases{
      {"done", {}, {}, "", "", "All done", "", false},
      {"skipped", {}, {"games-arcade"}, "", "", "Finished, but some components were skipped", "", false},
      {"cancelled",
       base::Errorf("download games-arcade: %w", base::ErrCanceled),
       {},
       "",
       "",
       "Cancelled",
       "Nothing was changed. Partial downloads are kept and continue next time.",
       false},
      {"stopped, missing on the server",
       aborted(base::Errorf("download games-arcade: %w", notFound)),
       {},
       "Arcade",
       "",
       "Stopped",
       "Nothing was changed. Arcade is missing on the server.",
       false},
      {"stopped, other cause",
       aborted(base::Error::New("download games-arcade: archive is damaged")),
       {},
       "Arcade",
       "",
       "Stopped",
       "Nothing was changed. Download games-arcade: archive is damaged.",
       false},
      {"stopped, offline",
       aborted(base::Errorf("download games-arcade: %w", engine::ErrStalled)),
       {},
       "Arcade",
       "",
       "Stopped",
       "Nothing was changed. Couldn't connect to the Marblewick server. Check your internet connection and try again.",
       false},
      {"undo failed",
       base::Errorf("commit: %w: Data/Games/a.dat: busy", engine::ErrUndoFailed),
       {},
       "",
       "",
       "The change could not be completed or undone",
       "Commit: could not undo the partial update: Data/Games/a.dat: busy. Close all Marblewick programs and start "
       "the manager again; it finishes the repair when it starts.",
       true},
      {"in use, given up",
       base::Errorf("cannot replace Data/Games/a.dat: %w (no changes were made)", engine::ErrInUse),
       {},
       "",
       "Data/Games/a.dat",
       "Cancelled",
       "Cancelled because Data/Games/a.dat was in use. Nothing was changed.",
       false},
      {"in use, no path",
       base::Errorf("cannot replace Data/Games/a.dat: %w (no changes were made)", engine::ErrInUse),
       {},
       "",
       "",
       "The change failed",
       "Cannot replace Data/Games/a.dat: file is in use or not writable. Nothing was changed.",
       true},
      {"other",
       base::Errorf("download games-arcade: %w",
                    httpError("https://h.example/a.zip?h=00ff", 500, "Internal Server Error")),
       {},
       "",
       "",
       "The change failed",
       "Download games-arcade: https://h.example/a.zip: server returned HTTP 500 Internal Server Error. Nothing was "
       "changed.",
       true},
  };
  auto m = fixtureModel();
  for (const Case& c : cases) {
    auto r = newRun(*m, fixturePlan(*m), false);
    {
      // The inner scope releases mu before finish takes it.
      std::lock_guard l(r->mu);
      r->abortWhat = c.abortWhat;
      r->lockedPath = c.lockedPath;
    }
    engine::Result res;
    res.Skipped = c.skipped;
    r->finish(res, c.err);
    std::lock_guard l(r->mu);
    // Both the title and the error flag are compared, because a stopped or cancelled run has a
    // detail text too but must not be marked as an error.
    auto [title, text, isErr] = r->outcome();
    EXPECT_EQ(title, c.title) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(isErr, c.isErr) << c.name;
  }
}

TEST(Counts, Table) {
  struct Case {
    std::vector<std::string> installed, updated, removed, skipped;
    bool repair;
    std::string want;
  };
  // A count of zero is left out together with its word, and with nothing at all the text is empty
  // rather than a bare "Components:". The repair flag only changes the word for the updated ones.
  for (const Case& c : std::vector<Case>{
           {{}, {}, {}, {}, false, ""},
           {{"a", "b"}, {"c"}, {"d"}, {"e"}, false, "Components: 2 installed, 1 updated, 1 removed, 1 skipped"},
           {{}, {"c", "d", "e"}, {}, {}, true, "Components: 3 repaired"},
           {{}, {}, {"d"}, {"e", "f"}, false, "Components: 1 removed, 2 skipped"},
       }) {
    auto m = fixtureModel();
    auto r = newRun(*m, fixturePlan(*m), c.repair);
    // The braces fill the result by position, so this relies on the field order installed,
    // updated, removed, skipped.
    r->finish({c.installed, c.updated, c.removed, c.skipped}, base::Error());
    std::lock_guard l(r->mu);
    EXPECT_EQ(r->counts(), c.want);
  }
}

// ---- Confirmation body -----------------------------------------------------

// An engine with n installed components that need it.
std::shared_ptr<model> dependentsModel(int n) {
  // Every component is also recorded as installed with 1024 bytes, so removing the engine and its
  // n dependents frees n + 1 KB. The dependency is given twice, in the component and in its
  // record.
  test::SnapBuilder b;
  b.category("", "g", "G");
  b.component("g", "engine", "Engine", 1, 1024);
  b.record("g-engine", 1024);
  for (int i = 1; i <= n; ++i) {
    std::string id = b.component("g", "d" + std::to_string(i), "D" + std::to_string(i), 1, 1024, {"g-engine"});
    b.record(id, 1024, {"g-engine"});
  }
  return newModel(b.snapshot());
}

TEST(PlanLines, SixOrMoreDependentsOfOneRemovalShareALine) {
  auto m = dependentsModel(7);
  // Only the engine is deselected; the plan itself has to add the seven that need it. They are
  // counted in the heading, 7 + 1 = 8, and share one line.
  m->set(*m->comps.at("g-engine"), false);
  auto [p, err] = m->plan(ViewComponents);
  ASSERT_TRUE(p) << err.Text();
  ASSERT_EQ(p->AddedDependents.size(), 7u);
  std::string titles;
  // Joined in the plan's own order, so the test doesn't depend on how the dependents are sorted.
  for (const std::string& id : p->AddedDependents) titles += (titles.empty() ? "" : ", ") + m->title(id);
  EXPECT_THAT(planLines(*m, *p, false),
              ElementsAre("Remove (8):", "    7 that need Engine: " + titles, "    Engine", "",
                          "Disk space -8.0 KB"));
}

TEST(PlanLines, FiveDependentsGetALineEach) {
  auto m = dependentsModel(5);
  m->set(*m->comps.at("g-engine"), false);
  auto [p, err] = m->plan(ViewComponents);
  ASSERT_TRUE(p) << err.Text();
  // Five is the largest group that still gets a line for each component, with the reason after its
  // title. The heading counts the engine too, and the six together free 6.0 KB.
  std::vector<std::string> want{"Remove (6):"};
  // Follows the order of p->Remove, so the test fixes the wording and not the sorting. The engine
  // was deselected by hand and therefore gets no reason.
  for (const state::Record* r : p->Remove) {
    want.push_back("    " + m->title(r->ID) +
                   (r->ID == "g-engine" ? "" : "  (removed because it needs Engine)"));
  }
  want.push_back("");
  want.push_back("Disk space -6.0 KB");
  EXPECT_EQ(planLines(*m, *p, false), want);
}

TEST(PlanLines, AddedDependencyNamesWhoNeedsIt) {
  test::SnapBuilder b;
  b.category("", "g", "G");
  b.component("g", "lib", "Lib", 1024, 2048);
  b.component("g", "app", "App", 1024, 2048, {"g-lib"});
  auto m = newModel(b.snapshot());
  // Only App is selected, and the plan adds Lib. Lib is listed first and says who needs it, while
  // App, the user's own choice, gets no remark. The totals cover both: 2 x 1024 to download and 2
  // x 2048 on the disk.
  m->set(*m->comps.at("g-app"), true);
  auto [p, err] = m->plan(ViewComponents);
  ASSERT_TRUE(p) << err.Text();
  EXPECT_THAT(planLines(*m, *p, false),
              ElementsAre("Install (2):", "    Lib  (needed by App)", "    App", "",
                          "Download 2.0 KB  \xC2\xB7  Disk space +4.0 KB"));
}

TEST(PlanLines, RepairSectionAndNoEmptySections) {
  auto m = fixtureModel();
  plan::Plan p;
  p.Update = {&m->snap->Manifest->Components.at("games-arcade")};
  // This plan has neither a download nor a disk total, so the last line is empty, though it and
  // the blank line before it are still there.
  EXPECT_THAT(planLines(*m, p, true), ElementsAre("Repair (1):", "    Arcade", "", ""));
  EXPECT_THAT(planLines(*m, fixturePlan(*m), false),
              ElementsAre("Install (2):", "    Launcher", "    Notes", "Update (1):", "    Arcade", "Remove (1):",
                          "    old-thing", "", "Download 480 B  \xC2\xB7  Disk space +250 B"));
}

// ---- Questions -------------------------------------------------------------

struct Window {
  // Shared with the logger, so a test can read what the hooks have logged.
  std::shared_ptr<base::StringWriter> log = std::make_shared<base::StringWriter>();
  std::unique_ptr<UI> u;
  std::shared_ptr<model> m = fixtureModel();
  std::shared_ptr<run> r = newRun(*m, fixturePlan(*m), false);
  base::Context ctx;
  base::CancelFunc cancel;

  // Joined in the destructor; destroying a thread that can still be joined would end the program.
  std::vector<std::thread> threads;

  Window() {
    Options o;
    o.Log = base::Logger(log, base::Level::Info);
    u = newUI(nullptr, std::move(o));
    // The run's context is a child of the window's, so it ends with either the run's own cancel or
    // the window's shutdown.
    std::tie(ctx, cancel) = base::Context::WithCancel(u->ctx);
  }
  // Shutdown ends the window's context, which releases a question still waiting.
  ~Window() {
    // Has to come before the joins. A test that stops early can leave a hook waiting for an
    // answer, and joining it first would hang.
    u->shutdown();
    for (std::thread& t : threads) t.join();
  }

  // Runs fn on a task of its own, as the engine calls the hooks.
  template <class F>
  auto spawn(F fn) {
    // The future hands over the hook's return value, and get() also waits until the hook is done.
    // Unlike a future from std::async, this one doesn't block when it is dropped, so joining is
    // left to the destructor.
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    threads.emplace_back(std::move(task));
    return fut;
  }

  // Runs posted functions as frames would until a dialog is open.
  modal* waitForDialog() {
    // The test thread stands in for the window task, so the dialog is opened and read on one
    // thread. The short waits let the loop check its 10 s limit; when that passes the result is
    // null, and the callers assert on it.
    auto until = Clock::now() + 10s;
    while (!u->modal && Clock::now() < until)
      if (auto fn = u->inbox->Queue().PopFor(5ms); fn && *fn) (*fn)();
    return u->modal.get();
  }
  // The user's choice as the dialog delivers it: closed first, then onPick.
  void choose(int i) {
    // Taking the dialog out first means onPick runs with no dialog open, while d keeps the
    // callback alive until the call returns.
    std::unique_ptr<modal> d = std::move(u->modal);
    ASSERT_TRUE(d);
    if (d->onPick) d->onPick(i);
  }
  rowState state(const std::string& id) {
    // The hook's thread may be writing the row at the same moment, so the state is copied under
    // the lock.
    std::lock_guard l(r->mu);
    return r->byID.at(id)->St;
  }
};

TEST(Ask, FailedDownloadDialogAndEachAnswer) {
  const base::Error notFound =
      base::Errorf("download games-arcade: %w", httpError("https://h.example/games-arcade.zip?h=1", 404, "Not Found"));
  struct Case {
    int pick;
    engine::Decision want;
    rowState st;
    std::string abortWhat;
  };
  // Retry puts the row back in the queue, skip marks it at once without waiting for the end of the
  // run, and abort leaves it failed and stores the component's title for the outcome text.
  for (const Case& c : std::vector<Case>{
           {0, engine::DecisionRetry, rowQueued, ""},
           {1, engine::DecisionSkip, rowSkipped, ""},
           {2, engine::DecisionAbort, rowFailed, "Arcade"},
       }) {
    Window w;
    auto answer = w.spawn([&] {
      return uiOnError(*w.u, *w.r, *w.m, w.ctx, "games-arcade", notFound);
    });
    modal* d = w.waitForDialog();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->title, "Download failed");
    EXPECT_THAT(d->body, ElementsAre("Could not download Arcade.", "Arcade is missing on the server."));
    EXPECT_THAT(d->labels, ElementsAre("Retry", "Skip Arcade", "Abort"));
    EXPECT_EQ(d->enter, -1);
    EXPECT_EQ(d->escape, -1);
    // Can be checked without a race, because the hook marks the row before it posts the question.
    EXPECT_EQ(w.state("games-arcade"), rowFailed);  // while the question is open
    w.choose(c.pick);
    // get() must come before the checks below: the hook writes the row and abortWhat after it
    // receives the choice.
    EXPECT_EQ(answer.get(), c.want) << c.pick;
    EXPECT_EQ(w.state("games-arcade"), c.st) << c.pick;
    std::lock_guard l(w.r->mu);
    EXPECT_EQ(w.r->abortWhat, c.abortWhat);
    EXPECT_THAT(w.log->Contents(), HasSubstr("could not download games-arcade"));
  }
}

TEST(Ask, ContextEndingWhileTheDialogIsOpenAborts) {
  Window w;
  const base::Error notFound = httpError("https://h.example/games-arcade.zip?h=1", 404, "Not Found");
  auto answer = w.spawn([&] {
    return uiOnError(*w.u, *w.r, *w.m, w.ctx, "games-arcade", aborted(notFound));
  });
  ASSERT_TRUE(w.waitForDialog());
  // The wait ends with -1 instead of a button, and the hook treats that like Abort.
  w.cancel(base::Error());
  EXPECT_EQ(answer.get(), engine::DecisionAbort);
  EXPECT_EQ(w.state("games-arcade"), rowFailed);
  // The dialog stays; a late choice (even two) goes into the queue unread and never blocks.
  ASSERT_TRUE(w.u->modal);
  // Copied so that it can be called twice. The first call fills the reply queue's only place, and
  // the second finds it full and has to return without waiting.
  auto pick = w.u->modal->onPick;
  pick(0);
  pick(1);
  w.u->modal.reset();

  // The run then ends as aborted by the missing archive.
  w.r->finish({}, aborted(base::Errorf("download games-arcade: %w", notFound)));
  std::lock_guard l(w.r->mu);
  // Set by the hook although no button was pressed. Without it the text below couldn't name the
  // component.
  EXPECT_EQ(w.r->abortWhat, "Arcade");
  auto [title, text, isErr] = w.r->outcome();
  EXPECT_EQ(title, "Stopped");
  EXPECT_EQ(text, "Nothing was changed. Arcade is missing on the server.");
  EXPECT_FALSE(isErr);
}

TEST(Ask, ContextAlreadyEndedOpensNoDialog) {
  Window w;
  w.cancel(base::Error());
  // Called on the test thread, which nobody would answer, so the call has to return by itself.
  // Running the inbox afterwards shows that nothing queued opens a dialog late.
  EXPECT_EQ(ask(*w.u, w.ctx, "Title", {"Body"}, {"A", "B"}), -1);
  w.u->runInbox();
  EXPECT_FALSE(w.u->modal);
}

TEST(Ask, FileInUseRetryOrGiveUp) {
  // The -1 stands for the context ending while the question is open. Only button 0 gives true;
  // giving up and the ended context are treated alike.
  for (int pick : {0, 1, -1}) {
    Window w;
    auto answer = w.spawn([&] { return uiOnLocked(*w.u, *w.r, w.ctx, "Data/Games/a.dat"); });
    modal* d = w.waitForDialog();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->title, "A file is in use");
    EXPECT_THAT(d->body,
                ElementsAre(winPath("Data/Games/a.dat") + " is in use or not writable.",
                            "Close Marblewick and any program using it; if Marblewick is installed under Program "
                            "Files, run the manager as administrator. Then press Retry. Abort undoes the whole change."));
    EXPECT_THAT(d->labels, ElementsAre("Retry", "Abort"));
    EXPECT_EQ(d->enter, -1);
    EXPECT_EQ(d->escape, -1);
    if (pick >= 0) {
      w.choose(pick);
    } else {
      w.cancel(base::Error());
    }
    EXPECT_EQ(answer.get(), pick == 0) << pick;
    std::lock_guard l(w.r->mu);
    // A retry must leave no path behind, since outcome would otherwise blame this file for a later
    // failure. In the other two cases the path stays, and the run is then reported as cancelled
    // because of it.
    EXPECT_EQ(w.r->lockedPath, pick == 0 ? "" : winPath("Data/Games/a.dat")) << pick;
  }
}

TEST(Ask, ProgressHookWritesTheRow) {
  Window w;
  // Called directly, without a thread, because progress asks nothing and the row has changed by
  // the time it returns.
  uiProgress(*w.u, *w.r, ev(engine::EventExtract, "games-arcade"));
  EXPECT_EQ(w.state("games-arcade"), rowExtracting);
}

}  // namespace
}  // namespace mw::gui
