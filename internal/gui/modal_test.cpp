// The dialog without a window: whole frames of the window with a dialog open,
// keys and clicks injected, what is on screen read from the frame dump.
#include "gui/modal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/core.hpp"
#include "gui/frame.hpp"
#include "gui/kit.hpp"
#include "gui/frames_test.hpp"

namespace mw::gui {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ui::DumpItem;
using ui::Key;
namespace gt = mw::gui::testing;

// The window's UI on a window-less host, with a page under the dialog. The chosen indices are
// collected in picks, in order.
struct Win {
  gt::Frames f;
  std::unique_ptr<UI> u;
  std::vector<int> picks;

  Win() {
    Options o;
    o.Version = "1.0";
    u = newUI(nullptr, std::move(o));
    f.size = {900, 600};
    u->screen = screenFatal;  // a page with buttons under the dialog
    u->fatalTitle = "Page title";
  }
  // Runs before the members are destroyed, so shutdown still finds the UI and the host whole.
  ~Win() { u->shutdown(); }

  // The returned reference points into u->modal and dangles as soon as a choice closes the dialog.
  // Without pick, onPick stays an empty function.
  modal& open(std::vector<std::string> labels, int enter, int escape, std::vector<std::string> body = {"Body."},
              bool pick = true) {
    std::function<void(int)> onPick;
    if (pick) onPick = [this](int i) { picks.push_back(i); };
    u->modal = newModal("Dialog title", std::move(body), std::move(labels), onPick);
    u->modal->enter = enter;
    u->modal->escape = escape;
    return *u->modal;
  }
  // Goes through the layout of the whole window, so the dump also holds the page under the dialog.
  std::vector<DumpItem> frame(std::vector<ui::InputEvent> ev = {}) {
    return f.Run([&](ui::Context& g) { return layout(*u, g); }, std::move(ev));
  }
  ui::Rect area(const void* tag) const { return gt::areaOf(f.host, tag); }
};

ui::InputEvent keyUp(Key k) { return {.kind = ui::InputEvent::KeyRelease, .key = k}; }

// An index of -1 means that the key chooses nothing. In the last case Escape first sets the choice
// to 1, then Return overwrites it with the dialog's enter, -1, and the dialog stays open. Releases
// and presses with a modifier are skipped before they can set anything.
TEST(Modal, KeysChooseByTheDialogsEnterAndEscape) {
  struct Dialog {
    const char* name;
    int enter, escape;
  };
  const Dialog confirm{"confirm", 0, 1}, alert{"alert", 0, 0}, question{"question", -1, -1},
      uninstall{"uninstall", -1, 1};
  struct Case {
    Dialog d;
    std::vector<ui::InputEvent> keys;
    int want;  // -1: stays open
  } cases[] = {
      {confirm, {gt::key(Key::Escape)}, 1},
      {confirm, {gt::key(Key::Return)}, 0},
      {confirm, {gt::key(Key::Enter)}, 0},
      {confirm, {gt::key(Key::Return, ui::ModShift)}, -1},
      {confirm, {gt::key(Key::Enter, ui::ModShift)}, -1},
      {confirm, {gt::key(Key::Escape, ui::ModCtrl)}, -1},
      {confirm, {keyUp(Key::Escape), keyUp(Key::Return)}, -1},
      {confirm, {gt::key(Key::Space)}, -1},
      {confirm, {gt::key(Key::Escape), gt::key(Key::Return)}, 0},  // the last press decides
      {confirm, {gt::key(Key::Return), gt::key(Key::Escape)}, 1},
      {alert, {gt::key(Key::Return)}, 0},
      {alert, {gt::key(Key::Enter)}, 0},
      {alert, {gt::key(Key::Escape)}, 0},
      {question, {gt::key(Key::Return)}, -1},
      {question, {gt::key(Key::Escape)}, -1},
      {uninstall, {gt::key(Key::Return)}, -1},
      {uninstall, {gt::key(Key::Enter)}, -1},
      {uninstall, {gt::key(Key::Escape)}, 1},
      {uninstall, {gt::key(Key::Escape), gt::key(Key::Return)}, -1},  // the last press can set none
  };
  for (const Case& c : cases) {
    // The names repeat, so the position in the array tells the cases apart.
    SCOPED_TRACE(std::string(c.d.name) + " case " + std::to_string(&c - cases));
    Win w;
    w.open({"OK", "Cancel"}, c.d.enter, c.d.escape);
    w.frame();
    auto d = w.frame(c.keys);
    if (c.want < 0) {
      EXPECT_NE(w.u->modal, nullptr);
      EXPECT_TRUE(w.picks.empty());
      EXPECT_THAT(gt::texts(d), Contains("Dialog title"));
    } else {
      EXPECT_EQ(w.u->modal, nullptr);
      EXPECT_THAT(w.picks, ElementsAre(c.want));
      EXPECT_THAT(gt::texts(d), Not(Contains("Dialog title")));  // nothing drawn for it in that frame
      // The closing frame draws no dialog, so another one has to be requested to bring the page
      // back to normal.
      EXPECT_TRUE(w.f.host.NextFrame().has_value());
    }
  }
}

// An empty std::function throws when called, so the dialog has to close without calling it.
TEST(Modal, AlertWithoutOnPickClosesWithItsButton) {
  Win w;
  w.open({"OK"}, 0, 0, {"Something failed."}, false);
  auto d = w.frame();
  EXPECT_THAT(gt::texts(d), Contains("Something failed."));
  w.frame(gt::click(w.area(&w.u->modal->btns[0])));
  EXPECT_EQ(w.u->modal, nullptr);
}

// In the first round Escape sets the choice to 2, then the scan of the buttons overwrites it with
// 1, although the key came after the click.
TEST(Modal, AClickWinsOverAKeyAndTheLaterButtonWins) {
  Win w;
  modal& m = w.open({"Retry", "Skip", "Abort"}, 0, 2);
  w.frame();
  std::vector<ui::InputEvent> ev = gt::click(w.area(&m.btns[1]));
  ev.push_back(gt::key(Key::Escape));
  w.frame(ev);
  EXPECT_THAT(w.picks, ElementsAre(1));

  // The first dialog is gone by now, and m with it, so the second round needs its own reference.
  modal& m2 = w.open({"Retry", "Skip", "Abort"}, 0, 2);
  w.frame();
  // The last button is clicked first in time and the first button after it. The scan goes by
  // index, so 2 still wins over 0.
  ev = gt::click(w.area(&m2.btns[2]));
  auto more = gt::click(w.area(&m2.btns[0]));
  ev.insert(ev.end(), more.begin(), more.end());
  w.frame(ev);
  EXPECT_THAT(w.picks, ElementsAre(1, 2));  // buttons are looked at in order: the later one wins
}

TEST(Modal, PageBelowTakesNoInputAndTheOutsideDoesNotClose) {
  Win w;
  w.frame();
  // Taken while no dialog is open: under a dialog the page's buttons have no area to look up.
  const ui::Rect quit = w.area(&w.u->quitBtn);
  ASSERT_FALSE(quit.Empty());
  w.open({"OK"}, 0, 0);
  // The click arrives in the very frame that first shows the dialog, when the latest areas still
  // come from the live page. It must not reach Quit even then.
  w.frame(gt::click(quit));  // the page's Quit lies under the scrim
  EXPECT_FALSE(w.u->quit);
  EXPECT_NE(w.u->modal, nullptr);
  EXPECT_TRUE(w.area(&w.u->quitBtn).Empty());
  w.frame(gt::click({0, 0, 4, 4}));  // the darkened corner
  EXPECT_NE(w.u->modal, nullptr);
}

// alert stores its own dialog in the field. If the field were cleared after onPick, that new
// dialog would be thrown away; sawEmpty checks the order directly.
TEST(Modal, OnPickRunsAfterTheFieldIsClearedAndMayOpenTheNext) {
  Win w;
  bool sawEmpty = false;
  w.u->modal = newModal("First", {}, {"Go"}, [&](int) {
    sawEmpty = w.u->modal == nullptr;
    w.u->alert("Could not start Marblewick", base::Error::New("no launcher"));
  });
  w.u->modal->enter = 0;
  w.frame();
  w.frame({gt::key(Key::Return)});
  EXPECT_TRUE(sawEmpty);
  ASSERT_NE(w.u->modal, nullptr);
  EXPECT_EQ(w.u->modal->title, "Could not start Marblewick");
  // The Return that closed the first does not close the second.
  auto d = w.frame();
  // The dialog shows the error text as a sentence, with a capital and a full stop.
  EXPECT_THAT(gt::texts(d), Contains("No launcher."));
}

// The box is 540 wide at most and leaves 48 of the window's width free: 588 - 48 = 540 is the
// narrowest window with the full width, and 500 - 48 gives 452, starting at x = 24.
TEST(Modal, ScrimBoxAndButtonsAtTheRight) {
  struct Case {
    int window, boxWidth;
  } cases[] = {{900, 540}, {588, 540}, {500, 452}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    Win w;
    w.f.size = {c.window, 500};
    modal& m = w.open({"Apply changes", "Cancel"}, 0, 1);
    auto d = w.frame();
    const auto fills = gt::ofKind(d, DumpItem::Fill);
    auto scrim = std::find_if(fills.begin(), fills.end(), [](const DumpItem& it) { return it.color == colScrim; });
    ASSERT_NE(scrim, fills.end());
    EXPECT_EQ(scrim->rect, (ui::Rect{0, 0, c.window, 500}));
    // The radius is part of the search because white alone could also match a fill of the page.
    auto box = std::find_if(fills.begin(), fills.end(),
                            [](const DumpItem& it) { return it.color == colWhite && it.radius == 6; });
    ASSERT_NE(box, fills.end());
    EXPECT_EQ(box->rect.W(), c.boxWidth);
    EXPECT_EQ(box->rect.x0, (c.window - c.boxWidth) / 2);
    // One pixel of slack for an odd remainder when the free height is halved.
    EXPECT_NEAR(box->rect.y0, 500 - box->rect.y1, 1);  // centred both ways
    // Title inset 22, buttons at the right end, 22 inside the box.
    EXPECT_EQ(gt::findText(d, "Dialog title")->rect.x0, box->rect.x0 + 22);
    const ui::Rect ok = w.area(&m.btns[0]), cancel = w.area(&m.btns[1]);
    EXPECT_EQ(cancel.x1, box->rect.x1 - 22);
    // The buttons keep the order of their labels from left to right, so the primary one is not at
    // the edge.
    EXPECT_EQ(cancel.x0 - ok.x1, 8);
    EXPECT_EQ(cancel.y1, box->rect.y1 - 22);
  }
}

// Exactly four leading spaces are turned into an inset of 16 and cut from the text, so the line is
// found without them. Three spaces stay part of the text and give no inset.
TEST(Modal, FourSpacesIndentAndThreeDoNot) {
  Win w;
  w.open({"OK"}, 0, 0, {"Plain line", "    Indented line", "   Three spaces"});
  auto d = w.frame();
  const DumpItem* plain = gt::findText(d, "Plain line");
  const DumpItem* indented = gt::findText(d, "Indented line");
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(indented, nullptr);
  EXPECT_EQ(indented->rect.x0 - plain->rect.x0, 16);
  EXPECT_EQ(gt::findText(d, "    Indented line"), nullptr);
  const DumpItem* three = gt::findText(d, "   Three spaces");
  ASSERT_NE(three, nullptr);
  EXPECT_LT(three->rect.x0 - plain->rect.x0, 16);
}

TEST(Modal, LongBodyScrollsWhileTitleAndButtonsStay) {
  Win w;
  std::vector<std::string> body;
  for (int i = 0; i < 60; ++i) body.push_back("Line " + std::to_string(i));
  modal& m = w.open({"OK"}, 0, 0, body);
  auto d = w.frame();
  const ui::Rect title = gt::findText(d, "Dialog title")->rect;
  const ui::Rect ok = w.area(&m.btns[0]);
  const ui::Rect first = gt::findText(d, "Line 0")->rect;
  EXPECT_EQ(gt::findText(d, "Line 59"), nullptr);
  // The body is at most 330 high between the title's gap and the buttons' gap.
  EXPECT_LE(ok.y0 - 18 - (title.y1 + 12), 330 + 2);
  // The lower bound shows that the long body really fills its share; a collapsed list would pass
  // the upper one.
  EXPECT_GE(ok.y0 - 18 - (title.y1 + 12), 300);

  // Scrolls well past the end of the 60 lines, so the list has to stop with its last line in view.
  // Title and buttons lie outside the list and must not move by a pixel.
  ui::InputEvent wheel{.kind = ui::InputEvent::Scroll, .pos = {first.x0 + 4, first.y0 + 40}, .scroll = 2000};
  d = w.frame({wheel});
  d = w.frame();
  EXPECT_EQ(gt::findText(d, "Line 0"), nullptr);
  EXPECT_NE(gt::findText(d, "Line 59"), nullptr);
  EXPECT_EQ(gt::findText(d, "Dialog title")->rect, title);
  EXPECT_EQ(w.area(&m.btns[0]), ok);
}

// The window is lower than the 330 the body may take, so that limit alone would push the buttons
// out. The body gets the height left after title, gaps and buttons instead.
TEST(Modal, ShortWindowKeepsTheButtonsInside) {
  Win w;
  w.f.size = {480, 320};
  std::vector<std::string> body(60, "A line of the body.");
  modal& m = w.open({"Retry", "Abort"}, -1, -1, body);
  w.frame();
  const ui::Rect ok = w.area(&m.btns[0]);
  ASSERT_FALSE(ok.Empty());
  EXPECT_LE(ok.y1, 320);
}

}  // namespace
}  // namespace mw::gui
