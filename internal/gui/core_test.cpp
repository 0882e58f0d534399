// The window core without a window: the start-up sequence, list loads, runs,
// download mode and shutdown, with a real engine on a temporary folder and a
// list server on 127.0.0.1. The inbox is pumped by the test as the event loop
// would at each frame.
#include "gui/core.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/testutil_test.hpp"
#include "gui/frame.hpp"
#include "gui/frames_test.hpp"

namespace mw::gui {
namespace {

using namespace engine::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The surroundings of one window: a list server, a folder with engine options, and callbacks that
// record their calls here. Those callbacks capture this, so the harness must stay in place and
// outlive the window's jobs. Tests set the error, key and seam members before the step that should
// meet them.
struct Harness {
  Server srv;
  Folder dir{srv.URL(kListPath)};
  // The tests use the category and id joined, so the second entry is asked for as "games-arcade".
  std::vector<Comp> comps{
      {.cat = "core", .id = "base", .path = "Data/Base", .files = {{"base.dat", "base"}}},
      {.cat = "games", .id = "arcade", .path = "Data/Games", .files = {{"arcade.dat", "arcade"}}},
      {.cat = "extras", .id = "notes"},  // no archive: its record alone
  };
  std::shared_ptr<base::StringWriter> log = std::make_shared<base::StringWriter>();
  std::vector<std::string> opened;          // folders handed to Open
  std::vector<std::pair<std::string, std::string>> saved;  // SaveSettings calls
  base::Error saveErr, launcherErr, restartErr;
  std::function<void()> onRestart;
  std::optional<std::vector<trust::PublicKey>> keys;
  platform::Seams seams;  // for every engine that Open makes
  std::unique_ptr<UI> u;

  Harness() { serveList(srv, comps); }
  // Shuts down instead of just destroying the record, because the destructor of UI leaves the
  // engine open, and with it the lock on the temporary folder.
  ~Harness() {
    if (u) u->shutdown();
  }

  Options options(std::vector<std::string> ids = {}) {
    Options o;
    o.Version = "1.2.3";
    o.DownloadIDs = std::move(ids);
    o.Log = base::Logger(log, base::Level::Info);
    // Runs on a job's thread. The tests read `opened` only after pumping that job's result, so the
    // two don't touch it at the same time.
    o.Open = [this](const std::string& folder) -> base::Result<std::unique_ptr<engine::Engine>> {
      opened.push_back(folder);
      engine::Options eo = dir.options();
      eo.RootOverride = folder;
      eo.Keys = keys;
      eo.Seams = seams;
      return engine::Engine::Open(std::move(eo));
    };
    o.SaveSettings = [this](const std::string& root, const std::string& source) {
      saved.emplace_back(root, source);
      return saveErr;
    };
    o.OpenLauncher = [this] { return launcherErr; };
    o.Restart = [this] {
      if (onRestart) onRestart();
      return restartErr;
    };
    return o;
  }
  UI& make(std::vector<std::string> ids = {}) {
    // Without a window the record gets no folder picker and redraw requests do nothing; the test
    // has to pump the inbox itself.
    u = newUI(nullptr, options(std::move(ids)));
    return *u;
  }

  // Runs posted functions as frames would, until no job runs and pred holds.
  bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s, bool idle = true) {
    // With idle false it may return while a job is still running, as a test needs that wants to
    // interrupt one.
    return testing::pumpUntil(*u, pred, limit, idle);
  }
  bool settle() {
    // The condition always holds, so this waits only for the jobs to end.
    return pumpUntil([] { return true; });
  }
};

// ---- Jobs and the inbox ----------------------------------------------------

TEST(Jobs, ResultRunsOnTheWindowTaskAndClearsBusy) {
  Harness h;
  UI& u = h.make();
  std::atomic<bool> jobRan{false};
  std::thread::id jobThread;
  bool resultRan = false;
  u.goWork([&](const base::Context& ctx) -> ResultFn {
    EXPECT_FALSE(ctx.Done());
    jobThread = std::this_thread::get_id();
    jobRan = true;
    return [&] {
      EXPECT_FALSE(u.busy);  // cleared just before the result runs
      resultRan = true;
    };
  });
  // Holds however fast the job is: goWork sets the flag on this thread, and only a pumped result
  // clears it.
  EXPECT_TRUE(u.busy);
  ASSERT_TRUE(h.pumpUntil([&] { return resultRan; }));
  EXPECT_NE(jobThread, std::this_thread::get_id());
  // A job without a result only clears busy.
  u.goWork([](const base::Context&) -> ResultFn { return nullptr; });
  ASSERT_TRUE(h.settle());
  EXPECT_FALSE(u.busy);
}

TEST(Jobs, PostsRunInOrder) {
  Harness h;
  UI& u = h.make();
  std::vector<int> seen;
  std::thread t([&] {
    // Needs a thread of its own: with room for 64, the 65th post waits until the pump below takes
    // one out, and posting from the test's thread would hang.
    for (int i = 0; i < 100; i++) u.post([&seen, i] { seen.push_back(i); });  // more than the inbox holds
  });
  ASSERT_TRUE(h.pumpUntil([&] { return seen.size() == 100; }));
  t.join();
  for (int i = 0; i < 100; i++) EXPECT_EQ(seen[i], i);
}

TEST(Jobs, FailGivesNothingForACancellationAndAFatalPageOtherwise) {
  Harness h;
  UI& u = h.make();
  // The cancellation is wrapped, which shows that fail looks through the chain and not just at the
  // outermost error.
  EXPECT_FALSE(u.fail("T", base::Errorf("load: %w", base::ErrCanceled)));
  ResultFn f = u.fail("Could not load the component list", base::Error::New("bad list (no changes were made)"));
  ASSERT_TRUE(f);
  f();
  EXPECT_EQ(u.screen, screenFatal);
  EXPECT_EQ(u.fatalTitle, "Could not load the component list");
  // The page drops the bracketed part, starts with a capital and ends with a full stop; the log
  // line checked below keeps the raw text.
  EXPECT_EQ(u.fatalMsg, "Bad list.");
  EXPECT_EQ(u.exitCode, 1);
  EXPECT_THAT(h.log->Contents(), HasSubstr("level=WARN msg=\"Could not load the component list\" err=\"bad list"));
}

// A job that waits to post into a full inbox must not hold up the shutdown,
// and nothing posted is run after it.
TEST(Shutdown, DiscardsPostsUntilEveryJobHasEnded) {
  Harness h;
  UI& u = h.make();
  int ran = 0;
  // Fills the inbox to its last place, so the job's own result has to wait for room until shutdown
  // starts taking functions out.
  for (size_t i = 0; i < Mailbox::kCapacity; i++) u.post([&] { ran++; });
  std::atomic<bool> jobDone{false};
  u.goWork([&](const base::Context& ctx) -> ResultFn {
    ctx.Wait();  // ends with the window's context
    jobDone = true;
    return [&] { ran++; };
  });
  auto t0 = std::chrono::steady_clock::now();
  u.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(jobDone);
  // Neither the 64 queued functions nor the job's result ran; all were thrown away.
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(u.wg->Count(), 0);
  h.u.reset();
}

// The record owns its jobs' threads: it goes only once they have ended, also
// when nobody shut it down first, so a job may use it until it returns.
TEST(Jobs, TheRecordGoesOnlyAfterItsJobsHaveEnded) {
  Harness h;
  std::atomic<bool> entered{false}, release{false}, returned{false};
  Options o = h.options();
  // Holds the job inside Open until the test lets go, so the record is destroyed while a job is
  // certainly using it.
  o.Open = [&](const std::string&) -> base::Result<std::unique_ptr<engine::Engine>> {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    returned = true;
    // The job goes on with the record: it turns the error into a fatal page.
    return base::Fail(base::Error::New("no folder here"));
  };
  h.u = newUI(nullptr, std::move(o));
  h.u->start("");
  while (!entered) std::this_thread::sleep_for(1ms);
  // The release must come from another thread, since the reset below blocks this one until the job
  // returns.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release = true;
  });
  h.u.reset();
  // Already true at this point only because the destructor waited some 100 ms for the job.
  EXPECT_TRUE(returned);
  releaser.join();
}

// A chooser that stays open until the window's context ends, and then takes a
// moment to close.
struct SlowPicker : FolderPicker {
  // The first flag tells the test that the chooser is running, the second that it has returned
  // from its wait and its delay.
  std::atomic<bool> open{false}, closed{false};
  base::Result<std::string> Choose(const base::Context& ctx) override {
    open = true;
    ctx.Wait();
    // Keeps the thread alive a little past the cancellation; a shutdown that cancelled without
    // joining would return before `closed` is set.
    std::this_thread::sleep_for(50ms);
    closed = true;
    return base::Fail(ctx.Err());
  }
};

TEST(Shutdown, JoinsTheFolderPickersThread) {
  Harness h;
  UI& u = h.make();
  auto picker = std::make_shared<SlowPicker>();
  // Put in by hand, as newUI makes a picker only for a real window.
  u.expl = picker;
  browseInto(u, u.locate.path, u.locate.err);
  while (!picker->open) std::this_thread::sleep_for(1ms);
  u.shutdown();
  EXPECT_TRUE(picker->closed) << "the chooser's thread outlived the shutdown";
}

// ---- Start-up --------------------------------------------------------------

TEST(Start, OpensLocksLoadsAndShowsTheMainScreen) {
  Harness h;
  UI& u = h.make();
  u.start("");
  // start sets the screen and message before it hands over to the job, so both can be checked
  // without pumping.
  EXPECT_EQ(u.screen, screenLoading);
  EXPECT_EQ(u.msg, "Opening the Marblewick folder\xE2\x80\xA6");
  ASSERT_TRUE(h.pumpUntil([&] { return u.screen == screenMain; }));
  EXPECT_THAT(h.opened, ElementsAre(""));
  EXPECT_TRUE(h.saved.empty());  // nothing typed, nothing saved
  ASSERT_TRUE(u.eng);
  EXPECT_EQ(u.root, u.eng->Root());
  EXPECT_EQ(u.source, h.srv.URL(kListPath));
  EXPECT_EQ(u.channel, "stable");
  EXPECT_EQ(u.readOnly, "");
  EXPECT_TRUE(u.warnings.empty());
  ASSERT_TRUE(u.m);
  EXPECT_TRUE(u.m->snap->Manifest->Components.contains("games-arcade"));
  EXPECT_EQ(u.exitCode, 0);
  EXPECT_EQ(u.set.folder.Text(), u.root);
  EXPECT_EQ(u.set.source.value, "stable");
  EXPECT_FALSE(lockFree(h.dir));  // the window holds the folder lock

  u.shutdown();
  // The engine is closed and forgotten by shutdown itself, before the record is destroyed, which
  // is why the lock is free on the next line.
  EXPECT_FALSE(u.eng);
  EXPECT_TRUE(lockFree(h.dir));
  h.u.reset();
}

TEST(Start, TypedFolderIsCheckedAndSaved) {
  Harness h;
  UI& u = h.make();
  std::string nowhere = (h.dir.tmp.path() / "elsewhere").string();
  // The folder exists but is empty, so what fails is the check for the three subfolders, not a
  // missing path.
  fs::create_directories(nowhere);
  u.start(nowhere);
  ASSERT_TRUE(h.pumpUntil([&] { return u.screen == screenLocate; }));
  EXPECT_EQ(u.locate.err, nowhere + " doesn't contain the Launcher, Data and Components folders.");
  // The check comes before Open, so no engine is made for a wrong folder.
  EXPECT_TRUE(h.opened.empty());

  // A failed save must not stop the start: the main screen still comes, with the failure as a
  // warning.
  h.saveErr = base::Error::New("mwcm.cfg: permission denied");
  u.start(h.dir.root.string());
  ASSERT_TRUE(h.pumpUntil([&] { return u.screen == screenMain; }));
  ASSERT_EQ(h.saved.size(), 1u);
  EXPECT_EQ(h.saved[0].first, u.eng->Root());
  EXPECT_EQ(h.saved[0].second, u.eng->Source());
  // The error goes through plain, which capitalises its first letter even where that is a file
  // name.
  EXPECT_THAT(u.warnings, ElementsAre("The folder could not be saved in mwcm.cfg, so you will be asked again next "
                                      "time: Mwcm.cfg: permission denied."));
  EXPECT_TRUE(u.notes.empty());
}

TEST(Start, NoFolderFoundAsksForItExceptInDownloadMode) {
  for (bool download : {false, true}) {
    Harness h;
    UI& u = h.make(download ? std::vector<std::string>{"games-arcade"} : std::vector<std::string>{});
    // Wrapped in further text, so start must recognise the sentinel by Is and not by comparing the
    // whole message.
    u.opts.Open = [](const std::string&) -> base::Result<std::unique_ptr<engine::Engine>> {
      return base::Fail(base::Errorf("%w: looked in x and y", engine::ErrRootNotFound));
    };
    // Marks the field: this path only switches the screen and must leave an earlier error text
    // alone, unlike the path for a wrong typed folder.
    u.locate.err = "kept";
    u.start("");
    ASSERT_TRUE(h.pumpUntil([&] { return u.screen != screenLoading; }));
    if (!download) {
      EXPECT_EQ(u.screen, screenLocate);
      EXPECT_EQ(u.locate.err, "kept");
      EXPECT_EQ(u.exitCode, 0);
    } else {
      // Download mode takes its folder from the program's start and doesn't ask, so the same error
      // ends on the fatal page with code 1.
      EXPECT_EQ(u.screen, screenFatal);
      EXPECT_EQ(u.fatalTitle, "Could not open the Marblewick folder");
      EXPECT_EQ(u.fatalMsg, "Marblewick folder not found: looked in x and y.");
      EXPECT_EQ(u.exitCode, 1);
    }
  }
}

TEST(Start, FolderLockedByAnotherProgram) {
  Harness h;
  // A second engine in this process plays the other program; its lock counts against the window's
  // engine all the same.
  auto other = engine::Engine::Open(h.dir.options());
  ASSERT_TRUE(other);
  ASSERT_FALSE((*other)->Lock().second);
  UI& u = h.make();
  u.start("");
  ASSERT_TRUE(h.pumpUntil([&] { return u.screen == screenFatal; }));
  EXPECT_EQ(u.fatalTitle, "Marblewick Manager is already running");
  EXPECT_EQ(u.fatalMsg,
            "Another Marblewick Manager (or mwcm) is running on this Marblewick folder; close it and try again.");
  // The job closed its engine when the lock failed and never handed it to the record.
  EXPECT_FALSE(u.eng);
  EXPECT_EQ(u.exitCode, 1);
  // "Try again" once the other program has closed.
  ASSERT_FALSE((*other)->Close());
  // start can simply be called again after a fatal page, as it resets the model, run, dialog and
  // screen first.
  u.start("");
  ASSERT_TRUE(h.pumpUntil([&] { return u.screen == screenMain; }));
}

// ---- List loads ------------------------------------------------------------

TEST(Load, BothLoadsFailShowsTheFirstError) {
  Harness h;
  h.srv.Stop();  // no server and no offline copy
  UI& u = h.make();
  u.start("");
  ASSERT_TRUE(h.pumpUntil([&] { return u.screen == screenFatal; }));
  EXPECT_EQ(u.fatalTitle, "Could not load the component list");
  EXPECT_EQ(u.fatalMsg, kOfflineText);
  // fail changes only the page and the exit code, so a failed list load leaves the engine and its
  // lock in place.
  EXPECT_TRUE(u.eng);  // still open: "Try again" starts over
}

// With signing keys an unsigned offline copy cannot be used for changes, but
// it can still be shown.
TEST(Load, OfflineCopyForReadingOnly) {
  Harness h;
  h.keys = std::vector<trust::PublicKey>{trust::PublicKey{}};
  std::string list = buildList(h.comps, h.srv.URL("/files/"));
  writeFile(h.dir.root / "Components/components.bak", list);
  h.srv.Stop();
  UI& u = h.make();
  // Stands for a note left before the start, and must come out as the first warning.
  u.notes.push_back("Earlier note.");
  u.start("");
  ASSERT_TRUE(h.pumpUntil([&] { return u.screen == screenMain; }));
  EXPECT_THAT(u.readOnly, StartsWith("Changes are disabled: "));
  // The note, the offline line and the read-only line are certain; warnings of the snapshot itself
  // may come between the last two.
  ASSERT_GE(u.warnings.size(), 3u);
  EXPECT_EQ(u.warnings.front(), "Earlier note.");
  EXPECT_EQ(u.warnings[1], "Couldn't reach the Marblewick server; showing the last downloaded list.");
  EXPECT_EQ(u.warnings.back(), u.readOnly);
  for (const std::string& w : u.warnings) EXPECT_THAT(w, ::testing::Not(StartsWith("Could not download the component list")));
  EXPECT_TRUE(u.notes.empty());
}

TEST(Load, ClosingWhileTheListLoadsShowsNothing) {
  Harness h;
  // Longer than the 2500 ms allowed below, so the shutdown passes only if it cuts the request
  // short.
  h.srv.SetDelay(3000ms);
  UI& u = h.make();
  u.start("");
  // Must not wait for idle: the list job is running at this moment, and waiting for it would leave
  // nothing to interrupt.
  ASSERT_TRUE(h.pumpUntil([&] { return u.msg == "Loading component list\xE2\x80\xA6"; }, 10s, false));
  auto t0 = std::chrono::steady_clock::now();
  u.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  // The discarded job leaves no trace: no fatal page, and the exit code stays 0.
  EXPECT_EQ(u.screen, screenLoading);
  EXPECT_EQ(u.exitCode, 0);
  EXPECT_FALSE(u.eng);
  EXPECT_TRUE(lockFree(h.dir));
  h.u.reset();
}

// The strict load runs out of time: the lenient one gets the same, already
// expired deadline, so it asks the server nothing and shows the offline copy.
TEST(Load, DeadlineUsedUpByTheStrictLoadIsTheLenientOnesToo) {
  Harness h;
  h.keys = std::vector<trust::PublicKey>{trust::PublicKey{}};
  writeFile(h.dir.root / "Components/components.bak", buildList(h.comps, h.srv.URL("/files/")));
  h.srv.SetDelay(1500ms);
  engine::Options eo = h.dir.options();
  eo.Keys = h.keys;
  auto e = engine::Engine::Open(std::move(eo));
  ASSERT_TRUE(e) << e.error().Text();
  // Called directly with 300 ms against a server that takes 1500, so the strict load is certain to
  // time out first.
  Loaded l = load(base::Context::Background(), **e, 300ms);
  ASSERT_FALSE(l.err) << l.err.Text();
  ASSERT_TRUE(l.snap);
  EXPECT_EQ(l.snap->Origin, engine::OriginBackup);
  EXPECT_EQ(l.readOnly, "Changes are disabled: " + std::string(kOfflineText));
  // The single hit is the strict load's; the lenient one found its time used up and went straight
  // to the offline copy.
  EXPECT_EQ(h.srv.Hits(kListPath), 1);
}

// Both loads fail, each for its own reason: the page shows the strict one's.
TEST(Load, BothLoadsFailForDifferentReasonsShowsTheStrictOne) {
  Harness h;
  h.keys = std::vector<trust::PublicKey>{trust::PublicKey{}};
  // The server answers here, with a broken list, so the failure is not a matter of being offline.
  h.srv.Set(kListPath, "<broken");
  writeFile(h.dir.root / "Components/components.bak", "<broken");
  UI& u = h.make();
  u.start("");
  ASSERT_TRUE(h.pumpUntil([&] { return u.screen == screenFatal; }));
  EXPECT_EQ(u.fatalTitle, "Could not load the component list");
  EXPECT_THAT(u.fatalMsg, HasSubstr("cannot be trusted for changes"));
  // That text belongs to the lenient load, whose error is dropped in favour of the strict one's.
  EXPECT_THAT(u.fatalMsg, ::testing::Not(HasSubstr("offline copy is damaged")));
}

// ---- Runs --------------------------------------------------------------------

plan::Plan planFor(UI& u, std::vector<std::string> ids) {
  plan::Request req;
  req.Install = std::move(ids);
  req.AutoDeps = true;
  auto p = plan::Resolve(u.m->snap->Manifest.get(), u.m->snap->Records, req);
  EXPECT_TRUE(p) << p.error().Text();
  return *p;
}

TEST(Run, ConfirmedPlanRunsAndStaysOnTheRunScreen) {
  Harness h;
  UI& u = h.make();
  u.start("");
  ASSERT_TRUE(h.pumpUntil([&] { return u.screen == screenMain; }));
  u.confirm(planFor(u, {"games-arcade"}), "Apply these changes?", "Apply changes", false);
  ASSERT_TRUE(u.modal);
  EXPECT_EQ(u.modal->title, "Apply these changes?");
  EXPECT_THAT(u.modal->labels, ElementsAre("Apply changes", "Cancel"));
  EXPECT_EQ(u.modal->enter, 0);
  EXPECT_EQ(u.modal->escape, 1);
  // Copied before the dialog goes, because resetting the modal destroys the handler it holds.
  auto pick = u.modal->onPick;
  u.modal.reset();
  pick(0);
  EXPECT_EQ(u.screen, screenRun);
  ASSERT_TRUE(u.run);
  ASSERT_TRUE(h.pumpUntil([&] { return u.run->finished; }));
  EXPECT_FALSE(u.run->err) << u.run->err.Text();
  EXPECT_THAT(u.run->res.Installed, ::testing::Contains("games-arcade"));
  // Outside download mode a finished run stays on show: finishRun sets neither the main screen nor
  // quit.
  EXPECT_EQ(u.screen, screenRun);
  EXPECT_FALSE(u.quit);
  EXPECT_TRUE(h.dir.exists("Data/Games/arcade.dat"));
  // "Back to components" loads the list again.
  u.reload();
  // Dropped by reload at once, before the new list has arrived.
  EXPECT_FALSE(u.run);
  ASSERT_TRUE(h.pumpUntil([&] { return u.screen == screenMain; }));
  EXPECT_TRUE(u.m->snap->Records.contains("games-arcade"));
}

TEST(Run, NotEnoughDiskSpaceGoesBackWithAnAlert) {
  Harness h;
  // Ten bytes free, so the engine refuses the plan for lack of space.
  h.seams.FreeSpace = [](const std::string&) -> base::Result<uint64_t> { return 10; };
  UI& u = h.make();
  u.start("");
  ASSERT_TRUE(h.pumpUntil([&] { return u.screen == screenMain; }));
  u.execute(planFor(u, {"games-arcade"}), false);
  ASSERT_TRUE(h.pumpUntil([&] { return u.screen != screenRun; }));
  EXPECT_EQ(u.screen, screenMain);
  EXPECT_FALSE(u.run);
  ASSERT_TRUE(u.modal);
  EXPECT_EQ(u.modal->title, "Not enough disk space");
  ASSERT_EQ(u.modal->body.size(), 1u);
  // The text starts with the detail because finishRun has cut off the sentinel's words, which the
  // title repeats.
  EXPECT_THAT(u.modal->body[0], StartsWith("This needs about "));
  EXPECT_THAT(u.modal->labels, ElementsAre("OK"));
  EXPECT_EQ(u.modal->enter, 0);
  EXPECT_EQ(u.modal->escape, 0);
  EXPECT_THAT(h.log->Contents(), HasSubstr("level=WARN msg=\"the change failed\""));
}

TEST(Run, CloseRequestDuringARunCancelsItAndClosesAfterwards) {
  Harness h;
  UI& u = h.make();
  u.start("");
  ASSERT_TRUE(h.pumpUntil([&] { return u.screen == screenMain; }));
  // Set only after the list has loaded, so it slows the archive and not the start-up.
  h.srv.SetDelay(3000ms);
  u.execute(planFor(u, {"games-arcade"}), false);
  std::this_thread::sleep_for(300ms);  // the download is under way
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(u.closeRequested());
  EXPECT_TRUE(u.closeAfterRun);
  EXPECT_TRUE(u.run->cancelling);
  ASSERT_TRUE(h.pumpUntil([&] { return u.run->finished; }));
  // About 2700 ms of the server's delay are still to come, so ending within 1000 shows that the
  // cancel broke off the transfer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);  // the transfer is woken, not waited for
  EXPECT_TRUE(u.run->err.Is(base::ErrCanceled)) << u.run->err.Text();
  // Set by finishRun from closeAfterRun, although the run ended in an error.
  EXPECT_TRUE(u.quit);
  EXPECT_TRUE(u.closeRequested());  // a finished run no longer holds the window
  EXPECT_FALSE(h.dir.exists("Data/Games/arcade.dat"));
}

// A close during the commit is refused the same way; the commit is not
// interrupted and the window closes once it has ended.
TEST(Run, CloseRequestDuringTheCommitWaitsForItsEnd) {
  Harness h;
  UI& u = h.make();
  u.start("");
  ASSERT_TRUE(h.pumpUntil([&] { return u.screen == screenMain; }));
  // Built by hand with no job behind it, so the run stays in its commit for as long as the test
  // needs.
  u.run = newRun(*u.m, planFor(u, {"games-arcade"}), false);
  int cancels = 0;
  // Stands in for the run's real cancel function and counts the calls.
  u.run->cancel = [&](base::Error) { ++cancels; };
  u.screen = screenRun;
  engine::Event apply;
  apply.Kind = engine::EventApply;
  u.run->event(apply);
  EXPECT_FALSE(u.closeRequested());
  EXPECT_TRUE(u.closeAfterRun);
  // The request was noted in closeAfterRun, but during the commit it is not passed on to the
  // context.
  EXPECT_EQ(cancels, 0);
  EXPECT_FALSE(u.quit);
  engine::Result res;
  res.Installed = {"games-arcade"};
  // Called directly in place of the job's result, which would arrive here through the inbox.
  u.finishRun(res, base::Error());
  EXPECT_TRUE(u.run->finished);
  EXPECT_TRUE(u.quit);
  EXPECT_EQ(u.screen, screenRun);
}

// ---- Download mode -----------------------------------------------------------

TEST(Download, InstallsClosesAndSucceedsThenFindsNothingToDo) {
  Harness h;
  {
    // The second one has no archive, so this covers an install that consists of a record alone.
    UI& u = h.make({"games-arcade", "extras-notes"});
    EXPECT_EQ(u.exitCode, 1);
    u.start("");
    ASSERT_TRUE(h.pumpUntil([&] { return u.run && u.run->finished; }));
    EXPECT_FALSE(u.run->err) << u.run->err.Text();
    EXPECT_TRUE(u.quit);
    EXPECT_EQ(u.exitCode, 0);
    // The first window must give up the folder lock before the second opens the same folder.
    u.shutdown();
    h.u.reset();
  }
  UI& u = h.make({"games-arcade"});
  u.start("");
  // Everything asked for is installed by now, so the plan is empty and startDownload quits without
  // calling execute.
  ASSERT_TRUE(h.pumpUntil([&] { return u.quit; }));
  EXPECT_FALSE(u.run);  // no run screen
  EXPECT_EQ(u.exitCode, 0);
}

TEST(Download, UnknownIDsBesideKnownOnesKeepTheWindowOpen) {
  Harness h;
  UI& u = h.make({"games-arcade", "games-missing"});
  u.start("");
  ASSERT_TRUE(h.pumpUntil([&] { return u.run && u.run->finished; }));
  EXPECT_FALSE(u.run->err);
  // The known one is installed all the same; the unknown one is kept aside, and that alone holds
  // back quit and exit code 0.
  EXPECT_THAT(u.dlUnknown, ElementsAre("games-missing"));
  EXPECT_FALSE(u.quit);
  EXPECT_EQ(u.exitCode, 1);
}

TEST(Download, OnlyUnknownIDsGiveAFatalPage) {
  Harness h;
  UI& u = h.make({"games-missing", "other-thing"});
  u.start("");
  ASSERT_TRUE(h.pumpUntil([&] { return u.screen == screenFatal; }));
  EXPECT_EQ(u.fatalTitle, "Could not install components");
  // With no known name the plan is empty, and the unknown ones are joined by commas in the order
  // they were asked for.
  EXPECT_EQ(u.fatalMsg, "Unknown component games-missing, other-thing.");
  EXPECT_EQ(u.exitCode, 1);
}

TEST(Download, ReadOnlyListGivesAFatalPage) {
  Harness h;
  h.keys = std::vector<trust::PublicKey>{trust::PublicKey{}};
  writeFile(h.dir.root / "Components/components.bak", buildList(h.comps, h.srv.URL("/files/")));
  h.srv.Stop();
  UI& u = h.make({"games-arcade"});
  u.start("");
  ASSERT_TRUE(h.pumpUntil([&] { return u.screen == screenFatal; }));
  EXPECT_EQ(u.fatalTitle, "Could not install components");
  // The read-only reason itself becomes the fatal message, and startDownload stops before it
  // resolves a plan.
  EXPECT_THAT(u.fatalMsg, StartsWith("Changes are disabled: "));
}

TEST(Download, NotEnoughDiskSpaceStaysOnTheRunScreen) {
  Harness h;
  h.seams.FreeSpace = [](const std::string&) -> base::Result<uint64_t> { return 10; };
  UI& u = h.make({"games-arcade"});
  u.start("");
  ASSERT_TRUE(h.pumpUntil([&] { return u.run && u.run->finished; }));
  // The same shortage leads back to the main screen with an alert outside download mode; here the
  // error stays with the finished run.
  EXPECT_EQ(u.screen, screenRun);
  EXPECT_TRUE(u.run->err.Is(engine::ErrNoSpace));
  EXPECT_FALSE(u.modal);
  EXPECT_FALSE(u.quit);
  EXPECT_EQ(u.exitCode, 1);
}

// ---- Leaving -----------------------------------------------------------------

TEST(Leave, LauncherStartedClosesAFailureShowsAnAlert) {
  Harness h;
  UI& u = h.make();
  // Works without a start, as it uses nothing but the options callback.
  u.openLauncher();
  EXPECT_TRUE(u.quit);
  // Reset by hand, as the event loop would do, so the second call can be judged on its own.
  u.quit = false;
  h.launcherErr = base::Error::New("the Marblewick launcher was not found in /x/Launcher");
  u.openLauncher();
  EXPECT_FALSE(u.quit);
  ASSERT_TRUE(u.modal);
  EXPECT_EQ(u.modal->title, "Could not start Marblewick");
  EXPECT_THAT(u.modal->body, ElementsAre("The Marblewick launcher was not found in /x/Launcher."));
}

TEST(Leave, RestartClosesTheEngineFirstAndAFailureLeavesANote) {
  Harness h;
  UI& u = h.make();
  u.start("");
  ASSERT_TRUE(h.pumpUntil([&] { return u.screen == screenMain; }));
  bool freeAtRestart = false;
  // Samples the lock from inside the Restart callback, the moment at which a new manager would
  // need the folder.
  h.onRestart = [&] { freeAtRestart = lockFree(h.dir); };
  h.restartErr = base::Error::New("restart the manager: no such file");
  u.restartManager();
  EXPECT_TRUE(freeAtRestart);
  EXPECT_FALSE(u.quit);
  // After the failure the manager opens the folder and loads the list afresh, so the window stays
  // usable.
  ASSERT_TRUE(h.pumpUntil([&] { return u.screen == screenMain; }));
  EXPECT_THAT(u.warnings, ElementsAre("Could not restart the manager: Restart the manager: no such file. Close it "
                                      "and start it again."));
  h.restartErr = base::Error();
  u.restartManager();
  EXPECT_TRUE(u.quit);
  // On success nothing is reopened: the engine stays closed while the window goes.
  EXPECT_FALSE(u.eng);
}

}  // namespace
}  // namespace mw::gui
