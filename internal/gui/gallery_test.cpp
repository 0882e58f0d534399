// Every widget of the kit in a real window (run under Xvfb): screenshots at
// scale 1.0 and 1.5 are kept as test artefacts, the frame dump shows what is
// on screen, and injected events drive focus, activation and the editor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <optional>
#include <thread>

#include "gui/kit.hpp"
#include "gui/texts.hpp"
#include "gui/window_test.hpp"

namespace mw::gui {
namespace {

using namespace testing;
using ui::DumpItem;

// Holds the state of the widgets between frames, while layout builds the widget tree anew from it
// on each call. The tests read the outcome from source, primaryClicks and search, and compare the
// focus with the address of search, so a Gallery has to stay in one place while its window runs.
struct Gallery {
  Theme th = newTheme();
  ui::Image logo = loadLogo();
  ui::RadioGroup source;
  ui::Clickable primary, secondary, primaryOff, secondaryOff;
  // One box for each look that is drawn: empty, partly chosen, checked, and checked but disabled.
  ui::Clickable checks[4];
  ui::Clickable expander;
  ui::Editor search;
  ui::List list;
  int primaryClicks = 0;

  Gallery() { source.value = "stable"; }

  // Clicks and the radio group's changes are taken before anything is drawn, so the frame already
  // shows their result. The children capture their surroundings by reference, which holds because
  // they are laid out before this call returns.
  Dims layout(Context& gtx) {
    primaryClicks += primary.Clicks(gtx);
    source.Update(gtx);
    fill(gtx, colWhite);
    // The style is copied into the child: l is a parameter of this helper and is gone by the time
    // the child is laid out.
    auto label = [&](LabelStyle l) { return ui::Rigid([l](Context& g) { return l.Layout(g); }); };
    auto w = [](Widget x) { return ui::Rigid(std::move(x)); };
    return ui::Inset::Uniform(16).Layout(gtx, [&](Context& g) {
      return vcol(g, {
          // Radio buttons first: they are the first focusable widgets.
          w(row({w([&](Context& c) { return ui::RadioButton(th, source, "stable", "Stable").Layout(c); }), gap(16),
                 w([&](Context& c) { return ui::RadioButton(th, source, "development", "Development").Layout(c); }),
                 gap(16), w([&](Context& c) { return ui::RadioButton(th, source, "custom", "Custom URL").Layout(c); })})),
          gap(8),
          w(row({w([&](Context& c) { return ui::Sized(c, 104, 34, [&](Context& x) { return ui::ImageStyle{logo}.Layout(x); }); }),
                 gap(12), label(lbl(th, "Manager", colMuted, 17)), gap(8), label(lbl(th, "1.0.0", colMuted, 13))})),
          w(hline), gap(8),
          w(row({w(btn(th, primary, "Continue", true, true)), gap(8), w(btn(th, secondary, "Browse\xE2\x80\xA6", false, true)),
                 gap(8), w(btn(th, primaryOff, "Apply changes", true, false)), gap(8),
                 w(btn(th, secondaryOff, "Open Launcher", false, false))})),
          gap(8),
          w(row({w([&](Context& c) { return checkbox(c, checks[0], 0, true); }), gap(6),
                 w([&](Context& c) { return checkbox(c, checks[1], 1, true); }), gap(6),
                 w([&](Context& c) { return checkbox(c, checks[2], 2, true); }), gap(6),
                 w([&](Context& c) { return checkbox(c, checks[3], 2, false); }), gap(12),
                 w([&](Context& c) {
                   return expander.Layout(c, [&](Context& x) {
                     return focused(x, expander, [&](Context& y) {
                       return ui::Sized(y, 22, 22, [&](Context& z) { return ui::IconStyle{&icChevronRight, colMuted}.Layout(z); });
                     });
                   });
                 }),
                 w([&](Context& c) {
                   return ui::Sized(c, 22, 22, [&](Context& z) { return ui::IconStyle{&icExpandMore, colMuted}.Layout(z); });
                 }),
                 gap(12), w(badge(th, "Installed", colGreen)), gap(6), w(badge(th, "Update available", colAmber)), gap(6),
                 w(badge(th, "Will be removed", colAccent)), gap(6), w(badge(th, "Required", colMuted)), gap(6),
                 w(badge(th, "Added as dependency", colBlue))})),
          gap(8), w(textField(th, search, "Search components")), gap(8),
          w([&](Context& c) {
            // The longest text goes through para, which may wrap, and joins the outputs of size,
            // plural and date in one line. The time is a fixed 19800 days after the epoch rather
            // than the current time, so the screenshot doesn't change from day to day.
            return bg(c, colBanner, [&](Context& x) {
              return ui::Inset{8, 12, 8, 16}.Layout(x, [&](Context& y) {
                return para(th, "Couldn't reach the Marblewick server; showing the last downloaded list. " + size(1536) +
                                    " \xC2\xB7 " + plural(2, "dependency") + " \xC2\xB7 " + date(std::chrono::system_clock::time_point{std::chrono::hours(24 * 19800)}),
                            colText)
                    .Layout(y);
              });
            });
          }),
          gap(8),
          w(row({fixed(200, [&](Context& c) { return lbl(th, "A title far too long to fit in its column", colText, 14).Layout(c); }),
                 gap(8), label(bold(lbl(th, "Bold title", colText, 18))), gap(8),
                 w([&](Context& c) { return ui::Sized(c, 36, 36, [&](Context& x) { return ui::Loader(th).Layout(x); }); }),
                 gap(8), ui::Flexed(1, [&](Context& c) {
                   // The bar sits in a Flexed child and so gets the width that the title, the bold
                   // label and the loader leave over.
                   ui::ProgressBarStyle p = ui::ProgressBar(th, 0.4f);
                   p.trackColor = colLine;
                   p.heightDp = 8;
                   return p.Layout(c);
                 })})),
          gap(8),
          w([&](Context& c) {
            // The limits are changed in a copy, so the column's own context stays as it was. The
            // list gets at most 120 dp of height, far too little for its 50 rows, which is what
            // makes it clip; equal minimum and maximum width stretch it across the page.
            Context x = c;
            x.cs.max.y = c.Dp(120);
            x.cs.min.x = x.cs.max.x;
            return hrow(x, {ui::Flexed(1, [&](Context& y) {
                              return list.Layout(y, 50, [&](Context& r, int i) {
                                return ui::Inset{3, 12, 3, 6}.Layout(r, [&](Context& z) {
                                  // The spring takes up the free width between the two labels and
                                  // pushes the size to the right edge. Row 3, for example, shows
                                  // size(3000).
                                  return hrow(z, {label(lbl(th, "Row " + std::to_string(i), colText, 14)), spring,
                                                  label(lbl(th, size(int64_t{i} * 1000), colMuted, 12))});
                                });
                              });
                            }),
                            w(vline)});
          }),
      });
    });
  }
};

// The result is null when no window could be opened, so each test asserts it before use. The scale
// multiplies dp into pixels.
std::unique_ptr<ui::Window> open(float scale) { return openWindow("gallery", {980, 660}, scale); }

void frames(ui::Window& w, Gallery& g, int n) {
  runFrames(w, n, [&](Context& gtx) { g.layout(gtx); });
}

// Runs frames until the injected events are all taken and one more frame.
void settle(ui::Window& w, Gallery& g) {
  // The tests call this after pushing events and before checking the outcome, since the widgets
  // see an event only while frames run.
  testing::settle(w, 2, [&](Context& gtx) { g.layout(gtx); });
}

// Gives the first match in dump order, or null. The pointer leads into d, so the caller has to
// keep the dump in a variable for as long as it uses the result.
const DumpItem* findFill(const std::vector<DumpItem>& d, Color c) {
  for (const auto& it : d)
    if (it.kind == DumpItem::Fill && it.color == c) return &it;
  return nullptr;
}

// The parameter is the window's scale.
class GalleryTest : public ::testing::TestWithParam<float> {};

TEST_P(GalleryTest, RendersEveryWidget) {
  const float scale = GetParam();
  auto w = open(scale);
  ASSERT_TRUE(w);
  Gallery g;
  frames(*w, g, 2);
  // The capture has to be requested before the frame it is meant for. Two frames have run by now,
  // and the third is the one that SavePNG and CapturedPixels read.
  w->CaptureNextFrame();
  frames(*w, g, 1);
  char name[64];
  // One decimal gives /gui-gallery-1.0.png and /gui-gallery-1.5.png, so the two runs don't
  // overwrite each other's picture. The leading slash joins the name to the directory.
  std::snprintf(name, sizeof name, "/gui-gallery-%.1f.png", scale);
  ASSERT_TRUE(w->SavePNG(artefactDir() + name)) << "renderer " << w->RendererName();

  auto d = w->Dump();
  for (const char* t : {"Stable", "Development", "Custom URL", "Manager", "Continue", "Browse\xE2\x80\xA6",
                        "Apply changes", "Open Launcher", "Installed", "Update available", "Required", "Row 0"})
    EXPECT_TRUE(findText(d, t)) << t;
  // The title is laid out in a column of 200 dp with one line allowed. The dump holds the text as
  // drawn, so the cut shows as an ending of three bytes, the UTF-8 form of the ellipsis.
  const DumpItem* cut = nullptr;
  for (const auto& it : d)
    if (it.kind == DumpItem::Text && it.text.starts_with("A title far") && it.text.ends_with("\xE2\x80\xA6")) cut = &it;
  EXPECT_TRUE(cut) << "one-line label cut with an ellipsis";
  EXPECT_TRUE(findText(d, "Row 0"));
  EXPECT_FALSE(findText(d, "Row 49"));  // below the list's clip

  // The pixels on screen match the dump: the primary button is accent red,
  // the disabled primary button pale.
  const auto& px = w->CapturedPixels();
  const ui::Point sz = w->SizePx();
  // Samples 3 pixels inside the left edge at half height, which is clear of both the rounded
  // corners and the label behind its 16 dp inset. Pixels lie row by row with four bytes each: in a
  // capture 980 wide, x 19 and y 100 start at byte (100 * 980 + 19) * 4 = 392076.
  auto pixel = [&](const ui::Rect& r) {
    int x = r.x0 + 3, y = (r.y0 + r.y1) / 2;
    const uint8_t* p = &px[(static_cast<size_t>(y) * sz.x + x) * 4];
    return Color{p[0], p[1], p[2], p[3]};
  };
  // Each colour channel may differ by up to 7, so 200 matches 207 but not 208. Alpha is not
  // compared.
  auto near = [](Color a, Color b) { return std::abs(a.r - b.r) < 8 && std::abs(a.g - b.g) < 8 && std::abs(a.b - b.b) < 8; };
  const DumpItem* accent = findFill(d, colAccent);
  const DumpItem* pale = findFill(d, colAccentPale);
  ASSERT_TRUE(accent && pale);
  EXPECT_TRUE(near(pixel(accent->rect), colAccent));
  EXPECT_TRUE(near(pixel(pale->rect), colAccentPale));
  // The logo box is 104 x 34 dp.
  for (const auto& it : d)
    if (it.kind == DumpItem::Image) {
      // At scale 1.5 the box is 156 by 51 pixels; the margin of 1.5 leaves room for rounding to
      // whole pixels.
      EXPECT_NEAR(it.rect.W(), 104 * scale, 1.5);
      EXPECT_NEAR(it.rect.H(), 34 * scale, 1.5);
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, GalleryTest, ::testing::Values(1.0f, 1.5f));

// The group starts at "stable", so the value can only become "development" if the second Tab moved
// the focus on and Space then chose the focused option.
TEST(GalleryEvents, TabTabSpaceSelectsTheSecondRadioOption) {
  auto w = open(1);
  ASSERT_TRUE(w);
  Gallery g;
  frames(*w, g, 2);
  pushKey(SDLK_TAB, SDL_SCANCODE_TAB);
  pushKey(SDLK_TAB, SDL_SCANCODE_TAB);
  pushKey(SDLK_SPACE, SDL_SCANCODE_SPACE);
  settle(*w, g);
  EXPECT_EQ(g.source.value, "development");
  // The focus ring (2 dp blue) shows around it.
  bool ring = false;
  // The mark looked for is a fill in the theme's contrastBg, which newTheme sets to colAccent,
  // with alpha 0x30, or 48 of 255.
  for (const auto& it : w->Dump())
    if (it.kind == DumpItem::Fill && it.color == g.th.contrastBg.WithAlpha(0x30)) ring = true;
  EXPECT_TRUE(ring);
}

TEST(GalleryEvents, ReturnActivatesAFocusedButtonAndClicksCount) {
  auto w = open(1);
  ASSERT_TRUE(w);
  Gallery g;
  frames(*w, g, 2);
  const auto d = w->Dump();
  const DumpItem* b = findText(d, "Continue");
  ASSERT_TRUE(b);
  // The middle of the label lies inside the button around it, so the button's own rectangle isn't
  // needed.
  pushClick((b->rect.x0 + b->rect.x1) / 2, (b->rect.y0 + b->rect.y1) / 2);
  settle(*w, g);
  EXPECT_EQ(g.primaryClicks, 1);
  for (int i = 0; i < 4; ++i) pushKey(SDLK_TAB, SDL_SCANCODE_TAB);  // three radio buttons, then the button
  pushKey(SDLK_RETURN, SDL_SCANCODE_RETURN);
  settle(*w, g);
  // The mouse click brought the count from 0 to 1 and Return brings it to 2: layout adds up Clicks
  // without telling the two apart.
  EXPECT_EQ(g.primaryClicks, 2);
}

TEST(GalleryEvents, TypingIntoTheTextField) {
  auto w = open(1);
  ASSERT_TRUE(w);
  Gallery g;
  frames(*w, g, 2);
  const DumpItem* ed = nullptr;
  auto d = w->Dump();
  for (const auto& it : d)
    if (it.kind == DumpItem::Editor) ed = &it;
  ASSERT_TRUE(ed);
  // A click just inside the left edge gives the editor the focus, without which the typed text
  // would not reach it.
  pushClick(ed->rect.x0 + 20, (ed->rect.y0 + ed->rect.y1) / 2);
  settle(*w, g);
  EXPECT_EQ(w->host().router().Focus(), &g.search);
  pushText("abc");
  settle(*w, g);
  // Sent as a second batch after frames have run, so the test also shows that the caret and the
  // earlier text survive between frames.
  pushText("d");
  settle(*w, g);
  EXPECT_EQ(g.search.Text(), "abcd");
  auto ev = g.search.Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].kind, ui::Editor::Event::Change);
  // A text set by the program replaces what ImGui holds.
  g.search.SetText("xyz");
  settle(*w, g);
  pushText("!");
  settle(*w, g);
  EXPECT_EQ(g.search.Text(), "xyz!");
  // Enter submits an editor that asks for it, and it keeps the focus.
  g.search.submit = true;
  // Takes out the events of the typing above, so that the loop below looks at what Return brings.
  g.search.Events();
  pushKey(SDLK_RETURN, SDL_SCANCODE_RETURN);
  settle(*w, g);
  bool submitted = false;
  for (auto e : g.search.Events()) submitted = submitted || e.kind == ui::Editor::Event::Submit;
  EXPECT_TRUE(submitted);
  EXPECT_EQ(w->host().router().Focus(), &g.search);
  // Typing with the focus elsewhere does nothing.
  pushKey(SDLK_TAB, SDL_SCANCODE_TAB);
  settle(*w, g);
  EXPECT_NE(w->host().router().Focus(), &g.search);
  pushText("q");
  settle(*w, g);
  EXPECT_EQ(g.search.Text(), "xyz!");
}

}  // namespace
}  // namespace mw::gui

namespace mw::gui {
namespace {

// Early wake-ups are counted in both halves. A loop that spun instead of sleeping would run up far
// more than the two allowed.
TEST(WindowLoop, SleepsUntilATimerOrAnInvalidate) {
  auto w = open(1);
  ASSERT_TRUE(w);
  Theme th = newTheme();
  // Draws one whole frame. With a time it asks for a redraw at that moment; with nullopt it asks
  // for none, which leaves Next without a timer to wait for.
  auto frame = [&](std::optional<ui::Clock::time_point> at) {
    Context gtx = w->BeginFrame();
    if (at) gtx.RedrawAt(*at);
    lbl(th, "idle", colText, 14).Layout(gtx);
    w->EndFrame();
  };
  // Let the window settle: the first frames and the window system's events.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    w->Pump();
    frame(std::nullopt);
  }
  using namespace std::chrono;
  // A widget asks for a frame 80 ms ahead: the loop sleeps until then. A
  // late event of the window system may wake it once or twice, never more.
  auto t0 = ui::Clock::now();
  // Worked out once and handed to every early frame again, so a stray wake-up doesn't push the
  // deadline back.
  const auto due = t0 + milliseconds(80);
  frame(due);
  int early = 0;
  for (;;) {
    ASSERT_EQ(w->Next(), ui::Window::Event::Frame);
    if (ui::Clock::now() >= due) break;
    ++early;
    frame(due);
  }
  EXPECT_LE(early, 2);
  frame(std::nullopt);
  // Nothing asked: only another thread's invalidate wakes it.
  std::atomic<bool> sent{false};
  // The flag is set before Invalidate, so the wake-up it causes finds sent true; the other way
  // round, the loop could count it as early and then sleep with nothing left to wake it. The
  // jthread joins when the scope ends, also when an ASSERT returns early, and being declared after
  // w and sent it is joined before they are destroyed.
  std::jthread wake([&] {
    std::this_thread::sleep_for(milliseconds(120));
    sent = true;
    w->Invalidate();
  });
  early = 0;
  for (;;) {
    ASSERT_EQ(w->Next(), ui::Window::Event::Frame);
    if (sent) break;
    ++early;
    frame(std::nullopt);
  }
  EXPECT_LE(early, 2);
  frame(std::nullopt);
  // Close ends the loop.
  w->Close();
  // Next reports the end as an event of its own, where the calls above got Frame.
  EXPECT_EQ(w->Next(), ui::Window::Event::Destroyed);
}

}  // namespace
}  // namespace mw::gui
