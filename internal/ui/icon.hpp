// IconVG vector icons: a decoder of the format and a rasteriser that fills
// with the non-zero rule, so inner contours wound the other way cut out.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "ui/geom.hpp"

namespace mw::ui {

inline constexpr base::ErrorKind ErrIconVG{"invalid IconVG data"};

class Icon {
 public:
  struct Seg {
    enum Kind : uint8_t { Move, Line, Quad, Cubic } kind;
    float x, y;          // end point
    float cx, cy;        // control point (Quad, Cubic)
    float cx1, cy1;      // second control point (Cubic)
  };
  struct Path {
    Color color;  // as decoded; drawing tints every path with one colour
    std::vector<Seg> segs;
  };

  // Decodes the whole data: magic, metadata (view box, palette) and the
  // drawing instructions. Any malformed part is an ErrIconVG error.
  static base::Result<Icon> Decode(std::span<const uint8_t> data);

  float minX = -32, minY = -32, maxX = 32, maxY = 32;  // view box
  const std::vector<Path>& Paths() const { return paths_; }

  // Coverage (0 to 255) of a px × px square that the view box is fitted into.
  std::vector<uint8_t> Rasterize(int px) const;
  // The same, kept per size (window task only).
  const std::vector<uint8_t>& Mask(int px) const;

 private:
  std::vector<Path> paths_;
  mutable std::map<int, std::vector<uint8_t>> masks_;
};

}  // namespace mw::ui
