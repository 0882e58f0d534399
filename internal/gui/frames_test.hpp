// Window-less frames for the window's tests: the built-in fonts, a host, the
// theme, injected events, lookups in the frame dump, and the inbox run as the
// event loop would.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui/core.hpp"
#include "gui/kit.hpp"
#include "ui/host.hpp"

namespace mw::gui::testing {

inline ui::Fonts& fonts() {
  static auto f = [] {
    auto r = ui::Fonts::Build(builtinFonts(), 1);
    if (!r) throw std::runtime_error(r.error().Text());
    return std::move(*r);
  }();
  return *f;
}

// Runs frames of a layout function on a 600 x 400 window at scale 1.
struct Frames {
  ui::Host host{&fonts(), ui::Metric::Scale(1)};
  Theme th = newTheme();
  ui::Point size{600, 400};
  ui::Clock::time_point now{};
  // The layout gets loose constraints (the whole window as the maximum).
  template <class F>
  std::vector<ui::DumpItem> Run(F&& layout, std::vector<ui::InputEvent> ev = {}) {
    Context gtx = host.Begin(size, ev, now);
    Context g = gtx.With(ui::Constraints::Loose(size));
    layout(g);
    host.End();
    return host.Dump();
  }
};

inline ui::InputEvent key(ui::Key k, uint8_t mods = 0) { return {.kind = ui::InputEvent::KeyPress, .key = k, .mods = mods}; }
inline ui::InputEvent press(int x, int y) { return {.kind = ui::InputEvent::PointerPress, .pos = {x, y}}; }
inline ui::InputEvent release(int x, int y) { return {.kind = ui::InputEvent::PointerRelease, .pos = {x, y}}; }
// Press and release at the middle of a rectangle.
inline std::vector<ui::InputEvent> click(ui::Rect r) {
  int x = (r.x0 + r.x1) / 2, y = (r.y0 + r.y1) / 2;
  return {press(x, y), release(x, y)};
}

// Where the last frame laid out a clickable or an editor (empty if nowhere).
inline ui::Rect areaOf(const ui::Host& host, const void* tag) {
  for (const auto& a : host.router().Areas())
    if (a.tag == tag) return a.rect;
  return {};
}

inline std::vector<ui::DumpItem> ofKind(const std::vector<ui::DumpItem>& d, ui::DumpItem::Kind k) {
  std::vector<ui::DumpItem> out;
  for (const auto& it : d)
    if (it.kind == k) out.push_back(it);
  return out;
}

inline const ui::DumpItem* findText(const std::vector<ui::DumpItem>& d, const std::string& text) {
  for (const auto& it : d)
    if (it.kind == ui::DumpItem::Text && it.text == text) return &it;
  return nullptr;
}

// All texts on screen, top to bottom as drawn.
inline std::vector<std::string> texts(const std::vector<ui::DumpItem>& d) {
  std::vector<std::string> out;
  for (const auto& it : d)
    if (it.kind == ui::DumpItem::Text) out.push_back(it.text);
  return out;
}

// Runs the functions posted to u's inbox, as the event loop would, until pred
// holds and (with idle) no job runs; false once limit has passed.
inline bool pumpUntil(UI& u, const std::function<bool()>& pred, std::chrono::milliseconds limit, bool idle = true) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if ((!idle || !u.busy) && pred()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    if (auto fn = u.inbox->Queue().PopFor(std::chrono::milliseconds(5)); fn && *fn) (*fn)();
  }
}

}  // namespace mw::gui::testing
