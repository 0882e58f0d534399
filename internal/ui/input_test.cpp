/*
 * Runs clickables, radio buttons, a modal layer and a loader through whole frames without a
 * window, then checks who holds the focus, how many clicks were counted and whether another frame
 * was asked for. Events are routed by the areas the previous frame recorded, so the tests that
 * send input first run a frame without events. Within a frame the layout function reads clicks
 * before it lays the widgets out, as a screen does. Focus and clicks are tied to the address of a
 * clickable, so the objects must stay in place between frames.
 */
#include "ui/input.hpp"

#include <gtest/gtest.h>

#include "ui/frames_test.hpp"

namespace mw::ui {
namespace {

using testing::box;
using testing::Frames;
using testing::key;
using testing::press;
using testing::release;

// Three clickables in a row: A rigid, B flexible, C rigid (and optionally
// disabled). B is laid out after C, but must come before it in Tab order.
struct Row {
  // Their addresses are the tags that the router's focus is compared with, so a Row must not be
  // copied or moved between the frames of one test.
  Clickable a, b, c;
  bool cDisabled = false;
  // Running totals over every frame the Row has been laid out in, not counts for the last frame.
  int clicksA = 0, clicksB = 0, clicksC = 0;
  void layout(Context& gtx) {
    clicksA += a.Clicks(gtx);
    clicksB += b.Clicks(gtx);
    // Clicks are read outside the flex, so the disabled mode has to be applied here as well as in
    // c's layout below.
    Context cg = cDisabled ? gtx.Disabled() : gtx;
    clicksC += c.Clicks(cg);
    // In 300 px the row places a at x 0 to 50, b at 50 to 250 and c at 250 to 300, all 20 px high;
    // the pointer positions in the tests rely on this.
    Context g = gtx.With(Constraints::Loose({300, 50}));
    Flex{}.Layout(g, {Rigid([&](Context& x) { return a.Layout(x, box(50, 20, 1)); }),
                      Flexed(1, [&](Context& x) { return b.Layout(x, box(0, 20, 2)); }),
                      Rigid([&](Context& x) {
                        Context y = cDisabled ? x.Disabled() : x;
                        return c.Layout(y, box(50, 20, 3));
                      })});
  }
};

struct FocusStep {
  std::vector<InputEvent> events;
  const char* wantFocus;  // "a", "b", "c" or "" for none
};

// Any other name gives null, the router's value for no focus.
const void* tagOf(Row& r, const std::string& n) {
  if (n == "a") return &r.a;
  if (n == "b") return &r.b;
  if (n == "c") return &r.c;
  return nullptr;
}

TEST(Focus, TabOrderFollowsChildOrder) {
  Row r;
  Frames f;
  f.Run([&](Context& g) { r.layout(g); });  // areas for the next frame
  const std::vector<FocusStep> steps = {
      {{key(Key::Tab)}, "a"},
      {{key(Key::Tab)}, "b"},
      {{key(Key::Tab)}, "c"},
      {{key(Key::Tab)}, "a"},  // wraps
      {{key(Key::Tab, ModShift)}, "c"},
      {{key(Key::Tab, ModShift)}, "b"},
      {{key(Key::Tab, 0, false)}, "b"},  // releases do nothing
      {{key(Key::Tab, ModCtrl)}, "b"},   // not a traversal key with Ctrl
  };
  // The steps share one Row and one Frames, so each starts from the focus the step before left;
  // moving a step changes what the later ones must expect.
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    f.Run([&](Context& g) { r.layout(g); }, s.events);
    EXPECT_EQ(f.host.router().Focus(), tagOf(r, s.wantFocus));
  }
}

struct ActivationCase {
  const char* name;
  InputEvent ev;
  int wantClicks;
};

// A fresh Row and Frames for each case keep clicks and focus from leaking into the next one.
TEST(Focus, ActivationOfTheFocusedClickable) {
  const std::vector<ActivationCase> cases = {
      {"space", key(Key::Space), 1},
      {"return", key(Key::Return), 1},
      {"keypad enter", key(Key::Enter), 1},
      {"space release", key(Key::Space, 0, false), 0},
      {"shift space", key(Key::Space, ModShift), 0},
      {"ctrl return", key(Key::Return, ModCtrl), 0},
      {"other key", key(LetterKey('x')), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Row r;
    Frames f;
    f.Run([&](Context& g) { r.layout(g); });
    f.Run([&](Context& g) { r.layout(g); }, {key(Key::Tab), key(Key::Tab)});  // focus on b
    ASSERT_EQ(f.host.router().Focus(), &r.b);
    f.Run([&](Context& g) { r.layout(g); }, {c.ev});
    // The total equals the clicks from this one key, since the two frames before it add none.
    EXPECT_EQ(r.clicksB, c.wantClicks);
    EXPECT_EQ(r.clicksA + r.clicksC, 0);
  }
}

TEST(Focus, KeysWithoutFocusActivateNothing) {
  Row r;
  Frames f;
  f.Run([&](Context& g) { r.layout(g); });
  f.Run([&](Context& g) { r.layout(g); }, {key(Key::Space), key(Key::Return)});
  EXPECT_EQ(r.clicksA + r.clicksB + r.clicksC, 0);
  // The screens still see the keys, not marked as taken.
  auto keys = f.host.router().Keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_FALSE(keys[0].handled);
}

TEST(Focus, DisabledContextTakesNoFocusAndNoInput) {
  Row r;
  Frames f;
  f.Run([&](Context& g) { r.layout(g); });
  // Focus c while enabled, then disable it: the focus goes.
  f.Run([&](Context& g) { r.layout(g); }, {key(Key::Tab, ModShift)});
  // Nothing had the focus, so Shift+Tab began at the end of the order and reached c in one step.
  ASSERT_EQ(f.host.router().Focus(), &r.c);
  r.cDisabled = true;
  f.Run([&](Context& g) { r.layout(g); });
  // That frame had no events: the focus goes because c recorded no focus area, not because a key
  // or the pointer moved it.
  EXPECT_EQ(f.host.router().Focus(), nullptr);
  // Traversal skips it.
  f.Run([&](Context& g) { r.layout(g); }, {key(Key::Tab), key(Key::Tab), key(Key::Tab)});
  // Only a and b are left in the order, so three Tabs go a, b and back to a.
  EXPECT_EQ(f.host.router().Focus(), &r.a);
  // A pointer click on it does nothing.
  f.Run([&](Context& g) { r.layout(g); }, {press(260, 10), release(260, 10)});
  EXPECT_EQ(r.clicksC, 0);
}

TEST(Pointer, ClickNeedsPressAndReleaseInside) {
  Row r;
  Frames f;
  f.Run([&](Context& g) { r.layout(g); });
  f.Run([&](Context& g) { r.layout(g); }, {press(10, 10), release(12, 12)});
  EXPECT_EQ(r.clicksA, 1);
  f.Run([&](Context& g) { r.layout(g); }, {press(10, 10), release(100, 10)});  // released over b
  EXPECT_EQ(r.clicksA, 1);
  EXPECT_EQ(r.clicksB, 0);
  // Press and release in separate frames still count.
  f.Run([&](Context& g) { r.layout(g); }, {press(100, 10)});
  f.Run([&](Context& g) { r.layout(g); }, {release(100, 10)});
  // The press has to be remembered between the two frames for the release to complete a click.
  EXPECT_EQ(r.clicksB, 1);
}

TEST(Pointer, ClickTakesTheFocusAway) {
  Row r;
  Frames f;
  f.Run([&](Context& g) { r.layout(g); });
  f.Run([&](Context& g) { r.layout(g); }, {key(Key::Tab)});
  ASSERT_EQ(f.host.router().Focus(), &r.a);
  f.Run([&](Context& g) { r.layout(g); }, {press(100, 10), release(100, 10)});
  // The press landed on b, yet b does not get the focus either: a pointer click clears it rather
  // than moving it.
  EXPECT_EQ(f.host.router().Focus(), nullptr);
}

TEST(Modal, PageUnderADialogTakesNoInput) {
  Clickable page, dialog;
  int pageClicks = 0, dialogClicks = 0;
  Frames f;
  auto layout = [&](Context& gtx) {
    // The caller disables this read itself, because it happens before ModalLayer runs.
    pageClicks += page.Clicks(gtx.Disabled());
    dialogClicks += dialog.Clicks(gtx);
    ModalLayer(gtx, [&](Context& g) { return page.Layout(g, box(400, 300, 1)); },
               [&](Context& g) { return Center(g, [&](Context& c) { return dialog.Layout(c, box(100, 50, 2)); }); });
  };
  f.Run(layout);
  f.Run(layout, {press(10, 10), release(10, 10), press(200, 150), release(200, 150)});
  // Centred in 400 × 300, the dialog covers x 150 to 250 and y 125 to 175, so the click at (10,
  // 10) falls on the page only and the one at (200, 150) on the dialog.
  EXPECT_EQ(pageClicks, 0);
  EXPECT_EQ(dialogClicks, 1);
  f.Run(layout, {key(Key::Tab)});
  EXPECT_EQ(f.host.router().Focus(), &dialog);
  f.Run(layout, {key(Key::Tab)});
  EXPECT_EQ(f.host.router().Focus(), &dialog);  // the only focusable
}

TEST(Radio, TabTabSpaceSelectsTheSecondOption) {
  Theme th;
  RadioGroup g;
  g.value = "stable";
  Frames f;
  bool changed = false;
  auto layout = [&](Context& gtx) {
    // Update comes first in the expression so that it runs on every frame; the other way round, ||
    // would skip it once changed is true.
    changed = g.Update(gtx) || changed;
    Flex{}.Layout(gtx, {Rigid([&](Context& c) { return RadioButton(th, g, "stable", "Stable").Layout(c); }),
                        Rigid([&](Context& c) { return RadioButton(th, g, "development", "Development").Layout(c); }),
                        Rigid([&](Context& c) { return RadioButton(th, g, "custom", "Custom URL").Layout(c); })});
  };
  f.Run(layout);
  f.Run(layout, {key(Key::Tab)});
  f.Run(layout, {key(Key::Tab)});
  f.Run(layout, {key(Key::Space)});
  f.Run(layout);
  // The first Tab focuses "stable" without selecting it and the second moves on, so the value
  // changes only with Space.
  EXPECT_EQ(g.value, "development");
  EXPECT_TRUE(changed);
}

TEST(Redraw, WidgetsAskForFrames) {
  Frames f;
  f.Run([&](Context&) {});
  EXPECT_FALSE(f.host.NextFrame());
  Theme th;
  f.Run([&](Context& gtx) { Loader(th).Layout(gtx); });
  ASSERT_TRUE(f.host.NextFrame());
  // Strictly later than the frame's own time, unlike Redraw(), which asks for Now().
  EXPECT_GT(*f.host.NextFrame(), f.host.Now());
}

}  // namespace
}  // namespace mw::ui
