/*
 * Builds the toolkit's standard widgets on an immediate-mode pattern: small style structs are
 * filled from a theme, and their Layout records drawing and input ops into the frame's context and
 * returns the size taken. Sizes come from the context's constraints, and containers such as
 * buttons, radio rows and lists run their children through nested callbacks. State that outlives a
 * frame sits in the caller's objects, namely Clickable, RadioGroup, Editor and List. Clicks,
 * scrolling and drags are taken at the start of a layout, so the same pass draws their result.
 */
#include "ui/widgets.hpp"

#include <stb_image.h>

#include <cmath>
#include <numbers>

#include "ui/host.hpp"

namespace mw::ui {

Theme NewTheme(FontCollection fonts) {
  Theme th;
  th.fonts = std::move(fonts);
  return th;
}

// Each channel keeps a fifth of its value and takes four fifths from the luminance, whose weights
// add up to 256. For (63, 81, 181) lum is 84, which gives (79, 83, 103), and an alpha of 255
// becomes 160.
Color DisabledColor(Color c) {
  // Halfway to the colour's own grey, and partly transparent.
  int lum = (c.r * 54 + c.g * 183 + c.b * 19) / 256;
  auto mix = [&](uint8_t v) { return static_cast<uint8_t>((v * 20 + lum * 80) / 100); };
  return {mix(c.r), mix(c.g), mix(c.b), static_cast<uint8_t>(c.a * 160 / 255)};
}

// Moves away from the nearer extreme: a colour with lum above 128 gets 20 darker per channel,
// others get 28 lighter, clamped to 0 and 255. Alpha is kept. (63, 81, 181) becomes (91, 109,
// 209).
Color HoveredColor(Color c) {
  int lum = (c.r * 54 + c.g * 183 + c.b * 19) / 256;
  auto shift = [&](uint8_t v) {
    return static_cast<uint8_t>(lum > 128 ? std::max(0, v - 20) : std::min(255, v + 28));
  };
  return {shift(c.r), shift(c.g), shift(c.b), c.a};
}

LabelStyle Label(const Theme& th, float sp, std::string text) {
  return LabelStyle{.text = std::move(text), .color = th.fg, .textSize = sp};
}

Point LabelStyle::Layout(Context& gtx) const {
  Fonts& f = gtx.fonts();
  ImFont* font = f.Find(textSize, weight);
  const float px = f.Px(textSize);
  const int lineH = static_cast<int>(std::ceil(px));
  // Line breaking gets the full allowed width, and the constrained size is worked out only
  // afterwards from the widest line. Alignment below is therefore relative to the final width,
  // which a minimum constraint may have made larger than the text.
  TextLayout tl = BreakText(f, font, px, text, static_cast<float>(gtx.cs.max.x), maxLines);
  Point sz = gtx.cs.Constrain({static_cast<int>(std::ceil(tl.width)), lineH * static_cast<int>(tl.lines.size())});
  int y = 0;
  for (size_t i = 0; i < tl.lines.size(); ++i) {
    int lw = static_cast<int>(std::ceil(tl.widths[i]));
    int x = align == Align::Middle ? (sz.x - lw) / 2 : align == Align::End ? sz.x - lw : 0;
    gtx.ops().Text(Rect::FromSize({x, y}, {lw, lineH}), color, tl.lines[i], font, px, weight);
    y += lineH;
  }
  return sz;
}

Point FillRect(Context& gtx, Color c, float radiusDp) {
  gtx.ops().Fill(Rect::FromSize({}, gtx.cs.min), c, gtx.metric.DpF(radiusDp));
  return gtx.cs.min;
}

Point Border::Layout(Context& gtx, const Widget& w) const {
  Point sz = w ? w(gtx) : Point{};
  gtx.ops().Stroke(Rect::FromSize({}, sz), color, gtx.metric.DpF(widthDp), gtx.metric.DpF(radiusDp));
  return sz;
}

Point Background(Context& gtx, Color c, float radiusDp, const Widget& w) {
  // The fill must be recorded before the child to be painted beneath it, but its size is known
  // only after the child has run. So an op is added without a rectangle, and the rectangle is set
  // through its index afterwards. An index still finds the op after the child has added more.
  size_t slot = gtx.ops().Add(Op{.kind = OpKind::Fill, .radius = gtx.metric.DpF(radiusDp), .color = c});
  Point sz = w ? w(gtx) : Point{};
  gtx.ops().At(slot).rect = Rect::FromSize({}, sz);
  return sz;
}

ButtonStyle Button(const Theme& th, Clickable& c, std::string text) {
  return ButtonStyle{.text = std::move(text), .color = th.contrastFg, .background = th.contrastBg,
                     .textSize = 14, .button = &c};
}

Point ButtonStyle::Layout(Context& gtx) const {
  Clickable* b = button;
  const ButtonStyle& s = *this;
  // Disabled wins over hover and press. A press applies HoveredColor twice, so a dark background
  // of (63, 81, 181) goes to (91, 109, 209) on hover and (119, 137, 237) while pressed.
  auto body = [&](Context& g) {
    Color bgc = s.background;
    if (!g.Enabled())
      bgc = DisabledColor(bgc);
    else if (b && (b->Pressed(g) || b->Hovered(g)))
      bgc = HoveredColor(b->Pressed(g) ? HoveredColor(bgc) : bgc);
    return Background(g, bgc, s.cornerRadius, [&](Context& g2) {
      Stack st{Direction::Center};
      std::vector<StackChild> kids;
      kids.push_back(Stacked([&](Context& g3) {
        return s.inset.Layout(g3, [&](Context& g4) {
          LabelStyle l{.text = s.text, .color = s.color, .textSize = s.textSize, .weight = s.weight, .maxLines = 1,
                       .align = Align::Middle};
          return l.Layout(g4);
        });
      }));
      return st.Layout(g2, std::move(kids));
    });
  };
  // Without a Clickable the button is only drawn and takes no input.
  if (!b) return body(gtx);
  return b->Layout(gtx, body);
}

// Goes through the buttons in the order they were first used, so if several were clicked since the
// last call, the last one in that order decides the value. Clicking the button already selected
// reports no change. The flag is cleared on return, so each change is reported once.
bool RadioGroup::Update(const Context& gtx) {
  for (auto& [key, c] : keys_)
    while (c->Clicked(gtx))
      if (value != key) {
        value = key;
        changed_ = true;
      }
  bool ch = changed_;
  changed_ = false;
  return ch;
}

// Finds the button's input state by key and creates it on first use. The unique_ptr keeps each
// Clickable at a fixed address while the vector grows, so references returned earlier stay valid.
Clickable& RadioGroup::ClickableFor(const std::string& key) {
  for (auto& [k, c] : keys_)
    if (k == key) return *c;
  keys_.emplace_back(key, std::make_unique<Clickable>());
  return *keys_.back().second;
}

RadioButtonStyle RadioButton(const Theme& th, RadioGroup& g, std::string key, std::string label) {
  return RadioButtonStyle{.group = &g, .key = std::move(key), .label = std::move(label), .iconColor = th.contrastBg,
                          .textColor = th.fg, .textSize = th.textSize};
}

Point RadioButtonStyle::Layout(Context& gtx) const {
  Clickable& c = group->ClickableFor(key);
  // Clicks taken here never reach Update, so changed_ carries the news to its next call. Handling
  // them before `on` is computed lets this button show its new state at once.
  while (c.Clicked(gtx))
    if (group->value != key) {
      group->value = key;
      group->changed_ = true;
    }
  const bool on = group->value == key;
  const RadioButtonStyle& s = *this;
  return c.Layout(gtx, [&](Context& g) {
    Flex row{Axis::Horizontal, Align::Middle};
    std::vector<FlexChild> kids;
    kids.push_back(Rigid([&](Context& g2) {
      const int pad = g2.Dp(4);
      const int d = g2.Dp(s.iconSizeDp);
      // The padding leaves room for the hover and focus disc around the ring. At one pixel per dp
      // the ring is 20 wide and the disc 28; the dot is inset by 5 on each side, so it is 10 wide.
      const int full = d + 2 * pad;
      Rect outer = Rect::FromSize({}, {full, full});
      Color ic = g2.Enabled() ? s.iconColor : DisabledColor(s.iconColor);
      Color ring = on ? ic : (g2.Enabled() ? s.textColor.WithAlpha(0x8A) : DisabledColor(s.textColor));
      if (c.Focused(g2) || c.Hovered(g2)) g2.ops().Fill(outer, s.iconColor.WithAlpha(0x30), full / 2.0f);
      Rect circle = Rect::FromSize({pad, pad}, {d, d});
      g2.ops().Stroke(circle, ring, g2.metric.DpF(2), d / 2.0f);
      if (on) {
        int in = g2.Dp(s.iconSizeDp * 0.25f);
        Rect dot{circle.x0 + in, circle.y0 + in, circle.x1 - in, circle.y1 - in};
        g2.ops().Fill(dot, ic, dot.W() / 2.0f);
      }
      return g2.cs.Constrain({full, full});
    }));
    kids.push_back(Rigid([&](Context& g2) {
      LabelStyle l{.text = s.label, .color = g2.Enabled() ? s.textColor : DisabledColor(s.textColor),
                   .textSize = s.textSize, .maxLines = 1};
      return Inset{0, 0, 0, 2}.Layout(g2, [&](Context& g3) { return l.Layout(g3); });
    }));
    return row.Layout(g, std::move(kids));
  });
}

ProgressBarStyle ProgressBar(const Theme& th, float progress) {
  return ProgressBarStyle{.progress = progress, .color = th.contrastBg};
}

Point ProgressBarStyle::Layout(Context& gtx) const {
  // An unbounded width, as in a row that lets children grow freely, would give an endless bar, so
  // the minimum width is used there instead.
  const int w = gtx.cs.max.x >= kInf ? gtx.cs.min.x : gtx.cs.max.x;
  Point sz = gtx.cs.Constrain({w, gtx.Dp(heightDp)});
  const float r = gtx.metric.DpF(radiusDp);
  gtx.ops().Fill(Rect::FromSize({}, sz), trackColor, r);
  // NaN and infinity count as 0, since clamp does not turn NaN into a usable value. With a width
  // of 200, 0.333 fills 67 pixels, and 0.001 rounds to 0 and draws no fill.
  float p = std::clamp(std::isfinite(progress) ? progress : 0.0f, 0.0f, 1.0f);
  int fw = static_cast<int>(std::lround(p * static_cast<float>(sz.x)));
  if (fw > 0) gtx.ops().Fill(Rect::FromSize({}, {fw, sz.y}), color, r);
  return sz;
}

LoaderStyle Loader(const Theme& th) { return LoaderStyle{th.contrastBg}; }

Point LoaderStyle::Layout(Context& gtx) const {
  int d = std::min(gtx.cs.min.x, gtx.cs.min.y);
  if (d <= 0) d = gtx.Dp(24);
  Point sz = gtx.cs.Constrain({d, d});
  // The constraints may have made the area oblong, so the diameter is taken again from the shorter
  // side and the arc is centred in the rest.
  d = std::min(sz.x, sz.y);
  using namespace std::chrono;
  const double t = duration<double>(gtx.Now().time_since_epoch()).count();
  // The start angle makes one turn per second. Taking the remainder before the cast to float
  // matters, because a large clock value would lose the fraction that moves the arc.
  const double turn = std::fmod(t, 1.0) * 2 * std::numbers::pi;
  // The arc's length swings between a quarter and three quarters of the circle, about once every
  // three seconds.
  const double sweep = (0.25 + 0.5 * (0.5 + 0.5 * std::sin(t * 2.1))) * 2 * std::numbers::pi;
  const float width = std::max(1.0f, static_cast<float>(d) * 0.1f);
  gtx.ops().Arc(Rect::FromSize({(sz.x - d) / 2, (sz.y - d) / 2}, {d, d}), static_cast<float>(turn),
                static_cast<float>(turn + sweep), width, color);
  // Nothing else asks for the next frame, so without this the arc would stand still until some
  // input arrived.
  gtx.RedrawAt(gtx.Now() + milliseconds(16));
  return sz;
}

base::Result<Image> DecodePNG(std::span<const uint8_t> png) {
  int w = 0, h = 0, n = 0;
  // The last argument forces four channels whatever the source holds, which is why the copy below
  // counts w * h * 4 bytes and n is not used.
  unsigned char* px = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 4);
  if (!px) return base::Fail(base::Error::Make(std::string("image does not decode: ") + stbi_failure_reason(), &ErrImage));
  auto img = std::make_shared<ImageData>();
  img->w = w;
  img->h = h;
  // The pixels are copied into the vector because stb's buffer has to go back through
  // stbi_image_free.
  img->rgba.assign(px, px + static_cast<size_t>(w) * h * 4);
  stbi_image_free(px);
  return Image(std::move(img));
}

Point ImageStyle::Layout(Context& gtx) const {
  if (!image || image->w <= 0 || image->h <= 0) return gtx.cs.min;
  const double sx = static_cast<double>(gtx.cs.max.x) / image->w, sy = static_cast<double>(gtx.cs.max.y) / image->h;
  // The smaller ratio makes both sides fit, and it may also enlarge. A 400 by 200 image in a 200
  // by 200 space has ratios 0.5 and 1, so it is drawn 200 by 100.
  const double s = std::min(sx, sy);
  Point fit{static_cast<int>(std::lround(image->w * s)), static_cast<int>(std::lround(image->h * s))};
  Point sz = gtx.cs.Constrain(fit);
  Point at = Place(Direction::Center, sz, fit);
  // The op gets a bare pointer that the window reads when it replays the frame, so something must
  // hold the image until then. The white tint leaves its colours as they are.
  gtx.ops().Image(Rect::FromSize(at, fit), image.get(), {255, 255, 255, 255});
  return sz;
}

Point IconStyle::Layout(Context& gtx) const {
  int d = gtx.cs.min.x;
  if (d <= 0) d = gtx.Dp(24);
  Point sz = gtx.cs.Constrain({d, d});
  // The width sets both sides, and the window asks for the icon's mask at this same pixel width.
  gtx.ops().Icon(Rect::FromSize({}, {sz.x, sz.x}), icon, color);
  return sz;
}

EditorStyle EditorField(const Theme& th, Editor& e, std::string hint) {
  return EditorStyle{.editor = &e, .hint = std::move(hint), .color = th.fg, .textSize = th.textSize};
}

Point EditorStyle::Layout(Context& gtx) const {
  Fonts& f = gtx.fonts();
  const float px = f.Px(textSize);
  ImFont* font = f.Find(textSize, weight);
  int w = gtx.cs.min.x;
  // With no minimum width the field fits the wider of its text and hint, plus two pixels.
  if (w <= 0)
    w = static_cast<int>(std::ceil(std::max(f.Width(font, px, editor->Text()), f.Width(font, px, hint)))) + 2;
  Point sz = gtx.cs.Constrain({w, static_cast<int>(std::ceil(px))});
  Rect r = Rect::FromSize({}, sz);
  // AddEditor returns the op's index. A disabled field sets flag 1 on that op, which the window
  // tests as bit 0, and it registers no area, so it gets neither pointer input nor focus from
  // here.
  size_t i = gtx.ops().AddEditor(r, editor, color, hintColor, hint, font, px, weight);
  if (gtx.Enabled())
    gtx.ops().Area(r, editor, AreaEditor | AreaFocus);
  else
    gtx.ops().At(i).flags = 1;  // read-only
  return sz;
}

// Takes the scrolling meant for the areas that layoutOnce registered under `this` and `&thumb_`,
// moves offset by it, and leaves it to layoutOnce to bring first and offset back into range. A
// disabled list leaves its input untaken.
Point List::Layout(Context& gtx, int n, const std::function<Point(Context&, int)>& row) {
  if (!gtx.disabled) {
    float s = gtx.router().TakeScroll(this);
    Point drag = gtx.router().TakeDrag(&thumb_);
    offset += static_cast<int>(std::lround(s));
    if (drag.y != 0 && n > 0 && avg_ > 0) {
      const float total = avg_ * static_cast<float>(n);
      const float view = static_cast<float>(gtx.cs.max.y);
      // A drag on the thumb is scaled from the view to the whole content: with a view of 200 and
      // an estimated total of 2000, 10 pixels of drag scroll by 100.
      offset += static_cast<int>(std::lround(static_cast<float>(drag.y) * total / std::max(1.0f, view)));
    }
  }
  return layoutOnce(gtx, n, row, true);
}

// Turns first and offset into a valid position while laying out the rows. The row callback can run
// more than once for an index in one frame, to measure it, to drop it or in the second pass, so it
// must tolerate repeated calls.
Point List::layoutOnce(Context& gtx, int n, const std::function<Point(Context&, int)>& row, bool allowFix) {
  Ops& ops = gtx.ops();
  const int viewH = gtx.cs.max.y;
  const int viewW = gtx.cs.max.x;
  first = std::clamp(first, 0, std::max(0, n - 1));
  // Rows get unlimited height, so each takes its natural one.
  Context c = gtx.With({{gtx.cs.min.x, 0}, {viewW, kInf}});
  // Rows above the top that scrolling back brought into view.
  while (offset < 0 && first > 0) {
    // These rows are laid out only for their height and their ops are thrown away; the loop below
    // lays them out again. With offset -30 and rows of 20, first goes back by two and offset ends
    // at 10.
    size_t mark = ops.Size();
    Point sz = row(c, first - 1);
    ops.Truncate(mark);
    --first;
    offset += sz.y;
  }
  if (first == 0 && offset < 0) offset = 0;
  if (n == 0) offset = 0;

  const size_t start = ops.Size();
  ops.PushClip(Rect::FromSize({}, {viewW, viewH}));
  // At the top of the loop pos is where row i starts, relative to the view. For row first that
  // equals -offset, and dropping a row changes both together to keep it so.
  int pos = -offset;
  int maxW = 0, laid = 0, laidH = 0;
  int i = first;
  for (; i < n && pos < viewH; ++i) {
    size_t mark = ops.Size();
    Placed p(gtx);
    Point sz = row(c, i);
    p.End({0, pos});
    // With offset 50 and rows of 20, two rows are dropped and the third starts at -10. The last
    // row is never dropped, so a list that is not empty always has a row to stand on.
    if (i == first && pos + sz.y <= 0 && i + 1 < n) {
      // Entirely above the top: drop it and start at the next row.
      ops.Truncate(mark);
      ++first;
      offset -= sz.y;
      pos += sz.y;
      continue;
    }
    pos += sz.y;
    maxW = std::max(maxW, sz.x);
    ++laid;
    laidH += sz.y;
  }
  const bool atEnd = i >= n;
  if (allowFix && atEnd && pos < viewH && (first > 0 || offset > 0)) {
    // Scrolled past the end: move back so the last row sits at the bottom.
    ops.Truncate(start);
    // With a view of 100 and rows ending at 70, offset drops by 30 and may turn negative, in which
    // case the second pass pulls in earlier rows. Passing false limits this to one repeat, which a
    // list shorter than its view needs to stop.
    offset -= viewH - pos;
    return layoutOnce(gtx, n, row, false);
  }
  // The average height of the rows laid out stands in for those not measured. It sizes the scroll
  // bar below and scales the next thumb drag, so with uneven rows both are estimates.
  if (laid > 0) avg_ = static_cast<float>(laidH) / static_cast<float>(laid);
  const int height = std::min(viewH, std::max(0, pos));
  Point sz = gtx.cs.Constrain({std::max(maxW, gtx.cs.min.x), height});
  ops.PopClip();
  if (!gtx.disabled) ops.Area(Rect::FromSize({}, sz), this, AreaScroll);

  // Scroll bar: its thumb shows the share of the rows in view.
  const bool scrollable = first > 0 || offset > 0 || !atEnd || pos > viewH;
  if (scrollable && n > 0 && avg_ > 0) {
    const float total = avg_ * static_cast<float>(n);
    const float top = avg_ * static_cast<float>(first) + static_cast<float>(offset);
    const float view = static_cast<float>(sz.y);
    // With a view of 200 and a total of 1000 the thumb is 40 long, and a top of 400 puts it at 80.
    // Short thumbs grow to 24 dp, but never beyond the list's own height.
    int len = std::max(gtx.Dp(24), static_cast<int>(view * std::min(1.0f, view / total)));
    len = std::min(len, sz.y);
    int y = static_cast<int>((view - static_cast<float>(len)) * std::clamp(top / std::max(1.0f, total - view), 0.0f, 1.0f));
    const int bw = gtx.Dp(6);
    Rect bar = Rect::FromSize({sz.x - bw - gtx.Dp(2), y}, {bw, len});
    Color bc = gtx.router().Pressed(&thumb_) || gtx.router().Hovered(&thumb_) ? barColor.WithAlpha(0xA0) : barColor;
    ops.Fill(bar, bc, static_cast<float>(bw) / 2);
    // The grab area spans the full height and is 12 dp wide, wider than the 6 dp bar that is
    // drawn.
    if (!gtx.disabled) ops.Area(Rect::FromSize({sz.x - gtx.Dp(12), 0}, {gtx.Dp(12), sz.y}), &thumb_, AreaDrag | AreaClick);
  }
  return sz;
}

// The page is disabled even when no dialog is given. The dialog is recorded after the page, so it
// lies on top, and its own size does not affect the result.
Point ModalLayer(Context& gtx, const Widget& page, const Widget& dialog) {
  Context pg = gtx.Disabled();
  Point sz = page ? page(pg) : Point{};
  if (dialog) {
    Context dg = gtx;
    Placed p(gtx);
    dialog(dg);
    p.End({});
  }
  return sz;
}

}  // namespace mw::ui
