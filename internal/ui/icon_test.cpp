/*
 * Tests decoding and rasterising on small icons written out byte by byte. header gives a 48-unit
 * view box, cat appends drawing bytes to it, and squareWithHole and circle are the two good icons
 * that the tests decode, measure, cut short and corrupt.
 */
#include "ui/icon.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace mw::ui {
namespace {

using Bytes = std::vector<uint8_t>;

// Adds the offset of 64 and leaves the low bit clear, which marks a one-byte number: c(20) is 84
// << 1 = 168. Works for -64 to 63.
uint8_t c(int v) { return static_cast<uint8_t>((v + 64) << 1); }  // one-byte coordinate

// After the magic, 0x02 is a count of one chunk, 0x0A a length of 5 and 0x00 the view box id.
Bytes header() { return {0x89, 'I', 'V', 'G', 0x02, 0x0A, 0x00, c(-24), c(-24), c(24), c(24)}; }

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A 40-unit square with a 20-unit square hole, the hole wound the other way.
Bytes squareWithHole() {
  // 0x02 draws three lines, so each contour leaves its last side to the rasteriser.
  return cat(header(), {0xC0, c(20), c(-20), 0x02, c(-20), c(-20), c(-20), c(20), c(20), c(20),  //
                        0xE2, c(10), c(-10), 0x02, c(10), c(10), c(-10), c(10), c(-10), c(-10), 0xE1});
}

// A circle of radius 20 from two arcs.
Bytes circle() {
  // 0xC1 draws two absolute arcs. The flag byte 0x04 reads as 2, sweep without large, and each arc
  // is a half turn.
  return cat(header(), {0xC0, c(0), c(-20), 0xC1, c(20), c(20), 0x00, 0x04, c(0), c(20),  //
                        c(20), c(20), 0x00, 0x04, c(0), c(-20), 0xE1});
}

TEST(IconVG, DecodesViewBoxAndPaths) {
  auto icon = Icon::Decode(squareWithHole());
  ASSERT_TRUE(icon) << icon.error().Text();
  EXPECT_EQ(icon->minX, -24);
  EXPECT_EQ(icon->maxY, 24);
  ASSERT_EQ(icon->Paths().size(), 1u);
  EXPECT_EQ(icon->Paths()[0].segs.size(), 8u);  // two moves, six lines
}

TEST(IconVG, WithoutMetadataUsesTheDefaultViewBox) {
  auto icon = Icon::Decode(Bytes{0x89, 'I', 'V', 'G', 0x00});
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->minX, -32);
  EXPECT_EQ(icon->maxX, 32);
}

struct BrokenCase {
  const char* name;
  Bytes data;
};

TEST(IconVG, RejectsBrokenData) {
  const std::vector<BrokenCase> cases = {
      {"empty", {}},
      {"bad magic", {0x89, 'I', 'V', 'H', 0x00}},
      {"no metadata count", {0x89, 'I', 'V', 'G'}},
      {"chunk cut short", {0x89, 'I', 'V', 'G', 0x02, 0x0A, 0x00, c(-24), c(-24)}},
      {"chunk length mismatch", {0x89, 'I', 'V', 'G', 0x02, 0x0C, 0x00, c(-24), c(-24), c(24), c(24), 0x00}},
      {"chunks out of order",
       {0x89, 'I', 'V', 'G', 0x04, 0x0A, 0x00, c(-24), c(-24), c(24), c(24), 0x0A, 0x00, c(-24), c(-24), c(24), c(24)}},
      {"empty view box", {0x89, 'I', 'V', 'G', 0x02, 0x0A, 0x00, c(24), c(-24), c(-24), c(24)}},
      {"path not closed", cat(header(), {0xC0, c(0), c(0), 0x00, c(10), c(10)})},
      {"reserved styling opcode", cat(header(), {0xC8})},
      {"reserved drawing opcode", cat(header(), {0xC0, c(0), c(0), 0xE0})},
      {"number cut short", cat(header(), {0xC0, 0x01})},
  };
  for (const auto& bc : cases) {
    SCOPED_TRACE(bc.name);
    auto icon = Icon::Decode(bc.data);
    ASSERT_FALSE(icon);
    EXPECT_TRUE(icon.error().Is(ErrIconVG));
  }
}

TEST(IconVG, RasteriserCutsOutContoursWoundTheOtherWay) {
  auto icon = Icon::Decode(squareWithHole());
  ASSERT_TRUE(icon);
  auto m = icon->Rasterize(48);  // one pixel per unit
  auto at = [&](int x, int y) { return m[static_cast<size_t>(y) * 48 + x]; };
  // Unit 0 falls on pixel 24, and 15 units to the right lies between the hole's edge at 10 and the
  // square's at 20.
  EXPECT_EQ(at(24 + 15, 24), 255);  // in the ring
  EXPECT_EQ(at(24, 24), 0);         // in the hole
  EXPECT_EQ(at(1, 1), 0);           // outside
}

TEST(IconVG, ArcsMakeACircle) {
  auto icon = Icon::Decode(circle());
  ASSERT_TRUE(icon) << icon.error().Text();
  auto m = icon->Rasterize(96);  // two pixels per unit
  double area = std::accumulate(m.begin(), m.end(), 0.0) / 255;
  EXPECT_NEAR(area, 3.14159265 * 40 * 40, 3.14159265 * 40 * 40 * 0.01);
}

TEST(IconVG, DamagedDataNeverCrashes) {
  // Every truncation and every single-byte change of valid data decodes or
  // fails cleanly, and whatever decodes rasterises.
  for (const Bytes& good : {squareWithHole(), circle()}) {
    // A cut right after the header still decodes, to an icon with no paths, so success is allowed
    // here.
    for (size_t n = 0; n < good.size(); ++n) {
      auto r = Icon::Decode(std::span<const uint8_t>(good.data(), n));
      if (!r) {
        EXPECT_TRUE(r.error().Is(ErrIconVG));
      }
    }
    for (size_t i = 0; i < good.size(); ++i)
      for (int v : {0x00, 0x01, 0x03, 0x7F, 0x80, 0xC0, 0xE1, 0xFF}) {
        // Where a one-byte number stood, 0x01 and 0x03 select the two- and four-byte forms, which
        // shifts the reading of what follows.
        Bytes b = good;
        b[i] = static_cast<uint8_t>(v);
        auto r = Icon::Decode(b);
        if (r)
          r->Rasterize(16);
        else
          EXPECT_TRUE(r.error().Is(ErrIconVG));
      }
  }
}

}  // namespace
}  // namespace mw::ui
