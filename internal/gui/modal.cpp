#include "gui/modal.hpp"

#include <algorithm>

#include "gui/core.hpp"
#include "gui/frame.hpp"
#include "gui/kit.hpp"

namespace mw::gui {

std::unique_ptr<modal> newModal(std::string title, std::vector<std::string> body, std::vector<std::string> labels,
                                std::function<void(int)> onPick) {
  auto d = std::make_unique<modal>();
  d->title = std::move(title);
  d->body = std::move(body);
  d->labels = std::move(labels);
  d->btns.resize(d->labels.size());
  d->onPick = std::move(onPick);
  return d;
}

namespace {

// The choice of this frame: the last key press decides among the keys, a
// clicked button over any key.
int pending(modal& d, const Context& gtx) {
  int pick = -1;
  for (const ui::KeyEvent& k : gtx.Keys()) {
    if (!k.press || k.mods != 0) continue;
    if (k.key == ui::Key::Escape) pick = d.escape;
    if (k.key == ui::Key::Return || k.key == ui::Key::Enter) pick = d.enter;
  }
  for (size_t i = 0; i < d.btns.size(); ++i)
    if (d.btns[i].Clicks(gtx) > 0) pick = static_cast<int>(i);
  return pick;
}

// Title, body and buttons one under the other. The buttons are laid out
// before the body, so that in a short window the body gives up the height.
Dims content(UI& u, modal& d, Context& gtx) {
  const int w = gtx.cs.max.x;
  const int gapTitle = gtx.Dp(12), gapButtons = gtx.Dp(18);
  Context full = gtx.With({{w, 0}, {w, gtx.cs.max.y}});

  ui::Placed title(gtx);
  Dims ts = bold(lbl(u.th, d.title, colText, 17)).Layout(full);
  title.End({0, 0});

  ui::Placed buttons(gtx);
  std::vector<FlexChild> kids{spring};
  for (size_t i = 0; i < d.labels.size(); ++i) {
    kids.push_back(gap(8));
    kids.push_back(ui::Rigid(btn(u.th, d.btns[i], d.labels[i], i == 0, true)));
  }
  Dims bs = hrow(full, std::move(kids));
  buttons.End({});  // placed below the body once its height is known

  const int room = std::max(0, gtx.cs.max.y - ts.y - gapTitle - gapButtons - bs.y);
  Context listCtx = gtx.With({{w, 0}, {w, std::min(gtx.Dp(330), room)}});
  ui::Placed list(gtx);
  Dims ls = d.list.Layout(listCtx, static_cast<int>(d.body.size()), [&](Context& rc, int i) {
    const std::string& line = d.body[static_cast<size_t>(i)];
    const bool indent = line.starts_with("    ");
    ui::Inset in{0, 0, 4, indent ? 16.0f : 0.0f};
    return in.Layout(rc, [&](Context& c) { return para(u.th, indent ? line.substr(4) : line, colText).Layout(c); });
  });
  list.End({0, ts.y + gapTitle});
  gtx.ops().SetOffset(buttons.Start(), {0, ts.y + gapTitle + ls.y + gapButtons});
  return {w, ts.y + gapTitle + ls.y + gapButtons + bs.y};
}

}  // namespace

ui::Point modalView(UI& u, ui::Context& gtx) {
  if (!u.modal) return {};
  if (int pick = pending(*u.modal, gtx); pick >= 0) {
    // Cleared first: onPick may open the next dialog or change the screen.
    std::unique_ptr<modal> closing = std::move(u.modal);
    if (closing->onPick) closing->onPick(pick);
    u.invalidate();
    gtx.Redraw();
    return {};
  }
  modal& d = *u.modal;
  Context all = gtx;
  if (all.cs.max.x < ui::kInf && all.cs.max.y < ui::kInf) all.cs.min = all.cs.max;
  Dims sz = fill(all, colScrim);
  centered(
      all,
      [&](Context& g) {
        return ui::Background(g, colWhite, 6, [&](Context& b) {
          return ui::Inset::Uniform(22).Layout(b, [&](Context& c) { return content(u, d, c); });
        });
      },
      540);
  return sz;
}

}  // namespace mw::gui
