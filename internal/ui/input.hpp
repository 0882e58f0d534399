// Input: events, routing by the previous frame's areas, keyboard focus.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ui/geom.hpp"

namespace mw::ui {

class Context;

// Keys the toolkit and the screens name. Letters are their upper-case ASCII.
enum class Key : uint16_t {
  Unknown = 0,
  Tab = 9,
  Return = 13,
  Escape = 27,
  Space = 32,
  Enter = 0x100,  // keypad Enter
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Backspace,
  Delete,
};
constexpr Key LetterKey(char c) { return static_cast<Key>(c >= 'a' && c <= 'z' ? c - 32 : c); }

enum Mods : uint8_t { ModShift = 1, ModCtrl = 2, ModAlt = 4, ModSuper = 8 };

struct InputEvent {
  enum Kind : uint8_t { PointerMove, PointerPress, PointerRelease, PointerLeave, Scroll, KeyPress, KeyRelease, Text } kind;
  Point pos = {};    // pointer events
  float scroll = 0;  // Scroll: pixels, positive scrolls content up (towards later rows)
  Key key = Key::Unknown;
  uint8_t mods = 0;
  std::string text = {};  // Text
};

struct KeyEvent {
  Key key;
  uint8_t mods;
  bool press;
  bool handled;  // taken by focus traversal, activation or a focused editor
};

// Routes a frame's events to tags by the areas the previous frame recorded,
// and owns the keyboard focus. Tags are only compared, never dereferenced,
// so a widget object may go away between frames.
class Router {
 public:
  struct Area {
    const void* tag;
    Rect rect;
    uint8_t flags;
  };

  // Routes the events of the frame about to be laid out.
  void Begin(std::span<const InputEvent> events);
  // Takes the areas recorded by the frame just laid out.
  void End(std::vector<Area> areas);

  int TakeClicks(const void* tag, int max = 1 << 30);
  float TakeScroll(const void* tag);
  // Pointer movement while the tag is pressed, since the last call.
  Point TakeDrag(const void* tag);
  bool Hovered(const void* tag) const { return tag && hovered_ == tag; }
  bool Pressed(const void* tag) const { return tag && pressed_ == tag; }
  Point PointerPos() const { return pointer_; }

  const void* Focus() const { return focus_; }
  void SetFocus(const void* tag) { focus_ = tag; }
  bool FocusIsEditor() const;
  // Tab order of the previous frame.
  void MoveFocus(bool backward);

  std::span<const KeyEvent> Keys() const { return keys_; }
  const std::vector<Area>& Areas() const { return areas_; }
  // True when the frame's events changed something that should be drawn.
  bool Changed() const { return changed_; }

 private:
  const Area* hit(Point p, uint8_t flags) const;
  struct Pending {
    const void* tag;
    int clicks = 0;
    float scroll = 0;
    Point drag = {};
  };
  Pending& pending(const void* tag);
  std::vector<Area> areas_;
  std::vector<Pending> pending_;
  std::vector<KeyEvent> keys_;
  const void* focus_ = nullptr;
  const void* pressed_ = nullptr;
  const void* hovered_ = nullptr;
  Point pointer_{-1, -1};
  bool pointerIn_ = false;
  bool changed_ = false;
};

// A clickable area kept by a screen across frames. Counts a pointer press and
// release inside it as a click, and Return or Space while it has the focus.
class Clickable {
 public:
  // Consumes one click of this frame; never true in a disabled context.
  bool Clicked(const Context& gtx);
  // Consumes all clicks of this frame.
  int Clicks(const Context& gtx);
  bool Hovered(const Context& gtx) const;
  bool Pressed(const Context& gtx) const;
  bool Focused(const Context& gtx) const;
  // Lays the widget out with this clickable's area over it (none in a
  // disabled context, so it then takes no input and cannot hold the focus).
  Point Layout(Context& gtx, const std::function<Point(Context&)>& w);
};

// A single-line text editor kept by a screen across frames. Drawn by ImGui's
// editor in a window; its text and events are read before the frame draws.
class Editor {
 public:
  struct Event {
    enum Kind : uint8_t { Change, Submit } kind;
  };
  bool singleLine = true;
  bool submit = false;  // Enter gives a Submit event

  const std::string& Text() const { return text_; }
  void SetText(std::string t);
  // The events since the last call, oldest first.
  std::vector<Event> Events();
  bool Focused(const Context& gtx) const;

  // Used by the window's editor bridge.
  std::string& Buffer() { return text_; }
  void Push(Event e) { events_.push_back(e); }
  bool TakeReplaced() {
    bool r = replaced_;
    replaced_ = false;
    return r;
  }

 private:
  std::string text_;
  std::vector<Event> events_;
  bool replaced_ = false;
};

}  // namespace mw::ui
