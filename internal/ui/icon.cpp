/*
 * Turns IconVG bytes into paths and the paths into coverage masks. Icon::Decode reads the metadata
 * first, then runs the styling opcodes against a set of registers; an opcode that starts a path
 * switches to drawing opcodes until that path ends. Reader carries the position through all of it,
 * and a failed read ends the decoding with an error. Arcs become cubics while decoding, so the
 * rasteriser meets just moves, lines, quads and cubics. Rasterize scales each path to pixels and
 * merges the coverage, and Mask keeps the result per size.
 */
#include "ui/icon.hpp"

#include <stb_truetype.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

namespace mw::ui {

namespace {

base::Error bad(const std::string& why) { return base::Error::Make("invalid IconVG data: " + why, &ErrIconVG); }

// A bounds-checked cursor: raw picks the form of a number, and the typed readers give it its
// meaning.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  bool Done() const { return i_ >= d_.size(); }
  size_t Pos() const { return i_; }
  bool Byte(uint8_t& b) {
    if (i_ >= d_.size()) return false;
    b = d_[i_++];
    return true;
  }
  // The three number forms share one layout: 1, 2 or 4 bytes chosen by the
  // low bits of the first byte.
  bool raw(uint32_t& v, int& len) {
    if (i_ >= d_.size()) return false;
    uint8_t b0 = d_[i_];
    // A clear low bit marks one byte with 7 value bits, low bits 01 mark two bytes with 14, and 11
    // marks four bytes. The bytes 0x81 0x02 form 0x281, and dropping the two tag bits gives 160.
    if ((b0 & 1) == 0) {
      v = b0 >> 1;
      len = 1;
    } else if ((b0 & 2) == 0) {
      if (i_ + 2 > d_.size()) return false;
      v = (static_cast<uint32_t>(d_[i_]) | static_cast<uint32_t>(d_[i_ + 1]) << 8) >> 2;
      len = 2;
    } else {
      if (i_ + 4 > d_.size()) return false;
      // Left unshifted, tag bits included: a float needs its bits in place, and bitsToFloat clears
      // the lowest two.
      v = static_cast<uint32_t>(d_[i_]) | static_cast<uint32_t>(d_[i_ + 1]) << 8 |
          static_cast<uint32_t>(d_[i_ + 2]) << 16 | static_cast<uint32_t>(d_[i_ + 3]) << 24;
      len = 4;
    }
    i_ += static_cast<size_t>(len);
    return true;
  }
  bool Natural(uint32_t& v) {
    int len;
    if (!raw(v, len)) return false;
    return true;
  }
  static float bitsToFloat(uint32_t bits) {
    bits &= ~3u;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  bool Real(float& f) {
    uint32_t v;
    int len;
    if (!raw(v, len)) return false;
    f = len == 4 ? bitsToFloat(v) : static_cast<float>(v);
    return std::isfinite(f);
  }
  // One byte covers the whole numbers -64 to 63, two bytes cover -128 to just under 128 in steps
  // of 1/64. The one-byte value 52 gives -12, the two-byte value 8224 gives 0.5.
  bool Coord(float& f) {
    uint32_t v;
    int len;
    if (!raw(v, len)) return false;
    if (len == 1)
      f = static_cast<float>(static_cast<int>(v) - 64);
    else if (len == 2)
      f = static_cast<float>(static_cast<int>(v) - 128 * 64) / 64.0f;
    else
      f = bitsToFloat(v);
    return std::isfinite(f);
  }
  bool ZeroToOne(float& f) {
    uint32_t v;
    int len;
    if (!raw(v, len)) return false;
    if (len == 1)
      f = static_cast<float>(v) / 120.0f;
    else if (len == 2)
      f = static_cast<float>(v) / 15120.0f;
    else
      f = bitsToFloat(v);
    return std::isfinite(f);
  }
  bool Bytes(size_t n, const uint8_t*& p) {
    if (i_ + n > d_.size()) return false;
    p = d_.data() + i_;
    i_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> d_;
  size_t i_ = 0;
};

using Palette = std::array<Color, 64>;

// Turns premultiplied channels into straight ones, as Color holds them: 64 at alpha 128 becomes 64
// * 255 / 128 = 127. Alpha 0 would divide by zero, so it is handled first. The clamp is needed for
// two-byte colours, whose channels may exceed their alpha.
Color unpremul(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  if (a == 0) return {0, 0, 0, 0};
  auto u = [a](uint8_t v) { return static_cast<uint8_t>(std::min(255, v * 255 / a)); };
  return {u(r), u(g), u(b), a};
}

// A colour of 1 to 4 bytes; the one-byte form indexes the palette or the
// colour registers.
bool readColor(Reader& r, int size, const Palette& pal, const Palette& creg, Color& out) {
  const uint8_t* p;
  if (!r.Bytes(static_cast<size_t>(size), p)) return false;
  switch (size) {
    case 1: {
      uint8_t b = p[0];
      static constexpr uint8_t lv[5] = {0x00, 0x40, 0x80, 0xC0, 0xFF};
      // The byte is a three-digit number in base 5, each digit choosing a level: 30 is 1, 1, 0 and
      // gives 0x40, 0x40, 0x00.
      if (b < 125)
        out = {lv[b / 25], lv[(b / 5) % 5], lv[b % 5], 0xFF};
      else if (b == 125)
        out = unpremul(0xC0, 0xC0, 0xC0, 0xC0);
      else if (b == 126)
        out = unpremul(0x80, 0x80, 0x80, 0x80);
      else if (b == 127)
        out = {0, 0, 0, 0};
      else if (b < 192)
        out = pal[b - 128];
      else
        out = creg[b - 192];
      return true;
    }
    case 2:
      out = unpremul(static_cast<uint8_t>((p[0] >> 4) * 0x11), static_cast<uint8_t>((p[0] & 15) * 0x11),
                     static_cast<uint8_t>((p[1] >> 4) * 0x11), static_cast<uint8_t>((p[1] & 15) * 0x11));
      return true;
    case 3:
      out = {p[0], p[1], p[2], 0xFF};
      return true;
    default:
      if (p[0] > p[3] || p[1] > p[3] || p[2] > p[3]) return false;  // not a premultiplied colour
      out = unpremul(p[0], p[1], p[2], p[3]);
      return true;
  }
}

// An SVG-style elliptical arc from (x0,y0) to (x,y), as cubic segments.
void arcToCubics(std::vector<Icon::Seg>& out, float x0, float y0, float rx, float ry, float rot01, bool large,
                 bool sweep, float x, float y) {
  if ((x0 == x && y0 == y)) return;
  rx = std::fabs(rx);
  ry = std::fabs(ry);
  if (rx == 0 || ry == 0) {
    out.push_back({Icon::Seg::Line, x, y, 0, 0, 0, 0});
    return;
  }
  const double phi = rot01 * 2 * std::numbers::pi;
  const double c = std::cos(phi), s = std::sin(phi);
  const double dx = (x0 - x) / 2.0, dy = (y0 - y) / 2.0;
  const double x1p = c * dx + s * dy, y1p = -s * dx + c * dy;
  double rxd = rx, ryd = ry;
  // Above 1, the ellipse is too small to reach both end points. Growing both radii by the square
  // root makes it just reach, with its centre midway between them.
  const double lambda = (x1p * x1p) / (rxd * rxd) + (y1p * y1p) / (ryd * ryd);
  if (lambda > 1) {
    rxd *= std::sqrt(lambda);
    ryd *= std::sqrt(lambda);
  }
  double num = rxd * rxd * ryd * ryd - rxd * rxd * y1p * y1p - ryd * ryd * x1p * x1p;
  double den = rxd * rxd * y1p * y1p + ryd * ryd * x1p * x1p;
  // Rounding can push num slightly below zero when the ellipse just fits, and the square root
  // would then be NaN.
  double coef = den == 0 ? 0 : std::sqrt(std::max(0.0, num / den));
  if (large == sweep) coef = -coef;
  const double cxp = coef * rxd * y1p / ryd, cyp = -coef * ryd * x1p / rxd;
  const double cx = c * cxp - s * cyp + (x0 + x) / 2.0, cy = s * cxp + c * cyp + (y0 + y) / 2.0;
  auto angle = [](double ux, double uy, double vx, double vy) {
    return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  };
  // t1 is the start angle and dt the signed angle from there to the end. atan2 keeps dt within
  // half a turn, so a whole turn is added or taken off when its sign disagrees with sweep.
  const double t1 = angle(1, 0, (x1p - cxp) / rxd, (y1p - cyp) / ryd);
  double dt = angle((x1p - cxp) / rxd, (y1p - cyp) / ryd, (-x1p - cxp) / rxd, (-y1p - cyp) / ryd);
  if (!sweep && dt > 0) dt -= 2 * std::numbers::pi;
  if (sweep && dt < 0) dt += 2 * std::numbers::pi;
  // One cubic covers at most about a quarter turn. A half turn gives n = 2, step = pi / 2 and k =
  // 4/3 * tan(pi / 8), about 0.552. The 1e-9 stops rounding from adding a piece to an exact
  // multiple of a quarter.
  const int n = std::max(1, static_cast<int>(std::ceil(std::fabs(dt) / (std::numbers::pi / 2) - 1e-9)));
  const double step = dt / n;
  const double k = 4.0 / 3.0 * std::tan(step / 4);
  auto pt = [&](double t, double& px, double& py) {
    px = cx + rxd * std::cos(t) * c - ryd * std::sin(t) * s;
    py = cy + rxd * std::cos(t) * s + ryd * std::sin(t) * c;
  };
  auto deriv = [&](double t, double& px, double& py) {
    px = -rxd * std::sin(t) * c - ryd * std::cos(t) * s;
    py = -rxd * std::sin(t) * s + ryd * std::cos(t) * c;
  };
  double t = t1;
  for (int i = 0; i < n; ++i) {
    double ax, ay, bx, by, dax, day, dbx, dby;
    pt(t, ax, ay);
    pt(t + step, bx, by);
    deriv(t, dax, day);
    deriv(t + step, dbx, dby);
    // The last piece ends on the given point itself, not a computed one, so rounding leaves no gap
    // before the next segment.
    if (i == n - 1) {
      bx = x;
      by = y;
    }
    out.push_back({Icon::Seg::Cubic, static_cast<float>(bx), static_cast<float>(by), static_cast<float>(ax + k * dax),
                   static_cast<float>(ay + k * day), static_cast<float>(bx - k * dbx),
                   static_cast<float>(by - k * dby)});
    t += step;
  }
}

}  // namespace

base::Result<Icon> Icon::Decode(std::span<const uint8_t> data) {
  static constexpr uint8_t kMagic[4] = {0x89, 'I', 'V', 'G'};
  if (data.size() < 4 || std::memcmp(data.data(), kMagic, 4) != 0) return base::Fail(bad("bad magic"));
  Reader r(data.subspan(4));
  Icon icon;
  Palette pal;
  pal.fill({0, 0, 0, 0xFF});

  uint32_t nChunks;
  if (!r.Natural(nChunks)) return base::Fail(bad("truncated metadata"));
  int lastMid = -1;
  for (uint32_t c = 0; c < nChunks; ++c) {
    uint32_t len, mid;
    if (!r.Natural(len)) return base::Fail(bad("truncated metadata"));
    // len counts from here and so includes the chunk id: a view box of four one-byte coordinates
    // has length 5.
    const size_t start = r.Pos();
    if (!r.Natural(mid)) return base::Fail(bad("truncated metadata"));
    // Ids must rise strictly, which also rules out a repeated chunk; lastMid starts at -1 so that
    // id 0 is accepted.
    if (static_cast<int64_t>(mid) <= lastMid) return base::Fail(bad("metadata chunks out of order"));
    lastMid = static_cast<int>(mid);
    if (mid == 0) {
      float v[4];
      for (float& f : v)
        if (!r.Coord(f)) return base::Fail(bad("bad view box"));
      // Rasterize divides by the longer side of the box, so it must not be empty.
      if (!(v[0] < v[2]) || !(v[1] < v[3])) return base::Fail(bad("empty view box"));
      icon.minX = v[0];
      icon.minY = v[1];
      icon.maxX = v[2];
      icon.maxY = v[3];
    } else if (mid == 1) {
      uint8_t b;
      if (!r.Byte(b)) return base::Fail(bad("bad palette"));
      // The low six bits hold the entry count less one and the top two the colour size less one:
      // 0x81 means two colours of three bytes.
      const int n = (b & 0x3F) + 1, size = (b >> 6) + 1;
      // The palette is passed for the colour registers too, as those are not set up yet. An entry
      // may refer to one decoded before it.
      for (int i = 0; i < n; ++i)
        if (!readColor(r, size, pal, pal, pal[static_cast<size_t>(i)])) return base::Fail(bad("bad palette"));
    } else {
      const uint8_t* skip;
      // Chunks with other ids are skipped by length. The first test keeps the unsigned subtraction
      // from wrapping when len is shorter than the id itself.
      if (len < r.Pos() - start || !r.Bytes(len - (r.Pos() - start), skip)) return base::Fail(bad("bad metadata chunk"));
    }
    if (r.Pos() - start != len) return base::Fail(bad("metadata chunk length mismatch"));
  }

  // The registers start as a copy, so opcodes that set colours leave the palette as it was
  // decoded.
  Palette creg = pal;
  std::array<float, 64> nreg{};
  unsigned csel = 0, nsel = 0;
  while (!r.Done()) {
    uint8_t op;
    r.Byte(op);
    if (op < 0x40) {
      csel = op & 0x3F;
    } else if (op < 0x80) {
      nsel = op & 0x3F;
    } else if (op < 0xA8) {
      const int adj = op & 7;
      const int kind = (op - 0x80) >> 3;  // 0..4: 1, 2, 3 direct, 4, 3 indirect bytes
      Color col;
      if (kind == 4) {
        const uint8_t* p;
        if (!r.Bytes(3, p)) return base::Fail(bad("truncated colour"));
        // A blend of two one-byte colours by p[0] / 255.
        Color c0, c1;
        Reader r0(std::span<const uint8_t>(p + 1, 1)), r1(std::span<const uint8_t>(p + 2, 1));
        readColor(r0, 1, pal, creg, c0);
        readColor(r1, 1, pal, creg, c1);
        auto mix = [t = p[0]](uint8_t a, uint8_t b) { return static_cast<uint8_t>((a * (255 - t) + b * t) / 255); };
        col = {mix(c0.r, c1.r), mix(c0.g, c1.g), mix(c0.b, c1.b), mix(c0.a, c1.a)};
      } else if (!readColor(r, kind == 0 ? 1 : kind == 1 ? 2 : kind == 2 ? 3 : 4, pal, creg, col)) {
        return base::Fail(bad("bad colour"));
      }
      creg[(csel - adj) & 63] = col;
      if (adj == 7) csel = (csel + 1) & 63;
    } else if (op < 0xC0) {
      const int adj = op & 7;
      float v;
      bool ok = op < 0xB0 ? r.Real(v) : op < 0xB8 ? r.Coord(v) : r.ZeroToOne(v);
      if (!ok) return base::Fail(bad("bad number"));
      nreg[(nsel - adj) & 63] = v;
      if (adj == 7) nsel = (nsel + 1) & 63;
    } else if (op < 0xC7) {
      Path path;
      // Counts back from csel and wraps round: csel 1 with opcode 0xC3 reads register 62. The
      // colour is copied, so later register changes do not touch this path.
      path.color = creg[(csel - (op & 7)) & 63];
      float x, y;
      if (!r.Coord(x) || !r.Coord(y)) return base::Fail(bad("bad path start"));
      path.segs.push_back({Seg::Move, x, y, 0, 0, 0, 0});
      float startX = x, startY = y;
      // The last control point, for the smooth forms (0 none, 1 quad, 2 cubic).
      int lastKind = 0;
      float lcx = x, lcy = y;
      bool closed = false;
      while (!closed) {
        uint8_t d;
        if (!r.Byte(d)) return base::Fail(bad("path not closed"));
        const float px = x, py = y;
        auto coords = [&](float* out, int n) {
          for (int i = 0; i < n; ++i)
            if (!r.Coord(out[i])) return false;
          return true;
        };
        if (d < 0xC0 || (d >= 0xC0 && d < 0xE0)) {
          int reps, n, family;
          bool rel;
          if (d < 0x40) {
            reps = (d & 0x1F) + 1, n = 2, family = 0, rel = d >= 0x20;
          } else if (d < 0xC0) {
            // 0x93, for example, means 4 repetitions, relative, family 3 and so 4 coordinates
            // each.
            reps = (d & 0x0F) + 1, rel = (d & 0x10) != 0;
            family = (d - 0x40) / 0x20 + 1;  // 1 T, 2 Q, 3 S, 4 C
            n = family == 1 ? 2 : family == 4 ? 6 : 4;
          } else {
            reps = (d & 0x0F) + 1, rel = (d & 0x10) != 0, family = 5, n = 0;
          }
          for (int k = 0; k < reps; ++k) {
            // Taken anew in each repetition, before the pen moves: all coordinates of one segment
            // count from its start, and the next segment counts from its end.
            const float ox = rel ? x : 0, oy = rel ? y : 0;
            if (family == 5) {
              float rx, ry, rot, ex, ey;
              uint32_t flags;
              if (!r.Coord(rx) || !r.Coord(ry) || !r.ZeroToOne(rot) || !r.Natural(flags) || !r.Coord(ex) ||
                  !r.Coord(ey))
                return base::Fail(bad("bad arc"));
              arcToCubics(path.segs, x, y, rx, ry, rot, flags & 1, flags & 2, ex + ox, ey + oy);
              x = ex + ox, y = ey + oy;
              lastKind = 0;
              continue;
            }
            float v[6];
            if (!coords(v, n)) return base::Fail(bad("bad coordinates"));
            if (family == 0) {
              x = v[0] + ox, y = v[1] + oy;
              path.segs.push_back({Seg::Line, x, y, 0, 0, 0, 0});
              lastKind = 0;
            } else if (family == 1 || family == 2) {
              float cx, cy;
              if (family == 1) {
                // The control point is the last one mirrored at the pen, or the pen itself after
                // another kind of segment: pen 10 and last control 4 give 16. It must be worked
                // out before x and y take the new end point.
                cx = lastKind == 1 ? 2 * x - lcx : x;
                cy = lastKind == 1 ? 2 * y - lcy : y;
                x = v[0] + ox, y = v[1] + oy;
              } else {
                cx = v[0] + ox, cy = v[1] + oy;
                x = v[2] + ox, y = v[3] + oy;
              }
              path.segs.push_back({Seg::Quad, x, y, cx, cy, 0, 0});
              lcx = cx, lcy = cy, lastKind = 1;
            } else {
              float c0x, c0y, c1x, c1y;
              if (family == 3) {
                c0x = lastKind == 2 ? 2 * x - lcx : x;
                c0y = lastKind == 2 ? 2 * y - lcy : y;
                c1x = v[0] + ox, c1y = v[1] + oy;
                x = v[2] + ox, y = v[3] + oy;
              } else {
                c0x = v[0] + ox, c0y = v[1] + oy;
                c1x = v[2] + ox, c1y = v[3] + oy;
                x = v[4] + ox, y = v[5] + oy;
              }
              path.segs.push_back({Seg::Cubic, x, y, c0x, c0y, c1x, c1y});
              // The second control point belongs to the end of the curve, so that is the one a
              // following smooth cubic mirrors.
              lcx = c1x, lcy = c1y, lastKind = 2;
            }
          }
          (void)px;
          (void)py;
        } else if (d == 0xE1) {
          closed = true;
        } else if (d == 0xE2 || d == 0xE3) {
          float v[2];
          if (!coords(v, 2)) return base::Fail(bad("bad move"));
          x = v[0] + (d == 0xE3 ? x : 0);
          y = v[1] + (d == 0xE3 ? y : 0);
          // A move inside a path starts another contour of the same fill, which is how holes are
          // made.
          path.segs.push_back({Seg::Move, x, y, 0, 0, 0, 0});
          startX = x, startY = y;
          lastKind = 0;
        } else if (d >= 0xE6 && d <= 0xE9) {
          float v;
          if (!r.Coord(v)) return base::Fail(bad("bad coordinate"));
          if (d == 0xE6) x = v;
          if (d == 0xE7) x += v;
          if (d == 0xE8) y = v;
          if (d == 0xE9) y += v;
          path.segs.push_back({Seg::Line, x, y, 0, 0, 0, 0});
          lastKind = 0;
        } else {
          return base::Fail(bad("reserved drawing opcode"));
        }
      }
      (void)startX;
      (void)startY;
      icon.paths_.push_back(std::move(path));
    } else if (op == 0xC7) {
      float lod0, lod1;
      if (!r.Real(lod0) || !r.Real(lod1)) return base::Fail(bad("bad level of detail"));
    } else {
      return base::Fail(bad("reserved styling opcode"));
    }
  }
  return icon;
}

std::vector<uint8_t> Icon::Rasterize(int px) const {
  std::vector<uint8_t> out(static_cast<size_t>(px) * px, 0);
  if (px <= 0) return out;
  // Vertices are shorts: work in 1/16 pixel and let the rasteriser scale.
  constexpr float kSub = 16;
  // Fits the longer side of the view box to px: a box 48 wide at 96 px gives 96 / 48 * 16 = 32
  // sub-pixels per unit. The box starts at the top left, so a shorter side leaves its spare room
  // at the right or bottom.
  const float scale = static_cast<float>(px) / std::max(maxX - minX, maxY - minY) * kSub;
  // Points far outside the view box are pulled in to a few icon sizes
  // around it; the rasteriser needs every point inside its bitmap, so the
  // bitmap covers the shape and only the icon's square is kept.
  const float lim = std::min(static_cast<float>(px) * kSub * 4, 32000.0f);
  auto fit = [lim](float v) { return static_cast<short>(std::lround(std::clamp(v, -lim, lim))); };
  auto sx = [&](float v) { return fit((v - minX) * scale); };
  auto sy = [&](float v) { return fit((v - minY) * scale); };
  std::vector<stbtt_vertex> verts;
  std::vector<uint8_t> one;
  // Each path is rasterised by itself, so the winding of one cannot cut holes in another.
  for (const Path& p : paths_) {
    verts.clear();
    // The box starts as the icon's own square and can only grow, so the copy loop below stays
    // inside the bitmap wherever the shape lies.
    int x0 = 0, y0 = 0, x1 = px * static_cast<int>(kSub), y1 = px * static_cast<int>(kSub);
    auto grow = [&](short x, short y) {
      x0 = std::min<int>(x0, x), y0 = std::min<int>(y0, y), x1 = std::max<int>(x1, x), y1 = std::max<int>(y1, y);
    };
    for (const Seg& s : p.segs) {
      stbtt_vertex v{};
      v.x = sx(s.x);
      v.y = sy(s.y);
      grow(v.x, v.y);
      switch (s.kind) {
        case Seg::Move: v.type = STBTT_vmove; break;
        case Seg::Line: v.type = STBTT_vline; break;
        case Seg::Quad:
          v.type = STBTT_vcurve;
          v.cx = sx(s.cx);
          v.cy = sy(s.cy);
          grow(v.cx, v.cy);
          break;
        case Seg::Cubic:
          v.type = STBTT_vcubic;
          v.cx = sx(s.cx);
          v.cy = sy(s.cy);
          v.cx1 = sx(s.cx1);
          v.cy1 = sy(s.cy1);
          grow(v.cx, v.cy);
          grow(v.cx1, v.cy1);
          break;
      }
      verts.push_back(v);
    }
    // Control points bound the curves, so this box holds the whole shape.
    const int bx0 = static_cast<int>(std::floor(x0 / kSub)) - 1, by0 = static_cast<int>(std::floor(y0 / kSub)) - 1;
    // For a 16 px icon with no point outside its square, the origin is -1 and the size 16 + 1 + 1
    // = 18, a margin of one pixel on each side.
    const int bw = static_cast<int>(std::ceil(x1 / kSub)) + 1 - bx0, bh = static_cast<int>(std::ceil(y1 / kSub)) + 1 - by0;
    one.assign(static_cast<size_t>(bw) * bh, 0);
    stbtt__bitmap bm{bw, bh, bw, one.data()};
    stbtt_Rasterize(&bm, 0.35f, verts.data(), static_cast<int>(verts.size()), 1 / kSub, 1 / kSub, 0, 0, bx0, by0, 0,
                    nullptr);
    for (int y = 0; y < px; ++y)
      for (int x = 0; x < px; ++x) {
        uint8_t a = one[static_cast<size_t>(y - by0) * bw + (x - bx0)];
        uint8_t& o = out[static_cast<size_t>(y) * px + x];
        // Merges coverage so that no path lowers what an earlier one covered: 128 over 128 gives
        // 255 - 127 * 127 / 255 = 192.
        o = static_cast<uint8_t>(255 - (255 - o) * (255 - a) / 255);
      }
  }
  return out;
}

// Map nodes do not move, so a returned reference stays good when other sizes are added. The cache
// fills inside a const method and without a lock.
const std::vector<uint8_t>& Icon::Mask(int px) const {
  auto it = masks_.find(px);
  if (it == masks_.end()) it = masks_.emplace(px, Rasterize(px)).first;
  return it->second;
}

}  // namespace mw::ui
