// The layout context and the layouts: flex rows and columns, insets,
// stacks, fixed sizes, centring.
//
// A widget is a function from a context to the size it takes. It records its
// drawing at its own origin; the parent places it afterwards.
//
// A screen reads its input first, then lays out, on every frame:
//
//   if (ok.Clicked(gtx)) submit();              // clicks routed by last frame
//   for (auto e : path.Events()) ...;          // editor changes and Enter
//   for (auto k : gtx.Keys()) if (k.press && !k.handled && k.key == Key::Escape) ...;
//   Inset::Uniform(16).Layout(gtx, [&](Context& g) {
//     return Flex{Axis::Vertical}.Layout(g, {Rigid(title), Flexed(1, body)});
//   });
//
// Lengths are dp (gtx.Dp) and text sizes sp; a Context is cheap to copy, and
// With/Disabled give a child its own constraints or a disabled mode.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <span>
#include <vector>

#include "ui/geom.hpp"
#include "ui/input.hpp"
#include "ui/ops.hpp"

namespace mw::ui {

class Host;
class Fonts;
using Clock = std::chrono::steady_clock;

class Context {
 public:
  Constraints cs;
  Metric metric;
  Host* host = nullptr;
  bool disabled = false;

  Ops& ops() const;
  Fonts& fonts() const;
  Router& router() const;
  Clock::time_point Now() const;

  int Dp(float v) const { return metric.Dp(v); }
  float Sp(float v) const { return metric.Sp(v); }
  bool Enabled() const { return !disabled; }

  Context With(Constraints c) const {
    Context g = *this;
    g.cs = c;
    return g;
  }
  Context Disabled() const {
    Context g = *this;
    g.disabled = true;
    return g;
  }

  // Key events of this frame (all of them; `handled` marks the ones the
  // toolkit used). Empty in a disabled context.
  std::span<const KeyEvent> Keys() const;
  const void* Focus() const;
  void SetFocus(const void* tag) const;
  void ClearFocus() const { SetFocus(nullptr); }
  bool Focused(const void* tag) const;

  // Asks for another frame at the given time (the earliest request wins).
  void RedrawAt(Clock::time_point t) const;
  void Redraw() const { RedrawAt(Now()); }
};

using Widget = std::function<Point(Context&)>;

// Records a child placed at an offset fixed after it ran.
class Placed {
 public:
  explicit Placed(const Context& gtx) : ops_(&gtx.ops()), slot_(ops_->PushOffset()) {}
  void End(Point offset) {
    ops_->PopOffset();
    ops_->SetOffset(slot_, offset);
  }
  size_t Start() const { return slot_; }

 private:
  Ops* ops_;
  size_t slot_;
};

// Lays a widget out at an offset that is known beforehand.
Point Offset(Context& gtx, Point at, const Widget& w);

enum class Axis : uint8_t { Horizontal, Vertical };
enum class Align : uint8_t { Start, Middle, End, Baseline = Start };

struct FlexChild {
  bool flexed = false;
  float weight = 0;
  Widget widget;
};
inline FlexChild Rigid(Widget w) { return {false, 0, std::move(w)}; }
inline FlexChild Flexed(float weight, Widget w) { return {true, weight, std::move(w)}; }

// Rigid children take what they need, in order; flexible children share
// what is left by weight, each with exactly its share on the main axis.
// Children are drawn and take focus in child order.
struct Flex {
  Axis axis = Axis::Horizontal;
  Align align = Align::Start;  // cross axis
  Point Layout(Context& gtx, std::span<FlexChild> children) const;
  Point Layout(Context& gtx, std::vector<FlexChild>&& children) const {
    return Layout(gtx, std::span<FlexChild>(children));
  }
};

// Space around a widget, in dp.
struct Inset {
  float top = 0, right = 0, bottom = 0, left = 0;
  static Inset Uniform(float v) { return {v, v, v, v}; }
  static Inset VH(float v, float h) { return {v, h, v, h}; }
  Point Layout(Context& gtx, const Widget& w) const;
};

enum class Direction : uint8_t { NW, N, NE, W, Center, E, SW, S, SE };
Point Place(Direction d, Point outer, Point inner);

// Stack: expanded children take at least the size of the largest stacked
// child; children are drawn in order, the last on top.
struct StackChild {
  bool expanded = false;
  Widget widget;
};
inline StackChild Stacked(Widget w) { return {false, std::move(w)}; }
inline StackChild Expanded(Widget w) { return {true, std::move(w)}; }
struct Stack {
  Direction align = Direction::NW;
  Point Layout(Context& gtx, std::span<StackChild> children) const;
  Point Layout(Context& gtx, std::vector<StackChild>&& children) const {
    return Layout(gtx, std::span<StackChild>(children));
  }
};

// The widget placed in the direction within the largest space allowed.
Point Aligned(Context& gtx, Direction d, const Widget& w);
inline Point Center(Context& gtx, const Widget& w) { return Aligned(gtx, Direction::Center, w); }

// Exactly this size in dp on each axis given (<0 leaves the axis as it is),
// within the parent's limits.
Point Sized(Context& gtx, float wDp, float hDp, const Widget& w);

// An empty widget of a size in dp.
Widget Spacer(float wDp, float hDp);

// A disabled copy: no input, no focus for anything inside.
Point DisabledLayout(Context& gtx, const Widget& w);

}  // namespace mw::ui
