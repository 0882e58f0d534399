// A desktop window: SDL2 for the window, events, clipboard and text input;
// ImGui as the drawing and text engine with its SDL_Renderer backend.
//
// The loop sleeps until an event comes or the earliest frame a widget asked
// for, so an idle window costs nothing:
//
//   for (;;) switch (w->Next()) {
//     case Window::Event::Frame: { auto gtx = w->BeginFrame(); layout(gtx); w->EndFrame(); break; }
//     case Window::Event::CloseRequest: w->Close(); break;
//     case Window::Event::Destroyed: return;
//   }
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "ui/host.hpp"
#include "ui/text.hpp"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
union SDL_Event;
struct ImDrawList;

namespace mw::ui {

inline constexpr base::ErrorKind ErrWindow{"window failed"};

struct WindowOptions {
  std::string title;
  Point sizeDp{900, 600};
  Point minSizeDp{0, 0};
  // Pixels per dp and sp. 0 takes the desktop's own setting (Xft.dpi on X),
  // else the display's density when it reports a sane one, else 1 (Xvfb
  // reports none).
  float scale = 0;
  FontCollection fonts;
  Color background{255, 255, 255, 255};
  bool hidden = false;
};

// Pixels per dp for a density in dots per inch (96 is 1), rounded to quarters
// within 1 to 4; 0 for a density outside 72 to 400, which no screen has.
float ScaleForDpi(float dpi);

class Window {
 public:
  enum class Event { Frame, CloseRequest, Destroyed };

  // One window at a time per process.
  static base::Result<std::unique_ptr<Window>> Open(const WindowOptions& opts);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Waits for what comes next.
  Event Next();
  // Takes the window system's queued events without waiting (tests drive
  // frames themselves with this, BeginFrame and EndFrame).
  void Pump();
  // True while input events wait for a later frame.
  bool InputPending() const { return !pending_.empty(); }
  // The renderer in use ("software", "opengl", ...).
  std::string RendererName() const;
  // After Next gave Frame: the context for laying out the whole window.
  Context BeginFrame();
  // Draws and shows the frame laid out since BeginFrame.
  void EndFrame();
  // Asks for a frame; safe from any thread.
  void Invalidate();
  // Ends the window: Next gives Destroyed.
  void Close() { closed_ = true; }

  // Keep the pixels of the next frame drawn, for SavePNG.
  void CaptureNextFrame() { capture_ = true; }
  base::Result<void> SavePNG(const std::string& path) const;
  const std::vector<uint8_t>& CapturedPixels() const { return shot_; }
  Point SizePx() const;

  // What the last frame put on screen (texts and rectangles).
  std::vector<DumpItem> Dump() const { return host_->Dump(); }
  Host& host() { return *host_; }
  // The SDL window, for what the toolkit does not wrap (tests read its
  // window-manager hints).
  SDL_Window* sdl() const { return win_; }

 private:
  Window() = default;
  void handle(const SDL_Event& e);
  // BeginFrame's steps. takeEvents translates the queued window-system
  // events into the toolkit's batch_ and returns what ImGui gets of them;
  // feedImGui hands that over; passTyped gives typed text to ImGui's editor
  // once it is active (see typed_).
  struct ImGuiInput;
  ImGuiInput takeEvents(const Metric& m);
  void feedImGui(const ImGuiInput& in, Clock::time_point now);
  void passTyped(const std::string& text, bool editing);
  // EndFrame's steps: the frame's operations drawn through ImGui (an editor
  // is ImGui's own text field), the drawing shown, the text input switched
  // to follow the focus.
  void drawOps(Point sz);
  void drawShape(ImDrawList* dl, const Ops& ops, const Op& op, const Rect& r);
  void drawEditor(const Ops& ops, const Op& op, const Rect& r);
  void present(Point sz);
  void syncTextInput();
  SDL_Texture* textureFor(const ImageData* img);
  SDL_Texture* textureFor(const Icon* icon, int px);

  SDL_Window* win_ = nullptr;
  SDL_Renderer* ren_ = nullptr;
  void* imgui_ = nullptr;  // ImGuiContext
  std::unique_ptr<Fonts> fonts_;
  std::unique_ptr<Host> host_;
  WindowOptions opts_;
  std::deque<std::vector<uint8_t>> pending_;  // SDL events, raw
  std::vector<InputEvent> batch_;
  bool wantFrame_ = true;
  bool closeRequested_ = false;
  bool closed_ = false;
  bool destroyedSent_ = false;
  bool mouseDown_ = false;
  Point mouse_{-1, -1};
  bool mouseIn_ = false;
  bool capture_ = false;
  std::vector<uint8_t> shot_;
  Point shotSize_;
  Clock::time_point lastFrame_{};
  std::map<const ImageData*, SDL_Texture*> images_;
  std::map<std::pair<const Icon*, int>, SDL_Texture*> icons_;
  std::string clipboard_;
  // Typed text waits here until ImGui's editor is active: it needs a frame
  // to take the focus, and text given to an inactive editor is lost.
  std::string typed_;
  int typedWait_ = 0;
  bool editorActive_ = false;
};

}  // namespace mw::ui
