/*
 * Checks line breaking, ellipsis, label placement and font sizing against real baked fonts. The
 * widths in the BreakText table are measured at run time from sample text, so the cases hold
 * whatever the font's exact advances are. The label tests run a layout through Frames and look at
 * the items it drew. The odd-input test checks bounds on the result instead of exact lines.
 */
#include "ui/text.hpp"

#include <gtest/gtest.h>

#include "ui/frames_test.hpp"

namespace mw::ui {
namespace {

using testing::Frames;
using testing::testFonts;

struct BreakCase {
  const char* name;
  std::string text;
  std::string fitsIn;  // the width is exactly this text's width (plus `extra` px)
  // A little slack in pixels: it absorbs rounding in the sum of advances but stays too small to
  // let another character in.
  float extra;
  int maxLines;
  std::vector<std::string> want;
};

TEST(BreakText, Table) {
  Fonts& f = testFonts();
  ImFont* font = f.Find(14, Weight::Normal);
  const float px = f.Px(14);
  const std::string E(kEllipsis);
  const std::vector<BreakCase> cases = {
      {"fits on one line", "Hello world", "Hello world", 0, 1, {"Hello world"}},
      {"cut with an ellipsis", "Hello world", "Hello wor" + E, 0.5f, 1, {"Hello wor" + E}},
      {"cut never ends in a blank before the ellipsis", "Hello world", "Hello " + E, 0.5f, 1, {"Hello" + E}},
      {"wraps at blanks without a limit", "alpha beta gamma", "alpha beta", 1, 0, {"alpha beta", "gamma"}},
      {"a word too wide for a line breaks inside", "abcdeabcde", "abcde", 0.5f, 0, {"abcde", "abcde"}},
      {"line feeds break", "one\ntwo", "one two three", 0, 0, {"one", "two"}},
      {"empty lines survive", "a\n\nb", "abc", 0, 0, {"a", "", "b"}},
      {"limit of two lines cuts the second", "ab\ncdefgh", "cde" + E, 0.5f, 2, {"ab", "cde" + E}},
      {"limit not reached: no ellipsis", "alpha beta", "alpha beta", 1, 2, {"alpha beta"}},
      {"non-ASCII text measures by character", "Größe · 5 KB", "Größe · 5 KB", 0, 1, {"Größe · 5 KB"}},
      {"empty text is one empty line", "", "x", 0, 1, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For "abcdeabcde" the limit is the width of "abcde" plus 0.5 px, so a sixth character does
    // not fit and the word splits in the middle.
    const float w = f.Width(font, px, c.fitsIn) + c.extra;
    TextLayout tl = BreakText(f, font, px, c.text, w, c.maxLines);
    EXPECT_EQ(tl.lines, c.want);
    for (float lw : tl.widths) EXPECT_LE(lw, w + 0.01f);
  }
}

TEST(BreakText, OddInputStaysBounded) {
  Fonts& f = testFonts();
  ImFont* font = f.Find(14, Weight::Normal);
  const float px = f.Px(14);
  // Invalid and cut-off UTF-8, blanks alone, trailing line feeds and tabs: input where a breaker
  // could stop advancing or yield no line.
  const std::vector<std::string> texts = {"\xFF\xFE abc \xE2\x80", "\xC3", std::string(200, ' '), "a\n\n\n",
                                          "\t\tword\t"};
  for (const auto& t : texts)
    for (float w : {0.0f, 1.0f, 30.0f, 1e6f})
      for (int lines : {0, 1, 3}) {
        TextLayout tl = BreakText(f, font, px, t, w, lines);
        EXPECT_FALSE(tl.lines.empty());
        if (lines > 0) {
          EXPECT_LE(tl.lines.size(), static_cast<size_t>(lines));
        }
        // A line uses up at least one byte or ends at a line feed, and one more may follow the
        // last feed: "a\n\n\n" has 4 bytes and gives 4 lines.
        EXPECT_LE(tl.lines.size(), t.size() + 1);
      }
}

TEST(Label, OneLineLabelTakesItsTextWidthAndEllipsis) {
  Frames f;
  Fonts& fonts = testFonts();
  const float px = fonts.Px(14);
  const float full = fonts.Width(fonts.Find(14, Weight::Normal), px, "Components of the game");
  LabelStyle l{.text = "Components of the game", .color = {1, 2, 3, 255}, .textSize = 14, .maxLines = 1};
  Point sz;
  auto d = f.Run([&](Context& gtx) {
    // Half the text's width forces the cut, while the loose minimum lets the label report a
    // smaller size than it was offered.
    Context g = gtx.With(Constraints::Loose({static_cast<int>(full / 2), 100}));
    sz = l.Layout(g);
  });
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].kind, DumpItem::Text);
  EXPECT_TRUE(d[0].text.ends_with(kEllipsis)) << d[0].text;
  EXPECT_LE(sz.x, static_cast<int>(full / 2));
  EXPECT_EQ(sz.y, static_cast<int>(std::ceil(px)));
}

TEST(Label, AlignEndPlacesLineAtTheRight) {
  Frames f;
  LabelStyle l{.text = "12 KB", .color = {1, 2, 3, 255}, .textSize = 14, .maxLines = 1, .align = Align::End};
  auto d = f.Run([&](Context& gtx) {
    Context g = gtx.With(Constraints::Exact({200, 30}));
    l.Layout(g);
  });
  ASSERT_EQ(d.size(), 1u);
  // The exact width of 200 leaves free space beside the short text, so its right edge reaches 200
  // only if the line is shifted.
  EXPECT_EQ(d[0].rect.x1, 200);
}

TEST(Fonts, SizesFollowTheEmNotImGuisHeight) {
  // 14 sp at scale 1.5 is an em of 21 px; ImGui's size (ascent to descent)
  // is larger than the em for this font.
  Fonts& f = testFonts(1.5f);
  EXPECT_GT(f.Px(14), 21.0f);
  // Dividing by the factor undoes the last step of Px and leaves sp times scale, 14 * 1.5 = 21.
  EXPECT_NEAR(f.Px(14) / f.EmToImGui(), 21.0f, 0.01f);
  EXPECT_NE(f.Find(14, Weight::Normal), nullptr);
  EXPECT_EQ(f.Find(15, Weight::Bold), f.Find(14, Weight::Normal));  // nearest baked, lighter weight
}

}  // namespace
}  // namespace mw::ui
