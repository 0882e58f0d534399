// The whole window frame in a real window (run under Xvfb): the main screen
// with banner, rail and footer, a confirmation dialog over it answered by real
// key presses, and the locate page; screenshots are kept as test artefacts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/core.hpp"
#include "gui/frame.hpp"
#include "gui/kit.hpp"
#include "gui/testutil_test.hpp"
#include "gui/window_test.hpp"

namespace mw::gui {
namespace {

using namespace testing;
using ui::DumpItem;

std::shared_ptr<model> fixture() {
  test::SnapBuilder b;
  b.category("", "core", "Core");
  b.component("core", "base", "Base", 50 << 10, 100 << 10);
  b.category("", "games", "Games");
  b.component("games", "arcade", "Arcade Collection", 400 << 20, 1000 << 20);
  b.component("games", "chess", "Chess", 2 << 20, 5 << 20);
  b.record("core-base", 100 << 10);
  b.record("games-arcade", 900 << 20, {}, "ffffffff");
  return newModel(b.snapshot());
}

struct Harness {
  std::unique_ptr<ui::Window> w;
  std::unique_ptr<UI> u;

  Harness() {
    Options opts;
    opts.Version = "1.2.3";
    u = newUI(nullptr, std::move(opts));
    w = openWindow("frame", {900, 600});
    if (!w) return;
    u->m = fixture();
    u->root = "/games/Marblewick";
    u->screen = screenMain;
    u->warnings = {"Couldn't reach the Marblewick server; showing the last downloaded list."};
  }
  ~Harness() { u->shutdown(); }

  auto draw() {
    return [this](Context& gtx) { layout(*u, gtx); };
  }
  void frames(int n) { runFrames(*w, n, draw()); }
  void settle() { testing::settle(*w, 2, draw()); }
  void shot(const std::string& name) { testing::shot(*w, name, draw()); }
  Color pixel(int x, int y) { return capturedPixel(*w, x, y); }
};

TEST(FrameWindow, MainScreenThenAConfirmationAnsweredByKeys) {
  Harness h;
  ASSERT_TRUE(h.w);
  h.u->m->set(*h.u->m->comps.at("games-chess"), true);
  h.frames(2);
  h.shot("gui-frame-main.png");
  auto d = h.w->Dump();
  for (const char* t : {"Manager", "1.2.3", "Components", "Updates (1)", "Settings", "Open Launcher", "Apply changes",
                        "Dismiss", "Couldn't reach the Marblewick server; showing the last downloaded list."})
    EXPECT_TRUE(findText(d, t)) << t;
  // The page's background is white; the footer strip is the panel grey.
  EXPECT_EQ(h.pixel(h.w->SizePx().x - 2, 450), colWhite);
  EXPECT_EQ(h.pixel(h.w->SizePx().x - 2, h.w->SizePx().y - 2), colPanel);

  h.u->confirm(*h.u->m->plan(ViewComponents).first, "Apply these changes?", "Apply changes", false);
  h.frames(1);
  h.shot("gui-frame-dialog.png");
  d = h.w->Dump();
  EXPECT_TRUE(findText(d, "Apply these changes?"));
  // Darkened around the box, white inside it.
  const Color corner = h.pixel(h.w->SizePx().x - 2, 450);
  EXPECT_NEAR(corner.r, 255 * (255 - 0x70) / 255, 3);
  const DumpItem* title = findText(d, "Apply these changes?");
  ASSERT_TRUE(title);
  EXPECT_EQ(h.pixel(title->rect.x0 - 10, title->rect.y0 + 2), colWhite);

  // Return and Escape reach the dialog through the window's own events:
  // Escape chooses Cancel, which only closes the dialog.
  pushKey(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
  h.settle();
  EXPECT_EQ(h.u->modal, nullptr);
  EXPECT_EQ(h.u->screen, screenMain);
  d = h.w->Dump();
  EXPECT_FALSE(findText(d, "Apply these changes?"));

  h.u->alert("Could not start Marblewick", base::Error::New("no launcher"));
  h.frames(1);
  pushKey(SDLK_RETURN, SDL_SCANCODE_RETURN);
  h.settle();
  EXPECT_EQ(h.u->modal, nullptr);
}

TEST(FrameWindow, LocatePageWithItsErrorLine) {
  Harness h;
  ASSERT_TRUE(h.w);
  h.u->screen = screenLocate;
  h.u->locate.path.SetText("/games/Nothing here");
  h.u->locate.err = "/games/Nothing here doesn't contain the Launcher, Data and Components folders.";
  h.frames(2);
  h.shot("gui-frame-locate.png");
  auto d = h.w->Dump();
  EXPECT_TRUE(findText(d, "Locate your Marblewick folder"));
  EXPECT_TRUE(findText(d, "Continue"));
  EXPECT_TRUE(findText(d, "Browse\xE2\x80\xA6"));
  bool errLine = false;
  for (const auto& it : d)
    if (it.kind == DumpItem::Text && it.text.starts_with("/games/Nothing here doesn") && it.color == colAccent)
      errLine = true;
  EXPECT_TRUE(errLine);
}

}  // namespace
}  // namespace mw::gui
