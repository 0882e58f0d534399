/*
 * Records text, image, icon, arc and editor operations in one flat list and replays that list in
 * window coordinates. Text is copied into a buffer shared by the ops, which hold an offset and
 * length into it, so the caller's string may go away after the call. Replay keeps a stack of
 * origins and a stack of clips, so a push affects what follows until its pop.
 */
#include "ui/ops.hpp"

#include <cassert>

namespace mw::ui {

void Ops::Text(Rect r, Color c, std::string_view text, ImFont* font, float px, Weight w) {
  if (text.empty() || c.a == 0) return;
  Op op{.kind = OpKind::Text, .weight = w, .rect = r, .px = px, .color = c, .font = font};
  op.textOff = addText(text);
  op.textLen = static_cast<uint32_t>(text.size());
  Add(op);
}

void Ops::Image(Rect r, const ImageData* img, Color tint) {
  if (!img || r.Empty()) return;
  Add(Op{.kind = OpKind::Image, .rect = r, .color = tint, .ptr = img});
}

void Ops::Icon(Rect r, const class Icon* icon, Color c) {
  if (!icon || r.Empty()) return;
  Add(Op{.kind = OpKind::Icon, .rect = r, .color = c, .ptr = icon});
}

void Ops::Arc(Rect box, float a0, float a1, float width, Color c) {
  Add(Op{.kind = OpKind::Arc, .rect = box, .radius = a0, .width = width, .a1 = a1, .color = c});
}

size_t Ops::AddEditor(Rect r, Editor* ed, Color text, Color hint, std::string_view hintText, ImFont* font, float px,
                      Weight w) {
  Op op{.kind = OpKind::Editor, .weight = w, .rect = r, .px = px, .color = text, .color2 = hint, .ptr = ed, .font = font};
  op.textOff = addText(hintText);
  op.textLen = static_cast<uint32_t>(hintText.size());
  return Add(op);
}

void Ops::Reorder(const std::vector<size_t>& starts, size_t end, const std::vector<size_t>& order) {
  bool same = true;
  for (size_t i = 0; i < order.size(); ++i) same = same && order[i] == i;
  if (same || starts.empty()) return;
  const size_t base = starts[0];
  // The ranges are copied out first because writing one in place would overwrite another that has
  // not moved yet. With starts {4, 7}, end 9 and order {1, 0}, ops 7 and 8 land at 4 and 5, and
  // ops 4 to 6 land at 6 to 8.
  scratch_.assign(ops_.begin() + static_cast<ptrdiff_t>(base), ops_.begin() + static_cast<ptrdiff_t>(end));
  size_t at = base;
  for (size_t idx : order) {
    size_t a = starts[idx] - base;
    size_t b = (idx + 1 < starts.size() ? starts[idx + 1] : end) - base;
    for (size_t k = a; k < b; ++k) ops_[at++] = scratch_[k];
  }
  assert(at == end);
}

void Replay(const Ops& ops, Rect window, const std::function<void(const ReplayItem&)>& visit) {
  std::vector<Point> origins{{0, 0}};
  std::vector<Rect> clips{window};
  origins.reserve(32);
  clips.reserve(8);
  for (const Op& op : ops.All()) {
    switch (op.kind) {
      case OpKind::PushOffset:
        origins.push_back(origins.back() + Point{op.rect.x0, op.rect.y0});
        break;
      case OpKind::PopOffset:
        if (origins.size() > 1) origins.pop_back();
        break;
      case OpKind::PushClip:
        // The clip becomes absolute here, so later offsets do not move it, and the intersection
        // means a nested clip can only narrow the one around it.
        clips.push_back(op.rect.Offset(origins.back()).Intersect(clips.back()));
        break;
      case OpKind::PopClip:
        if (clips.size() > 1) clips.pop_back();
        break;
      default:
        visit(ReplayItem{&op, op.rect.Offset(origins.back()), clips.back()});
        break;
    }
  }
}

}  // namespace mw::ui
