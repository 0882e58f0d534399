// The run screen without a window: its texts from a run, and frames of the
// screen while running and when finished, with clicks injected.
#include "gui/run_screen.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/core.hpp"
#include "gui/model.hpp"
#include "gui/screens.hpp"
#include "gui/frames_test.hpp"
#include "gui/testutil_test.hpp"

namespace mw::gui {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using namespace std::chrono_literals;
using ui::DumpItem;
using Clock = ui::Clock;

// Drives the run screen's text functions and its drawing with runs built from a small fixed model.
// The text tests set a run's fields directly, or end it with finish, and compare the strings,
// colours and fractions that come back. The drawing tests go through a fixture that owns a window
// state without a real window, draws frames into a list of items and finds click areas from the
// last frame. So a frame has to be drawn before a click, and the effect of a click is read from
// the frame after it.
const std::string kEll = "\xE2\x80\xA6";

// IDs are the category and the name joined by a dash, as in "core-manager". The two records have
// no component behind them, so they can only be removed. The download sizes are picked for round
// texts: 2048 and 1024 bytes give "3.0 KB" in total, and notes adds nothing because it has no
// archive.
std::shared_ptr<model> fixtureModel() {
  test::SnapBuilder b;
  b.category("", "core", "Core");
  b.component("core", "manager", "Manager", 2048, 4096);
  b.category("", "games", "Games");
  b.component("games", "arcade", "Arcade", 1024, 3000);
  b.component("games", "notes", "Notes", 10, 0);  // no archive
  b.record("games-old", 50);
  b.record("games-older", 60);
  return newModel(b.snapshot());
}

// Install manager and notes, update arcade, remove old.
plan::Plan fixturePlan(const model& m) {
  // The plan holds pointers into m's snapshot, so m must outlive it. The rows follow the order
  // install, update, remove, and the tests index them that way: 0 manager, 1 notes, 2 arcade, 3
  // games-old.
  const auto& cs = m.snap->Manifest->Components;
  plan::Plan p;
  p.Install = {&cs.at("core-manager"), &cs.at("games-notes")};
  p.Update = {&cs.at("games-arcade")};
  p.Remove = {&m.snap->Records.at("games-old")};
  return p;
}

// A plan without a single byte to download, which leaves the overall bar no sizes to divide by.
plan::Plan removalsOnly(const model& m) {
  plan::Plan p;
  p.Remove = {&m.snap->Records.at("games-old"), &m.snap->Records.at("games-older")};
  return p;
}

// Leaves Skipped empty, so finish with this result turns no row into a skipped one.
engine::Result res(std::vector<std::string> installed, std::vector<std::string> updated,
                   std::vector<std::string> removed) {
  engine::Result r;
  r.Installed = std::move(installed);
  r.Updated = std::move(updated);
  r.Removed = std::move(removed);
  return r;
}

// ---- Texts -----------------------------------------------------------------

TEST(RunTexts, OnlyRemovalsPrepareThenJumpToOneAtTheCommit) {
  auto m = fixtureModel();
  auto r = newRun(*m, removalsOnly(*m), false);
  const Clock::time_point now{};
  EXPECT_EQ(status(*r), "Preparing" + kEll);
  EXPECT_EQ(fraction(*r), 0);
  EXPECT_EQ(rowText(*r, r->rows[0], now), std::make_pair(std::string("Will be removed"), colMuted));
  // With nothing to download the fraction stays 0 until the commit begins and then goes straight
  // to 1. Setting the flag by hand stands for the engine's apply event.
  r->committing = true;
  EXPECT_EQ(fraction(*r), 1);
  EXPECT_EQ(status(*r), "Moving files into place. This can't be cancelled; it keeps your Marblewick folder consistent.");
  EXPECT_EQ(rowText(*r, r->rows[0], now).first, "Removing" + kEll);
  r->finish(res({}, {}, {"games-old", "games-older"}), {});
  EXPECT_EQ(rowText(*r, r->rows[1], now), std::make_pair(std::string("Removed"), colGreen));
}

TEST(RunTexts, DownloadPhaseCountsBytesUpToEachSizeAndTheSpeedOfDownloadingRows) {
  auto m = fixtureModel();
  auto r = newRun(*m, fixturePlan(*m), false);
  runRow& mgr = r->rows[0];     // 2048 bytes
  runRow& arcade = r->rows[2];  // 1024 bytes
  mgr.St = rowDownloading;
  mgr.Done = 1024;
  mgr.speed = 300.7;
  arcade.St = rowWaiting;
  arcade.Done = 5000;  // more than its size: counts as its size
  arcade.speed = 999;  // not downloading: not counted
  // Arcade's 5000 bytes are capped at its size of 1024, so 1024 + 1024 = 2048 of 3072 bytes are
  // shown. The speed loses its fraction, 300.7 becoming 300, and a sum of 0 drops the speed part
  // altogether.
  EXPECT_EQ(status(*r), "Downloaded 2.0 KB of 3.0 KB  \xC2\xB7  300 B/s");
  EXPECT_DOUBLE_EQ(fraction(*r), 2048.0 / 3072.0);
  mgr.speed = 0;
  EXPECT_EQ(status(*r), "Downloaded 2.0 KB of 3.0 KB");
}

TEST(RunTexts, ExtractionSwitchesTheBarToTheShareOfExtractedArchives) {
  auto m = fixtureModel();
  auto r = newRun(*m, fixturePlan(*m), false);
  // By bytes this would be 2000 + 1024 = 3024 of 3072. Only manager and arcade have archives, so
  // the share of archives is 1 of 2. The "(3 of 4)" in the status counts rows instead, and arcade
  // is the third of four.
  r->rows[0].St = rowDownloading;
  r->rows[0].Done = 2000;
  r->rows[2].Done = 1024;
  r->rows[2].St = rowExtracting;
  r->extracting = &r->rows[2];
  // Bytes would say almost done; one of two archives extracting says half: it moves back.
  EXPECT_DOUBLE_EQ(fraction(*r), 0.5);
  EXPECT_EQ(status(*r), "Extracting Arcade (3 of 4)" + kEll);
  EXPECT_EQ(rowText(*r, r->rows[2], {}).first, "Extracting" + kEll);
  // Arcade keeps the state rowExtracting while the pointer moves on to the manager. A row's text
  // therefore depends on both: the row pointed to says "Extracting", another one in that state
  // says "Ready". Both archives now count, which fills the bar.
  r->extracting = &r->rows[0];
  r->rows[0].St = rowExtracting;
  EXPECT_EQ(rowText(*r, r->rows[2], {}), std::make_pair(std::string("Ready"), colMuted));
  EXPECT_DOUBLE_EQ(fraction(*r), 1.0);
}

TEST(RunTexts, RowStates) {
  auto m = fixtureModel();
  // Well past the clock's zero, so that a retry time 5 s in the past can be formed from it too.
  const Clock::time_point now = Clock::time_point{} + 100s;
  struct Case {
    std::string name;
    std::function<void(run&, runRow&)> set;
    std::string text;
    Color color;
  };
  // Each case changes the manager's row of 2048 bytes. While Total is 0 the row's size is shown in
  // its place. The countdown rounds to the nearest second and stops at 0, and the attempt shown is
  // the stored one plus 1. The last cases fix the precedence: skipped beats finished, while
  // finished and committing both beat the download state the row was left in.
  std::vector<Case> cases{
      {"queued", [](run&, runRow&) {}, "Waiting", colMuted},
      {"downloading", [](run&, runRow& w) { w.St = rowDownloading, w.Done = 1024; }, "Downloading 1.0 KB of 2.0 KB",
       colText},
      {"downloading with speed and a larger total",
       [](run&, runRow& w) { w.St = rowDownloading, w.Done = 512, w.Total = 4096, w.speed = 1536.9; },
       "Downloading 512 B of 4.0 KB at 1.5 KB/s", colText},
      {"downloaded", [](run&, runRow& w) { w.St = rowDownloading, w.Done = w.Total = 2048; }, "Downloaded and verified",
       colMuted},
      {"retry in 2.4 s", [now](run&, runRow& w) { w.St = rowWaiting, w.Attempt = 1, w.RetryAt = now + 2400ms; },
       "Connection problem, retrying in 2 s (attempt 2)", colAmber},
      {"retry in 2.6 s", [now](run&, runRow& w) { w.St = rowWaiting, w.Attempt = 0, w.RetryAt = now + 2600ms; },
       "Connection problem, retrying in 3 s (attempt 1)", colAmber},
      {"retry time passed", [now](run&, runRow& w) { w.St = rowWaiting, w.Attempt = 2, w.RetryAt = now - 5s; },
       "Connection problem, retrying in 0 s (attempt 3)", colAmber},
      {"failed", [](run&, runRow& w) { w.St = rowFailed; }, "Failed", colAccent},
      {"skipped wins over finished", [](run& r, runRow& w) { w.St = rowSkipped, r.finished = true; }, "Skipped",
       colAmber},
      {"finished", [](run& r, runRow&) { r.finished = true; }, "Installed", colGreen},
      {"finished with an error", [](run& r, runRow& w) { w.St = rowDownloading, r.finished = true, r.err = base::Error::New("x"); },
       "Not changed", colMuted},
      {"committing", [](run& r, runRow& w) { w.St = rowDownloading, r.committing = true; }, "Installing" + kEll, colText},
  };
  for (const Case& c : cases) {
    // A fresh run per case, since a flag such as finished would otherwise leak into the cases
    // after it.
    auto r = newRun(*m, fixturePlan(*m), false);
    runRow& row = r->rows[0];
    c.set(*r, row);
    auto [text, color] = rowText(*r, row, now);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(color, c.color) << c.name;
  }
  // The past tense follows the verb.
  auto r = newRun(*m, fixturePlan(*m), true);
  // Only the flag is set, without finish, so err stays empty and the rows read as successful. The
  // third row is an update, which a repair run words as "Repaired".
  r->finished = true;
  EXPECT_EQ(rowText(*r, r->rows[2], now).first, "Repaired");
  EXPECT_EQ(rowText(*r, r->rows[3], now).first, "Removed");
  r = newRun(*m, fixturePlan(*m), false);
  r->finished = true;
  EXPECT_EQ(rowText(*r, r->rows[2], now).first, "Updated");
}

TEST(RunTexts, ManagerUpdatedOnlyWithoutAnError) {
  auto m = fixtureModel();
  auto r = newRun(*m, fixturePlan(*m), false);
  EXPECT_FALSE(managerUpdated(*r));
  // The same run is finished several times, and each call replaces the result and error of the one
  // before. The manager counts whether it is listed as installed or updated, but an error
  // outweighs both.
  r->finish(res({"games-notes"}, {"core-manager"}, {}), {});
  EXPECT_TRUE(managerUpdated(*r));
  r->finish(res({"core-manager"}, {}, {}), {});
  EXPECT_TRUE(managerUpdated(*r));
  r->finish(res({"games-notes"}, {}, {}), {});
  EXPECT_FALSE(managerUpdated(*r));
  r->finish(res({"core-manager"}, {}, {}), base::Error::New("later failure"));
  EXPECT_FALSE(managerUpdated(*r));
}

// ---- The screen ------------------------------------------------------------

struct Screen {
  testing::Frames f;
  std::unique_ptr<UI> u;
  std::shared_ptr<model> m = fixtureModel();
  // What the two hooks return. They are read at the time of the click, so a test can change them
  // after construction; an empty error means success.
  base::Error launcherErr, restartErr;
  int restarts = 0, launches = 0;

  // Passing IDs puts the window in download mode. The run and the screen are set directly instead
  // of being reached through loading and confirming, and Open fails so that no test depends on a
  // folder. The hooks capture this, so a Screen must stay where it was built.
  explicit Screen(std::vector<std::string> ids = {}) {
    f.size = {800, 600};
    Options o;
    o.Version = "1.0";
    o.DownloadIDs = std::move(ids);
    o.Open = [](const std::string&) -> base::Result<std::unique_ptr<engine::Engine>> {
      return base::Fail(base::Error::New("no folder in this test"));
    };
    o.OpenLauncher = [this] {
      ++launches;
      return launcherErr;
    };
    o.Restart = [this] {
      ++restarts;
      return restartErr;
    };
    u = newUI(nullptr, std::move(o));
    u->m = m;
    u->run = newRun(*m, fixturePlan(*m), false);
    u->screen = screenRun;
  }
  // Runs before the members are destroyed, so the window ends its work while the model and the
  // hooks' targets still exist.
  ~Screen() { u->shutdown(); }

  // Looks the run up anew on each call, so it follows a test that puts in another run. It must not
  // be called once the back button has dropped the run.
  run& r() { return *u->run; }
  std::vector<DumpItem> frame(std::vector<ui::InputEvent> ev = {}, bool enabled = true) {
    return f.Run(
        [&](Context& g) {
          Context t = g.With(ui::Constraints::Exact(f.size));
          // A disabled context is how the screen is drawn beneath an open dialog.
          if (!enabled) t = t.Disabled();
          return runView(*u, t);
        },
        std::move(ev));
  }
  // Clicks a clickable where the last frame laid it out.
  std::vector<DumpItem> clickOn(const ui::Clickable& c) {
    // The area is looked up by the clickable's address, so c must be the window's own object and
    // not a copy. The click goes into one frame and a second one is drawn, because the returned
    // items should show the state after the click was handled.
    ui::Rect at = testing::areaOf(f.host, &c);
    EXPECT_FALSE(at.Empty()) << "not on screen";
    frame(testing::click(at));
    return frame();
  }
  // A disabled button has no area either, so false can mean disabled as well as absent; tests look
  // for the label to tell the two apart.
  bool shown(const ui::Clickable& c) { return !testing::areaOf(f.host, &c).Empty(); }
};

// The fill behind a button's label: the accent for a primary button.
Color buttonColor(const std::vector<DumpItem>& d, const std::string& label) {
  // An unknown label gives a default colour, which then fails the comparison in the test.
  const DumpItem* t = testing::findText(d, label);
  if (!t) return {};
  Color c{};
  // The last fill that covers the label wins, so the button's own fill is preferred to a
  // background listed before it.
  for (const DumpItem& it : d)
    if (it.kind == DumpItem::Fill && it.rect.x0 <= t->rect.x0 && it.rect.x1 >= t->rect.x1 && it.rect.y0 <= t->rect.y0 &&
        it.rect.y1 >= t->rect.y1)
      c = it.color;
  return c;
}

// Searches by the text alone; the caller compares the colour. The result points into d and is
// valid only until d is assigned again.
const DumpItem* textColored(const std::vector<DumpItem>& d, const std::string& text) {
  return testing::findText(d, text);
}

TEST(RunScreen, RunningShowsTitleStatusRowsAndCancel) {
  Screen s;
  s.r().rows[0].St = rowDownloading;
  s.r().rows[0].Done = 1024;
  auto d = s.frame();
  auto t = testing::texts(d);
  EXPECT_THAT(t, Contains("Applying changes"));
  EXPECT_THAT(t, Contains("Downloaded 1.0 KB of 3.0 KB"));
  for (const char* want : {"Install", "Manager", "Downloading 1.0 KB of 2.0 KB", "Notes", "Update", "Arcade", "Remove",
                           "games-old", "Will be removed", "Cancel"})
    EXPECT_THAT(t, Contains(want));
  EXPECT_TRUE(s.shown(s.u->cancelB));
  // Asks for a frame in 500 ms while running.
  ASSERT_TRUE(s.f.host.NextFrame());
  EXPECT_EQ(*s.f.host.NextFrame(), s.f.now + 500ms);
}

TEST(RunScreen, RowBarOnlyWhileItsDownloadIsShortOfItsSize) {
  Screen s;
  runRow& row = s.r().rows[0];  // 2048 bytes
  row.St = rowDownloading;
  row.Done = 1024;
  // A row's bar is recognised by its accent colour and its height of 4. An overall bar with the
  // same look would raise the count and break the expected 1.
  auto bars = [&](const std::vector<DumpItem>& d) {
    int n = 0;
    for (const DumpItem& it : d)
      if (it.kind == DumpItem::Fill && it.color == colAccent && it.rect.H() == 4) ++n;
    return n;
  };
  EXPECT_EQ(bars(s.frame()), 1);
  row.Done = 2048;
  row.Total = 2048;
  auto d = s.frame();
  EXPECT_EQ(bars(d), 0);
  EXPECT_NE(testing::findText(d, "Downloaded and verified"), nullptr);
}

TEST(RunScreen, CancelTurnsTheStatusAndDisablesTheButtonCancellingOnce) {
  Screen s;
  int cancels = 0;
  s.r().cancel = [&](const base::Error&) { ++cancels; };
  // Lays the button out, since clickOn needs the area from an earlier frame.
  s.frame();
  auto d = s.clickOn(s.u->cancelB);
  EXPECT_NE(testing::findText(d, "Cancelling" + kEll), nullptr);
  EXPECT_FALSE(s.shown(s.u->cancelB));  // disabled: no clickable area
  EXPECT_EQ(cancels, 1);
}

TEST(RunScreen, CancelIsDisabledWhileCommitting) {
  Screen s;
  s.r().committing = true;
  auto d = s.frame();
  // The label is still drawn but has no click area, so the button is disabled rather than removed.
  EXPECT_NE(testing::findText(d, "Cancel"), nullptr);
  EXPECT_FALSE(s.shown(s.u->cancelB));
}

TEST(RunScreen, ACloseDuringTheRunIsAnnouncedInTheStatus) {
  Screen s;
  s.u->closeAfterRun = true;
  auto d = s.frame();
  EXPECT_NE(testing::findText(d, "Downloaded 0 B of 3.0 KB The window closes when this is finished."), nullptr)
      << ::testing::PrintToString(testing::texts(d));
}

TEST(RunScreen, NoTimedRedrawUnderADialogNorWhenFinished) {
  Screen s;
  s.frame({}, false);
  // The run is still going here, so only the disabled context holds back the 500 ms redraw. The
  // second half draws enabled again and leaves the finished run as the reason.
  EXPECT_FALSE(s.f.host.NextFrame());
  s.r().finish(res({"games-notes"}, {}, {}), {});
  s.frame();
  EXPECT_FALSE(s.f.host.NextFrame());
}

TEST(RunScreen, FinishedWithTheManagerUpdatedOffersARestart) {
  Screen s;
  s.r().finish(res({"core-manager", "games-notes"}, {"games-arcade"}, {}), {});
  auto d = s.frame();
  auto t = testing::texts(d);
  EXPECT_THAT(t, Contains("All done"));
  EXPECT_THAT(t, Contains("Components: 2 installed, 1 updated."));
  EXPECT_THAT(t, Contains("The manager itself was updated. Restart it to use the new version."));
  EXPECT_THAT(t, Contains("Installed"));
  // The accent marks the one primary button. A restart takes it over from the back button, which
  // is primary when the manager wasn't touched.
  EXPECT_EQ(buttonColor(d, "Restart manager"), colAccent);
  EXPECT_EQ(buttonColor(d, "Back to components"), colButton);
  EXPECT_EQ(buttonColor(d, "Open Launcher"), colButton);
  EXPECT_FALSE(s.shown(s.u->cancelB));
  // The hook returns an empty error, and that is what lets the window quit.
  s.clickOn(s.u->restart);
  EXPECT_EQ(s.restarts, 1);
  EXPECT_TRUE(s.u->quit);
}

TEST(RunScreen, FinishedWithoutTheManagerHasAPrimaryBackButton) {
  Screen s;
  s.r().finish(res({"games-notes"}, {}, {}), {});
  auto d = s.frame();
  EXPECT_EQ(buttonColor(d, "Back to components"), colAccent);
  EXPECT_EQ(testing::findText(d, "Restart manager"), nullptr);
  EXPECT_EQ(testing::findText(d, "The manager itself was updated. Restart it to use the new version."), nullptr);
  // Busy (a job runs): the back button is disabled.
  s.u->busy = true;
  d = s.frame();
  EXPECT_FALSE(s.shown(s.u->done));
  s.u->busy = false;
  s.frame();
  // Back reloads: the run is dropped and the window opens the folder again.
  s.clickOn(s.u->done);
  EXPECT_EQ(s.u->run, nullptr);
  EXPECT_EQ(s.u->screen, screenLoading);
}

TEST(RunScreen, AFailedChangeShowsItsDetailInTheAccent) {
  Screen s;
  // The error text gets a capital letter and a full stop before the sentence about nothing being
  // changed is added.
  s.r().finish({}, base::Error::New("disk on fire"));
  auto d = s.frame();
  EXPECT_NE(testing::findText(d, "The change failed"), nullptr);
  const DumpItem* detail = textColored(d, "Disk on fire. Nothing was changed.");
  ASSERT_NE(detail, nullptr) << ::testing::PrintToString(testing::texts(d));
  EXPECT_EQ(detail->color, colAccent);
  EXPECT_NE(testing::findText(d, "Not changed"), nullptr);
  // A cancellation is no error: its detail is in the text colour.
  s.u->run = newRun(*s.m, fixturePlan(*s.m), false);
  // The cancellation is recognised by the wrapped ErrCanceled; the text "context canceled" doesn't
  // appear on the screen.
  s.r().finish({}, base::Error::Make("context canceled", &base::ErrCanceled));
  d = s.frame();
  const DumpItem* c = testing::findText(d, "Nothing was changed. Partial downloads are kept and continue next time.");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->color, colText);
}

TEST(RunScreen, OpenLauncherEndsTheProgramOrShowsAnAlert) {
  Screen s;
  s.r().finish(res({"games-notes"}, {}, {}), {});
  s.launcherErr = base::Error::New("no launcher here");
  s.frame();
  s.clickOn(s.u->launcher);
  EXPECT_EQ(s.launches, 1);
  ASSERT_NE(s.u->modal, nullptr);
  EXPECT_EQ(s.u->modal->title, "Could not start Marblewick");
  EXPECT_FALSE(s.u->quit);
  // The alert is dropped by hand and the error cleared, so the second click on the same button
  // takes the successful path and quits.
  s.u->modal.reset();
  s.launcherErr = {};
  s.clickOn(s.u->launcher);
  EXPECT_TRUE(s.u->quit);
}

TEST(RunScreen, DownloadModeOffersOnlyCloseAndNamesUnknownIDs) {
  Screen s({"games-notes", "games-nothing"});
  auto d = s.frame();
  EXPECT_NE(testing::findText(d, "Installing components"), nullptr);
  s.u->dlUnknown = {"games-nothing", "x-y"};
  // The manager is among the installed components, yet download mode shows only the sentence about
  // restarting and leaves out the button.
  s.r().finish(res({"core-manager"}, {}, {}), {});
  d = s.frame();
  auto t = testing::texts(d);
  EXPECT_THAT(t, Not(Contains("Back to components")));
  EXPECT_THAT(t, Not(Contains("Open Launcher")));
  EXPECT_THAT(t, Not(Contains("Restart manager")));
  EXPECT_THAT(t, Contains("The manager itself was updated. Restart it to use the new version."));
  const DumpItem* unknown = testing::findText(d, "Not in the component list: games-nothing, x-y.");
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->color, colAccent);
  EXPECT_EQ(buttonColor(d, "Close"), colAccent);
  s.clickOn(s.u->quitBtn);
  EXPECT_TRUE(s.u->quit);
}

}  // namespace
}  // namespace mw::gui
