// The Updates pane in window-less frames: its rows, "Select all", clicks on
// boxes and row bodies, and the empty pane.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/core.hpp"
#include "gui/screens.hpp"
#include "gui/frames_test.hpp"
#include "gui/testutil_test.hpp"
#include "gui/updates.hpp"

namespace mw::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ui::DumpItem;

// games-arcade: update, bigger; games-small: update, smaller; core-launcher:
// required, missing; old-x: obsolete. games-same: update of the same size.
std::shared_ptr<const engine::Snapshot> fixture() {
  // The disk change is the component's last number less the recorded size: arcade 1000 - 900 =
  // +100, small 100 - 300 = -200, same 100 - 100 = 0. Launcher has no record and counts in full,
  // +2048; old-x has no component and counts negative, -1536.
  test::SnapBuilder b;
  b.category("", "core", "Core");
  b.component("core", "base", "Base", 50, 100);
  b.component("core", "launcher", "Launcher", 80, 2048);
  b.category("", "games", "Games");
  b.component("games", "arcade", "Arcade", 400, 1000);
  b.component("games", "small", "Small", 40, 100);
  b.component("games", "same", "Same", 40, 100);
  // Recorded without a fourth argument, core-base gets no row. The three games records carry a
  // value there that differs from the list, which makes them updates even where the size is
  // unchanged.
  b.record("core-base", 100);
  b.record("games-arcade", 900, {}, "ffffffff");
  b.record("games-small", 300, {}, "ffffffff");
  b.record("games-same", 100, {}, "ffffffff");
  b.record("old-x", 1536);
  auto s = b.snapshot();
  // The snapshot gives out its list as const, so the date goes in through a cast, before any model
  // is built from the snapshot.
  auto& list = const_cast<manifest::Manifest&>(*s->Manifest);
  list.Components.at("games-arcade").Modified = std::chrono::sys_days{std::chrono::March / 5 / 2024} + std::chrono::hours(12);
  return s;
}

std::shared_ptr<const engine::Snapshot> upToDate() {
  test::SnapBuilder b;
  b.category("", "games", "Games");
  b.component("games", "arcade", "Arcade", 400, 1000);
  b.record("games-arcade", 1000);
  return b.snapshot();
}

// Drives the pane through the host in f, which keeps laid-out areas and focus between frames.
// After a frame, last holds what was drawn and p the plan made in it, so a change made straight to
// the UI shows in them only after another frame().
struct Pane {
  testing::Frames f;
  std::unique_ptr<UI> u = newUI(nullptr, Options{});
  std::vector<DumpItem> last;
  const plan::Plan* p = nullptr;

  explicit Pane(std::shared_ptr<const engine::Snapshot> s = fixture()) {
    // The zone is fixed for the whole process before the first frame, so that the dates read the
    // same on any machine; tzset makes the C library take up the new TZ.
    setenv("TZ", "UTC", 1);
    tzset();
    f.size = {900, 500};
    u->m = newModel(std::move(s));
    u->screen = screenMain;
    u->view = ViewUpdates;
    // A first frame right away: click() needs areas that a frame has laid out, and last and p must
    // be filled before a test reads them.
    frame();
  }
  model& m() { return *u->m; }
  // Hands out the model's own row, not a copy, because the addresses of its row and check members
  // are the tags that click() looks up. An unknown id throws, which fails the test.
  updRow& row(const std::string& id) {
    for (updRow& r : m().updates)
      if (r.n->ID == id) return r;
    throw std::runtime_error("no row " + id);
  }

  // One frame as the main screen runs it: events, the pane's plan, the view.
  const std::vector<DumpItem>& frame(std::vector<ui::InputEvent> ev = {}) {
    last = f.Run(
        [&](Context& g) {
          Context c = g;
          // The full 900 by 500 becomes the minimum as well, so the empty pane has the whole area
          // to centre in.
          c.cs.min = c.cs.max;
          // Events come first so that a click changes the ticks before the plan is made and the
          // view drawn; otherwise p and last would lag one frame behind the click.
          updateEvents(*u, c);
          p = u->m->plan(ViewUpdates).first;
          updatesView(*u, c);
        },
        std::move(ev));
    return last;
  }
  // The area is the one laid out by the previous frame and the click is fed to the next, so one
  // call both delivers it and shows its effect.
  const std::vector<DumpItem>& click(const void* tag) {
    ui::Rect r = testing::areaOf(f.host, tag);
    EXPECT_FALSE(r.Empty()) << "not laid out";
    return frame(testing::click(r));
  }
  std::vector<bool> ticks() {
    std::vector<bool> out;
    for (const updRow& r : m().updates) out.push_back(r.checked);
    return out;
  }
  // Texts on the line of a text, left to right.
  std::vector<std::string> lineOf(const std::string& text) const {
    const DumpItem* t = testing::findText(last, text);
    std::vector<std::string> out;
    if (!t) return out;
    // A text is on the line when its half-open span y0 <= mid < y1 holds the middle of the one
    // sought. For a text from 100 to 120, mid is 110: one from 104 to 118 counts, one starting at
    // 120 does not.
    int mid = (t->rect.y0 + t->rect.y1) / 2;
    for (const DumpItem& d : last)
      if (d.kind == DumpItem::Text && d.rect.y0 <= mid && mid < d.rect.y1) out.push_back(d.text);
    return out;
  }
  // Takes the first icon in drawing order that passes the same middle test as lineOf. The pointer
  // goes into last, so it holds only until the next frame().
  const DumpItem* iconOn(const std::string& text) const {
    const DumpItem* t = testing::findText(last, text);
    if (!t) return nullptr;
    int mid = (t->rect.y0 + t->rect.y1) / 2;
    for (const DumpItem& d : last)
      if (d.kind == DumpItem::Icon && d.rect.y0 <= mid && mid < d.rect.y1) return &d;
    return nullptr;
  }
};

TEST(UpdatesPane, RowsInModelOrderWithBadgesDatesAndDiskChanges) {
  Pane p;
  EXPECT_THAT(p.lineOf("Select all"), ElementsAre("Select all", "Updated", "Disk change"));
  EXPECT_THAT(p.lineOf("Launcher"), ElementsAre("Launcher", "Required, not installed", "+2.0 KB"));
  EXPECT_THAT(p.lineOf("Arcade"), ElementsAre("Arcade", "Update", "5 Mar 2024", "+100 B"));
  EXPECT_THAT(p.lineOf("Small"), ElementsAre("Small", "Update", "-200 B"));
  EXPECT_THAT(p.lineOf("Same"), ElementsAre("Same", "Update", "0 B"));
  EXPECT_THAT(p.lineOf("old-x"), ElementsAre("old-x", "Obsolete: remove", "-1.5 KB"));
  EXPECT_NE(testing::findText(p.last, "This component is no longer offered and can be removed."), nullptr);
  EXPECT_NE(testing::findText(p.last, "Arcade description"), nullptr);
  // Every row but the obsolete one starts ticked.
  EXPECT_THAT(p.ticks(), ElementsAre(true, true, true, true, false));
  EXPECT_EQ(p.iconOn("old-x")->ptr, &icCheckBoxOutline);
  EXPECT_EQ(p.iconOn("Arcade")->ptr, &icCheckBox);
  // Four of the five rows are ticked, which is neither none nor all.
  EXPECT_EQ(p.iconOn("Select all")->ptr, &icIndeterminate);
  // The badges' colours.
  EXPECT_EQ(testing::findText(p.last, "Obsolete: remove")->color, colAccent);
  EXPECT_EQ(testing::findText(p.last, "Update")->color, colAmber);
  EXPECT_EQ(testing::findText(p.last, "Required, not installed")->color, colAmber);
}

TEST(UpdatesPane, RowInfoTable) {
  auto m = newModel(fixture());
  struct Case {
    std::string id;
    std::string badge;
    Color col;
    int64_t change;
    std::string date;
  };
  const std::vector<Case> cases = {
      {"games-arcade", "Update", colAmber, 100, "5 Mar 2024"},
      {"games-small", "Update", colAmber, -200, ""},
      {"core-launcher", "Required, not installed", colAmber, 2048, ""},
      {"old-x", "Obsolete: remove", colAccent, -1536, ""},
  };
  // No Pane is built here, so the test has to set the zone itself.
  setenv("TZ", "UTC", 1);
  tzset();
  for (const Case& c : cases) {
    updInfo i = rowInfo(*m->comps.at(c.id));
    EXPECT_EQ(i.badge, c.badge) << c.id;
    EXPECT_EQ(i.col, c.col) << c.id;
    EXPECT_EQ(i.diskChange, c.change) << c.id;
    EXPECT_EQ(i.date, c.date) << c.id;
  }
}

TEST(UpdatesPane, SelectAllTicksAllUnlessAllAreTicked) {
  Pane p;
  // Some ticked: all, the obsolete row included.
  p.click(&p.u->selectAll);
  EXPECT_THAT(p.ticks(), ElementsAre(true, true, true, true, true));
  EXPECT_EQ(p.iconOn("Select all")->ptr, &icCheckBox);
  ASSERT_NE(p.p, nullptr);
  EXPECT_EQ(p.p->Remove.size(), 1u) << "this frame's plan already has the obsolete row";
  // All ticked: none.
  p.click(&p.u->selectAll);
  EXPECT_THAT(p.ticks(), ElementsAre(false, false, false, false, false));
  EXPECT_EQ(p.iconOn("Select all")->ptr, &icCheckBoxOutline);
  EXPECT_TRUE(p.p->Empty());
  // None ticked: all.
  p.click(&p.u->selectAll);
  EXPECT_THAT(p.ticks(), ElementsAre(true, true, true, true, true));
}

TEST(UpdatesPane, ClickingTheTitleAreaFlipsLikeTheBox) {
  Pane p;
  p.click(&p.row("games-arcade").row);
  EXPECT_FALSE(p.row("games-arcade").checked);
  EXPECT_EQ(p.iconOn("Arcade")->ptr, &icCheckBoxOutline);
  p.click(&p.row("games-arcade").check);
  EXPECT_TRUE(p.row("games-arcade").checked);
  p.click(&p.row("old-x").row);
  EXPECT_TRUE(p.row("old-x").checked);
  ASSERT_NE(p.p, nullptr);
  EXPECT_EQ(p.p->Remove.size(), 1u);

  // The box and the body clicked in one frame: two flips.
  std::vector<ui::InputEvent> ev = testing::click(testing::areaOf(p.f.host, &p.row("games-small").check));
  // Both areas come from the same earlier frame and both clicks go into one. The row goes from
  // ticked to unticked and back, so losing just one of the flips would show.
  for (auto e : testing::click(testing::areaOf(p.f.host, &p.row("games-small").row))) ev.push_back(e);
  p.frame(ev);
  EXPECT_TRUE(p.row("games-small").checked);
}

TEST(UpdatesPane, BoxesStayEnabledWhenReadOnly) {
  Pane p;
  p.u->readOnly = "Changes are disabled: The component list is not signed.";
  // readOnly was set after the constructor's frame, so another is drawn before the colours are
  // read.
  p.frame();
  EXPECT_EQ(p.iconOn("Arcade")->color, colAccent);
  EXPECT_EQ(p.iconOn("Select all")->color, colAccent);
  p.click(&p.row("games-arcade").check);
  EXPECT_FALSE(p.row("games-arcade").checked);
  p.click(&p.u->selectAll);
  EXPECT_THAT(p.ticks(), ElementsAre(true, true, true, true, true));
}

TEST(UpdatesPane, FocusedRowBodyShowsTheRing) {
  Pane p;
  p.f.host.router().SetFocus(&p.row("games-arcade").row);
  p.frame();
  const DumpItem* t = testing::findText(p.last, "Arcade");
  int rings = 0;
  for (const DumpItem& d : p.last)
    if (d.kind == DumpItem::Stroke && d.color == colBlue && d.width > 0) {
      ++rings;
      // The ring surrounds the row body, so it starts no lower and no further right than the
      // title.
      EXPECT_LE(d.rect.y0, t->rect.y0);
      EXPECT_LE(d.rect.x0, t->rect.x0);
    }
  EXPECT_EQ(rings, 1);
  // Space on the focused body flips it, as a click does.
  p.frame({testing::key(ui::Key::Space)});
  EXPECT_FALSE(p.row("games-arcade").checked);
}

TEST(UpdatesPane, NothingToUpdateShowsOnlyTheCentredText) {
  Pane p(upToDate());
  EXPECT_THAT(testing::texts(p.last),
              ElementsAre("Everything is up to date", "There are no updates for your installed components."));
  EXPECT_THAT(testing::ofKind(p.last, DumpItem::Icon), IsEmpty());
  const DumpItem* title = testing::findText(p.last, "Everything is up to date");
  const DumpItem* line = testing::findText(p.last, "There are no updates for your installed components.");
  EXPECT_NEAR((title->rect.x0 + title->rect.x1) / 2, 450, 2);
  EXPECT_NEAR((line->rect.x0 + line->rect.x1) / 2, 450, 2);
  // The two lines are centred as one block: from the title's top to the second line's bottom, the
  // middle lies at half of the height of 500.
  EXPECT_NEAR((title->rect.y0 + line->rect.y1) / 2, 250, 3);
  EXPECT_EQ(line->rect.y0 - title->rect.y1, 6);
  EXPECT_TRUE(title->text == "Everything is up to date");
  // Clicks where "Select all" would be do nothing.
  p.frame(testing::click({16, 10, 36, 30}));
  EXPECT_THAT(p.m().updates, IsEmpty());
}

}  // namespace
}  // namespace mw::gui
