// The Components pane: the search field, the component tree with tri-state
// check boxes, badges and a size column, and the details of the selected row.
// It draws the selection model and turns clicks and keys into its operations;
// it never talks to the engine.
#include "gui/components.hpp"

#include <algorithm>
#include <ctime>

#include "base/format.hpp"
#include "gui/core.hpp"
#include "gui/frame.hpp"
#include "gui/screens.hpp"
#include "gui/texts.hpp"

namespace mw::gui {

namespace {

using ui::Rigid;

// Linear search, templated so that one helper serves lists with different element types; the
// elements only have to compare equal to a string_view. An empty list gives false.
template <class Texts>
bool contains(const Texts& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Compares node addresses, not ids, so both sides must come from the same model.
bool visible(const std::vector<node*>& rows, const node* n) {
  return std::find(rows.begin(), rows.end(), n) != rows.end();
}

// The style is moved into the closure, so the widget stays valid after the caller's style is gone.
// detailLines relies on this, since its widgets are stored first and laid out later.
Widget label(LabelStyle l) {
  return [l = std::move(l)](Context& gtx) { return l.Layout(gtx); };
}

// A wrapping label of any size.
LabelStyle wrapped(std::string text, Color c, float sp, ui::Weight w = ui::Weight::Normal) {
  return LabelStyle{.text = std::move(text), .color = c, .textSize = sp, .weight = w, .maxLines = 0};
}

std::string statusText(plan::Status s) {
  switch (s) {
    case plan::NotInstalled: return "Not installed";
    case plan::UpToDate: return "Installed, up to date";
    case plan::UpdateAvailable: return "Installed, update available";
    case plan::MissingRequired: return "Not installed (required)";
    case plan::Obsolete: return "Installed, but no longer in the component list";
  }
  // Reached only by a value outside the cases above; it gives an empty text.
  return "";
}

// The details pane's lines, built anew on every frame.
struct detailLines {
  // Borrowed, not owned: the theme has to outlive this object.
  const Theme& th;
  std::vector<Widget> out;

  void space(float dp) { out.push_back(ui::Spacer(0, dp)); }
  void text(LabelStyle l) { out.push_back(label(std::move(l))); }
  void field(std::string name, std::string value) {
    LabelStyle n = lbl(th, std::move(name), colMuted, 13);
    LabelStyle v = para(th, std::move(value), colText);
    // Both styles are captured by value because this function has returned by the time the line is
    // drawn. The name gets a fixed 100 wide column and the value the rest of the row.
    out.push_back([n, v](Context& gtx) {
      return ui::Inset{3, 0, 3, 0}.Layout(gtx, [&](Context& g) {
        return ui::Flex{ui::Axis::Horizontal, ui::Align::Start}.Layout(g, {fixed(100, label(n)), ui::Flexed(1, label(v))});
      });
    });
  }
};

// n.Comp must not be null, as it is dereferenced at once; detailsView calls this only after
// testing it. At most one note about the plan comes first, then the fields.
void listLeafLines(const model& m, const node& n, detailLines& d) {
  const manifest::Component& c = *n.Comp;
  if (const auto& p = m.plans[0].p) {
    if (contains(p->AddedDeps, n.ID)) {
      d.text(para(d.th, "Will be installed because " + m.whoNeeds(*p, n.ID) + " needs it. To leave it out, uncheck that.",
                  colBlue));
      d.space(10);
    } else if (contains(p->AddedDependents, n.ID)) {
      // Names just one cause, the first record in the plan's removal list that this component
      // depends on directly. If it depends on A and B and the list holds B, then A, the note names
      // B.
      std::string needs;
      for (const state::Record* r : p->Remove) {
        if (contains(c.Depends, r->ID)) {
          needs = m.title(r->ID);
          break;
        }
      }
      d.text(para(d.th, "Will be removed because it needs " + needs + ". Check it to keep both.", colAccent));
      d.space(10);
    }
  }
  d.field("Status", statusText(n.Status));
  // The test is on the installed size: at 0 the Download line is left out, while the size on disk
  // is still shown.
  if (c.InstallSize > 0) d.field("Download", size(c.DownloadSize));
  d.field("Size on disk", size(c.InstallSize));
  if (std::string when = listDate(c.Modified); !when.empty()) d.field("Updated", when);
  d.field("Folder", c.Path.empty() ? std::string("Marblewick folder") : winPath(c.Path));
  std::vector<std::string> deps;
  for (std::string_view id : c.Depends) deps.push_back(m.title(id));
  d.field("Depends on", deps.empty() ? std::string("Nothing") : base::JoinText(deps, ", "));
  std::vector<std::string> by;
  // A lookup with find, since the model is const here; a component without an entry counts as
  // needed by nobody.
  if (auto it = m.neededBy.find(n.ID); it != m.neededBy.end())
    for (const std::string& id : it->second) by.push_back(m.title(id));
  d.field("Needed by", by.empty() ? std::string("Nothing") : base::JoinText(by, ", "));
  if (c.Required) {
    d.space(8);
    d.text(para(d.th, "This component is required and can't be removed.", colMuted));
  }
}

}  // namespace

// ---- Texts -----------------------------------------------------------------

std::string listDate(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  // The zero time stands for "no date", and listLeafLines then drops the whole Updated line.
  if (t == sys_seconds{}) return "";
  // The system clock counts nanoseconds: about 292 years either side of 1970.
  constexpr int64_t kLimit = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  const int64_t s = t.time_since_epoch().count();
  // Only seconds within the limit are converted, because scaling larger ones to nanoseconds would
  // overflow 64 bits. A date in the year 3000, about 32.5 billion seconds, is past the limit of
  // about 9.2 billion and is formatted below instead.
  if (s > -kLimit && s < kLimit) return date(system_clock::time_point(duration_cast<system_clock::duration>(t.time_since_epoch())));
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = static_cast<std::time_t>(s);
  std::tm tm{};
  // Fails when the year does not fit tm_year; the date is then treated as absent.
  if (!localtime_r(&tt, &tm)) return "";
  // tm_year counts from 1900, so 1100 prints as 3000. It is widened before the addition, so a year
  // near the top of int cannot overflow.
  return base::Sprintf("%d %s %04d", tm.tm_mday, kMonths[tm.tm_mon % 12], int64_t{tm.tm_year} + 1900);
}

// Walks the whole subtree on each call. A category with an installed leaf of size 10 and a missing
// one of size 5 gives 2 leaves, 1 installed and size 15: the size covers leaves that are not
// installed too.
nodeCounts counts(const node& n) {
  nodeCounts c;
  if (!n.IsCat) {
    c.leaves = 1;
    c.installed = n.Rec ? 1 : 0;
    // The listed component's size wins over the installed record's; a leaf with neither counts as
    // 0.
    c.size = n.Comp ? n.Comp->InstallSize : n.Rec ? n.Rec->InstallSize : 0;
    return c;
  }
  for (const node* k : n.Kids) {
    nodeCounts s = counts(*k);
    c.leaves += s.leaves;
    c.installed += s.installed;
    c.size += s.size;
  }
  return c;
}

// p may be null, which skips the first two cases. The chain yields at most one badge about the
// coming change, and the plan's reason is tested first: a leaf pulled in by another says "Added as
// dependency", not "Will be installed".
std::vector<badgeSpec> rowBadges(const node& n, const plan::Plan* p) {
  std::vector<badgeSpec> out;
  if (n.IsCat) return out;
  if (p && contains(p->AddedDeps, n.ID)) {
    out.push_back({"Added as dependency", colBlue});
  } else if (p && contains(p->AddedDependents, n.ID)) {
    out.push_back({"Also removed", colAccent});
  } else if (n.Want && !n.Rec) {
    out.push_back({"Will be installed", colBlue});
  } else if (!n.Want && n.Rec) {
    out.push_back({"Will be removed", colAccent});
  }
  switch (n.Status) {
    case plan::UpToDate:
      // Shown only when no change is pending, so an installed leaf about to go reads "Will be
      // removed" alone. The other statuses are added beside such a badge.
      if (out.empty()) out.push_back({"Installed", colGreen});
      break;
    case plan::UpdateAvailable: out.push_back({"Update available", colAmber}); break;
    case plan::MissingRequired: out.push_back({"Missing", colAmber}); break;
    case plan::Obsolete: out.push_back({"Obsolete", colAccent}); break;
    default: break;
  }
  // Comes last, so it is the first to go when rowLabel runs out of room.
  if (n.Comp && n.Comp->Required) out.push_back({"Required", colMuted});
  return out;
}

std::string rowSize(const node& n) {
  nodeCounts c = counts(n);
  if (n.IsCat) return base::Sprintf("%d / %d", c.installed, c.leaves);
  return size(c.size);
}

// ---- Input -----------------------------------------------------------------

std::vector<node*> componentEvents(UI& u, ui::Context& gtx) {
  if (!u.m) return {};
  model& m = *u.m;
  // The pane reads the field's text, not its events; drop them so they do
  // not pile up while the user types.
  (void)u.search.Events();
  const std::string q = query(u);
  std::vector<node*> rows = m.rows(q);
  // Under a dialog the page takes no input at all.
  if (gtx.disabled) return rows;
  // A row hidden by the search or a closed category loses the selection, so Space cannot toggle
  // something the user does not see.
  if (m.selected && !visible(rows, m.selected)) m.selected = nullptr;

  const bool canChange = u.readOnly.empty();
  bool changed = false;
  for (node* n : rows) {
    // Each click counts: two clicks within one frame toggle twice.
    for (int k = n->check.Clicks(gtx); k > 0; --k) {
      // A click routed by the last frame's areas may reach a box that is no
      // longer enabled; it then only selects.
      if (canChange && canToggle(*n, q)) {
        m.toggle(*n, q);
        changed = true;
      }
      m.selected = n;
      // Giving up the focus lets the Space key act on the selected row, since that case below
      // requires that nothing is focused.
      gtx.ClearFocus();
    }
    if (n->IsCat) {
      for (int k = n->expand.Clicks(gtx); k > 0; --k) {
        n->Open = !n->Open;
        changed = true;
      }
    }
    if (n->sel.Clicks(gtx) > 0) {
      m.selected = n;
      gtx.ClearFocus();
    }
  }

  for (const ui::KeyEvent& k : gtx.Keys()) {
    if (!k.press) continue;
    if (k.key == ui::LetterKey('F') && k.mods == ui::ModCtrl) {
      gtx.SetFocus(&u.search);
    } else if (k.key == ui::Key::Space && k.mods == 0 && !k.handled && m.selected && !gtx.Focus() && canChange) {
      // Space gets here only when no widget has the focus or has handled the key; otherwise a
      // space typed into the search field would also toggle the selected row.
      m.toggle(*m.selected, q);
      changed = true;
    }
  }
  // Toggling or expanding can change which rows exist, so the list is fetched again before it is
  // drawn. The selection is not checked again until the next call.
  if (changed) rows = m.rows(q);
  return rows;
}

// ---- Drawing ---------------------------------------------------------------

ui::Point componentsView(UI& u, const std::vector<node*>& rows, const plan::Plan* p, ui::Context& gtx) {
  const std::string q = query(u);
  Widget search = [&](Context& g) {
    return ui::Inset{10, 12, 10, 12}.Layout(g, textField(u.th, u.search, "Search components"));
  };
  Widget tree = [&](Context& g) {
    if (rows.empty()) {
      return ui::Inset::Uniform(16).Layout(g, label(lbl(u.th, "No components match your search.", colMuted, 14)));
    }
    Context c = g;
    // Raising the minimum to the maximum makes the list fill its area even when it has few rows.
    c.cs.min = c.cs.max;
    return u.tree.Layout(c, static_cast<int>(rows.size()),
                         [&](Context& r, int i) { return treeRow(u, *rows[static_cast<size_t>(i)], p, q, r); });
  };
  Widget rest = [&](Context& g) {
    return ui::Flex{ui::Axis::Horizontal, ui::Align::Start}.Layout(
        g, {ui::Flexed(0.6f, tree), Rigid(vline), ui::Flexed(0.4f, [&](Context& c) { return detailsView(u, c); })});
  };
  return ui::Flex{ui::Axis::Vertical, ui::Align::Start}.Layout(gtx, {Rigid(search), Rigid(hline), ui::Flexed(1, rest)});
}

ui::Point treeRow(UI& u, node& n, const plan::Plan* p, std::string_view q, ui::Context& gtx) {
  // No null test is needed for a real row: componentEvents returns no rows without a model.
  model& m = *u.m;
  Widget expander = [&](Context& g) {
    // A leaf gets an empty box of the expander's size, so check boxes at the same depth line up.
    if (!n.IsCat) return ui::Sized(g, 22, 22, ui::Spacer(22, 22));
    // During a search the icon shows a category as open whatever its Open flag says.
    const ui::Icon* icon = (n.Open || !q.empty()) ? &icExpandMore : &icChevronRight;
    return n.expand.Layout(g, [&](Context& g2) {
      return focused(g2, n.expand, [&](Context& g3) {
        return ui::Sized(g3, 22, 22, [&](Context& g4) { return ui::IconStyle{icon, colMuted}.Layout(g4); });
      });
    });
  };
  // The same condition that componentEvents applies to clicks; keep the two in step, or a box
  // would look enabled and ignore clicks.
  const bool enabled = u.readOnly.empty() && canToggle(n, q);
  const int state = m.state(n, q);
  Widget box = [&](Context& g) { return checkbox(g, n.check, state, enabled); };
  Widget labelArea = [&](Context& g) {
    return n.sel.Layout(g, [&](Context& g2) {
      return focused(g2, n.sel, [&](Context& g3) { return rowLabel(u, n, p, g3); });
    });
  };
  Widget content = [&](Context& g) {
    // The last value is the left indent, growing by 18 a level: depth 2 gives 18 * 2 + 6 = 42.
    return ui::Inset{3, 12, 3, 18.0f * static_cast<float>(n.Depth) + 6}.Layout(g, [&](Context& g2) {
      return hrow(g2, {Rigid(expander), gap(2), Rigid(box), gap(6), ui::Flexed(1, labelArea)});
    });
  };
  if (m.selected == &n) return bg(gtx, colSelected, content);
  return content(gtx);
}

ui::Point rowLabel(UI& u, node& n, const plan::Plan* p, ui::Context& gtx) {
  const int width = gtx.cs.max.x;
  const int sizeCol = gtx.Dp(84);
  const std::vector<badgeSpec> badges = rowBadges(n, p);
  // The badges are placed first, so that a long title is cut before a badge
  // goes. Only badges that fit whole, together at most the width less the
  // size column: a badge squeezed to nothing would still draw its ellipsis.
  std::vector<FlexChild> shown;
  int used = 0;
  for (const badgeSpec& b : badges) {
    Widget w = badge(u.th, b.text, b.col);
    ui::Ops& ops = gtx.ops();
    // The badge is laid out once with unlimited width just to measure it. Cutting the operations
    // back to this mark discards that trial drawing, which would otherwise appear as well as the
    // real one.
    const size_t mark = ops.Size();
    Context probe = gtx.With(ui::Constraints::Loose({ui::kInf, gtx.cs.max.y}));
    const int need = gtx.Dp(6) + w(probe).x;
    ops.Truncate(mark);
    // Stops at the first badge that does not fit, even if a later one is narrower, so badges drop
    // from the end. With width 400 and a size column of 84, the room is 316: needs of 120 and 130
    // fit, a third of 90 would make 340.
    if (used + need > width - sizeCol) break;
    used += need;
    shown.push_back(gap(6));
    shown.push_back(Rigid(std::move(w)));
  }
  // The title takes its own width, up to its cap and the room the badges leave.
  const int titleMax = std::clamp(std::min(width - gtx.Dp(badges.empty() ? 84 : 154), width - sizeCol - used), 0,
                                  std::max(0, width));
  LabelStyle title = lbl(u.th, n.Title, colText, 14);
  if (n.IsCat) title = bold(title);
  Widget titleCell = [&](Context& g) {
    Context c = g;
    c.cs.min.x = 0;
    // At one pixel a dp, width 400 with 250 used by badges gives min(400 - 154, 400 - 84 - 250) =
    // 66; without badges the cap is 316. In a very narrow row the clamp gives 0 instead of a
    // negative width.
    c.cs.max.x = std::min(titleMax, c.cs.max.x);
    return title.Layout(c);
  };
  Widget badgeRow = [&](Context& g) {
    Context c = g;
    c.cs.min.x = 0;
    // The list is moved out, so this widget can be laid out only once.
    return hrow(c, std::move(shown));
  };
  LabelStyle sz = lbl(u.th, rowSize(n), colMuted, 12);
  sz.align = ui::Align::End;
  // The spring takes up the slack and pushes badges and size to the right edge. The fixed 84 must
  // match sizeCol above, which reserved the room.
  return hrow(gtx, {Rigid(titleCell), spring, Rigid(badgeRow),
                    fixed(84, [&](Context& g) { return ui::Inset{0, 0, 0, 8}.Layout(g, label(sz)); })});
}

ui::Point detailsView(UI& u, ui::Context& gtx) {
  detailLines d{u.th, {}};
  // Null both without a model and without a selection; either way the introduction is shown.
  const node* n = u.m ? u.m->selected : nullptr;
  if (!n) {
    d.text(bold(lbl(u.th, "Choose your components", colText, 16)));
    d.space(8);
    d.text(para(u.th,
                "Check the components you want in your Marblewick and uncheck the ones you want removed, then press "
                "Apply changes.",
                colText));
    d.space(8);
    d.text(para(u.th, "Click a component or category to learn more about it. Required components can't be removed.",
                colMuted));
  } else {
    d.text(wrapped(n->Title, colText, 17, ui::Weight::Bold));
    if (n->ID != kObsoleteID) d.text(lbl(u.th, n->ID, colMuted, 12));
    d.space(10);
    if (!n->Desc.empty()) {
      d.text(para(u.th, n->Desc, colText));
      d.space(12);
    }
    if (n->IsCat) {
      nodeCounts c = counts(*n);
      d.field("Components", base::Sprintf("%d installed of %d", c.installed, c.leaves));
      // Sums every leaf below the category, installed or not, hence "for all".
      d.field("Size on disk", size(c.size) + " for all");
    } else if (n->Comp) {
      listLeafLines(*u.m, *n, d);
    } else if (n->Rec) {
      // An installed leaf without a listed component: everything comes from its record, and the
      // dependencies appear as the record's ids, not as titles.
      d.field("Status", statusText(n->Status));
      d.field("Size on disk", size(n->Rec->InstallSize));
      d.field("Depends on", n->Rec->Depends.empty() ? std::string("Nothing") : base::JoinText(n->Rec->Depends, ", "));
    }
  }
  return ui::Inset::Uniform(16).Layout(gtx, [&](Context& g) {
    Context c = g;
    c.cs.min = c.cs.max;
    // The widgets live in d, which stays alive until this layout returns.
    return u.details.Layout(c, static_cast<int>(d.out.size()),
                            [&](Context& r, int i) { return d.out[static_cast<size_t>(i)](r); });
  });
}

}  // namespace mw::gui
