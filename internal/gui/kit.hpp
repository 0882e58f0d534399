// The window's visual vocabulary on the toolkit: palette, theme, assets,
// widget builders. Everything here is stateless; the screens own the
// clickables and editors the widgets draw.
#pragma once

#include <cstdint>
#include <string_view>
#include <span>
#include <string>
#include <vector>

#include "ui/icon.hpp"
#include "ui/layout.hpp"
#include "ui/widgets.hpp"

namespace mw::gui {

using ui::Context;
using ui::FlexChild;
using ui::Widget;
using Theme = ui::Theme;
using LabelStyle = ui::LabelStyle;
using Color = ui::Color;
using Dims = ui::Point;

// A colour from a 24-bit 0xRRGGBB number, opaque.
constexpr Color rgb(uint32_t v) {
  return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), 255};
}

inline constexpr Color colAccent = rgb(0xDD0428);
inline constexpr Color colAccentPale = rgb(0xE85971);
inline constexpr Color colText = rgb(0x1F1F1F);
inline constexpr Color colMuted = rgb(0x666666);
inline constexpr Color colLine = rgb(0xDEDEDE);
inline constexpr Color colPanel = rgb(0xF4F4F4);
inline constexpr Color colSelected = rgb(0xFCE6E9);
inline constexpr Color colGreen = rgb(0x2E7D32);
inline constexpr Color colAmber = rgb(0x9A5B00);
inline constexpr Color colBlue = rgb(0x1565C0);
inline constexpr Color colBanner = rgb(0xFFF4CE);
inline constexpr Color colScrim = Color{0, 0, 0, 0x70};
inline constexpr Color colWhite = rgb(0xFFFFFF);
inline constexpr Color colButton = rgb(0xE8E8E8);
// Used only inside the kit.
inline constexpr Color colDisabledText = rgb(0x9E9E9E);  // disabled button text, text field hint
inline constexpr Color colFieldBorder = rgb(0xBDBDBD);
inline constexpr Color colDisabledIcon = rgb(0xB0B0B0);

// Assets, built when the package starts.
ui::Icon mustIcon(std::span<const uint8_t> data);
extern const ui::Icon icCheckBox;         // filled rounded square, check mark cut out
extern const ui::Icon icCheckBoxOutline;  // outline of a rounded square
extern const ui::Icon icIndeterminate;    // filled rounded square, bar cut out
extern const ui::Icon icChevronRight;
extern const ui::Icon icExpandMore;
// The built-in font collection with every size and weight the screens draw.
ui::FontCollection builtinFonts();
Theme newTheme();
ui::Image loadLogo();

// A flexible child of weight 1 that draws nothing: takes all free space.
extern const FlexChild spring;
// "?h=" and the run after it up to white space, a colon or a double quote.
// Matched by hand: a regex recurses once per character and overflows the
// stack on a long run.
struct CacheBust {
  // The text with every match removed.
  std::string Strip(std::string_view text) const;
};
extern const CacheBust cacheBustPattern;

// Text.
LabelStyle lbl(const Theme& th, std::string text, Color c, float sp);
LabelStyle bold(LabelStyle l);
LabelStyle para(const Theme& th, std::string text, Color c);

// Drawing and layout.
Dims fill(Context& gtx, Color c);
Dims bg(Context& gtx, Color c, const Widget& w);
extern const Widget hline;
extern const Widget vline;
FlexChild gap(float dp);
Dims hrow(Context& gtx, std::vector<FlexChild> children);
Widget row(std::vector<FlexChild> children);
Dims vcol(Context& gtx, std::vector<FlexChild> children);
FlexChild fixed(float widthDp, Widget w);
Dims focused(Context& gtx, const ui::Clickable& c, const Widget& w);
Dims checkIcon(Context& gtx, int state, bool enabled);
Dims checkbox(Context& gtx, ui::Clickable& c, int state, bool enabled);
Widget btn(const Theme& th, ui::Clickable& c, std::string text, bool primary, bool enabled);
Widget badge(const Theme& th, std::string text, Color c);
Widget textField(const Theme& th, ui::Editor& e, std::string hint);

}  // namespace mw::gui
