// Draws the product logo, 550 x 180 RGBA on a transparent background: a
// marble with a wick and flame on top, and the product name beside it.
//
// usage: logogen FONT.ttf OUT.png
#include <stb_image_write.h>
#include <stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr int W = 550, H = 180;

struct Canvas {
  std::vector<float> px = std::vector<float>(W * H * 4, 0.0f);  // premultiplied while drawing
  void blend(int x, int y, float r, float g, float b, float a) {
    if (x < 0 || y < 0 || x >= W || y >= H || a <= 0) return;
    float* p = &px[(y * W + x) * 4];
    p[0] = r * a + p[0] * (1 - a);
    p[1] = g * a + p[1] * (1 - a);
    p[2] = b * a + p[2] * (1 - a);
    p[3] = a + p[3] * (1 - a);
  }
};

// Coverage of a shape given by an inside test, 4 x 4 samples a pixel.
template <class Inside, class Shade>
void paint(Canvas& c, int x0, int y0, int x1, int y1, Inside inside, Shade shade) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      int n = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx)
          if (inside(x + (sx + 0.5f) / 4, y + (sy + 0.5f) / 4)) ++n;
      if (n == 0) continue;
      float r, g, b;
      shade(x + 0.5f, y + 0.5f, r, g, b);
      c.blend(x, y, r, g, b, n / 16.0f);
    }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: logogen FONT.ttf OUT.png\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<unsigned char> ttf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  stbtt_fontinfo font;
  if (ttf.empty() || !stbtt_InitFont(&font, ttf.data(), 0)) {
    std::fprintf(stderr, "logogen: cannot read font %s\n", argv[1]);
    return 1;
  }
  Canvas c;

  // The marble: a red sphere lit from the top left, with a soft highlight.
  const float cx = 92, cy = 104, R = 66;
  paint(
      c, 20, 30, 170, 175, [&](float x, float y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= R * R; },
      [&](float x, float y, float& r, float& g, float& b) {
        float lx = (x - (cx - 24)) / R, ly = (y - (cy - 26)) / R;
        float d = std::min(1.0f, std::sqrt(lx * lx + ly * ly) / 1.6f);
        r = (0xF0 * (1 - d) + 0x8A * d) / 255.0f;
        g = (0x3A * (1 - d) + 0x02 * d) / 255.0f;
        b = (0x52 * (1 - d) + 0x18 * d) / 255.0f;
      });
  // A swirl band across the marble, as glass marbles have.
  paint(
      c, 20, 30, 170, 175,
      [&](float x, float y) {
        float dx = x - cx, dy = y - cy;
        if (dx * dx + dy * dy > (R - 3) * (R - 3)) return false;
        float band = dy - 18 * std::sin(dx / 22);
        return band > 6 && band < 18;
      },
      [](float, float, float& r, float& g, float& b) { r = 1, g = 0.85f, b = 0.88f; });
  paint(
      c, 40, 50, 110, 110,
      [&](float x, float y) {
        float dx = (x - (cx - 26)) / 16, dy = (y - (cy - 30)) / 11;
        return dx * dx + dy * dy <= 1;
      },
      [](float, float, float& r, float& g, float& b) { r = g = b = 1; });
  // The wick: a short dark stroke on top of the marble.
  paint(
      c, 86, 22, 99, 42, [&](float x, float y) { return std::fabs(x - (cx + 0.5f * (y - 40) / 18)) < 2.2f && y > 24 && y < 41; },
      [](float, float, float& r, float& g, float& b) { r = g = b = 0.12f; });
  // The flame: a drop shape, yellow at the core and amber outside.
  auto inFlame = [&](float x, float y, float s) {
    float t = (y - 2) / 26;  // 0 at the tip, 1 at the base
    if (t < 0 || t > 1) return false;
    float half = s * 9 * std::sin(3.14159f * std::pow(t, 0.8f)) * (t < 0.75f ? 1 : 1);
    return std::fabs(x - cx) < half;
  };
  paint(
      c, 70, 0, 115, 32, [&](float x, float y) { return inFlame(x, y, 1); },
      [](float, float, float& r, float& g, float& b) { r = 0.98f, g = 0.62f, b = 0.1f; });
  paint(
      c, 70, 0, 115, 32, [&](float x, float y) { return inFlame(x, y + 4, 0.55f); },
      [](float, float, float& r, float& g, float& b) { r = 1, g = 0.9f, b = 0.45f; });

  // The name.
  const char* name = "Marblewick";
  const float size = 78;
  const float scale = stbtt_ScaleForPixelHeight(&font, size);
  int ascent, descent, gap;
  stbtt_GetFontVMetrics(&font, &ascent, &descent, &gap);
  const int baseline = 90 + static_cast<int>(ascent * scale) / 2 - 6;
  float pen = 182;
  for (const char* p = name; *p; ++p) {
    int adv, lsb, x0, y0, x1, y1;
    stbtt_GetCodepointHMetrics(&font, *p, &adv, &lsb);
    stbtt_GetCodepointBitmapBox(&font, *p, scale, scale, &x0, &y0, &x1, &y1);
    int gw = x1 - x0, gh = y1 - y0;
    std::vector<unsigned char> bm(static_cast<size_t>(std::max(1, gw * gh)));
    stbtt_MakeCodepointBitmap(&font, bm.data(), gw, gh, gw, scale, scale, *p);
    const int ox = static_cast<int>(pen) + x0, oy = baseline + y0;
    for (int y = 0; y < gh; ++y)
      for (int x = 0; x < gw; ++x)
        c.blend(ox + x, oy + y, 0x1F / 255.0f, 0x1F / 255.0f, 0x1F / 255.0f, bm[y * gw + x] / 255.0f);
    pen += adv * scale;
    if (p[1]) pen += stbtt_GetCodepointKernAdvance(&font, p[0], p[1]) * scale;
  }
  // An accent underline below the name.
  paint(
      c, 182, 128, 540, 140, [&](float x, float y) { return x >= 184 && x <= std::min(pen, 540.0f) && y >= 130 && y <= 136; },
      [](float, float, float& r, float& g, float& b) { r = 0xDD / 255.0f, g = 0x04 / 255.0f, b = 0x28 / 255.0f; });

  std::vector<uint8_t> out(W * H * 4);
  for (int i = 0; i < W * H; ++i) {
    float a = c.px[i * 4 + 3];
    for (int k = 0; k < 3; ++k)
      out[i * 4 + k] = static_cast<uint8_t>(a > 0 ? std::clamp(c.px[i * 4 + k] / a, 0.0f, 1.0f) * 255 + 0.5f : 0);
    out[i * 4 + 3] = static_cast<uint8_t>(std::clamp(a, 0.0f, 1.0f) * 255 + 0.5f);
  }
  if (!stbi_write_png(argv[2], W, H, 4, out.data(), W * 4)) {
    std::fprintf(stderr, "logogen: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
