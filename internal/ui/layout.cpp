/*
 * Implements the layouts that size children under constraints and place them afterwards, and
 * forwards the Context calls to the host. A layout opens a Placed slot, runs the child with a
 * context of its own, closes the slot and sets the offset once the sizes are known. Flex and Stack
 * measure their children in a different order from the one they are drawn in, so they finish by
 * reordering the recorded ops into child order. Drawing order and Tab order both depend on that
 * last step.
 */
#include "ui/layout.hpp"

#include <cmath>

#include "ui/host.hpp"

namespace mw::ui {

Ops& Context::ops() const { return host->ops(); }
Fonts& Context::fonts() const { return host->fonts(); }
Router& Context::router() const { return host->router(); }
Clock::time_point Context::Now() const { return host->Now(); }
std::span<const KeyEvent> Context::Keys() const {
  if (disabled) return {};
  return host->router().Keys();
}
const void* Context::Focus() const { return host->router().Focus(); }
void Context::SetFocus(const void* tag) const { host->router().SetFocus(tag); }
// The null check matters: without it a null tag would count as focused whenever nothing holds the
// focus.
bool Context::Focused(const void* tag) const { return !disabled && tag && host->router().Focus() == tag; }
void Context::RedrawAt(Clock::time_point t) const { host->RedrawAt(t); }

// Unlike the layouts below, this calls w unchecked; an empty std::function would throw.
Point Offset(Context& gtx, Point at, const Widget& w) {
  Placed p(gtx);
  Point sz = w(gtx);
  p.End(at);
  return sz;
}

namespace {
int mainOf(Axis a, Point p) { return a == Axis::Horizontal ? p.x : p.y; }
int crossOf(Axis a, Point p) { return a == Axis::Horizontal ? p.y : p.x; }
// The inverse of mainOf and crossOf, which lets Flex be written once for both axes: on a vertical
// axis, main 30 and cross 5 become {5, 30}.
Point make(Axis a, int main, int cross) { return a == Axis::Horizontal ? Point{main, cross} : Point{cross, main}; }
Constraints makeCs(Axis a, int mainMin, int mainMax, int crossMin, int crossMax) {
  return {make(a, mainMin, crossMin), make(a, mainMax, crossMax)};
}
}  // namespace

Point Flex::Layout(Context& gtx, std::span<FlexChild> children) const {
  const size_t n = children.size();
  const int mainMin = mainOf(axis, gtx.cs.min), mainMax = mainOf(axis, gtx.cs.max);
  const int crossMin = crossOf(axis, gtx.cs.min), crossMax = crossOf(axis, gtx.cs.max);
  // Small fixed buffers: rows and columns rarely have many children.
  std::vector<Point> sizes(n);
  std::vector<size_t> slots(n), layoutOrder;
  layoutOrder.reserve(n);
  int size = 0, remaining = mainMax;
  float totalWeight = 0;
  for (size_t i = 0; i < n; ++i) {
    if (children[i].flexed) {
      totalWeight += children[i].weight;
      continue;
    }
    Placed p(gtx);
    slots[i] = p.Start();
    // A rigid child may take anything from 0 up to what its predecessors left. In a 50 px row,
    // after a child of 40, the next is limited to 10.
    Context c = gtx.With(makeCs(axis, 0, std::max(0, remaining), crossMin, crossMax));
    sizes[i] = children[i].widget ? children[i].widget(c) : Point{};
    p.End({});
    layoutOrder.push_back(i);
    size += mainOf(axis, sizes[i]);
    remaining = std::max(0, remaining - mainOf(axis, sizes[i]));
  }
  // Frozen before the flexible pass, so that all shares are taken from the same total while
  // remaining goes on shrinking.
  const int flexSpace = remaining;
  float fraction = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!children[i].flexed) continue;
    int flexSize = 0;
    // With no free space or no weight, flexible children still run, at main size 0; the check also
    // prevents a division by zero.
    if (flexSpace > 0 && totalWeight > 0) {
      float want = static_cast<float>(flexSpace) * children[i].weight / totalWeight;
      // The rounding error is carried to the next child so that the shares add up. For 70 px with
      // weights 1 and 3, 17.5 becomes 18 and carries -0.5; then 52.5 - 0.5 + 0.5 truncates to 52,
      // and 18 + 52 = 70.
      flexSize = static_cast<int>(want + fraction + 0.5f);
      fraction = want + fraction - static_cast<float>(flexSize);
      flexSize = std::min(flexSize, remaining);
    }
    Placed p(gtx);
    slots[i] = p.Start();
    Context c = gtx.With(makeCs(axis, flexSize, flexSize, crossMin, crossMax));
    sizes[i] = children[i].widget ? children[i].widget(c) : Point{};
    p.End({});
    layoutOrder.push_back(i);
    size += mainOf(axis, sizes[i]);
    remaining = std::max(0, remaining - mainOf(axis, sizes[i]));
  }
  int cross = crossMin;
  for (const Point& s : sizes) cross = std::max(cross, crossOf(axis, s));
  int mainPos = 0;
  for (size_t i = 0; i < n; ++i) {
    int c = crossOf(axis, sizes[i]);
    int off = align == Align::Middle ? (cross - c) / 2 : align == Align::End ? cross - c : 0;
    gtx.ops().SetOffset(slots[i], make(axis, mainPos, off));
    mainPos += mainOf(axis, sizes[i]);
  }
  if (n > 1) {
    std::vector<size_t> starts(n), order(n);
    // starts lists the children in the order they were recorded, and order[i] is the position of
    // child i in it. For flexed, rigid, flexed, rigid, layoutOrder is 1, 3, 0, 2 and order becomes
    // 2, 0, 3, 1.
    for (size_t k = 0; k < n; ++k) starts[k] = slots[layoutOrder[k]];
    for (size_t k = 0; k < n; ++k) order[layoutOrder[k]] = k;
    gtx.ops().Reorder(starts, gtx.ops().Size(), order);
  }
  // The minimum is applied after placing, so spare room stays behind the last child instead of
  // being spread out.
  size = std::max(size, mainMin);
  return gtx.cs.Constrain(make(axis, size, cross));
}

Point Inset::Layout(Context& gtx, const Widget& w) const {
  const int t = gtx.Dp(top), r = gtx.Dp(right), b = gtx.Dp(bottom), l = gtx.Dp(left);
  Constraints c = gtx.cs;
  c.max.x = std::max(0, c.max.x - l - r);
  c.max.y = std::max(0, c.max.y - t - b);
  // The lower limit is clamped to the reduced upper one, which is already at least 0, as
  // std::clamp needs. An exact 50 by 40 with 5 on each side gives the child an exact 40 by 30.
  c.min.x = std::clamp(c.min.x - l - r, 0, c.max.x);
  c.min.y = std::clamp(c.min.y - t - b, 0, c.max.y);
  Context g = gtx.With(c);
  Placed p(gtx);
  Point sz = w ? w(g) : Point{};
  p.End({l, t});
  return gtx.cs.Constrain({sz.x + l + r, sz.y + t + b});
}

Point Place(Direction d, Point outer, Point inner) {
  // Relies on Direction being declared row by row in a 3 by 3 grid: the remainder is the column,
  // the quotient the row. SE is 8, so column 2 and row 2.
  int fx = static_cast<int>(d) % 3, fy = static_cast<int>(d) / 3;
  Point p;
  p.x = fx == 0 ? 0 : fx == 1 ? (outer.x - inner.x) / 2 : outer.x - inner.x;
  p.y = fy == 0 ? 0 : fy == 1 ? (outer.y - inner.y) / 2 : outer.y - inner.y;
  return p;
}

Point Stack::Layout(Context& gtx, std::span<StackChild> children) const {
  const size_t n = children.size();
  std::vector<Point> sizes(n);
  std::vector<size_t> slots(n), layoutOrder;
  layoutOrder.reserve(n);
  Point maxSz = gtx.cs.min;
  for (size_t i = 0; i < n; ++i) {
    if (children[i].expanded) continue;
    Placed p(gtx);
    slots[i] = p.Start();
    // Stacked children do not inherit the parent's minimum; maxSz already starts from it.
    Context c = gtx.With(Constraints::Loose(gtx.cs.max));
    sizes[i] = children[i].widget ? children[i].widget(c) : Point{};
    p.End({});
    layoutOrder.push_back(i);
    maxSz.x = std::max(maxSz.x, sizes[i].x);
    maxSz.y = std::max(maxSz.y, sizes[i].y);
  }
  for (size_t i = 0; i < n; ++i) {
    if (!children[i].expanded) continue;
    Placed p(gtx);
    slots[i] = p.Start();
    // The upper limit is raised to maxSz if needed, so min cannot exceed max even when a child
    // returned more than it was allowed.
    Context c = gtx.With({maxSz, {std::max(maxSz.x, gtx.cs.max.x), std::max(maxSz.y, gtx.cs.max.y)}});
    sizes[i] = children[i].widget ? children[i].widget(c) : Point{};
    p.End({});
    layoutOrder.push_back(i);
    maxSz.x = std::max(maxSz.x, sizes[i].x);
    maxSz.y = std::max(maxSz.y, sizes[i].y);
  }
  // Placed only now, because an expanded child can still enlarge maxSz after the others were
  // measured.
  for (size_t i = 0; i < n; ++i) gtx.ops().SetOffset(slots[i], Place(align, maxSz, sizes[i]));
  if (n > 1) {
    std::vector<size_t> starts(n), order(n);
    for (size_t k = 0; k < n; ++k) starts[k] = slots[layoutOrder[k]];
    for (size_t k = 0; k < n; ++k) order[layoutOrder[k]] = k;
    gtx.ops().Reorder(starts, gtx.ops().Size(), order);
  }
  return gtx.cs.Constrain(maxSz);
}

Point Aligned(Context& gtx, Direction d, const Widget& w) {
  Context c = gtx.With(Constraints::Loose(gtx.cs.max));
  Placed p(gtx);
  Point sz = w ? w(c) : Point{};
  // The room to align in is the parent's minimum, or the child's size where that is larger. Under
  // loose constraints it shrinks to the child and the offset is zero.
  Point outer{std::max(sz.x, gtx.cs.min.x), std::max(sz.y, gtx.cs.min.y)};
  p.End(Place(d, outer, sz));
  return gtx.cs.Constrain(outer);
}

Point Sized(Context& gtx, float wDp, float hDp, const Widget& w) {
  Constraints c = gtx.cs;
  // Equal min and max force the child to this width. 40 dp at scale 1.5 is 60 px, cut to the
  // parent's limits.
  if (wDp >= 0) c.min.x = c.max.x = std::clamp(gtx.Dp(wDp), gtx.cs.min.x, gtx.cs.max.x);
  if (hDp >= 0) c.min.y = c.max.y = std::clamp(gtx.Dp(hDp), gtx.cs.min.y, gtx.cs.max.y);
  Context g = gtx.With(c);
  Point sz = w ? w(g) : Point{};
  return c.Constrain(sz);
}

Widget Spacer(float wDp, float hDp) {
  return [wDp, hDp](Context& gtx) { return gtx.cs.Constrain({gtx.Dp(wDp), gtx.Dp(hDp)}); };
}

Point DisabledLayout(Context& gtx, const Widget& w) {
  Context g = gtx.Disabled();
  return w ? w(g) : Point{};
}

}  // namespace mw::ui
