// Window-less frames for the toolkit's tests: a host with real fonts.
#pragma once

#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <memory>
#include <vector>

#include "ui/host.hpp"
#include "ui/widgets.hpp"

namespace mw::ui::testing {

// The regular Noto Sans of the font package; scripts/setup installs it.
inline const std::vector<uint8_t>& systemFont() {
  static const std::vector<uint8_t> data = [] {
    std::ifstream in("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf", std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  return data;
}

inline Fonts& testFonts(float scale = 1) {
  static std::map<float, std::unique_ptr<Fonts>> all;
  auto& f = all[scale];
  if (!f) {
    FontCollection fc;
    fc.faces.push_back({Weight::Normal, systemFont(), 1});
    fc.sizes = {{14, Weight::Normal}, {16, Weight::Normal}};
    auto r = Fonts::Build(fc, scale);
    if (!r) throw std::runtime_error("fonts: " + r.error().Text() + " (is fonts-noto-core installed?)");
    f = std::move(*r);
  }
  return *f;
}

// Runs frames of one layout function on a host.
struct Frames {
  explicit Frames(float scale = 1) : host(&testFonts(scale), Metric::Scale(scale)) {}
  Host host;
  Point size{400, 300};
  template <class F>
  std::vector<DumpItem> Run(F&& layout, std::vector<InputEvent> events = {}) {
    Context gtx = host.Begin(size, events, Clock::time_point{} + std::chrono::seconds(100));
    layout(gtx);
    host.End();
    return host.Dump();
  }
};

inline InputEvent key(Key k, uint8_t mods = 0, bool press = true) {
  return InputEvent{.kind = press ? InputEvent::KeyPress : InputEvent::KeyRelease, .key = k, .mods = mods};
}
inline InputEvent press(int x, int y) { return InputEvent{.kind = InputEvent::PointerPress, .pos = {x, y}}; }
inline InputEvent release(int x, int y) { return InputEvent{.kind = InputEvent::PointerRelease, .pos = {x, y}}; }

// A widget of a wanted size (within the constraints) filled with a colour
// whose red channel names it.
inline Widget box(int w, int h, uint8_t id) {
  return [w, h, id](Context& gtx) {
    Point sz = gtx.cs.Constrain({w, h});
    gtx.ops().Fill(Rect::FromSize({}, sz), Color{id, 0, 0, 255});
    return sz;
  };
}

inline Rect rectOf(const std::vector<DumpItem>& d, uint8_t id) {
  for (const auto& it : d)
    if (it.kind == DumpItem::Fill && it.color == Color{id, 0, 0, 255}) return it.rect;
  return {-1, -1, -1, -1};
}

}  // namespace mw::ui::testing
