// The whole window frame in a real window (run under Xvfb): the main screen
// with banner, rail and footer, a confirmation dialog over it answered by real
// key presses, and the locate page; screenshots are kept as test artefacts.
#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "gui/core.hpp"
#include "gui/frame.hpp"
#include "gui/kit.hpp"
#include "gui/testutil_test.hpp"
#include "ui/window.hpp"

namespace mw::gui {
namespace {

using ui::DumpItem;

std::string artefactDir() {
  std::string d = std::string(MW_BINARY_DIR) + "/artifacts";
  std::filesystem::create_directories(d);
  return d;
}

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
    ui::WindowOptions o;
    o.title = "frame";
    o.sizeDp = {900, 600};
    o.scale = 1;
    o.fonts = builtinFonts();
    auto r = ui::Window::Open(o);
    if (!r) {
      ADD_FAILURE() << r.error().Text() << " (is a display there? run under xvfb-run)";
      return;
    }
    w = std::move(*r);
    u->m = fixture();
    u->root = "/games/Marblewick";
    u->screen = screenMain;
    u->warnings = {"Couldn't reach the Marblewick server; showing the last downloaded list."};
  }
  ~Harness() { u->shutdown(); }

  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      w->Pump();
      Context gtx = w->BeginFrame();
      layout(*u, gtx);
      w->EndFrame();
    }
  }
  void settle() {
    w->Pump();
    for (int i = 0; i < 40 && w->InputPending(); ++i) frames(1);
    frames(2);
  }
  void shot(const std::string& name) {
    w->CaptureNextFrame();
    frames(1);
    ASSERT_TRUE(w->SavePNG(artefactDir() + "/" + name)) << "renderer " << w->RendererName();
  }
  Color pixel(int x, int y) {
    const auto& px = w->CapturedPixels();
    const uint8_t* p = &px[(static_cast<size_t>(y) * w->SizePx().x + x) * 4];
    return Color{p[0], p[1], p[2], p[3]};
  }
};

void pushKey(SDL_Keycode k, SDL_Scancode sc) {
  for (Uint32 type : {SDL_KEYDOWN, SDL_KEYUP}) {
    SDL_Event e{};
    e.type = type;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = k;
    e.key.keysym.scancode = sc;
    SDL_PushEvent(&e);
  }
}

const DumpItem* findText(const std::vector<DumpItem>& d, const std::string& t) {
  for (const auto& it : d)
    if (it.kind == DumpItem::Text && it.text == t) return &it;
  return nullptr;
}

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
