/*
 * Turns a frame's raw input events into clicks, scroll and drag amounts per tag, a key list and a
 * focus holder, by hit-testing against the areas of the previous frame. Begin has to run before
 * the widgets read their input, and End after layout, when it swaps in the new areas and drops a
 * focus or press whose tag is gone. Widgets meet the router only through their address: Clickable
 * records an area tagged with itself and later takes the clicks queued under that tag. Amounts
 * that no widget takes are lost at the next Begin.
 */
#include "ui/input.hpp"

#include <algorithm>
#include <climits>

#include "ui/host.hpp"
#include "ui/layout.hpp"

namespace mw::ui {

// One matching flag bit is enough. An area without any of the bits is passed over even when it
// lies on top, so scrolling above a button reaches the list area beneath it. The result points
// into areas_ and must not be kept across End.
const Router::Area* Router::hit(Point p, uint8_t flags) const {
  // The last area recorded is on top.
  for (auto it = areas_.rbegin(); it != areas_.rend(); ++it)
    if ((it->flags & flags) && it->rect.Contains(p)) return &*it;
  return nullptr;
}

// Finds or creates the entry for a tag. The reference holds only until the next new tag, because
// push_back may move the entries.
Router::Pending& Router::pending(const void* tag) {
  for (auto& p : pending_)
    if (p.tag == tag) return p;
  pending_.push_back({tag});
  return pending_.back();
}

bool Router::FocusIsEditor() const {
  if (!focus_) return false;
  for (const auto& a : areas_)
    if (a.tag == focus_) return (a.flags & AreaEditor) != 0;
  return false;
}

void Router::MoveFocus(bool backward) {
  std::vector<const void*> order;
  for (const auto& a : areas_)
    if (a.flags & AreaFocus) order.push_back(a.tag);
  if (order.empty()) {
    focus_ = nullptr;
    return;
  }
  // order.size() stands for "the focus is not in the list", in which case traversal starts from
  // one end. Stepping back adds size - 1 instead of subtracting 1, so the unsigned index cannot
  // wrap: from 0 of 3, (0 + 2) % 3 = 2.
  size_t at = order.size();
  for (size_t i = 0; i < order.size(); ++i)
    if (order[i] == focus_) at = i;
  if (at == order.size())
    focus_ = backward ? order.back() : order.front();
  else
    focus_ = order[(at + (backward ? order.size() - 1 : 1)) % order.size()];
}

void Router::Begin(std::span<const InputEvent> events) {
  // Only the per-frame results are reset. focus_, pressed_ and the pointer position carry over, so
  // a press and its release may arrive in different frames.
  pending_.clear();
  keys_.clear();
  changed_ = false;
  for (const InputEvent& e : events) {
    switch (e.kind) {
      case InputEvent::PointerMove: {
        if (pressed_) {
          for (const auto& a : areas_)
            if (a.tag == pressed_ && (a.flags & AreaDrag)) {
              pending(pressed_).drag = pending(pressed_).drag + (e.pos - pointer_);
              changed_ = true;
            }
        }
        // Updated after the drag step, which needs the old position for its difference. A press
        // also sets pointer_, so a drag is measured from the point of the press.
        pointer_ = e.pos;
        pointerIn_ = true;
        break;
      }
      case InputEvent::PointerLeave:
        pointerIn_ = false;
        break;
      case InputEvent::PointerPress: {
        pointer_ = e.pos;
        pointerIn_ = true;
        const Area* a = hit(e.pos, AreaClick | AreaEditor | AreaDrag);
        pressed_ = a ? a->tag : nullptr;
        // A press moves the focus to an editor and takes it from anything
        // else; clickables do not keep the focus after a pointer click.
        focus_ = (a && (a->flags & AreaEditor)) ? a->tag : nullptr;
        changed_ = true;
        break;
      }
      case InputEvent::PointerRelease: {
        pointer_ = e.pos;
        const Area* a = hit(e.pos, AreaClick | AreaEditor | AreaDrag);
        // The topmost area under the release must carry the tag that was pressed. An area with
        // only the drag flag takes the press but never counts a click.
        if (pressed_ && a && a->tag == pressed_ && (a->flags & AreaClick)) pending(pressed_).clicks++;
        pressed_ = nullptr;
        changed_ = true;
        break;
      }
      case InputEvent::Scroll: {
        if (const Area* a = hit(pointerIn_ ? pointer_ : e.pos, AreaScroll)) {
          pending(a->tag).scroll += e.scroll;
          changed_ = true;
        }
        break;
      }
      case InputEvent::KeyPress:
      case InputEvent::KeyRelease: {
        bool press = e.kind == InputEvent::KeyPress;
        KeyEvent k{e.key, e.mods, press, false};
        // Shift is left out here, so Shift+Tab still traverses, backwards, while Tab with Ctrl,
        // Alt or Super falls through to the branches below.
        const uint8_t mods = e.mods & (ModCtrl | ModAlt | ModSuper);
        if (e.key == Key::Tab && mods == 0) {
          if (press) MoveFocus((e.mods & ModShift) != 0);
          k.handled = true;
          changed_ = true;
        } else if (FocusIsEditor()) {
          // The editor gets every other key; Escape stays with the screens.
          k.handled = e.key != Key::Escape;
        } else if (focus_ && press && e.mods == 0 &&
                   (e.key == Key::Space || e.key == Key::Return || e.key == Key::Enter)) {
          pending(focus_).clicks++;
          k.handled = true;
          changed_ = true;
        }
        keys_.push_back(k);
        break;
      }
      case InputEvent::Text:
        break;
    }
  }
  // Hover is worked out once, from the final pointer position of the batch.
  const Area* h = pointerIn_ ? hit(pointer_, AreaClick | AreaEditor) : nullptr;
  const void* nh = h ? h->tag : nullptr;
  if (nh != hovered_) changed_ = true;
  hovered_ = nh;
  if (!keys_.empty()) changed_ = true;
}

void Router::End(std::vector<Area> areas) {
  areas_ = std::move(areas);
  // The focus holder must have been laid out, enabled, this frame.
  bool found = false;
  for (const auto& a : areas_)
    if (a.tag == focus_ && (a.flags & AreaFocus)) found = true;
  if (!found) focus_ = nullptr;
  bool pressedFound = false;
  for (const auto& a : areas_)
    if (a.tag == pressed_) pressedFound = true;
  if (!pressedFound) pressed_ = nullptr;
  // Recomputed for the new areas, since a widget may have moved under a resting pointer. changed_
  // is left alone.
  const Area* h = pointerIn_ ? hit(pointer_, AreaClick | AreaEditor) : nullptr;
  hovered_ = h ? h->tag : nullptr;
}

int Router::TakeClicks(const void* tag, int max) {
  for (auto& p : pending_)
    if (p.tag == tag) {
      // Clicks beyond max stay queued for later calls in the same frame: with 3 queued and max 1,
      // this returns 1 and leaves 2.
      int c = std::min(p.clicks, max);
      p.clicks -= c;
      return c;
    }
  return 0;
}

float Router::TakeScroll(const void* tag) {
  for (auto& p : pending_)
    if (p.tag == tag) {
      float s = p.scroll;
      p.scroll = 0;
      return s;
    }
  return 0;
}

Point Router::TakeDrag(const void* tag) {
  for (auto& p : pending_)
    if (p.tag == tag) {
      Point d = p.drag;
      p.drag = {};
      return d;
    }
  return {};
}

bool Clickable::Clicked(const Context& gtx) {
  if (gtx.disabled) {
    // Drains the queue, so that a later call in an enabled context cannot pick up these clicks.
    gtx.router().TakeClicks(this);
    return false;
  }
  return gtx.router().TakeClicks(this, 1) > 0;
}

int Clickable::Clicks(const Context& gtx) {
  int c = gtx.router().TakeClicks(this);
  return gtx.disabled ? 0 : c;
}

bool Clickable::Hovered(const Context& gtx) const { return !gtx.disabled && gtx.router().Hovered(this); }
bool Clickable::Pressed(const Context& gtx) const { return !gtx.disabled && gtx.router().Pressed(this); }
bool Clickable::Focused(const Context& gtx) const { return gtx.Focused(this); }

Point Clickable::Layout(Context& gtx, const std::function<Point(Context&)>& w) {
  if (gtx.disabled) return w ? w(gtx) : Point{};
  // The area is recorded before the content, so clickables nested inside w come later and win the
  // hit test. Its rect is filled in through the slot once w has returned a size.
  size_t slot = gtx.ops().Add(Op{.kind = OpKind::Area, .flags = AreaClick | AreaFocus, .ptr = this});
  Point sz = w ? w(gtx) : Point{};
  gtx.ops().At(slot).rect = Rect::FromSize({}, sz);
  return sz;
}

void Editor::SetText(std::string t) {
  // Setting the same text again must not raise replaced_, which reports a new text to the caller
  // of TakeReplaced.
  if (t == text_) return;
  text_ = std::move(t);
  replaced_ = true;
}

std::vector<Editor::Event> Editor::Events() {
  std::vector<Event> out;
  out.swap(events_);
  return out;
}

bool Editor::Focused(const Context& gtx) const { return gtx.Focused(this); }

}  // namespace mw::ui
