// The toolkit's widgets: labels, fills and borders, the standard button,
// radio buttons, progress bars, the loading spinner, images, icons, the
// single-line editor, a clipped scrolling list and a modal layer.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "ui/input.hpp"
#include "ui/layout.hpp"
#include "ui/text.hpp"

namespace mw::ui {

class Icon;

// The standard theme: the fonts the window bakes and the base colours.
struct Theme {
  FontCollection fonts;
  Color fg{0, 0, 0, 255};
  Color bg{255, 255, 255, 255};
  Color contrastBg{0x3F, 0x51, 0xB5, 255};
  Color contrastFg{255, 255, 255, 255};
  float textSize = 16;
};
Theme NewTheme(FontCollection fonts);

// The faded form of a colour for disabled widgets.
Color DisabledColor(Color c);
// A colour lightened or darkened a little for hover and press feedback.
Color HoveredColor(Color c);

struct LabelStyle {
  std::string text;
  Color color{0, 0, 0, 255};
  float textSize = 16;  // sp
  Weight weight = Weight::Normal;
  int maxLines = 0;  // 0: no limit, wraps at the available width
  Align align = Align::Start;
  Point Layout(Context& gtx) const;
};
LabelStyle Label(const Theme& th, float sp, std::string text);

// A rectangle of the context's minimum size.
Point FillRect(Context& gtx, Color c, float radiusDp = 0);
// A border stroked along the inner edge of the widget's area, over it.
struct Border {
  Color color;
  float widthDp = 1;
  float radiusDp = 0;
  Point Layout(Context& gtx, const Widget& w) const;
};
// Paints a rounded rectangle of the widget's size behind it.
Point Background(Context& gtx, Color c, float radiusDp, const Widget& w);

struct ButtonStyle {
  std::string text;
  Color color;       // text
  Color background;
  float cornerRadius = 4;  // dp
  Inset inset{10, 12, 10, 12};
  float textSize = 14;
  Weight weight = Weight::Normal;
  Clickable* button = nullptr;
  Point Layout(Context& gtx) const;
};
ButtonStyle Button(const Theme& th, Clickable& c, std::string text);

// A group of radio buttons with one value selected.
class RadioGroup {
 public:
  std::string value;
  // Takes the clicks of every button of the group; true when the value
  // changed (since the last call, including clicks taken while drawing).
  bool Update(const Context& gtx);
  Clickable& ClickableFor(const std::string& key);

 private:
  friend struct RadioButtonStyle;
  std::vector<std::pair<std::string, std::unique_ptr<Clickable>>> keys_;
  bool changed_ = false;
};
struct RadioButtonStyle {
  RadioGroup* group;
  std::string key;
  std::string label;
  Color iconColor;
  Color textColor;
  float textSize = 16;
  float iconSizeDp = 20;
  Point Layout(Context& gtx) const;
};
RadioButtonStyle RadioButton(const Theme& th, RadioGroup& g, std::string key, std::string label);

struct ProgressBarStyle {
  float progress = 0;  // 0 to 1
  Color color;
  Color trackColor{0xDE, 0xDE, 0xDE, 255};
  float heightDp = 4;
  float radiusDp = 2;
  Point Layout(Context& gtx) const;
};
ProgressBarStyle ProgressBar(const Theme& th, float progress);

// The loading spinner: an arc that turns; asks for every frame while drawn.
struct LoaderStyle {
  Color color;
  Point Layout(Context& gtx) const;  // the minimum size, or 24 dp
};
LoaderStyle Loader(const Theme& th);

// Decoded RGBA pixels, 8 bits a channel, not premultiplied.
struct ImageData {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
};
using Image = std::shared_ptr<const ImageData>;
inline constexpr base::ErrorKind ErrImage{"image does not decode"};
base::Result<Image> DecodePNG(std::span<const uint8_t> png);

// Draws an image scaled to fit the largest space allowed, keeping its
// proportions, centred in the size it takes.
struct ImageStyle {
  Image image;
  Point Layout(Context& gtx) const;
};

// A vector icon, square, as big as the context's minimum width (24 dp when
// that is 0).
struct IconStyle {
  const Icon* icon;
  Color color;
  Point Layout(Context& gtx) const;
};

// The single-line editor on a caller's Editor: ImGui's text field drawn at
// the full minimum width, one line high, with hint text while empty.
struct EditorStyle {
  Editor* editor;
  std::string hint;
  Color color;
  Color hintColor{0x9E, 0x9E, 0x9E, 255};
  float textSize = 16;
  Weight weight = Weight::Normal;
  Point Layout(Context& gtx) const;
};
EditorStyle EditorField(const Theme& th, Editor& e, std::string hint);

// A vertical list that lays out only the rows it shows, clipped to its
// area, scrolled by the wheel and by dragging its scroll bar.
class List {
 public:
  int first = 0;   // index of the first row shown
  int offset = 0;  // pixels of that row above the top
  Color barColor{0, 0, 0, 0x60};
  Point Layout(Context& gtx, int n, const std::function<Point(Context&, int)>& row);
  // Scrolls so that the first row is index i.
  void ScrollTo(int i) {
    first = i;
    offset = 0;
  }

 private:
  Point layoutOnce(Context& gtx, int n, const std::function<Point(Context&, int)>& row, bool allowFix);
  int thumb_ = 0;  // tag of the scroll bar
  float avg_ = 0;
};

// The page with no input and the dialog over it with input.
Point ModalLayer(Context& gtx, const Widget& page, const Widget& dialog);

}  // namespace mw::ui
