/*
 * Checks the kit's palette, theme, assets, text styles and widget builders without opening a
 * window. The drawing tests lay a widget out in a Frames host and read the returned dump: fills,
 * strokes, icons and texts with their rectangles and colours, in drawing order. The host runs at
 * scale 1 on 600 x 400, so one dp is one pixel and the expected numbers are the dp values
 * themselves. Tests with input run a plain frame first, so that the widget is laid out before
 * events are aimed at it, and reuse one host because focus lives on between frames.
 */
#include "gui/kit.hpp"

#include <gtest/gtest.h>

#include "gui/frames_test.hpp"
#include "ui/host.hpp"

namespace mw::gui {
namespace {

using ui::DumpItem;
using ui::InputEvent;
using ui::Key;
using ui::Rect;

using testing::Frames;
using testing::key;
using testing::ofKind;
using testing::press;
using testing::release;

// The first check spells out the channels: 0xDD0428 shifted by 16 gives 0xDD, by 8 and cut to a
// byte 0x04, and the low byte is 0x28. The checks that compare with rgb itself would not notice
// swapped channels. The scrim is written out because rgb can only give alpha 255.
TEST(Palette, ExactValues) {
  EXPECT_EQ(rgb(0xDD0428), (Color{0xDD, 0x04, 0x28, 0xFF}));
  EXPECT_EQ(colAccent, rgb(0xDD0428));
  EXPECT_EQ(colAccentPale, rgb(0xE85971));
  EXPECT_EQ(colText, rgb(0x1F1F1F));
  EXPECT_EQ(colMuted, rgb(0x666666));
  EXPECT_EQ(colLine, rgb(0xDEDEDE));
  EXPECT_EQ(colPanel, rgb(0xF4F4F4));
  EXPECT_EQ(colSelected, rgb(0xFCE6E9));
  EXPECT_EQ(colGreen, rgb(0x2E7D32));
  EXPECT_EQ(colAmber, rgb(0x9A5B00));
  EXPECT_EQ(colBlue, rgb(0x1565C0));
  EXPECT_EQ(colBanner, rgb(0xFFF4CE));
  EXPECT_EQ(colScrim, (Color{0, 0, 0, 0x70}));
  EXPECT_EQ(colWhite, rgb(0xFFFFFF));
  EXPECT_EQ(colButton, rgb(0xE8E8E8));
}

TEST(Theme, Values) {
  Theme th = newTheme();
  EXPECT_EQ(th.fg, colText);
  EXPECT_EQ(th.contrastBg, colAccent);
  EXPECT_EQ(th.contrastFg, colWhite);
  EXPECT_EQ(th.bg, colWhite);
  EXPECT_EQ(th.textSize, 14);
  EXPECT_EQ(th.fonts.faces.size(), 3u);
}

TEST(Assets, LogoAndIcons) {
  ui::Image logo = loadLogo();
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->w, 550);
  EXPECT_EQ(logo->h, 180);
  // A pixel takes four bytes with the alpha last, so index 3 belongs to the first pixel.
  EXPECT_EQ(logo->rgba[3], 0);  // transparent corner
  // The 48 x 48 view box matters below: a mask rasterized at 48 has one sample per icon unit.
  for (const ui::Icon* ic : {&icCheckBox, &icCheckBoxOutline, &icIndeterminate, &icChevronRight, &icExpandMore}) {
    EXPECT_EQ(ic->maxX - ic->minX, 48);
    EXPECT_EQ(ic->maxY - ic->minY, 48);
  }
  // Real cut-outs: the check mark and the bar are holes in the filled box.
  auto m = icCheckBox.Rasterize(48);
  // The mask is stored row by row, one coverage byte per sample: (20, 29) is index 29 * 48 + 20 =
  // 1412. The bounds 250 and 5 leave a little room for rounding in the rasterizer.
  auto at = [&](const std::vector<uint8_t>& mm, int x, int y) { return mm[static_cast<size_t>(y) * 48 + x]; };
  EXPECT_GT(at(m, 10, 10), 250);  // filled corner area
  EXPECT_LT(at(m, 20, 29), 5);    // on the check mark
  auto p = icIndeterminate.Rasterize(48);
  EXPECT_LT(at(p, 24, 24), 5);    // the bar
  EXPECT_GT(at(p, 24, 14), 250);  // above it
  auto e = icCheckBoxOutline.Rasterize(48);
  EXPECT_LT(at(e, 24, 24), 5);  // an outline only
  EXPECT_GT(at(e, 24, 8), 250);
}

// EXPECT_DEATH runs the call in a child process, so stopping the program does not end the test
// run, and it matches the message on stderr. The second array differs from the good one in its
// fourth byte alone; the third keeps the first four bytes right, so its failure comes from what
// follows them.
TEST(Assets, MustIconStopsOnBrokenData) {
  static const uint8_t good[] = {0x89, 'I', 'V', 'G', 0x00};
  EXPECT_EQ(mustIcon(good).Paths().size(), 0u);
  static const uint8_t bad[] = {0x89, 'I', 'V', 'X', 0x00};
  EXPECT_DEATH(mustIcon(bad), "invalid IconVG data");
  static const uint8_t badMeta[] = {0x89, 'I', 'V', 'G', 0x02, 0x0A, 0x00, 0x50};
  EXPECT_DEATH(mustIcon(badMeta), "invalid IconVG data");
}

// The character that ends the run stays in the text: colon, double quote, tab and space each have
// a case. An empty run is removed too ("a?h=" gives "a"), while another parameter such as "?x=1"
// is left alone. The run of 200000 characters would overflow the stack of a matcher that recurses
// per character.
TEST(CacheBust, RemovesTheQuery) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"get https://h/a.zip?h=12ab: failed", "get https://h/a.zip: failed"},
      {"\"https://h/a.zip?h=xy\" x", "\"https://h/a.zip\" x"},
      {"a?h=1\tb?h=2 c", "a\tb c"},
      {"no query here", "no query here"},
      {"?x=1", "?x=1"},
      {"a?h=", "a"},
      {"x" + std::string("?h=") + std::string(200000, 'f') + " y", "x y"},
  };
  // The input is cut to 40 characters in the failure message because of the very long case.
  for (const auto& [in, want] : cases) EXPECT_EQ(cacheBustPattern.Strip(in), want) << in.substr(0, 40);
}

// A label is held to one line; a paragraph must not inherit that limit. bold takes its style by
// value, so l keeps the normal weight.
TEST(Labels, Styles) {
  Theme th = newTheme();
  LabelStyle l = lbl(th, "x", colMuted, 12);
  EXPECT_EQ(l.maxLines, 1);
  EXPECT_EQ(l.textSize, 12);
  EXPECT_EQ(l.weight, ui::Weight::Normal);
  EXPECT_EQ(bold(l).weight, ui::Weight::Bold);
  LabelStyle p = para(th, "y", colText);
  EXPECT_EQ(p.maxLines, 0);
  EXPECT_EQ(p.textSize, 14);
}

TEST(Layout, SpringPushesLaterChildrenToTheEnd) {
  Frames f;
  auto d = f.Run([&](Context& g) {
    hrow(g, {ui::Rigid([](Context& c) {
               Context e = c.With(ui::Constraints::Exact({10, 10}));
               return fill(e, colGreen);
             }),
             spring,
             ui::Rigid([](Context& c) {
               Context e = c.With(ui::Constraints::Exact({20, 10}));
               return fill(e, colAmber);
             })});
  });
  auto fills = ofKind(d, DumpItem::Fill);
  ASSERT_EQ(fills.size(), 2u);
  // The spring gets 600 - 10 - 20 = 570, which puts the second box at x = 580. It draws nothing
  // itself, hence two fills and not three.
  EXPECT_EQ(fills[1].rect, (Rect{580, 0, 600, 10}));
}

// The fixed child returns its minimum, 120 wide and 0 high, so the gap starts at the top and the
// line at y = 7. Equal minimum and maximum are what force the width on the child.
TEST(Layout, FixedGapLines) {
  Frames f;
  ui::Constraints seen;
  auto d = f.Run([&](Context& g) {
    vcol(g, {fixed(120, [&](Context& c) {
               seen = c.cs;
               return c.cs.min;
             }),
             gap(7), ui::Rigid(hline)});
  });
  EXPECT_EQ(seen.min.x, 120);
  EXPECT_EQ(seen.max.x, 120);
  auto fills = ofKind(d, DumpItem::Fill);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].rect, (Rect{0, 7, 600, 8}));  // 1 dp across the width, below the 7 dp gap
  EXPECT_EQ(fills[0].color, colLine);
}

// A line normally stretches to the maximum. Without a limit that would hand kInf to the parent as
// a size, so the long side falls back to the minimum, here 0.
TEST(Layout, LinesInUnboundedSpaceStayFinite) {
  Frames f;
  Dims h, v;
  f.Run([&](Context& g) {
    Context c = g.With({{0, 0}, {ui::kInf, ui::kInf}});
    h = hline(c);
    v = vline(c);
  });
  EXPECT_EQ(h, (Dims{0, 1}));
  EXPECT_EQ(v, (Dims{1, 0}));
}

// The background learns its size from the widget, yet its fill has to come first in the drawing
// order; painted afterwards it would cover the widget.
TEST(Layout, BgPaintsBehindTheWidget) {
  Frames f;
  auto d = f.Run([&](Context& g) {
    bg(g, colPanel, [](Context& c) {
      Context e = c.With(ui::Constraints::Exact({30, 20}));
      return fill(e, colBlue);
    });
  });
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].color, colPanel);
  EXPECT_EQ(d[0].rect, (Rect{0, 0, 30, 20}));
  EXPECT_EQ(d[1].color, colBlue);
}

// One row of the table below: state and enabled go in, icon and colour are expected.
struct CheckCase {
  int state;
  bool enabled;
  const ui::Icon* icon;
  Color color;
};

// State 2 is checked and 1 is partly checked; any other number, such as 5 or -1, draws the empty
// box. Disabling changes the colour but keeps the icon.
TEST(Checkbox, IconAndColourByState) {
  const std::vector<CheckCase> cases = {
      {2, true, &icCheckBox, colAccent},          {1, true, &icIndeterminate, colAccent},
      {0, true, &icCheckBoxOutline, colMuted},    {5, true, &icCheckBoxOutline, colMuted},
      {-1, true, &icCheckBoxOutline, colMuted},   {2, false, &icCheckBox, rgb(0xB0B0B0)},
      {1, false, &icIndeterminate, rgb(0xB0B0B0)}, {0, false, &icCheckBoxOutline, rgb(0xB0B0B0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Frames f;
    ui::Clickable cl;
    auto d = f.Run([&](Context& g) { checkbox(g, cl, c.state, c.enabled); });
    auto icons = ofKind(d, DumpItem::Icon);
    ASSERT_EQ(icons.size(), 1u);
    // Compared by address: the checkbox has to draw the shared icon objects, not copies of them.
    EXPECT_EQ(icons[0].ptr, c.icon);
    EXPECT_EQ(icons[0].color, c.color);
    EXPECT_EQ(icons[0].rect, (Rect{0, 0, 20, 20}));
  }
}

TEST(Checkbox, DisabledIgnoresClicksAndKeys) {
  Frames f;
  ui::Clickable cl;
  int clicks = 0;
  bool enabled = true;
  auto layout = [&](Context& g) {
    Context c = enabled ? g : g.Disabled();
    clicks += cl.Clicks(c);
    checkbox(g, cl, 0, enabled);
  };
  f.Run(layout);
  EXPECT_EQ(testing::areaOf(f.host, &cl), (Rect{0, 0, 20, 20}));
  f.Run(layout, testing::click(testing::areaOf(f.host, &cl)));
  // Shows that the click does arrive while enabled; without this the unchanged count at the end
  // would prove nothing.
  EXPECT_EQ(clicks, 1);
  enabled = false;
  // A frame with the box disabled comes before the events, so that they do not meet the areas of
  // the enabled layout.
  f.Run(layout);
  f.Run(layout, {press(5, 5), release(5, 5), key(Key::Tab), key(Key::Space)});
  // One more frame would reveal a click that is counted late.
  f.Run(layout);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(f.host.router().Focus(), nullptr);
}

TEST(FocusRing, OnlyAroundTheFocusedClickableAndNeverDisabled) {
  Frames f;
  ui::Clickable a, b;
  bool disabled = false;
  auto layout = [&](Context& gtx) {
    Context g = disabled ? gtx.Disabled() : gtx;
    // Both boxes are passed enabled = true throughout, so in the last part the context alone
    // disables them.
    hrow(g, {ui::Rigid([&](Context& c) { return checkbox(c, a, 2, true); }), gap(10),
             ui::Rigid([&](Context& c) { return checkbox(c, b, 2, true); })});
  };
  auto d = f.Run(layout);
  EXPECT_TRUE(ofKind(d, DumpItem::Stroke).empty());
  // The first Tab reaches a and the second b, which starts at 20 + 10 = 30. The ring shows in the
  // same frame as the keys.
  d = f.Run(layout, {key(Key::Tab), key(Key::Tab)});
  auto rings = ofKind(d, DumpItem::Stroke);
  ASSERT_EQ(rings.size(), 1u);
  EXPECT_EQ(rings[0].rect, (Rect{30, 0, 50, 20}));  // around b, along its inner edge
  EXPECT_EQ(rings[0].color, colBlue);
  EXPECT_EQ(rings[0].width, 2);
  EXPECT_EQ(rings[0].radius, 3);
  // Under a dialog the page is disabled: no ring, and the focus goes.
  disabled = true;
  d = f.Run(layout);
  EXPECT_TRUE(ofKind(d, DumpItem::Stroke).empty());
  EXPECT_EQ(f.host.router().Focus(), nullptr);
}

// A disabled primary button has a pale colour of its own, while a disabled secondary one gets the
// toolkit's faded version of its normal colour.
TEST(Button, PrimarySecondaryAndDisabled) {
  struct Case {
    const char* name;
    bool primary, enabled;
    Color fill, text;
    bool takesInput;
  };
  const Color fadedGrey = ui::DisabledColor(colButton);
  const std::vector<Case> cases = {
      {"primary", true, true, colAccent, colWhite, true},
      {"secondary", false, true, colButton, colText, true},
      {"disabled primary", true, false, colAccentPale, colWhite, false},
      {"disabled secondary", false, false, fadedGrey, rgb(0x9E9E9E), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frames f;
    ui::Clickable cl;
    int clicks = 0;
    auto layout = [&](Context& g) {
      clicks += cl.Clicks(c.enabled ? g : g.Disabled());
      btn(f.th, cl, "Continue", c.primary, c.enabled)(g);
    };
    auto d = f.Run(layout);
    auto fills = ofKind(d, DumpItem::Fill);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].color, c.fill);
    EXPECT_EQ(fills[0].radius, 4);
    auto texts = ofKind(d, DumpItem::Text);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, "Continue");
    EXPECT_EQ(texts[0].color, c.text);
    // Inset 8 dp above and below, 16 dp left and right.
    EXPECT_EQ(texts[0].rect.x0 - fills[0].rect.x0, 16);
    EXPECT_EQ(texts[0].rect.y0 - fills[0].rect.y0, 8);
    f.Run(layout, {press(5, 5), release(5, 5), key(Key::Tab), key(Key::Return)});
    d = f.Run(layout);
    // Two clicks when enabled: one from the pointer and one from Return on the button that Tab has
    // focused.
    EXPECT_EQ(clicks, c.takesInput ? 2 : 0);
    EXPECT_EQ(f.host.router().Focus(), c.takesInput ? &cl : nullptr);
    auto rings = ofKind(d, DumpItem::Stroke);
    EXPECT_EQ(rings.size(), c.takesInput ? 1u : 0u);
    if (!rings.empty()) {
      EXPECT_EQ(rings[0].color, colBlue);
      EXPECT_EQ(rings[0].width, 2);
      EXPECT_EQ(rings[0].radius, 4);
    }
  }
}

// The background replaces the alpha of the colour and does not scale it: amber at 0x80 still gives
// 0x22, and so does a colour with alpha 0.
TEST(Badge, PaleBackgroundWhateverTheAlpha) {
  for (Color c : {colGreen, colAmber.WithAlpha(0x80), Color{1, 2, 3, 0}}) {
    Frames f;
    auto d = f.Run([&](Context& g) { badge(f.th, "Installed", c)(g); });
    auto fills = ofKind(d, DumpItem::Fill);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].color, c.WithAlpha(0x22));
    EXPECT_EQ(fills[0].radius, 3);
    auto texts = ofKind(d, DumpItem::Text);
    if (c.a == 0) continue;  // an invisible label draws nothing
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rect.x0 - fills[0].rect.x0, 6);
    EXPECT_EQ(texts[0].rect.y0 - fills[0].rect.y0, 1);
    EXPECT_EQ(fills[0].rect.x1 - texts[0].rect.x1, 6);
  }
}

// The insets are 8 at the sides, so the editor runs from 8 to 592 in the 600 wide border, and 7
// above and below, which makes the border 14 higher than the editor.
TEST(TextField, BorderedEditorAtFullWidth) {
  Frames f;
  ui::Editor ed;
  auto d = f.Run([&](Context& g) { textField(f.th, ed, "Search components")(g); });
  auto border = ofKind(d, DumpItem::Stroke);
  ASSERT_EQ(border.size(), 1u);
  EXPECT_EQ(border[0].color, rgb(0xBDBDBD));
  EXPECT_EQ(border[0].width, 1);
  EXPECT_EQ(border[0].radius, 4);
  EXPECT_EQ(border[0].rect.W(), 600);
  auto eds = ofKind(d, DumpItem::Editor);
  ASSERT_EQ(eds.size(), 1u);
  EXPECT_EQ(eds[0].rect.x0, 8);
  EXPECT_EQ(eds[0].rect.y0, 7);
  EXPECT_EQ(eds[0].rect.x1, 592);
  EXPECT_EQ(border[0].rect.H(), eds[0].rect.H() + 14);
  // Tab reaches the editor.
  f.Run([&](Context& g) { textField(f.th, ed, "x")(g); }, {key(Key::Tab)});
  // Focus is tracked by the editor's address, so the different hint in the second frame plays no
  // part.
  EXPECT_EQ(f.host.router().Focus(), &ed);
}

}  // namespace
}  // namespace mw::gui
