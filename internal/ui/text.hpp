// Fonts baked into one atlas, text measurement, line breaking and ellipsis.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ui/geom.hpp"

struct ImFont;
struct ImFontAtlas;

namespace mw::ui {

inline constexpr base::ErrorKind ErrFont{"font"};

enum class Weight : uint8_t { Normal, Medium, Bold };

// One face of the built-in collection: TrueType data kept alive by the caller.
struct FontFace {
  Weight weight = Weight::Normal;
  std::span<const uint8_t> ttf;
  // Above 1 darkens the glyph coverage; lets one regular file stand in for a
  // heavier weight the collection lacks.
  float darken = 1;
};

// What to bake: every (size, weight) that is drawn, and the characters.
struct FontCollection {
  std::vector<FontFace> faces;
  struct Size {
    float sp;
    Weight weight;
  };
  std::vector<Size> sizes;
  // Pairs of first and last code point, as ImGui wants them (no final 0).
  std::vector<uint16_t> ranges;
};

// Code point ranges that cover Latin text and the punctuation the toolkit
// itself draws (the ellipsis among them).
std::vector<uint16_t> DefaultRanges();

class Fonts {
 public:
  // Bakes every size at the given pixels per sp.
  static base::Result<std::unique_ptr<Fonts>> Build(const FontCollection& fc, float pxPerSp);
  ~Fonts();
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;

  // The baked font closest to the size (same weight preferred; bold falls
  // back to medium to normal). Never null once built.
  ImFont* Find(float sp, Weight w) const;
  ImFontAtlas* Atlas() const { return atlas_.get(); }
  float PxPerSp() const { return pxPerSp_; }
  // ImGui sizes fonts from ascent to descent; this is the factor from an em.
  float EmToImGui() const { return emToImGui_; }

  // Pixel size (ImGui's) for a text size in sp.
  float Px(float sp) const { return sp * pxPerSp_ * emToImGui_; }
  float LineHeight(float sp) const { return Px(sp); }
  float Width(ImFont* f, float px, std::string_view text) const;

 private:
  Fonts() = default;
  std::vector<uint16_t> ranges_;  // ImWchar, 0-terminated
  std::unique_ptr<ImFontAtlas> atlas_;
  struct Baked {
    float sp;
    Weight weight;
    ImFont* font;
  };
  std::vector<Baked> baked_;
  float pxPerSp_ = 1;
  float emToImGui_ = 1;
};

// A laid-out paragraph: its lines (the last one may end in "…") and size.
struct TextLayout {
  std::vector<std::string> lines;
  std::vector<float> widths;
  bool truncated = false;
  float width = 0;
};

// Breaks text into lines no wider than maxWidth (pixels): at blanks when it
// can, inside a word when a word alone is too wide, and at every "\n". With
// maxLines above 0, text beyond that many lines is cut and the last line
// ends in an ellipsis that fits the width.
TextLayout BreakText(const Fonts& fonts, ImFont* font, float px, std::string_view text, float maxWidth,
                     int maxLines);

inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

}  // namespace mw::ui
