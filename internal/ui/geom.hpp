// Basic geometry and colour values of the toolkit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace mw::ui {

// Stands for "no limit" in constraints; large enough for any window, small
// enough that sums of a few of them do not overflow.
inline constexpr int kInf = 1'000'000;

struct Point {
  int x = 0;
  int y = 0;
  friend constexpr Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
  friend constexpr Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
  friend constexpr bool operator==(Point a, Point b) = default;
};

struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  static constexpr Rect FromSize(Point origin, Point size) {
    return {origin.x, origin.y, origin.x + size.x, origin.y + size.y};
  }
  constexpr int W() const { return x1 - x0; }
  constexpr int H() const { return y1 - y0; }
  constexpr bool Empty() const { return x1 <= x0 || y1 <= y0; }
  constexpr bool Contains(Point p) const { return p.x >= x0 && p.x < x1 && p.y >= y0 && p.y < y1; }
  constexpr Rect Intersect(Rect o) const {
    Rect r{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
    if (r.Empty()) r = {r.x0, r.y0, r.x0, r.y0};
    return r;
  }
  constexpr Rect Offset(Point p) const { return {x0 + p.x, y0 + p.y, x1 + p.x, y1 + p.y}; }
  friend constexpr bool operator==(Rect a, Rect b) = default;
};

// Four 8-bit channels, not premultiplied.
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend constexpr bool operator==(Color a, Color b) = default;
  constexpr Color WithAlpha(uint8_t alpha) const { return {r, g, b, alpha}; }
};

// Size limits handed from a parent to a child.
struct Constraints {
  Point min;
  Point max;
  static constexpr Constraints Exact(Point p) { return {p, p}; }
  static constexpr Constraints Loose(Point max) { return {{0, 0}, max}; }
  constexpr Point Constrain(Point p) const {
    return {std::clamp(p.x, min.x, std::max(min.x, max.x)), std::clamp(p.y, min.y, std::max(min.y, max.y))};
  }
  friend constexpr bool operator==(Constraints a, Constraints b) = default;
};

// Turns dp and sp into pixels. The window takes its scale from a setting,
// since some displays (Xvfb among them) report no density.
struct Metric {
  float pxPerDp = 1;
  float pxPerSp = 1;
  static constexpr Metric Scale(float s) { return {s, s}; }
  int Dp(float v) const { return static_cast<int>(std::lround(v * pxPerDp)); }
  float DpF(float v) const { return v * pxPerDp; }
  float Sp(float v) const { return v * pxPerSp; }
};

}  // namespace mw::ui
