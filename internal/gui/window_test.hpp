// Real windows for the window's tests (run under Xvfb): opening one, running
// and settling frames, screenshots kept as test artefacts, and key, click and
// text events pushed into SDL's queue as a person would cause them.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "gui/kit.hpp"
#include "gui/frames_test.hpp"
#include "ui/window.hpp"

namespace mw::gui::testing {

// The folder where screenshots are kept (MW_BINARY_DIR/artifacts).
inline std::string artefactDir() {
  std::string d = std::string(MW_BINARY_DIR) + "/artifacts";
  std::filesystem::create_directories(d);
  return d;
}

// A visible window with the built-in fonts; nullptr (and a failure) without
// a display.
inline std::unique_ptr<ui::Window> openWindow(const std::string& title, ui::Point sizeDp, float scale = 1) {
  ui::WindowOptions o;
  o.title = title;
  o.sizeDp = sizeDp;
  o.scale = scale;
  o.fonts = builtinFonts();
  auto w = ui::Window::Open(o);
  if (!w) ADD_FAILURE() << w.error().Text() << " (is a display there? run under xvfb-run)";
  return w ? std::move(*w) : nullptr;
}

// n frames, each laid out by layout(Context&).
template <class F>
void runFrames(ui::Window& w, int n, F&& layout) {
  for (int i = 0; i < n; ++i) {
    w.Pump();
    Context gtx = w.BeginFrame();
    layout(gtx);
    w.EndFrame();
  }
}

// Frames until the pushed events are all taken, then `after` more.
template <class F>
void settle(ui::Window& w, int after, F&& layout) {
  w.Pump();
  for (int i = 0; i < 40 && w.InputPending(); ++i) runFrames(w, 1, layout);
  runFrames(w, after, layout);
}

// One more frame, kept as the screenshot artefactDir()/name.
template <class F>
void shot(ui::Window& w, const std::string& name, F&& layout) {
  w.CaptureNextFrame();
  runFrames(w, 1, layout);
  ASSERT_TRUE(w.SavePNG(artefactDir() + "/" + name)) << "renderer " << w.RendererName();
}

// Key down and up; the modifiers are let go with the key.
inline void pushKey(SDL_Keycode k, SDL_Scancode sc, Uint16 mod = 0) {
  for (Uint32 type : {SDL_KEYDOWN, SDL_KEYUP}) {
    SDL_Event e{};
    e.type = type;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = k;
    e.key.keysym.scancode = sc;
    e.key.keysym.mod = type == SDL_KEYDOWN ? mod : 0;
    SDL_PushEvent(&e);
  }
}

// The pointer moved to (x, y), then a left click there.
inline void pushClick(int x, int y) {
  SDL_Event m{};
  m.type = SDL_MOUSEMOTION;
  m.motion.x = x;
  m.motion.y = y;
  SDL_PushEvent(&m);
  for (Uint32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
    SDL_Event e{};
    e.type = type;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = x;
    e.button.y = y;
    SDL_PushEvent(&e);
  }
}

// A click at the middle of a rectangle.
inline void pushClick(ui::Rect r) { pushClick((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2); }

inline void pushText(const char* t) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  std::snprintf(e.text.text, sizeof e.text.text, "%s", t);
  SDL_PushEvent(&e);
}

// The colour of the captured pixel at (x, y).
inline Color capturedPixel(const ui::Window& w, int x, int y) {
  const auto& px = w.CapturedPixels();
  const uint8_t* p = &px[(static_cast<size_t>(y) * w.SizePx().x + x) * 4];
  return Color{p[0], p[1], p[2], p[3]};
}

}  // namespace mw::gui::testing
