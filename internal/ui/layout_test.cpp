/*
 * Lays out plain boxes with the flex, stack, inset, sizing and list layouts and compares where
 * they end up in window pixels. Each box carries a small id that comes back as the red channel of
 * its colour, so a box can be found in the frame's dump by id or the dump's order can be checked.
 * The table tests replace the window's constraints with those of the case and compare the returned
 * size too. The list tests also send wheel and pointer input, which needs an earlier frame to have
 * recorded the list's areas.
 */
#include "ui/layout.hpp"

#include <gtest/gtest.h>

#include "ui/frames_test.hpp"

namespace mw::ui {
namespace {

using testing::box;
using testing::Frames;
using testing::rectOf;

// A box to place, with the size it asks for before constraints apply. Flexible kids in the table
// ask for 0 on the main axis, so their length there can only come from their share.
struct Kid {
  bool flexed;
  float weight;
  int w, h;
};

struct FlexCase {
  const char* name;
  Axis axis;
  Align align;
  Constraints cs;
  std::vector<Kid> kids;
  std::vector<Rect> want;  // one per child, in window pixels
  // May be larger than what the children cover: with a minimum width of 100, two boxes ending at x
  // 40 still give a row 100 wide.
  Point wantSize;
};

// In the weights case 70 px are free after the rigid child. Weight 1 of 4 is 17.5 px, rounded to
// 18, and the last child gets the remaining 52, so the row ends at exactly 100 with no gap or
// overlap.
TEST(Flex, Table) {
  const std::vector<FlexCase> cases = {
      {"row of rigid children, start aligned", Axis::Horizontal, Align::Start, Constraints::Loose({100, 50}),
       {{false, 0, 30, 10}, {false, 0, 20, 20}}, {{0, 0, 30, 10}, {30, 0, 50, 20}}, {50, 20}},
      {"row centres children vertically", Axis::Horizontal, Align::Middle, Constraints::Loose({100, 50}),
       {{false, 0, 30, 10}, {false, 0, 20, 20}}, {{0, 5, 30, 15}, {30, 0, 50, 20}}, {50, 20}},
      {"row aligns children to the end", Axis::Horizontal, Align::End, Constraints::Loose({100, 50}),
       {{false, 0, 30, 10}, {false, 0, 20, 20}}, {{0, 10, 30, 20}, {30, 0, 50, 20}}, {50, 20}},
      {"weights share the free width, rounding carried", Axis::Horizontal, Align::Start,
       Constraints::Loose({100, 50}), {{false, 0, 30, 10}, {true, 1, 0, 10}, {true, 3, 0, 10}},
       {{0, 0, 30, 10}, {30, 0, 48, 10}, {48, 0, 100, 10}}, {100, 10}},
      {"flexible child between rigid ones keeps its place", Axis::Horizontal, Align::Start,
       Constraints::Loose({100, 50}), {{false, 0, 10, 10}, {true, 1, 0, 10}, {false, 0, 10, 10}},
       {{0, 0, 10, 10}, {10, 0, 90, 10}, {90, 0, 100, 10}}, {100, 10}},
      {"rigid children beyond the width get what is left", Axis::Horizontal, Align::Start,
       Constraints::Loose({50, 50}), {{false, 0, 40, 10}, {false, 0, 40, 10}}, {{0, 0, 40, 10}, {40, 0, 50, 10}},
       {50, 10}},
      {"minimum width is kept", Axis::Horizontal, Align::Start, {{100, 0}, {200, 50}},
       {{false, 0, 20, 10}, {false, 0, 20, 10}}, {{0, 0, 20, 10}, {20, 0, 40, 10}}, {100, 10}},
      {"column with a flexible child takes the height", Axis::Vertical, Align::Start, Constraints::Loose({50, 100}),
       {{false, 0, 10, 30}, {true, 1, 20, 0}}, {{0, 0, 10, 30}, {0, 30, 20, 100}}, {20, 100}},
      {"column centres children horizontally", Axis::Vertical, Align::Middle, Constraints::Loose({50, 100}),
       {{false, 0, 10, 10}, {false, 0, 30, 10}}, {{10, 0, 20, 10}, {0, 10, 30, 20}}, {30, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frames f;
    Point got;
    auto d = f.Run([&](Context& gtx) {
      Context g = gtx.With(c.cs);
      std::vector<FlexChild> kids;
      for (size_t i = 0; i < c.kids.size(); ++i) {
        const Kid& k = c.kids[i];
        // Ids start at 1 and follow child order, so want[i] belongs to id i + 1 in the check
        // below.
        Widget w = box(k.w, k.h, static_cast<uint8_t>(i + 1));
        kids.push_back(k.flexed ? Flexed(k.weight, w) : Rigid(w));
      }
      got = Flex{c.axis, c.align}.Layout(g, std::move(kids));
    });
    EXPECT_EQ(got, c.wantSize);
    // Boxes are looked up by id, so this says nothing about drawing order; DrawsInChildOrder
    // covers that.
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(rectOf(d, static_cast<uint8_t>(i + 1)), c.want[i]) << "child " << i;
  }
}

TEST(Flex, DrawsInChildOrder) {
  // Rigid children are laid out first; the ops must still follow child order
  // (drawing order and, through the areas, focus order).
  Frames f;
  f.Run([&](Context& gtx) {
    Flex{}.Layout(gtx, {Flexed(1, box(5, 5, 1)), Rigid(box(5, 5, 2)), Flexed(1, box(5, 5, 3)), Rigid(box(5, 5, 4))});
  });
  auto d = f.host.Dump();
  // Stops on a wrong count, since the loop below indexes four items.
  ASSERT_EQ(d.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d[i].color.r, i + 1);
}

struct OtherCase {
  const char* name;
  // Pixels per dp. It affects the lengths given to Inset and Sized, while box sizes and
  // constraints are already in pixels.
  float scale;
  Constraints cs;
  std::function<Point(Context&)> layout;
  // Other boxes in a case serve only to shape the layout.
  Rect want;  // of the box with id 1
  Point wantSize;
};

// The first case shows the units: insets of 1, 2, 3 and 4 dp (top, right, bottom, left) at scale 2
// are 2, 4, 6 and 8 px. The 10 px box then starts at (8, 2), and the whole is 8 + 10 + 4 = 22 wide
// and 2 + 10 + 6 = 18 high.
TEST(Layouts, Table) {
  const std::vector<OtherCase> cases = {
      {"inset in dp at scale 2", 2, Constraints::Loose({200, 200}),
       [](Context& g) { return Inset{1, 2, 3, 4}.Layout(g, box(10, 10, 1)); }, {8, 2, 18, 12}, {22, 18}},
      {"inset shrinks the child's limits", 1, Constraints::Exact({50, 40}),
       [](Context& g) { return Inset::Uniform(5).Layout(g, box(100, 100, 1)); }, {5, 5, 45, 35}, {50, 40}},
      {"centred in exact constraints", 1, Constraints::Exact({100, 100}),
       [](Context& g) { return Center(g, box(20, 10, 1)); }, {40, 45, 60, 55}, {100, 100}},
      {"aligned to the south east", 1, Constraints::Exact({100, 100}),
       [](Context& g) { return Aligned(g, Direction::SE, box(20, 10, 1)); }, {80, 90, 100, 100}, {100, 100}},
      {"sized to a width in dp, height left alone", 1.5, Constraints::Loose({300, 300}),
       [](Context& g) { return Sized(g, 40, -1, box(10, 10, 1)); }, {0, 0, 60, 10}, {60, 10}},
      {"sized never exceeds the parent", 1, Constraints::Loose({30, 30}),
       [](Context& g) { return Sized(g, 40, 40, box(10, 10, 1)); }, {0, 0, 30, 30}, {30, 30}},
      {"stack: expanded child covers the stacked one", 1, Constraints::Loose({300, 300}),
       [](Context& g) {
         // The largest stacked size is taken per axis: 40 from the first box and 30 from the
         // second, so the expanded one becomes 40 × 30, the size of neither.
         return Stack{}.Layout(g, {Expanded(box(0, 0, 1)), Stacked(box(40, 20, 2)), Stacked(box(10, 30, 3))});
       },
       {0, 0, 40, 30}, {40, 30}},
      {"stack centres smaller children", 1, Constraints::Loose({300, 300}),
       [](Context& g) { return Stack{Direction::Center}.Layout(g, {Stacked(box(10, 10, 1)), Stacked(box(30, 30, 2))}); },
       {10, 10, 20, 20}, {30, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frames f(c.scale);
    Point got;
    auto d = f.Run([&](Context& gtx) {
      Context g = gtx.With(c.cs);
      got = c.layout(g);
    });
    EXPECT_EQ(got, c.wantSize);
    EXPECT_EQ(rectOf(d, 1), c.want);
  }
}

// An expanded child needs the stacked sizes before it can be laid out, but it must still be drawn
// in its own place, or the background would cover the content.
TEST(Stack, DrawsExpandedBackgroundFirst) {
  Frames f;
  auto d = f.Run([&](Context& gtx) { Stack{}.Layout(gtx, {Expanded(box(0, 0, 1)), Stacked(box(40, 20, 2))}); });
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].color.r, 1);
  EXPECT_EQ(d[1].color.r, 2);
}

TEST(List, LaysOutOnlyVisibleRowsAndClampsScrolling) {
  Frames f;
  f.size = {200, 100};
  List list;
  int calls = 0;
  auto row = [&](Context& g, int i) {
    ++calls;
    // Keeps the id within 1 to 250 so that it fits the 8-bit channel. Rows 250 apart share an id,
    // which does no harm while only a handful are laid out.
    return box(50, 20, static_cast<uint8_t>(i % 250 + 1))(g);
  };
  auto frame = [&](std::vector<InputEvent> ev) {
    // Reset so that calls counts the rows of a single frame.
    calls = 0;
    return f.Run([&](Context& gtx) { list.Layout(gtx, 2000, row); }, std::move(ev));
  };
  frame({});
  // Five rows of 20 px fill the 100 px view; a sixth is allowed, as a scrolled view can show part
  // of a row at both ends.
  EXPECT_LE(calls, 6);
  EXPECT_EQ(list.first, 0);

  // Wheel over the list: routed by the last frame's area.
  frame({{.kind = InputEvent::PointerMove, .pos = {10, 10}}, {.kind = InputEvent::Scroll, .scroll = 30}});
  // 30 px is one whole row of 20 px and 10 px of the next.
  EXPECT_EQ(list.first, 1);
  EXPECT_EQ(list.offset, 10);

  // Far past the end: the last row sits at the bottom.
  auto d = frame({{.kind = InputEvent::Scroll, .scroll = 1e6}});
  // The rows are 40,000 px high in all, so the scroll goes well past the end and is held at 2000 -
  // 5 = 1995. The event has no move with it: the pointer is still where the previous frame put it.
  EXPECT_EQ(list.first, 1995);
  EXPECT_EQ(list.offset, 0);
  EXPECT_EQ(rectOf(d, 1999 % 250 + 1).y1, 100);

  // And back before the start.
  frame({{.kind = InputEvent::Scroll, .scroll = -1e7}});
  EXPECT_EQ(list.first, 0);
  EXPECT_EQ(list.offset, 0);
}

TEST(List, DraggingTheScrollBarMovesByTheWholeList) {
  Frames f;
  f.size = {200, 100};
  List list;
  auto row = [&](Context& g, int i) { return box(50, 20, static_cast<uint8_t>(i % 250 + 1))(g); };
  auto frame = [&](std::vector<InputEvent> ev) { f.Run([&](Context& gtx) { list.Layout(gtx, 2000, row); }, std::move(ev)); };
  frame({});
  // 2,000 rows of 20 px in a 100 px view: 20 px of bar travel is 8,000 px.
  frame({{.kind = InputEvent::PointerMove, .pos = {195, 5}}, testing::press(195, 5),
         {.kind = InputEvent::PointerMove, .pos = {195, 25}}});
  frame({testing::release(195, 25)});
  // 8,000 px is exactly 400 rows, so no offset is left. The travel counts from the press at y 5;
  // taking the pointer's y of 25 instead would give row 500.
  EXPECT_EQ(list.first, 400);
  EXPECT_EQ(list.offset, 0);
}

TEST(List, ClipsRowsToItsArea) {
  Frames f;
  f.size = {200, 100};
  List list;
  list.first = 0;
  list.offset = 5;
  auto d = f.Run([&](Context& gtx) {
    // Half the window's height, so the cut at 50 has to come from the list's own clip and not from
    // the window's edge.
    Context g = gtx.With(Constraints::Loose({200, 50}));
    list.Layout(g, 10, [&](Context& c, int i) { return box(50, 20, static_cast<uint8_t>(i + 1))(c); });
  });
  // With an offset of 5, row 0 spans y -5 to 15, row 1 spans 15 to 35 and row 2 spans 35 to 55;
  // the clip trims the first and the third.
  EXPECT_EQ(rectOf(d, 1), (Rect{0, 0, 50, 15}));   // cut at the top
  EXPECT_EQ(rectOf(d, 3), (Rect{0, 35, 50, 50}));  // cut at the bottom
  // Row 3 would start at y 55, below the list's area, so id 4 must be absent from the dump; the
  // rect of -1s stands for that.
  EXPECT_EQ(rectOf(d, 4), (Rect{-1, -1, -1, -1}));
}

}  // namespace
}  // namespace mw::ui
