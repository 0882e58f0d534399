#include "ui/text.hpp"

#include <imgui.h>
#include <stb_truetype.h>

#include <cfloat>
#include <cmath>


namespace mw::ui {

namespace {

// Decodes one UTF-8 sequence; invalid bytes count as one U+FFFD each.
uint32_t nextRune(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int n = b >= 0xF8 ? -1 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
  if (n < 0) {
    ++i;
    return 0xFFFD;
  }
  // The lead byte carries 5, 4 or 3 bits for one, two or three continuation bytes. C3 B6 gives 3,
  // then 3 << 6 | 0x36 = 0xF6, which is ö.
  uint32_t r = b & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    if (i + k >= s.size()) {
      ++i;
      return 0xFFFD;
    }
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so decoding resumes at the very next byte and a valid
      // character there is not lost.
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (c & 0x3F);
  }
  i += n + 1;
  return r;
}

// Returns ascent minus descent divided by the em: 1000 units per em with ascent 1000 and descent
// -300 give 1.3. Zero reports data that cannot be read as a font.
float emFactor(std::span<const uint8_t> ttf) {
  stbtt_fontinfo info;
  if (!stbtt_InitFont(&info, ttf.data(), stbtt_GetFontOffsetForIndex(ttf.data(), 0))) return 0;
  return stbtt_ScaleForMappingEmToPixels(&info, 1) / stbtt_ScaleForPixelHeight(&info, 1);
}

bool isBlank(uint32_t r) { return r == ' ' || r == '\t'; }

// A font's advances at one size, in pixels.
struct advances {
  ImFont* font;
  float scale;
  float operator()(uint32_t r) const {
    return font->GetCharAdvance(static_cast<ImWchar>(r < 0x10000 ? r : 0xFFFD)) * scale;
  }
};

struct lineBreak {
  size_t end;   // the line's text ends here (blanks before it not yet trimmed)
  size_t next;  // the next line starts here
};

// Where the line that starts at i of a paragraph breaks: the whole rest when
// it fits, else at its last blank before the first character past maxWidth,
// else before that character.
lineBreak breakLine(std::string_view para, size_t i, float maxWidth, const advances& adv) {
  float w = 0;
  size_t j = i, lastBlank = std::string_view::npos;
  bool overflow = false;
  while (j < para.size()) {
    size_t k = j;
    uint32_t r = nextRune(para, k);
    float a = adv(r);
    if (w + a > maxWidth + 0.01f && !isBlank(r)) {
      overflow = true;
      break;
    }
    if (isBlank(r)) lastBlank = j;
    w += a;
    j = k;
  }
  if (!overflow) return {para.size(), para.size()};
  if (lastBlank != std::string_view::npos && lastBlank > i) return {lastBlank, lastBlank + 1};
  size_t end = j;
  if (end == i) nextRune(para, end);  // at least one character per line
  return {end, end};
}

// The start of a line that fits maxWidth with the ellipsis after it.
std::string ellipsized(const Fonts& fonts, ImFont* font, float px, std::string_view rest, float maxWidth,
                       const advances& adv) {
  const float ew = fonts.Width(font, px, kEllipsis);
  float w = 0;
  size_t j = 0;
  while (j < rest.size()) {
    size_t k = j;
    float a = adv(nextRune(rest, k));
    if (w + a + ew > maxWidth + 0.01f) break;
    w += a;
    j = k;
  }
  while (j > 0 && isBlank(static_cast<unsigned char>(rest[j - 1]))) --j;
  std::string line(rest.substr(0, j));
  line += kEllipsis;
  return line;
}

}  // namespace

std::vector<uint16_t> DefaultRanges() {
  return {
      0x0020, 0x017F,  // Basic Latin, Latin-1 (with · and µ), Latin Extended-A
      0x2010, 0x2027,  // dashes, quotes, bullet, ellipsis
      0x2030, 0x203A,  // per mille, primes, angle quotes
      0x20AC, 0x20AC,  // euro
      0x2122, 0x2122,  // trade mark
      0x2190, 0x2193,  // arrows
      0x2212, 0x2212,  // minus
      0x2713, 0x2713,  // check mark
  };
}

static_assert(sizeof(ImWchar) == sizeof(uint16_t), "ImGui built with 16-bit characters");

Fonts::~Fonts() = default;

base::Result<std::unique_ptr<Fonts>> Fonts::Build(const FontCollection& fc, float pxPerSp) {
  if (fc.faces.empty()) return base::Fail(base::Error::Make("no font faces given", &ErrFont));
  std::unique_ptr<Fonts> f(new Fonts());
  f->pxPerSp_ = pxPerSp;
  f->atlas_ = std::make_unique<ImFontAtlas>();
  f->emToImGui_ = emFactor(fc.faces[0].ttf);
  if (f->emToImGui_ <= 0) return base::Fail(base::Error::Make("font data is not TrueType", &ErrFont));
  // The atlas keeps a pointer to the ranges for as long as it lives.
  auto& ranges = f->ranges_;
  ranges.assign(fc.ranges.begin(), fc.ranges.end());
  if (ranges.empty()) {
    auto d = DefaultRanges();
    ranges.assign(d.begin(), d.end());
  }
  // ImGui reads pairs until it meets a zero. This must stay the last change to the vector, because
  // growing it later could move the data the atlas points at.
  ranges.push_back(0);
  f->atlas_->Flags |= ImFontAtlasFlags_NoMouseCursors;
  for (const auto& sz : fc.sizes) {
    const FontFace* face = nullptr;
    for (const auto& fa : fc.faces)
      if (fa.weight == sz.weight) face = &fa;
    if (!face) face = &fc.faces[0];
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    cfg.OversampleH = 2;
    cfg.OversampleV = 1;
    cfg.RasterizerMultiply = face->darken;
    float px = sz.sp * pxPerSp * f->emToImGui_;
    ImFont* font = f->atlas_->AddFontFromMemoryTTF(const_cast<uint8_t*>(face->ttf.data()),
                                                   static_cast<int>(face->ttf.size()), px, &cfg, ranges.data());
    if (!font) return base::Fail(base::Error::Make("font could not be added", &ErrFont));
    // Stores the requested weight even when the first face stood in for it, so Find still matches
    // that weight.
    f->baked_.push_back({sz.sp, sz.weight, font});
  }
  if (f->baked_.empty()) return base::Fail(base::Error::Make("no font sizes given", &ErrFont));
  if (!f->atlas_->Build()) return base::Fail(base::Error::Make("font atlas could not be built", &ErrFont));
  return f;
}

ImFont* Fonts::Find(float sp, Weight w) const {
  // Prefer the weight, then the nearest lighter weight; among those the
  // nearest size.
  for (int want = static_cast<int>(w); want >= 0; --want) {
    const Baked* best = nullptr;
    for (const auto& b : baked_) {
      if (static_cast<int>(b.weight) != want) continue;
      if (!best || std::fabs(b.sp - sp) < std::fabs(best->sp - sp)) best = &b;
    }
    if (best) return best->font;
  }
  // Reached when only weights heavier than the wanted one are baked.
  return baked_.front().font;
}

float Fonts::Width(ImFont* f, float px, std::string_view text) const {
  if (text.empty()) return 0;
  return f->CalcTextSizeA(px, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
}

TextLayout BreakText(const Fonts& fonts, ImFont* font, float px, std::string_view text, float maxWidth,
                     int maxLines) {
  TextLayout out;
  const advances adv{font, px / font->FontSize};
  std::vector<size_t> starts;  // offset of each line in text
  std::vector<size_t> paraEnds;
  const size_t limit = maxLines > 0 ? static_cast<size_t>(maxLines) + 1 : SIZE_MAX;

  size_t pstart = 0;
  while (pstart <= text.size() && out.lines.size() < limit) {
    size_t pend = text.find('\n', pstart);
    if (pend == std::string_view::npos) pend = text.size();
    std::string_view para = text.substr(pstart, pend - pstart);
    size_t i = 0;
    bool first = true;
    while (out.lines.size() < limit) {
      if (!first)
        while (i < para.size() && isBlank(static_cast<unsigned char>(para[i]))) ++i;
      if (!first && i >= para.size()) break;
      first = false;
      const lineBreak b = breakLine(para, i, maxWidth, adv);
      size_t trimmed = b.end;
      while (trimmed > i && isBlank(static_cast<unsigned char>(para[trimmed - 1]))) --trimmed;
      std::string_view line = para.substr(i, trimmed - i);
      out.lines.emplace_back(line);
      out.widths.push_back(fonts.Width(font, px, line));
      starts.push_back(pstart + i);
      paraEnds.push_back(pend);
      i = b.next;
      if (i >= para.size()) break;
    }
    pstart = pend + 1;
  }

  if (maxLines > 0 && out.lines.size() > static_cast<size_t>(maxLines)) {
    size_t last = static_cast<size_t>(maxLines) - 1;
    std::string_view rest = text.substr(starts[last], paraEnds[last] - starts[last]);
    std::string line = ellipsized(fonts, font, px, rest, maxWidth, adv);
    out.lines.resize(last + 1);
    out.widths.resize(last + 1);
    out.lines[last] = line;
    out.widths[last] = fonts.Width(font, px, line);
    out.truncated = true;
  }
  for (float w : out.widths) out.width = std::max(out.width, w);
  return out;
}

}  // namespace mw::ui
