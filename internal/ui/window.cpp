/*
 * Runs one SDL window whose frames are laid out by the toolkit and painted through ImGui. Next
 * waits for SDL events, queues input and tells the caller when a frame is due. The caller then
 * brackets its layout with BeginFrame, which hands the queued input to both the host and ImGui,
 * and EndFrame, which replays the recorded ops as ImGui draw calls and presents them. Keyboard
 * focus lives in the host's router and, for text fields, also in ImGui, so drawEditor keeps the
 * two in step. Redraws happen on demand: wantFrame_ or the host's next frame time ends the wait.
 */
#include "ui/window.hpp"

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <stb_image_write.h>

#include <backends/imgui_impl_sdlrenderer.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include "ui/icon.hpp"
#include "ui/widgets.hpp"
#include "ui/xres.hpp"

namespace mw::ui {

namespace {

// The static registers the type once, on the first call, and later calls return the same number.
// Open makes that first call right after SDL_Init.
Uint32 wakeEventType() {
  static Uint32 t = SDL_RegisterEvents(1);
  return t;
}

ImU32 col(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }
ImVec2 vec(int x, int y) { return ImVec2(static_cast<float>(x), static_cast<float>(y)); }

Key mapKey(SDL_Keycode k) {
  // SDL's letter keycodes are the lowercase ASCII values, while Key uses the uppercase ones:
  // SDLK_c is 'a' + 2 and becomes 'A' + 2, or 'C'.
  if (k >= SDLK_a && k <= SDLK_z) return static_cast<Key>('A' + (k - SDLK_a));
  switch (k) {
    case SDLK_TAB: return Key::Tab;
    case SDLK_RETURN: return Key::Return;
    case SDLK_KP_ENTER: return Key::Enter;
    case SDLK_ESCAPE: return Key::Escape;
    case SDLK_SPACE: return Key::Space;
    case SDLK_UP: return Key::Up;
    case SDLK_DOWN: return Key::Down;
    case SDLK_LEFT: return Key::Left;
    case SDLK_RIGHT: return Key::Right;
    case SDLK_HOME: return Key::Home;
    case SDLK_END: return Key::End;
    case SDLK_PAGEUP: return Key::PageUp;
    case SDLK_PAGEDOWN: return Key::PageDown;
    case SDLK_BACKSPACE: return Key::Backspace;
    case SDLK_DELETE: return Key::Delete;
    default: return Key::Unknown;
  }
}

// The KMOD masks cover the left and right key of a pair, so either one sets the bit.
uint8_t mapMods(Uint16 m) {
  uint8_t r = 0;
  if (m & KMOD_SHIFT) r |= ModShift;
  if (m & KMOD_CTRL) r |= ModCtrl;
  if (m & KMOD_ALT) r |= ModAlt;
  if (m & KMOD_GUI) r |= ModSuper;
  return r;
}

// ImGui gets a plain pointer and does not free it, so the text is copied into the window's string
// before SDL's buffer is released. The pointer holds until the next call.
const char* getClipboard(void* user) {
  auto* store = static_cast<std::string*>(user);
  char* t = SDL_GetClipboardText();
  *store = t ? t : "";
  SDL_free(t);
  return store->c_str();
}
void setClipboard(void*, const char* text) { SDL_SetClipboardText(text); }

// Events that flip a state which ImGui samples once per frame. takeEvents lets through at most one
// of them per frame.
bool isTransition(const SDL_Event& e) {
  return e.type == SDL_KEYDOWN || e.type == SDL_KEYUP || e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP;
}

// The scale when the options give none.
float desktopScale() {
  // The desktop's own setting first: it is what the user chose, while the
  // display's density is only what the screen claims to be.
  float s = 0;
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver && std::string_view(driver) == "x11") s = ScaleForDpi(XftDpi());
  float ddpi = 0, hdpi = 0, vdpi = 0;
  // ScaleForDpi gives 0 for a density it does not believe, so an implausible value falls through
  // to the next source and finally to 1.
  if (s <= 0 && SDL_GetDisplayDPI(0, &ddpi, &hdpi, &vdpi) == 0) s = ScaleForDpi(hdpi);
  if (s <= 0) s = 1;
  return s;
}

// The current ImGui context's settings: no files, keys the toolkit leaves to
// ImGui's editors, a style without padding or borders (the toolkit lays out).
void configureImGui(std::string* clipboard) {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
  io.ConfigInputTextCursorBlink = false;  // a blinking caret would need a frame every half second
  io.ClipboardUserData = clipboard;
  io.GetClipboardTextFn = getClipboard;
  io.SetClipboardTextFn = setClipboard;
  io.KeyMap[ImGuiKey_Tab] = -1;  // Tab belongs to the toolkit's focus traversal
  // The values are SDL scancodes because feedImGui indexes KeysDown by scancode. A key that an
  // editor needs must be listed here as well as arrive there.
  io.KeyMap[ImGuiKey_LeftArrow] = SDL_SCANCODE_LEFT;
  io.KeyMap[ImGuiKey_RightArrow] = SDL_SCANCODE_RIGHT;
  io.KeyMap[ImGuiKey_UpArrow] = SDL_SCANCODE_UP;
  io.KeyMap[ImGuiKey_DownArrow] = SDL_SCANCODE_DOWN;
  io.KeyMap[ImGuiKey_PageUp] = SDL_SCANCODE_PAGEUP;
  io.KeyMap[ImGuiKey_PageDown] = SDL_SCANCODE_PAGEDOWN;
  io.KeyMap[ImGuiKey_Home] = SDL_SCANCODE_HOME;
  io.KeyMap[ImGuiKey_End] = SDL_SCANCODE_END;
  io.KeyMap[ImGuiKey_Insert] = SDL_SCANCODE_INSERT;
  io.KeyMap[ImGuiKey_Delete] = SDL_SCANCODE_DELETE;
  io.KeyMap[ImGuiKey_Backspace] = SDL_SCANCODE_BACKSPACE;
  io.KeyMap[ImGuiKey_Space] = SDL_SCANCODE_SPACE;
  io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
  io.KeyMap[ImGuiKey_Escape] = -1;  // Escape stays with the screens (dialogs)
  io.KeyMap[ImGuiKey_KeyPadEnter] = SDL_SCANCODE_KP_ENTER;
  io.KeyMap[ImGuiKey_A] = SDL_SCANCODE_A;
  io.KeyMap[ImGuiKey_C] = SDL_SCANCODE_C;
  io.KeyMap[ImGuiKey_V] = SDL_SCANCODE_V;
  io.KeyMap[ImGuiKey_X] = SDL_SCANCODE_X;
  io.KeyMap[ImGuiKey_Y] = SDL_SCANCODE_Y;
  io.KeyMap[ImGuiKey_Z] = SDL_SCANCODE_Z;
  ImGuiStyle& st = ImGui::GetStyle();
  st.WindowPadding = {0, 0};
  st.WindowBorderSize = 0;
  st.FramePadding = {0, 0};
  st.FrameBorderSize = 0;
  st.ItemSpacing = {0, 0};
  st.WindowRounding = 0;
  st.AntiAliasedFill = true;
  st.AntiAliasedLines = true;
}

}  // namespace

// Rounds to quarter steps and keeps the result within 1 to 4: 120 dpi gives 1.25, 110 dpi gives
// 4.58 quarters, rounded to 5, so also 1.25, and 72 dpi gives 0.75, raised to 1. A return of 0
// means there is no usable value.
float ScaleForDpi(float dpi) {
  // Written as a negated range test so that NaN, which fails every comparison, also returns 0.
  if (!(dpi >= 72 && dpi <= 400)) return 0;
  return std::clamp(std::round(dpi / 96 * 4) / 4, 1.0f, 4.0f);
}

// Builds the window in dependency order: SDL, window, renderer, fonts, host, ImGui context,
// backend. An early return destroys w, so the destructor also runs on a window that is only partly
// set up.
base::Result<std::unique_ptr<Window>> Window::Open(const WindowOptions& opts) {
  std::unique_ptr<Window> w(new Window());
  w->opts_ = opts;
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0)
    return base::Fail(base::Error::Make(std::string("window failed: ") + SDL_GetError(), &ErrWindow));
  wakeEventType();
  float s = opts.scale;
  if (s <= 0) s = desktopScale();
  const Metric m = Metric::Scale(s);
  Uint32 flags = SDL_WINDOW_RESIZABLE | (opts.hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN);
  w->win_ = SDL_CreateWindow(opts.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, m.Dp(opts.sizeDp.x),
                             m.Dp(opts.sizeDp.y), flags);
  if (!w->win_) return base::Fail(base::Error::Make(std::string("window failed: ") + SDL_GetError(), &ErrWindow));
  w->ren_ = SDL_CreateRenderer(w->win_, -1, 0);
  // The first try takes whichever driver SDL picks. The software renderer is the fallback where
  // that one cannot be created.
  if (!w->ren_) w->ren_ = SDL_CreateRenderer(w->win_, -1, SDL_RENDERER_SOFTWARE);
  if (!w->ren_) return base::Fail(base::Error::Make(std::string("window failed: ") + SDL_GetError(), &ErrWindow));
  // Only now: a renderer may make the native window anew (OpenGL does for a
  // window made without it), and the new one has lost the old one's hints.
  if (opts.minSizeDp.x > 0) SDL_SetWindowMinimumSize(w->win_, m.Dp(opts.minSizeDp.x), m.Dp(opts.minSizeDp.y));
  SDL_SetRenderDrawBlendMode(w->ren_, SDL_BLENDMODE_BLEND);

  // Glyphs are baked at this metric's pixels per sp, so the fonts have to come after the scale is
  // known and before the host and the ImGui context, which both take pointers into them.
  auto fonts = Fonts::Build(opts.fonts, m.pxPerSp);
  if (!fonts) return base::Fail(fonts.error());
  w->fonts_ = std::move(*fonts);
  w->host_ = std::make_unique<Host>(w->fonts_.get(), m);

  // A context given an atlas shares it and does not own it, so fonts_ must outlive the context.
  // The destructor's body destroys the context before the members go.
  ImGuiContext* ctx = ImGui::CreateContext(w->fonts_->Atlas());
  w->imgui_ = ctx;
  configureImGui(&w->clipboard_);
  if (!ImGui_ImplSDLRenderer_Init(w->ren_))
    return base::Fail(base::Error::Make("window failed: renderer backend", &ErrWindow));
  // Gives the first frame a starting point for its DeltaTime.
  w->lastFrame_ = Clock::now();
  return w;
}

// Goes from dependents to owners: textures and the ImGui backend need the renderer, the renderer
// needs the window, and SDL_Quit has to come last.
Window::~Window() {
  for (auto& [k, t] : images_) SDL_DestroyTexture(t);
  for (auto& [k, t] : icons_) SDL_DestroyTexture(t);
  if (imgui_) {
    // The backend's shutdown works on the current context, which may be another window's at this
    // moment.
    ImGui::SetCurrentContext(static_cast<ImGuiContext*>(imgui_));
    ImGui_ImplSDLRenderer_Shutdown();
    ImGui::DestroyContext(static_cast<ImGuiContext*>(imgui_));
  }
  if (ren_) SDL_DestroyRenderer(ren_);
  if (win_) SDL_DestroyWindow(win_);
  SDL_Quit();
}

// Asks the renderer, not the window, because layout, drawing and capture all count in output
// pixels.
Point Window::SizePx() const {
  int w = 0, h = 0;
  SDL_GetRendererOutputSize(ren_, &w, &h);
  return {w, h};
}

// Goes through SDL's queue instead of setting wantFrame_ directly, since a Next blocked in
// SDL_WaitEvent returns only for an event. Several calls before the next frame merge into one
// frame.
void Window::Invalidate() {
  SDL_Event e{};
  e.type = wakeEventType();
  SDL_PushEvent(&e);
}

// Sorts an event into a close request, a reason to redraw, or input for the next frame. Input is
// only queued here; takeEvents interprets it in BeginFrame.
void Window::handle(const SDL_Event& e) {
  if (e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE)) {
    closeRequested_ = true;
    return;
  }
  if (e.type == wakeEventType()) {
    wantFrame_ = true;
    return;
  }
  // The pointer leaving the window counts as input and must keep its place among the mouse events,
  // so it passes on to the queue below.
  if (e.type == SDL_WINDOWEVENT && e.window.event != SDL_WINDOWEVENT_LEAVE) {
    switch (e.window.event) {
      case SDL_WINDOWEVENT_SHOWN:
      case SDL_WINDOWEVENT_EXPOSED:
      case SDL_WINDOWEVENT_SIZE_CHANGED:
      case SDL_WINDOWEVENT_RESTORED:
        wantFrame_ = true;
        break;
      default:
        break;
    }
    return;
  }
  switch (e.type) {
    case SDL_WINDOWEVENT:
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_TEXTINPUT: {
      // Stored as the bytes of the whole union, which takeEvents copies back into an SDL_Event.
      // Typed text sits in an array inside the event, so the copy carries it too.
      std::vector<uint8_t> raw(sizeof(SDL_Event));
      std::memcpy(raw.data(), &e, sizeof(SDL_Event));
      pending_.push_back(std::move(raw));
      wantFrame_ = true;
      break;
    }
    default:
      break;
  }
}

// Closing comes before drawing, and drawing before waiting. wantFrame_ is cleared by BeginFrame
// and not here, so a caller that gets Frame without beginning one gets Frame again.
Window::Event Window::Next() {
  for (;;) {
    if (closed_) {
      destroyedSent_ = true;
      return Event::Destroyed;
    }
    if (closeRequested_) {
      closeRequested_ = false;
      return Event::CloseRequest;
    }
    const auto now = Clock::now();
    const auto wake = host_->NextFrame();
    if (wantFrame_ || (wake && *wake <= now)) return Event::Frame;
    SDL_Event e;
    int got;
    if (wake) {
      // Rounded up, so that 0.3 ms left waits 1 ms; rounding down would give 0 and spin until the
      // time came. The clamp also keeps a distant wake time within int.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
      got = SDL_WaitEventTimeout(&e, static_cast<int>(std::clamp<long long>(ms, 1, 1 << 30)));
    } else {
      got = SDL_WaitEvent(&e);
    }
    if (got) {
      // After the first event the rest of the queue is drained too, so a burst of mouse moves
      // shares one frame.
      handle(e);
      while (SDL_PollEvent(&e)) handle(e);
    }
  }
}

// Collects what has already arrived without blocking. The flags and queued input it leaves behind
// are acted on by the next call of Next or BeginFrame.
void Window::Pump() {
  SDL_Event e;
  while (SDL_PollEvent(&e)) handle(e);
}

std::string Window::RendererName() const {
  SDL_RendererInfo info{};
  SDL_GetRendererInfo(ren_, &info);
  return info.name ? info.name : "";
}

// What one frame hands ImGui besides the toolkit's own events.
struct Window::ImGuiInput {
  std::string text;
  // Stays -1 when the frame has no key event meant for ImGui.
  int keyScancode = -1;
  bool keyDown = false;
  std::optional<Uint16> keyMods;  // of the frame's key event, if it had one
  // Set when the left button went down or up in this frame; the new state itself is in mouseDown_.
  bool mouseChanged = false;
  float wheel = 0;
};

// Translates queued events twice in one pass: into batch_ for the host and into the returned
// struct for ImGui. With press, release and move queued, the first frame takes the press alone and
// the second takes the release and the move.
Window::ImGuiInput Window::takeEvents(const Metric& m) {
  ImGuiInput in;
  // ImGui 1.86 keeps keys and buttons as states, so a press and release in
  // one frame would be lost: hand over at most one transition per frame and
  // keep the rest for the frames that follow.
  int transitions = 0;
  while (!pending_.empty()) {
    SDL_Event e;
    std::memcpy(&e, pending_.front().data(), sizeof(SDL_Event));
    if (isTransition(e)) {
      // Stops before the pop, so the second transition stays at the front of the queue and the
      // order of events is kept.
      if (transitions == 1) break;
      ++transitions;
    }
    pending_.pop_front();
    switch (e.type) {
      case SDL_MOUSEMOTION:
        // Remembered across frames, because wheel events below are reported at the last known
        // position.
        mouse_ = {e.motion.x, e.motion.y};
        mouseIn_ = true;
        batch_.push_back({.kind = InputEvent::PointerMove, .pos = mouse_});
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        if (e.button.button != SDL_BUTTON_LEFT) break;
        mouse_ = {e.button.x, e.button.y};
        mouseIn_ = true;
        mouseDown_ = e.type == SDL_MOUSEBUTTONDOWN;
        in.mouseChanged = true;
        batch_.push_back({.kind = mouseDown_ ? InputEvent::PointerPress : InputEvent::PointerRelease, .pos = mouse_});
        break;
      case SDL_MOUSEWHEEL: {
        float dy = static_cast<float>(e.wheel.y);
        // Undoes the system's reversed scrolling, so that positive dy means up in both modes.
        if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) dy = -dy;
        in.wheel += dy;
        // The toolkit's sign is opposite to SDL's: one notch up becomes minus 60 dp in pixels.
        // ImGui keeps SDL's sign and counts notches.
        batch_.push_back({.kind = InputEvent::Scroll, .pos = mouse_, .scroll = -dy * m.DpF(60)});
        break;
      }
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_LEAVE) {
          mouseIn_ = false;
          batch_.push_back({.kind = InputEvent::PointerLeave});
        }
        break;
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        InputEvent ie{.kind = e.type == SDL_KEYDOWN ? InputEvent::KeyPress : InputEvent::KeyRelease};
        ie.key = mapKey(e.key.keysym.sym);
        ie.mods = mapMods(e.key.keysym.mod);
        batch_.push_back(ie);
        // Tab and Escape reach the toolkit through batch_ but stay out of ImGui's key states, in
        // line with their -1 entries in configureImGui.
        if (e.key.keysym.scancode != SDL_SCANCODE_TAB && e.key.keysym.scancode != SDL_SCANCODE_ESCAPE) {
          in.keyScancode = e.key.keysym.scancode;
          in.keyDown = e.type == SDL_KEYDOWN;
        }
        // Recorded for Tab and Escape as well, so that ImGui's modifier flags follow every key
        // event.
        in.keyMods = e.key.keysym.mod;
        break;
      }
      case SDL_TEXTINPUT:
        in.text += e.text.text;
        batch_.push_back({.kind = InputEvent::Text, .text = e.text.text});
        break;
      default:
        break;
    }
  }
  // BeginFrame has already cleared wantFrame_, so it is set again here. Otherwise the held-back
  // events would wait until something else woke the window.
  if (!pending_.empty()) wantFrame_ = true;
  return in;
}

void Window::feedImGui(const ImGuiInput& in, Clock::time_point now) {
  ImGuiIO& io = ImGui::GetIO();
  // ImGui requires a time step above zero, and two frames may fall on the same clock reading.
  io.DeltaTime = std::max(1e-4f, std::chrono::duration<float>(now - lastFrame_).count());
  lastFrame_ = now;
  Point sz = SizePx();
  io.DisplaySize = ImVec2(static_cast<float>(sz.x), static_cast<float>(sz.y));
  // ImGui reads a position of -FLT_MAX as no mouse, which ends hovering once the pointer has left.
  io.MousePos = mouseIn_ ? ImVec2(static_cast<float>(mouse_.x), static_cast<float>(mouse_.y)) : ImVec2(-FLT_MAX, -FLT_MAX);
  // The button and key states persist in io between frames, so they are written only when an event
  // changed them.
  if (in.mouseChanged) io.MouseDown[0] = mouseDown_;
  io.MouseWheel += in.wheel;
  // The upper bound is the size of KeysDown in ImGui 1.86.
  if (in.keyScancode >= 0 && in.keyScancode < 512) io.KeysDown[in.keyScancode] = in.keyDown;
  if (in.keyMods) {
    io.KeyShift = (*in.keyMods & KMOD_SHIFT) != 0;
    io.KeyCtrl = (*in.keyMods & KMOD_CTRL) != 0;
    io.KeyAlt = (*in.keyMods & KMOD_ALT) != 0;
    io.KeySuper = (*in.keyMods & KMOD_GUI) != 0;
  }
}

// Bridges the frames between the router focusing an editor and ImGui activating its field. Text
// typed in that gap collects in typed_ and is delivered once editorActive_, set while drawing the
// previous frame, is true. Without an editor focus the text is dropped.
void Window::passTyped(const std::string& text, bool editing) {
  if (!editing) {
    typed_.clear();
    return;
  }
  typed_ += text;
  if (!typed_.empty() && editorActive_) {
    ImGui::GetIO().AddInputCharactersUTF8(typed_.c_str());
    typed_.clear();
    typedWait_ = 0;
  } else if (!typed_.empty() && ++typedWait_ < 10) {
    // Asks for another frame so that the field can become active. The counter allows nine such
    // frames in a row; on the tenth the text is given up, so an editor that never activates cannot
    // keep the window redrawing.
    wantFrame_ = true;
  } else {
    typed_.clear();
    typedWait_ = 0;
  }
}

// Must run before EndFrame, because ImGui::NewFrame there reads the io values set here. The flag
// is cleared first, since takeEvents and passTyped may set it again.
Context Window::BeginFrame() {
  ImGui::SetCurrentContext(static_cast<ImGuiContext*>(imgui_));
  wantFrame_ = false;
  batch_.clear();
  const ImGuiInput in = takeEvents(host_->metric());
  const auto now = Clock::now();
  Context gtx = host_->Begin(SizePx(), batch_, now);
  // Asked after the host has received the batch, so a focus change made there already decides
  // where this frame's text goes.
  const bool editing = host_->router().FocusIsEditor();
  feedImGui(in, now);
  passTyped(in.text, editing);
  return gtx;
}

// Uploads the pixels on first use and keeps the texture under the image's address. A failed
// creation is stored as null, so it is not retried and drawShape skips the image.
SDL_Texture* Window::textureFor(const ImageData* img) {
  auto it = images_.find(img);
  if (it != images_.end()) return it->second;
  SDL_Texture* t = SDL_CreateTexture(ren_, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, img->w, img->h);
  if (t) {
    SDL_UpdateTexture(t, nullptr, img->rgba.data(), img->w * 4);
    SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
    SDL_SetTextureScaleMode(t, SDL_ScaleModeLinear);
  }
  images_[img] = t;
  return t;
}

// Cached by icon and pixel size, as the mask is made for one size. The texture is white with the
// mask as its alpha, so the draw call's tint gives the colour and one texture serves all colours.
SDL_Texture* Window::textureFor(const Icon* icon, int px) {
  auto key = std::make_pair(icon, px);
  auto it = icons_.find(key);
  if (it != icons_.end()) return it->second;
  const auto& mask = icon->Mask(px);
  std::vector<uint8_t> rgba(mask.size() * 4);
  for (size_t i = 0; i < mask.size(); ++i) {
    rgba[i * 4] = rgba[i * 4 + 1] = rgba[i * 4 + 2] = 255;
    rgba[i * 4 + 3] = mask[i];
  }
  SDL_Texture* t = SDL_CreateTexture(ren_, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, px, px);
  if (t) {
    SDL_UpdateTexture(t, nullptr, rgba.data(), px * 4);
    SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
    SDL_SetTextureScaleMode(t, SDL_ScaleModeLinear);
  }
  icons_[key] = t;
  return t;
}

void Window::drawShape(ImDrawList* dl, const Ops& ops, const Op& op, const Rect& r) {
  switch (op.kind) {
    case OpKind::Fill:
      dl->AddRectFilled(vec(r.x0, r.y0), vec(r.x1, r.y1), col(op.color), op.radius);
      break;
    case OpKind::Stroke: {
      // ImGui centres a stroke on its path, so the path moves in by half the width to keep the
      // border inside the rectangle. With width 2 and a span of 0 to 100 it runs from 1 to 99, and
      // a radius of 8 becomes 7.
      const float h = op.width / 2;
      dl->AddRect(ImVec2(r.x0 + h, r.y0 + h), ImVec2(r.x1 - h, r.y1 - h), col(op.color), std::max(0.0f, op.radius - h),
                  0, op.width);
      break;
    }
    case OpKind::Text: {
      auto t = ops.TextOf(op);
      dl->AddText(op.font, op.px, vec(r.x0, r.y0), col(op.color), t.data(), t.data() + t.size());
      break;
    }
    case OpKind::Image:
      if (SDL_Texture* t = textureFor(static_cast<const ImageData*>(op.ptr)))
        dl->AddImage(t, vec(r.x0, r.y0), vec(r.x1, r.y1), {0, 0}, {1, 1}, col(op.color));
      break;
    case OpKind::Icon:
      if (SDL_Texture* t = textureFor(static_cast<const Icon*>(op.ptr), r.W()))
        dl->AddImage(t, vec(r.x0, r.y0), vec(r.x1, r.y1), {0, 0}, {1, 1}, col(op.color));
      break;
    case OpKind::Arc: {
      // Inset by half the stroke so that the outer edge touches the rectangle: 24 px wide with a
      // stroke of 4 gives a path radius of 10.
      const float rad = static_cast<float>(r.W()) / 2 - op.width / 2;
      ImVec2 c(static_cast<float>(r.x0) + r.W() / 2.0f, static_cast<float>(r.y0) + r.H() / 2.0f);
      dl->PathClear();
      // For an arc, op.radius holds the start angle and op.a1 the end angle, both in radians.
      dl->PathArcTo(c, rad, op.radius, op.a1, 32);
      dl->PathStroke(col(op.color), 0, op.width);
      break;
    }
    default:
      break;
  }
}

// Draws ImGui's text field for an editor op and reconciles two notions of focus: the router's,
// which decides, and ImGui's active item, which receives the typing. A click in the field travels
// the other way, from ImGui to the router.
void Window::drawEditor(const Ops& ops, const Op& op, const Rect& r) {
  Router& router = host_->router();
  auto* ed = const_cast<Editor*>(static_cast<const Editor*>(op.ptr));
  const bool readOnly = op.flags & 1;
  ImGui::PushID(ed);
  // Must be taken after PushID and with the same label as the field below, or it would not match
  // the id ImGui makes active. The pushed address keeps several editors apart.
  const ImGuiID id = ImGui::GetID("##e");
  const bool want = !readOnly && router.Focus() == ed;
  const bool replaced = ed->TakeReplaced();
  const bool active = ImGui::GetActiveID() == id;
  if (active && (!want || replaced)) {
    // Leaving the editor; a replaced text needs ImGui's copy dropped.
    ImGui::ClearActiveID();
    // The editor should keep its focus, so the next frame finds it inactive and activates it
    // again, this time with the new text.
    if (want) host_->RedrawAt(Clock::now());
  } else if (!active && want) {
    // Takes effect on the next frame.
    ImGui::SetKeyboardFocusHere();
    host_->RedrawAt(Clock::now());
  }
  ImGui::SetCursorScreenPos(vec(r.x0, r.y0));
  ImGui::PushFont(op.font);
  ImGui::PushItemWidth(static_cast<float>(r.W()));
  ImGui::PushStyleColor(ImGuiCol_Text, col(op.color));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, col(op.color2));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, IM_COL32(0x15, 0x65, 0xC0, 0x40));
  std::string hint(ops.TextOf(op));
  ImGuiInputTextFlags fl = ImGuiInputTextFlags_None;
  if (ed->submit) fl |= ImGuiInputTextFlags_EnterReturnsTrue;
  if (readOnly) fl |= ImGuiInputTextFlags_ReadOnly;
  // Edits the editor's own string in place; the std::string overload resizes it as needed.
  const bool entered = ImGui::InputTextWithHint("##e", hint.c_str(), &ed->Buffer(), fl);
  if (ImGui::IsItemEdited()) {
    ed->Push({Editor::Event::Change});
    // The change comes to light while drawing, after this frame's layout, so another frame is
    // needed for the caller to respond to it.
    host_->RedrawAt(Clock::now());
  }
  // Without EnterReturnsTrue the field returns true on edits, so the result means Enter only when
  // submit is set.
  if (entered && ed->submit) {
    ed->Push({Editor::Event::Submit});
    host_->RedrawAt(Clock::now());
  }
  // Without this the router would not know of the click, and the next frame would deactivate the
  // field because want is false.
  if (ImGui::IsItemActivated() && !readOnly) router.SetFocus(ed);
  if (want && ImGui::GetActiveID() == id) editorActive_ = true;
  ImGui::PopStyleColor(6);
  ImGui::PopItemWidth();
  ImGui::PopFont();
  ImGui::PopID();
}

// Replays the ops in order and keeps at most one clip rectangle pushed, swapping it only when an
// item's clip differs from the last. The initial value is the whole window, so unclipped items
// push nothing.
void Window::drawOps(Point sz) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Ops& ops = host_->ops();
  Rect curClip{0, 0, sz.x, sz.y};
  bool clipped = false;
  Replay(ops, Rect::FromSize({}, sz), [&](const ReplayItem& it) {
    const Op& op = *it.op;
    if (op.kind == OpKind::Area) return;
    if (!(it.clip == curClip)) {
      if (clipped) ImGui::PopClipRect();
      curClip = it.clip;
      ImGui::PushClipRect(vec(curClip.x0, curClip.y0), vec(curClip.x1, curClip.y1), true);
      clipped = true;
    }
    // Items wholly outside their clip are skipped, editors included, so such a field is not
    // submitted to ImGui in that frame.
    if (it.rect.Intersect(it.clip).Empty()) return;
    if (op.kind == OpKind::Editor)
      drawEditor(ops, op, it.rect);
    else
      drawShape(dl, ops, op, it.rect);
  });
  if (clipped) ImGui::PopClipRect();
}

void Window::present(Point sz) {
  ImGui::Render();
  const Color bg = opts_.background;
  SDL_SetRenderDrawColor(ren_, bg.r, bg.g, bg.b, 255);
  SDL_RenderClear(ren_);
  ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
  if (capture_) {
    capture_ = false;
    shotSize_ = sz;
    // The cast comes first so that the multiplication is done in size_t, with four bytes per
    // pixel.
    shot_.assign(static_cast<size_t>(sz.x) * sz.y * 4, 0);
    // Has to happen before SDL_RenderPresent, after which the back buffer's contents are no longer
    // defined.
    SDL_RenderReadPixels(ren_, nullptr, SDL_PIXELFORMAT_RGBA32, shot_.data(), sz.x * 4);
  }
  SDL_RenderPresent(ren_);
}

void Window::syncTextInput() {
  // Text input only while an editor has the focus, so no IME pops up elsewhere.
  const bool editing = host_->router().FocusIsEditor();
  if (editing != static_cast<bool>(SDL_IsTextInputActive())) {
    if (editing)
      SDL_StartTextInput();
    else
      SDL_StopTextInput();
  }
}

// Turns the ops recorded since BeginFrame into pixels. The backend's NewFrame comes first, as it
// creates the font texture when there is none. One undecorated ImGui window covers the whole
// output and holds all the drawing.
void Window::EndFrame() {
  ImGui::SetCurrentContext(static_cast<ImGuiContext*>(imgui_));
  ImGui_ImplSDLRenderer_NewFrame();
  ImGui::NewFrame();
  const Point sz = SizePx();
  ImGui::SetNextWindowPos({0, 0});
  ImGui::SetNextWindowSize({static_cast<float>(sz.x), static_cast<float>(sz.y)});
  ImGui::Begin("##root", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoFocusOnAppearing);
  // Reset before drawing, so it ends up true only if drawEditor finds its field active in this
  // very frame.
  editorActive_ = false;
  drawOps(sz);
  ImGui::End();
  present(sz);
  host_->End();
  // Runs last, so that focus changes made while drawing, such as a click into an editor, are
  // already counted.
  syncTextInput();
}

// Writes the pixels that present stored for the last captured frame, so it fails until a frame has
// been drawn with capture_ set.
base::Result<void> Window::SavePNG(const std::string& path) const {
  if (shot_.empty()) return base::Fail(base::Error::Make("no frame was captured", &ErrWindow));
  if (!stbi_write_png(path.c_str(), shotSize_.x, shotSize_.y, 4, shot_.data(), shotSize_.x * 4))
    return base::Fail(base::Error::Make("could not write " + path, &ErrWindow));
  return base::Ok();
}

}  // namespace mw::ui
