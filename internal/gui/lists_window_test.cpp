// The Components and Updates panes in a real window (run under Xvfb): Ctrl+F
// and typing reach the search field through the toolkit's editor, a click on
// a row moves the focus away so Space toggles it, and screenshots of both
// panes are kept as test artefacts.
#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "gui/core.hpp"
#include "gui/screens.hpp"
#include "gui/testutil.hpp"
#include "gui/testutil_test.hpp"
#include "ui/window.hpp"

namespace mw::gui {
namespace {

using ::testing::ElementsAre;

std::shared_ptr<const engine::Snapshot> fixture() {
  test::SnapBuilder b;
  b.category("", "core", "Core");
  b.component("core", "base", "Base", 50 << 10, 100 << 10);
  b.component("core", "launcher", "Launcher", 80 << 20, 200 << 20);
  b.category("", "games", "Games");
  b.component("games", "arcade", "Arcade Collection", 400 << 20, 1000 << 20, {"games-lib"});
  b.component("games", "lib", "Game Library", 120 << 10, 300 << 10);
  b.component("games", "puzzle", "Puzzle Pack", 200 << 10, 500 << 10, {"games-extra"});
  b.component("games", "extra", "Extra Pieces", 10 << 10, 20 << 10);
  b.category("games", "retro", "Retro Classics");
  b.component("games-retro", "maze", "Maze", 5 << 10, 6 << 10);
  b.record("core-base", 100 << 10);
  b.record("games-arcade", 900 << 20, {"games-lib"}, "ffffffff");
  b.record("games-lib", 300 << 10);
  b.record("old-x", 30 << 10);
  auto s = b.snapshot();
  auto& list = const_cast<manifest::Manifest&>(*s->Manifest);
  list.Components.at("games-arcade").Modified = std::chrono::sys_days{std::chrono::March / 5 / 2024} + std::chrono::hours(12);
  return s;
}

std::string artefactDir() {
  std::string d = std::string(MW_BINARY_DIR) + "/artifacts";
  std::filesystem::create_directories(d);
  return d;
}

struct Harness {
  std::unique_ptr<ui::Window> w;
  std::unique_ptr<UI> u = newUI(nullptr, Options{});
  std::vector<node*> rows;

  Harness() {
    ui::WindowOptions o;
    o.title = "lists";
    o.sizeDp = {980, 560};
    o.scale = 1;
    o.fonts = builtinFonts();
    auto r = ui::Window::Open(o);
    if (!r) {
      ADD_FAILURE() << r.error().Text() << " (is a display there? run under xvfb-run)";
      return;
    }
    w = std::move(*r);
    u->m = newModel(fixture());
    u->screen = screenMain;
  }

  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      w->Pump();
      Context gtx = w->BeginFrame();
      fill(gtx, colWhite);
      Context c = gtx;
      c.cs.min = c.cs.max;
      if (u->view == ViewUpdates) {
        updateEvents(*u, c);
        u->m->plan(ViewUpdates);
        updatesView(*u, c);
      } else {
        rows = componentEvents(*u, c);
        auto [p, err] = u->m->plan(ViewComponents);
        componentsView(*u, rows, p, c);
      }
      w->EndFrame();
    }
  }
  void settle() {
    w->Pump();
    for (int i = 0; i < 40 && w->InputPending(); ++i) frames(1);
    frames(3);
  }
  void shot(const std::string& name) {
    w->CaptureNextFrame();
    frames(1);
    ASSERT_TRUE(w->SavePNG(artefactDir() + "/" + name)) << "renderer " << w->RendererName();
  }
  node& leaf(const std::string& id) { return *u->m->comps.at(id); }
};

void pushKey(SDL_Keycode k, SDL_Scancode sc, Uint16 mod = 0) {
  for (Uint32 type : {SDL_KEYDOWN, SDL_KEYUP}) {
    SDL_Event e{};
    e.type = type;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = k;
    e.key.keysym.scancode = sc;
    e.key.keysym.mod = type == SDL_KEYDOWN ? mod : 0;  // Ctrl let go with the key
    SDL_PushEvent(&e);
  }
}

void pushClick(ui::Rect r) {
  int x = (r.x0 + r.x1) / 2, y = (r.y0 + r.y1) / 2;
  SDL_Event m{};
  m.type = SDL_MOUSEMOTION;
  m.motion.x = x;
  m.motion.y = y;
  SDL_PushEvent(&m);
  for (Uint32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
    SDL_Event e{};
    e.type = type;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = x;
    e.button.y = y;
    SDL_PushEvent(&e);
  }
}

void pushText(const char* t) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  std::snprintf(e.text.text, sizeof e.text.text, "%s", t);
  SDL_PushEvent(&e);
}

std::vector<std::string> ids(const std::vector<node*>& ns) {
  std::vector<std::string> out;
  for (const node* n : ns) out.push_back(n->ID);
  return out;
}

TEST(ListsWindow, SearchByKeyboardThenSpaceTogglesTheClickedRow) {
  Harness h;
  ASSERT_TRUE(h.w);
  h.frames(2);
  pushKey(SDLK_f, SDL_SCANCODE_F, KMOD_LCTRL);
  h.settle();
  EXPECT_EQ(h.w->host().router().Focus(), &h.u->search);
  pushText("puzzle ");
  h.settle();
  EXPECT_EQ(h.u->search.Text(), "puzzle ");
  EXPECT_THAT(ids(h.rows), ElementsAre("games", "games-puzzle"));
  // Space goes into the field, not to the tree.
  pushKey(SDLK_SPACE, SDL_SCANCODE_SPACE);
  h.settle();
  EXPECT_FALSE(h.leaf("games-puzzle").Want);

  pushClick(testing::areaOf(h.w->host(), &h.leaf("games-puzzle").sel));
  h.settle();
  EXPECT_EQ(h.u->m->selected, &h.leaf("games-puzzle"));
  EXPECT_EQ(h.w->host().router().Focus(), nullptr);
  pushKey(SDLK_SPACE, SDL_SCANCODE_SPACE);
  h.settle();
  EXPECT_TRUE(h.leaf("games-puzzle").Want);

  h.u->search.SetText("");
  h.frames(2);
  h.leaf("games-puzzle").Parent->Open = true;
  h.u->m->roots[0]->Open = true;
  h.u->m->selected = &h.leaf("games-extra");
  h.frames(2);
  h.shot("gui-components.png");
  EXPECT_TRUE(testing::findText(h.w->Dump(), "Added as dependency"));
  EXPECT_TRUE(testing::findText(h.w->Dump(), "Needed by"));

  h.u->view = ViewUpdates;
  h.frames(2);
  h.shot("gui-updates.png");
  EXPECT_TRUE(testing::findText(h.w->Dump(), "Obsolete: remove"));
}

}  // namespace
}  // namespace mw::gui
