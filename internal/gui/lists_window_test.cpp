// The Components and Updates panes in a real window (run under Xvfb): Ctrl+F
// and typing reach the search field through the toolkit's editor, a click on
// a row moves the focus away so Space toggles it, and screenshots of both
// panes are kept as test artefacts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/core.hpp"
#include "gui/screens.hpp"
#include "gui/frames_test.hpp"
#include "gui/testutil_test.hpp"
#include "gui/window_test.hpp"

namespace mw::gui {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// Data for both panes. Full ids join category and name, as in "games-arcade", and dependencies use
// them. The puzzle and the extra pieces it needs have no record, so choosing one pulls in the
// other; "old-x" has a record but no component, which makes it obsolete.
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
  // The snapshot hands out its manifest as const, so the date is written through a cast, before a
  // model or a frame reads it.
  auto& list = const_cast<manifest::Manifest&>(*s->Manifest);
  list.Components.at("games-arcade").Modified = std::chrono::sys_days{std::chrono::March / 5 / 2024} + std::chrono::hours(12);
  return s;
}

// If the window does not open, the constructor returns before the model is set, so a test has to
// check w before it uses anything else. The nodes in rows belong to the model.
struct Harness {
  std::unique_ptr<ui::Window> w;
  std::unique_ptr<UI> u = newUI(nullptr, Options{});
  std::vector<node*> rows;

  Harness() {
    w = openWindow("lists", {980, 560});
    if (!w) return;
    u->m = newModel(fixture());
    u->screen = screenMain;
  }

  // The closure captures this, so the harness must outlive it. The view is read anew in each
  // frame: changing u->view is enough to switch panes.
  auto draw() {
    return [this](Context& gtx) {
      fill(gtx, colWhite);
      Context c = gtx;
      c.cs.min = c.cs.max;
      if (u->view == ViewUpdates) {
        updateEvents(*u, c);
        (void)u->m->plan(ViewUpdates);  // fills the cache the view reads, as the frame does
        updatesView(*u, c);
      } else {
        // Events are handled before drawing, and the rows they yield are the ones drawn; they are
        // kept for the test to inspect.
        rows = componentEvents(*u, c);
        auto [p, err] = u->m->plan(ViewComponents);
        componentsView(*u, rows, p, c);
      }
    };
  }
  void frames(int n) { runFrames(*w, n, draw()); }
  void settle() { testing::settle(*w, 3, draw()); }
  void shot(const std::string& name) { testing::shot(*w, name, draw()); }
  node& leaf(const std::string& id) { return *u->m->comps.at(id); }
};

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
  // The category is listed as well, as the parent of the match.
  EXPECT_THAT(ids(h.rows), ElementsAre("games", "games-puzzle"));
  // Space goes into the field, not to the tree.
  pushKey(SDLK_SPACE, SDL_SCANCODE_SPACE);
  h.settle();
  EXPECT_FALSE(h.leaf("games-puzzle").Want);

  pushClick(testing::areaOf(h.w->host(), &h.leaf("games-puzzle").sel));
  h.settle();
  EXPECT_EQ(h.u->m->selected, &h.leaf("games-puzzle"));
  // With nothing focused, the next Space goes to the tree and no longer into the field.
  EXPECT_EQ(h.w->host().router().Focus(), nullptr);
  pushKey(SDLK_SPACE, SDL_SCANCODE_SPACE);
  h.settle();
  EXPECT_TRUE(h.leaf("games-puzzle").Want);

  // Without the filter the rows depend on the Open flags again, so both top categories are opened
  // by hand for the screenshot.
  h.u->search.SetText("");
  h.frames(2);
  h.leaf("games-puzzle").Parent->Open = true;
  h.u->m->roots[0]->Open = true;
  // This node was not ticked itself. It is wanted because the puzzle needs it, which is what the
  // two texts below report.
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
