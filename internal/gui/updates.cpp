// The Updates pane: the model's update rows with a check box each and a
// "Select all" box. The ticks live in the rows, so the model's Updates plan
// and the footer follow them in the same frame.
#include "gui/updates.hpp"

#include "gui/components.hpp"
#include "gui/core.hpp"
#include "gui/frame.hpp"
#include "gui/screens.hpp"
#include "gui/texts.hpp"

namespace mw::gui {

namespace {

using ui::Rigid;

Widget label(LabelStyle l) {
  return [l = std::move(l)](Context& gtx) { return l.Layout(gtx); };
}

LabelStyle endAligned(LabelStyle l) {
  l.align = ui::Align::End;
  return l;
}

// Lets a child of a column be narrower than the column, so that it can be centred.
Widget loose(Widget w) {
  return [w = std::move(w)](Context& gtx) {
    Context c = gtx;
    c.cs.min.x = 0;
    return w(c);
  };
}

ui::Point emptyView(UI& u, Context& gtx) {
  Widget column = [&](Context& g) {
    return ui::Flex{ui::Axis::Vertical, ui::Align::Middle}.Layout(
        g, {Rigid(loose(label(bold(lbl(u.th, "Everything is up to date", colText, 17))))), gap(6),
            Rigid(loose(label(lbl(u.th, "There are no updates for your installed components.", colMuted, 14))))});
  };
  return centered(gtx, column, 400);
}

}  // namespace

updInfo rowInfo(const node& n) {
  updInfo i;
  const int64_t listed = n.Comp ? n.Comp->InstallSize : 0;
  const int64_t recorded = n.Rec ? n.Rec->InstallSize : 0;
  switch (n.Status) {
    case plan::UpdateAvailable:
      i.badge = "Update";
      i.col = colAmber;
      i.diskChange = listed - recorded;
      break;
    case plan::MissingRequired:
      i.badge = "Required, not installed";
      i.col = colAmber;
      i.diskChange = listed;
      break;
    default:
      i.badge = "Obsolete: remove";
      i.col = colAccent;
      i.diskChange = -recorded;
      break;
  }
  if (n.Comp) i.date = listDate(n.Comp->Modified);
  return i;
}

int selectAllState(const model& m) {
  size_t ticked = 0;
  for (const updRow& r : m.updates)
    if (r.checked) ++ticked;
  if (ticked == 0) return 0;
  return ticked == m.updates.size() ? 2 : 1;
}

void updateEvents(UI& u, ui::Context& gtx) {
  if (!u.m) return;
  model& m = *u.m;
  for (int k = u.selectAll.Clicks(gtx); k > 0; --k) {
    const bool tick = selectAllState(m) != 2;
    for (updRow& r : m.updates) r.checked = tick;
  }
  for (updRow& r : m.updates) {
    // One flip per click: the toolkit drops the clicks a frame does not take,
    // so a body click in the same frame as a box click is counted here rather
    // than carried over to the next frame.
    const int clicks = r.check.Clicks(gtx) + r.row.Clicks(gtx);
    if (clicks % 2 == 1) r.checked = !r.checked;
  }
}

ui::Point updatesView(UI& u, ui::Context& gtx) {
  if (!u.m || u.m->updates.empty()) return emptyView(u, gtx);
  model& m = *u.m;
  Widget header = [&](Context& g) {
    const int state = selectAllState(m);
    return ui::Inset{10, 16, 10, 16}.Layout(g, [&](Context& g2) {
      return hrow(g2, {Rigid([&](Context& c) { return checkbox(c, u.selectAll, state, true); }), gap(8),
                       ui::Flexed(1, label(lbl(u.th, "Select all", colText, 14))),
                       fixed(100, label(lbl(u.th, "Updated", colMuted, 12))),
                       fixed(90, label(endAligned(lbl(u.th, "Disk change", colMuted, 12))))});
    });
  };
  Widget list = [&](Context& g) {
    Context c = g;
    c.cs.min = c.cs.max;
    return u.updList.Layout(c, static_cast<int>(m.updates.size()),
                            [&](Context& r, int i) { return updateRow(u, m.updates[static_cast<size_t>(i)], r); });
  };
  return ui::Flex{ui::Axis::Vertical, ui::Align::Start}.Layout(gtx, {Rigid(header), Rigid(hline), ui::Flexed(1, list)});
}

ui::Point updateRow(UI& u, updRow& r, ui::Context& gtx) {
  const node& n = *r.n;
  const updInfo info = rowInfo(n);
  Widget body = [&](Context& g) {
    return r.row.Layout(g, [&](Context& g2) {
      return focused(g2, r.row, [&](Context& g3) {
        return vcol(g3, {Rigid(row({Rigid(label(lbl(u.th, n.Title, colText, 14))), gap(8),
                                    Rigid(badge(u.th, info.badge, info.col))})),
                         Rigid(label(lbl(u.th, n.Desc, colMuted, 12)))});
      });
    });
  };
  return ui::Inset{6, 16, 6, 16}.Layout(gtx, [&](Context& g) {
    return hrow(g, {Rigid([&](Context& c) { return checkbox(c, r.check, r.checked ? 2 : 0, true); }), gap(8),
                    ui::Flexed(1, body), fixed(100, label(lbl(u.th, info.date, colMuted, 13))),
                    fixed(90, label(endAligned(lbl(u.th, signedSize(info.diskChange), colText, 13))))});
  });
}

}  // namespace mw::gui
