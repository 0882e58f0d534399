// The list of drawing and input operations recorded by one frame's layout.
//
// Widgets record at their own origin; a parent places a child after it knows
// the child's size by filling in an offset slot reserved before the child ran.
// Replaying the list turns the relative records into window coordinates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/geom.hpp"

namespace mw::ui {

struct ImageData;
}  // namespace mw::ui
struct ImFont;
namespace mw::ui {
class Icon;
class Editor;
enum class Weight : uint8_t;

enum class OpKind : uint8_t {
  PushOffset,  // x, y: origin of what follows until the matching PopOffset
  PopOffset,
  PushClip,  // rect, relative to the current origin
  PopClip,
  Fill,     // rect, radius, color
  Stroke,   // rect, radius, width (inner edge), color
  Text,     // rect (origin and size of the line), color, text, font size in px, weight
  Image,    // rect, image, color as tint
  Icon,     // rect, icon, color
  Arc,      // rect (circle box), a0, a1 (radians), width, color
  Editor,   // rect, editor, color (text), color2 (hint), text = hint, px, weight
  Area,     // rect, tag, flags: an input area for the next frame
};

enum AreaFlags : uint8_t {
  AreaClick = 1,   // takes pointer presses and clicks
  AreaFocus = 2,   // can hold the keyboard focus (Tab order)
  AreaScroll = 4,  // takes wheel scrolling
  AreaEditor = 8,  // a text editor (the pointer focuses it)
  AreaDrag = 16,   // reports pointer movement while pressed
};

struct Op {
  OpKind kind = OpKind::Fill;
  uint8_t flags = 0;
  Weight weight{};
  Rect rect = {};
  float radius = 0;  // Fill/Stroke corner radius; Arc start angle
  float width = 0;   // Stroke/Arc line width
  float a1 = 0;      // Arc end angle
  float px = 0;      // Text/Editor font size in pixels (ascent to descent)
  Color color = {};
  Color color2 = {};
  const void* ptr = nullptr;  // ImageData*, Icon*, Editor* or an area tag
  ImFont* font = nullptr;     // Text, Editor
  uint32_t textOff = 0;
  uint32_t textLen = 0;
};

class Ops {
 public:
  void Reset() {
    ops_.clear();
    text_.clear();
  }
  size_t Size() const { return ops_.size(); }
  // Drops the ops recorded after the first n (a layout that was measured only).
  void Truncate(size_t n) { ops_.resize(n); }
  const std::vector<Op>& All() const { return ops_; }
  Op& At(size_t i) { return ops_[i]; }

  size_t Add(const Op& op) {
    ops_.push_back(op);
    return ops_.size() - 1;
  }
  // Reserves an offset slot; fill it with SetOffset once the child is placed.
  size_t PushOffset() { return Add(Op{.kind = OpKind::PushOffset}); }
  void SetOffset(size_t slot, Point p) { ops_[slot].rect = {p.x, p.y, p.x, p.y}; }
  void PopOffset() { Add(Op{.kind = OpKind::PopOffset}); }

  void PushClip(Rect r) { Add(Op{.kind = OpKind::PushClip, .rect = r}); }
  void PopClip() { Add(Op{.kind = OpKind::PopClip}); }

  void Fill(Rect r, Color c, float radius = 0) {
    if (c.a == 0 || r.Empty()) return;
    Add(Op{.kind = OpKind::Fill, .rect = r, .radius = radius, .color = c});
  }
  void Stroke(Rect r, Color c, float width, float radius = 0) {
    if (c.a == 0 || width <= 0 || r.Empty()) return;
    Add(Op{.kind = OpKind::Stroke, .rect = r, .radius = radius, .width = width, .color = c});
  }
  void Text(Rect r, Color c, std::string_view text, ImFont* font, float px, Weight w);
  void Image(Rect r, const ImageData* img, Color tint);
  void Icon(Rect r, const class Icon* icon, Color c);
  void Arc(Rect box, float a0, float a1, float width, Color c);
  void Area(Rect r, const void* tag, uint8_t flags) {
    Add(Op{.kind = OpKind::Area, .flags = flags, .rect = r, .ptr = tag});
  }
  size_t AddEditor(Rect r, Editor* ed, Color text, Color hint, std::string_view hintText, ImFont* font, float px,
                   Weight w);

  std::string_view TextOf(const Op& op) const { return std::string_view(text_).substr(op.textOff, op.textLen); }

  // Moves the op ranges [starts[i], starts[i+1]) into the order given by
  // `order` (indices into the ranges); `end` closes the last range. Used by
  // flex layouts that lay out rigid children before flexible ones but must
  // keep drawing and focus order in child order.
  void Reorder(const std::vector<size_t>& starts, size_t end, const std::vector<size_t>& order);

 private:
  uint32_t addText(std::string_view s) {
    auto off = static_cast<uint32_t>(text_.size());
    text_.append(s);
    return off;
  }
  std::vector<Op> ops_;
  std::string text_;
  std::vector<Op> scratch_;
};

// One item of a frame dump: what is on screen, in window pixels.
struct DumpItem {
  enum Kind : uint8_t { Text, Fill, Stroke, Image, Icon, Arc, Editor } kind;
  Rect rect;  // clipped to the visible area
  Color color = {};
  std::string text;  // Text: the line; Editor: its current text
  float radius = 0;
  float width = 0;
  const void* ptr = nullptr;
};

// Walks ops in order with absolute coordinates and the clip in force.
// `visit` gets each drawing op (rect already absolute) and its clip.
struct ReplayItem {
  const Op* op;
  Rect rect;  // absolute
  Rect clip;  // absolute clip in force
};
void Replay(const Ops& ops, Rect window, const std::function<void(const ReplayItem&)>& visit);

}  // namespace mw::ui
