/*
 * Turns the embedded fonts, icons and logo into toolkit objects and builds the manager's small
 * widgets on top of them. A widget is a function that draws into a Context and returns its size:
 * hrow, vcol and checkbox draw at once, while row, btn, badge and textField return a closure to be
 * run in later frames. Clicks, focus and typed text live in the caller's Clickable and Editor
 * objects, which therefore have to outlive those closures. Embedded data that can't be decoded
 * ends the program.
 */
#include "gui/kit.hpp"

#include <cstdio>
#include <cstdlib>

#include "gui/icons.inc"

extern "C" {
// Each pair marks the start of a block and the position just past its last byte; the length is
// known only from the two together.
extern const unsigned char mw_gui_font_regular[], mw_gui_font_regular_end[];
extern const unsigned char mw_gui_font_bold[], mw_gui_font_bold_end[];
extern const unsigned char mw_gui_logo_png[], mw_gui_logo_png_end[];
}

namespace mw::gui {

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "manager: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Makes a view without copying. Both pointers must belong to the same block, with b not before a.
std::span<const uint8_t> between(const unsigned char* a, const unsigned char* b) {
  return {a, static_cast<size_t>(b - a)};
}

}  // namespace

ui::Icon mustIcon(std::span<const uint8_t> data) {
  auto icon = ui::Icon::Decode(data);
  if (!icon) die(icon.error().Text());
  return std::move(*icon);
}

// These are decoded during static initialisation, so a bad icon aborts before main starts. Static
// initialisers in other source files can't count on them being ready.
const ui::Icon icCheckBox = mustIcon(kIconChecked);
const ui::Icon icCheckBoxOutline = mustIcon(kIconEmpty);
const ui::Icon icIndeterminate = mustIcon(kIconPartly);
const ui::Icon icChevronRight = mustIcon(kIconChevronRight);
const ui::Icon icExpandMore = mustIcon(kIconExpandMore);

ui::FontCollection builtinFonts() {
  using ui::Weight;
  ui::FontCollection fc;
  auto regular = between(mw_gui_font_regular, mw_gui_font_regular_end);
  fc.faces = {
      {Weight::Normal, regular, 1},
      // The font package has no medium file: the regular outlines, drawn
      // a little darker, stand in for it.
      {Weight::Medium, regular, 1.6f},
      {Weight::Bold, between(mw_gui_font_bold, mw_gui_font_bold_end), 1},
  };
  // Every size and weight the screens use; each one costs atlas space.
  for (float sp : {11, 12, 13, 14, 15, 16, 17, 18, 19}) fc.sizes.push_back({sp, Weight::Normal});
  // Together with the nine normal sizes and the one medium size this makes 16 entries.
  for (float sp : {14, 15, 16, 17, 18, 19}) fc.sizes.push_back({sp, Weight::Bold});
  fc.sizes.push_back({14, Weight::Medium});
  fc.ranges = ui::DefaultRanges();
  return fc;
}

// btn replaces the background and text colour of secondary buttons only; an enabled primary one
// keeps what ui::Button takes from this theme.
Theme newTheme() {
  Theme th = ui::NewTheme(builtinFonts());
  th.fg = colText;
  th.contrastBg = colAccent;
  th.textSize = 14;
  return th;
}

ui::Image loadLogo() {
  auto img = ui::DecodePNG(between(mw_gui_logo_png, mw_gui_logo_png_end));
  if (!img) die(img.error().Text());
  return *img;
}

// Draws nothing and returns the minimum it is given. Its use is the Flexed weight, which claims
// the free space and pushes the following children to the far end.
const FlexChild spring = ui::Flexed(1, [](Context& gtx) { return gtx.cs.min; });

const CacheBust cacheBustPattern;

// Cuts out each "?h=" and what follows it, up to a stop character or the end of the text. The stop
// character itself stays: "a.css?h=12ab: 3" becomes "a.css: 3".
std::string CacheBust::Strip(std::string_view text) const {
  static constexpr std::string_view kStop = " \t\n\r\f:\"";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i, 3) == "?h=") {
      i += 3;
      while (i < text.size() && kStop.find(text[i]) == std::string_view::npos) ++i;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// A single line is allowed, so text too long for its space is cut with an ellipsis; para is the
// one that wraps.
LabelStyle lbl(const Theme&, std::string text, Color c, float sp) {
  return LabelStyle{.text = std::move(text), .color = c, .textSize = sp, .weight = ui::Weight::Normal, .maxLines = 1,
                    .align = ui::Align::Start};
}

LabelStyle bold(LabelStyle l) {
  l.weight = ui::Weight::Bold;
  return l;
}

LabelStyle para(const Theme& th, std::string text, Color c) {
  return LabelStyle{.text = std::move(text), .color = c, .textSize = th.textSize, .maxLines = 0};
}

Dims fill(Context& gtx, Color c) { return ui::FillRect(gtx, c); }

Dims bg(Context& gtx, Color c, const Widget& w) { return ui::Background(gtx, c, 0, w); }

// Unbounded space (a list's rows) gets the minimum instead of the maximum.
static int available(int min, int max) { return max >= ui::kInf ? min : max; }

// Takes the full width where that is bounded and is 1 dp thick, unless the constraints force
// another size.
const Widget hline = [](Context& gtx) {
  Dims sz{available(gtx.cs.min.x, gtx.cs.max.x), gtx.Dp(1)};
  sz = gtx.cs.Constrain(sz);
  gtx.ops().Fill(ui::Rect::FromSize({}, sz), colLine);
  return sz;
};

const Widget vline = [](Context& gtx) {
  Dims sz = gtx.cs.Constrain({gtx.Dp(1), available(gtx.cs.min.y, gtx.cs.max.y)});
  gtx.ops().Fill(ui::Rect::FromSize({}, sz), colLine);
  return sz;
};

// Equally wide and high, so the same gap works in a row and in a column.
FlexChild gap(float dp) {
  return ui::Rigid([dp](Context& gtx) {
    int v = gtx.Dp(dp);
    return Dims{v, v};
  });
}

Dims hrow(Context& gtx, std::vector<FlexChild> children) {
  return ui::Flex{ui::Axis::Horizontal, ui::Align::Middle}.Layout(gtx, std::span<FlexChild>(children));
}

Widget row(std::vector<FlexChild> children) {
  // hrow takes its children by value, so each frame works on a copy and the closure can be run
  // again.
  return [children = std::move(children)](Context& gtx) mutable { return hrow(gtx, children); };
}

Dims vcol(Context& gtx, std::vector<FlexChild> children) {
  return ui::Flex{ui::Axis::Vertical, ui::Align::Start}.Layout(gtx, std::span<FlexChild>(children));
}

FlexChild fixed(float widthDp, Widget w) {
  return ui::Rigid([widthDp, w = std::move(w)](Context& gtx) {
    // Only this child sees the forced width; the context of its siblings is left alone.
    Context c = gtx;
    c.cs.min.x = c.cs.max.x = gtx.Dp(widthDp);
    return w(c);
  });
}

Dims focused(Context& gtx, const ui::Clickable& c, const Widget& w) {
  // The ring needs both an enabled context and the focus, so a disabled widget never shows one.
  if (gtx.Enabled() && c.Focused(gtx)) return ui::Border{colBlue, 2, 3}.Layout(gtx, w);
  return w(gtx);
}

Dims checkIcon(Context& gtx, int state, bool enabled) {
  // State 2 is checked, 1 is partly chosen, and any other value is drawn as empty.
  const ui::Icon* icon = state == 2 ? &icCheckBox : state == 1 ? &icIndeterminate : &icCheckBoxOutline;
  Color c = !enabled ? colDisabledIcon : (state == 1 || state == 2) ? colAccent : colMuted;
  return ui::Sized(gtx, 20, 20, [&](Context& g) { return ui::IconStyle{icon, c}.Layout(g); });
}

Dims checkbox(Context& gtx, ui::Clickable& c, int state, bool enabled) {
  // The disabled context is passed down through the clickable, which also keeps focused from
  // drawing its ring.
  Context g = enabled ? gtx : gtx.Disabled();
  return c.Layout(g, [&](Context& g2) {
    return focused(g2, c, [&](Context& g3) { return checkIcon(g3, state, enabled); });
  });
}

Widget btn(const Theme& th, ui::Clickable& c, std::string text, bool primary, bool enabled) {
  const ui::Inset inset{8, 16, 8, 16};
  if (primary && !enabled) {
    // This branch never touches c, so a disabled primary button is only a picture with no
    // clickable laid out.
    return [text = std::move(text), inset](Context& gtx) {
      return ui::Background(gtx, colAccentPale, 4, [&](Context& g) {
        return inset.Layout(g, [&](Context& g2) {
          LabelStyle l{.text = text, .color = colWhite, .textSize = 14, .weight = ui::Weight::Medium, .maxLines = 1,
                       .align = ui::Align::Start};
          return l.Layout(g2);
        });
      });
    };
  }
  ui::ButtonStyle b = ui::Button(th, c, std::move(text));
  b.textSize = 14;
  b.cornerRadius = 4;
  b.inset = inset;
  if (!primary) {
    b.background = colButton;
    b.color = colText;
  }
  if (!enabled) b.color = colDisabledText;
  return [b, &c, enabled](Context& gtx) {
    Context g = enabled ? gtx : gtx.Disabled();
    // Focus is looked up anew in each frame. Without it the border stays in the tree with width 0.
    const bool ring = g.Enabled() && c.Focused(g);
    ui::Border border{colBlue, ring ? 2.0f : 0.0f, 4};
    return border.Layout(g, [&](Context& g2) { return b.Layout(g2); });
  };
}

Widget badge(const Theme& th, std::string text, Color c) {
  return [&th, text = std::move(text), c](Context& gtx) {
    ui::Stack st{ui::Direction::NW};
    std::vector<ui::StackChild> kids;
    // The label with its inset sets the size of the stack, and this fill stretches behind it.
    // Alpha 0x22 is 34 of 255, a pale tint of the text's own colour.
    kids.push_back(ui::Expanded([&](Context& g) { return ui::FillRect(g, c.WithAlpha(0x22), 3); }));
    kids.push_back(ui::Stacked([&](Context& g) {
      return ui::Inset{1, 6, 1, 6}.Layout(g, [&](Context& g2) { return lbl(th, text, c, 11).Layout(g2); });
    }));
    return st.Layout(gtx, std::move(kids));
  };
}

Widget textField(const Theme& th, ui::Editor& e, std::string hint) {
  ui::EditorStyle es = ui::EditorField(th, e, std::move(hint));
  es.color = th.fg;
  es.textSize = th.textSize;
  es.hintColor = colDisabledText;
  return [es](Context& gtx) {
    return ui::Border{colFieldBorder, 1, 4}.Layout(gtx, [&](Context& g) {
      return ui::Inset{7, 8, 7, 8}.Layout(g, [&](Context& g2) {
        Context g3 = g2;
        // Makes the editor as wide as the space allows, whatever the length of its text.
        g3.cs.min.x = g3.cs.max.x;
        return es.Layout(g3);
      });
    });
  };
}

}  // namespace mw::gui
