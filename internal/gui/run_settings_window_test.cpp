// The run screen and the Settings pane in a real window (run under Xvfb):
// screenshots are kept as test artefacts, and the pixels on screen match
// what the frame dump says.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gui/core.hpp"
#include "gui/kit.hpp"
#include "gui/model.hpp"
#include "gui/testutil_test.hpp"
#include "gui/window_test.hpp"

namespace mw::gui {
namespace {

using namespace testing;
using ui::DumpItem;

// Draws the run screen and the Settings pane in a real window and compares the frame dump with
// captured pixels. Shown opens the window and a UI on top of it, with a small model and settings
// filled in by hand. Each test then sets the state it wants to see, calls shoot for a dump and a
// screenshot, looks for the expected texts and samples one spot on screen. A failed window leaves
// Shown without a UI, so the tests must check w before they use u.
std::shared_ptr<model> fixtureModel() {
  test::SnapBuilder b;
  b.category("", "core", "Core");
  b.component("core", "manager", "Marblewick Manager", 2 << 20, 5 << 20);
  b.category("", "games", "Games");
  b.component("games", "arcade", "Arcade Classics", 40 << 20, 90 << 20);
  b.component("games", "puzzle", "Puzzle Pack", 3 << 20, 8 << 20);
  b.record("games-puzzle", 8 << 20);
  b.record("games-old", 60);
  return newModel(b.snapshot());
}

struct Shown {
  std::unique_ptr<ui::Window> w;
  std::unique_ptr<UI> u;

  Shown() {
    w = openWindow("screens", {900, 600});
    if (!w) return;
    Options opts;
    opts.Version = "1.4.0";
    u = newUI(w.get(), std::move(opts));
    u->m = fixtureModel();
    u->root = "/home/you/Marblewick";
    u->source = std::string(kStableURL);
    u->channel = "stable";
    // Starts the settings from the same three values the window has, so there is nothing to save.
    u->set.reset(u->root, u->source, u->channel);
  }
  ~Shown() {
    // The UI was given a plain pointer to the window, so it is shut down and destroyed first.
    if (u) u->shutdown();
    u.reset();
    w.reset();
  }

  // A few frames, the last one kept as a screenshot.
  std::vector<DumpItem> shoot(const std::string& name) {
    // Draws through layout, the whole window's entry, so screen and view decide what appears.
    auto draw = [this](Context& gtx) { layout(*u, gtx); };
    runFrames(*w, 2, draw);
    shot(*w, name, draw);
    return w->Dump();
  }
  Color pixel(const ui::Rect& r) const { return capturedPixel(*w, (r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2); }
};

// Allows a difference of up to 7 in each channel instead of an exact match.
bool near(Color a, Color b) { return std::abs(a.r - b.r) < 8 && std::abs(a.g - b.g) < 8 && std::abs(a.b - b.b) < 8; }

TEST(ScreensInAWindow, RunScreenWhileDownloading) {
  Shown s;
  ASSERT_TRUE(s.w);
  UI& u = *s.u;
  const auto& cs = u.m->snap->Manifest->Components;
  plan::Plan p;
  p.Install = {&cs.at("core-manager"), &cs.at("games-arcade")};
  p.Update = {&cs.at("games-puzzle")};
  p.Remove = {&u.m->snap->Records.at("games-old")};
  u.run = newRun(*u.m, p, false);
  u.screen = screenRun;
  {
    run& r = *u.run;
    r.rows[0].St = rowDownloading;
    // The manager's 2 MB are complete; with 10 MB of arcade and none of the puzzle that makes the
    // 12 of 45 MB in the status.
    r.rows[0].Done = r.rows[0].Total = r.rows[0].Size;
    r.rows[1].St = rowDownloading;
    r.rows[1].Done = 10 << 20;
    r.rows[1].Total = r.rows[1].Size;
    r.rows[1].speed = 3.5 * (1 << 20);
    r.rows[2].St = rowWaiting;
    r.rows[2].Attempt = 1;
    // Measured from the real clock, so the seconds shown depend on when the frame is drawn; the
    // test doesn't look for this row's text.
    r.rows[2].RetryAt = ui::Clock::now() + std::chrono::seconds(20);
  }
  auto d = s.shoot("gui-run-screen.png");
  for (const char* t : {"Applying changes", "Downloaded 12.0 MB of 45.0 MB  \xC2\xB7  3.5 MB/s", "Downloaded and verified",
                        "Downloading 10.0 MB of 40.0 MB at 3.5 MB/s", "Will be removed", "Cancel"})
    EXPECT_TRUE(findText(d, t)) << t;
  // The overall bar: 8 dp high, the accent over the track.
  const DumpItem* bar = nullptr;
  // Row bars share the colour but are 4 high, so the height singles out the overall bar.
  for (const auto& it : d)
    if (it.kind == DumpItem::Fill && it.color == colAccent && it.rect.H() == 8) bar = &it;
  ASSERT_TRUE(bar);
  EXPECT_TRUE(near(s.pixel(bar->rect), colAccent));
}

TEST(ScreensInAWindow, SettingsPaneAfterACheck) {
  Shown s;
  ASSERT_TRUE(s.w);
  UI& u = *s.u;
  u.screen = screenMain;
  u.view = ViewSettings;
  u.set.checked = true;
  u.set.total = 3;
  u.set.broken = {{.ID = "games-arcade", .Missing = {"Data/Games/arcade.dat", "Data/Games/arcade.idx"}, .Err = {}}};
  auto d = s.shoot("gui-settings.png");
  for (const char* t : {"Marblewick folder", "Component source", "Save settings", "Check again",
                        "1 component of 3 have problems:", "Arcade Classics", "Repair 1 component"})
    EXPECT_TRUE(findText(d, t)) << t;
  // Nothing to save: the primary Save button is drawn pale.
  const DumpItem* save = findText(d, "Save settings");
  ASSERT_TRUE(save);
  // Samples a narrow strip 4 to 6 pixels left of the label: it lies on the button's fill, where no
  // letter can distort the colour.
  EXPECT_TRUE(near(s.pixel({save->rect.x0 - 6, save->rect.y0, save->rect.x0 - 4, save->rect.y1}), colAccentPale));
}

}  // namespace
}  // namespace mw::gui
