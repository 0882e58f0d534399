/*
 * Runs one interface frame from input to hit areas. Begin clears the previous frame's ops and
 * routes the events, widgets lay out through the returned context and record ops, and End replays
 * those ops to hand the router its input areas. Dump replays the same ops, so it shows the last
 * frame until the next Begin.
 */
#include "ui/host.hpp"

namespace mw::ui {

Context Host::Begin(Point size, std::span<const InputEvent> events, Clock::time_point now) {
  size_ = size;
  now_ = now;
  // Cleared before layout, so the earliest time RedrawAt keeps comes from this frame alone.
  wake_.reset();
  ops_.Reset();
  router_.Begin(events);
  Context gtx;
  gtx.cs = Constraints::Exact(size);
  gtx.metric = metric_;
  gtx.host = this;
  return gtx;
}

void Host::End() {
  std::vector<Router::Area> areas;
  Replay(ops_, Rect::FromSize({}, size_), [&](const ReplayItem& it) {
    if (it.op->kind != OpKind::Area) return;
    Rect r = it.rect.Intersect(it.clip);
    if (r.Empty()) return;
    areas.push_back({it.op->ptr, r, it.op->flags});
  });
  router_.End(std::move(areas));
}

std::vector<DumpItem> Host::Dump() const {
  std::vector<DumpItem> out;
  Replay(ops_, Rect::FromSize({}, size_), [&](const ReplayItem& it) {
    const Op& op = *it.op;
    DumpItem d{};
    switch (op.kind) {
      case OpKind::Text: d.kind = DumpItem::Text; d.text = std::string(ops_.TextOf(op)); break;
      case OpKind::Fill: d.kind = DumpItem::Fill; break;
      case OpKind::Stroke: d.kind = DumpItem::Stroke; break;
      case OpKind::Image: d.kind = DumpItem::Image; break;
      case OpKind::Icon: d.kind = DumpItem::Icon; break;
      case OpKind::Arc: d.kind = DumpItem::Arc; break;
      case OpKind::Editor:
        d.kind = DumpItem::Editor;
        d.text = static_cast<const Editor*>(op.ptr)->Text();
        break;
      default: return;
    }
    Rect r = it.rect.Intersect(it.clip);
    if (r.Empty()) return;
    // Text keeps its full rectangle when partly clipped; the other kinds report the visible part.
    d.rect = op.kind == OpKind::Text ? it.rect : r;
    d.color = op.color;
    d.radius = op.radius;
    d.width = op.width;
    d.ptr = op.ptr;
    out.push_back(std::move(d));
  });
  return out;
}

}  // namespace mw::ui
