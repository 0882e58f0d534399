/*
 * Lays out one frame of the manager's window and acts on the input that came with it. layout
 * stacks header, warning banner and a body picked by u.screen, and puts a dialog over them when
 * one is open. The pages keep their state in the shared UI record: each reads its clicks and
 * editor events first, changes the record, then builds its widgets from the result, so a change
 * shows in the same frame. On the main screen the plan is fetched after those events and handed to
 * both the pane and the footer. The folder chooser runs on a task of its own and returns its
 * answer through the record's inbox.
 */
#include "gui/frame.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "gui/core.hpp"
#include "gui/kit.hpp"
#include "gui/modal.hpp"
#include "gui/plain.hpp"
#include "gui/screens.hpp"
#include "gui/texts.hpp"

namespace mw::gui {

namespace {

const std::string kBrowse = "Browse\xE2\x80\xA6";

// The context with its minimum raised to its maximum, so that a placement
// works within all the space there is.
Context filled(const Context& gtx) {
  // An axis without a bound keeps its minimum: raised to kInf, it would demand endless space.
  Context c = gtx;
  if (c.cs.max.x < ui::kInf) c.cs.min.x = c.cs.max.x;
  if (c.cs.max.y < ui::kInf) c.cs.min.y = c.cs.max.y;
  return c;
}

// The widget without a minimum size: a column's child keeps its own width.
ui::Widget loose(ui::Widget w) {
  return [w = std::move(w)](Context& gtx) {
    Context c = gtx;
    c.cs.min = {0, 0};
    return w(c);
  };
}

// The style is moved into the closure, so a caller may pass a local or a temporary that is gone
// when the column is laid out.
FlexChild label(LabelStyle l) {
  return ui::Rigid([l = std::move(l)](Context& g) { return l.Layout(g); });
}

// A null plan counts as no changes, so a true result also means that p may be dereferenced; footer
// relies on this.
bool hasChanges(const plan::Plan* p) { return p && !p->Empty(); }

// Stands in for every screen that has no case of its own in body; the text under the loader is
// u.msg.
Dims loadingView(UI& u, Context& gtx) {
  return centered(
      gtx,
      [&](Context& g) {
        return ui::Flex{ui::Axis::Vertical, ui::Align::Middle}.Layout(
            g, {ui::Rigid(loose([](Context& c) {
                  return ui::Sized(c, 36, 36, [](Context& s) { return ui::LoaderStyle{colAccent}.Layout(s); });
                })),
                gap(16), ui::Rigid(loose([&](Context& c) { return lbl(u.th, u.msg, colMuted, 15).Layout(c); }))});
      },
      400);
}

}  // namespace

// ---- Window ----------------------------------------------------------------

ui::Point layout(UI& u, ui::Context& gtx) {
  // Layout works on the raised copy, while the redraw at the end is asked of the caller's own
  // context.
  Context g = filled(gtx);
  fill(g, colWhite);
  // Only a dialog open when the frame began takes this frame's keys: one
  // opened by a Return that activated a button must not see that Return.
  const bool dialog = u.modal != nullptr;
  // Kept only to compare addresses at the end and never followed, since the dialog may be gone by
  // then.
  const modal* before = u.modal.get();
  auto page = [&](Context& c) {
    return ui::Flex{ui::Axis::Vertical}.Layout(
        c, {ui::Rigid([&](Context& x) { return header(u, x); }), ui::Rigid(hline),
            ui::Rigid([&](Context& x) { return banner(u, x); }),
            ui::Flexed(1, [&](Context& x) { return body(u, x); })});
  };
  Dims sz;
  if (dialog) {
    sz = ui::ModalLayer(g, page, [&](Context& c) { return modalView(u, c); });
  } else {
    sz = page(g);
  }
  // The choice between page and dialog was made before any input was handled. When a click opened,
  // closed or replaced a dialog, this frame still shows the old state, so another one is asked
  // for.
  if (u.modal.get() != before) gtx.Redraw();
  return sz;
}

ui::Point body(UI& u, ui::Context& gtx) {
  switch (u.screen) {
    case screenFatal:
      return fatalView(u, gtx);
    case screenLocate:
      return locateView(u, gtx);
    case screenMain:
      return mainView(u, gtx);
    case screenRun:
      return runView(u, gtx);
    case screenUninstalled:
      return uninstalledView(u, gtx);
    default:
      return loadingView(u, gtx);
  }
}

ui::Point header(UI& u, ui::Context& gtx) {
  return ui::Inset::VH(8, 16).Layout(gtx, [&](Context& g) {
    return hrow(g, {ui::Rigid([&](Context& c) {
                      return ui::Sized(c, 104, 34, [&](Context& s) { return ui::ImageStyle{u.logo}.Layout(s); });
                    }),
                    gap(12), label(lbl(u.th, "Manager", colMuted, 17)), gap(8),
                    label(lbl(u.th, u.opts.Version, colMuted, 13))});
  });
}

ui::Point banner(UI& u, ui::Context& gtx) {
  // Read before the emptiness test, so that a dismissed banner is gone in this very frame. The
  // empty size returned then leaves its room to the body.
  if (u.dismiss.Clicked(gtx)) u.warnings.clear();
  if (u.warnings.empty()) return {};
  std::string text;
  // Shows three warnings at most. With five, the text has three lines and then "(and 2 more; see
  // the log)"; the newline goes in front of each warning but the first.
  const size_t shown = std::min<size_t>(u.warnings.size(), 3);
  for (size_t i = 0; i < shown; ++i) text += (i ? "\n" : "") + u.warnings[i];
  if (u.warnings.size() > 3) text += "\n" + base::Sprintf("(and %d more; see the log)", u.warnings.size() - 3);
  return bg(gtx, colBanner, [&](Context& g) {
    return ui::Inset{8, 12, 8, 16}.Layout(g, [&](Context& c) {
      return hrow(c, {ui::Flexed(1, [&](Context& x) { return para(u.th, text, colText).Layout(x); }), gap(12),
                      ui::Rigid(btn(u.th, u.dismiss, "Dismiss", false, true))});
    });
  });
}

// ---- Page layouts ------------------------------------------------------------

ui::Point maxWidth(ui::Context& gtx, const ui::Widget& w, float widthDp) {
  Context c = gtx;
  int width = gtx.Dp(widthDp);
  // Leaves 48 dp of the available width free. At one pixel per dp, a wish of 580 in a space of 500
  // gives 452; in a space below 48 the difference is negative, and the next line lifts it to 0.
  // Without a bound the wish alone counts.
  if (gtx.cs.max.x < ui::kInf) width = std::min(width, gtx.cs.max.x - gtx.Dp(48));
  width = std::max(width, 0);
  // Minimum and maximum are set alike, so the widget gets exactly this width and not merely a
  // limit.
  c.cs.min.x = c.cs.max.x = width;
  return w(c);
}

ui::Point centered(ui::Context& gtx, const ui::Widget& w, float widthDp) {
  Context c = filled(gtx);
  return ui::Aligned(c, ui::Direction::Center, [&](Context& g) { return maxWidth(g, w, widthDp); });
}

ui::Point message(UI& u, ui::Context& gtx, const std::string& title, const std::string& text,
                  std::vector<ui::Widget> extra, std::vector<ui::FlexChild> buttons) {
  Context c = filled(gtx);
  return ui::Inset{96, 0, 0, 0}.Layout(c, [&](Context& g) {
    // Raised again for the constraints the inset hands down, so that the column is centred in the
    // full width left under the 96 dp margin.
    Context top = filled(g);
    return ui::Aligned(top, ui::Direction::N, [&](Context& a) {
      return maxWidth(
          a,
          [&](Context& m) {
            std::vector<FlexChild> kids{label(bold(lbl(u.th, title, colText, 18))), gap(10),
                                        label(para(u.th, text, colText)), gap(16)};
            // Widgets and buttons are moved out of the parameters here, so this closure can run
            // only once for each call of message; a second run would find them moved from.
            for (auto& w : extra) kids.push_back(ui::Rigid(std::move(w)));
            kids.push_back(gap(16));
            kids.push_back(ui::Rigid(row(std::move(buttons))));
            return vcol(m, std::move(kids));
          },
          580);
    });
  });
}

// ---- Start-up pages ------------------------------------------------------------

ui::Point fatalView(UI& u, ui::Context& gtx) {
  // The button is asked before the busy test, so a click during a running job is read here and
  // starts nothing.
  if (u.retry.Clicked(gtx) && !u.busy) {
    u.start("");
    // start may have changed the screen, so the page is chosen anew instead of drawing the old
    // error once more.
    return body(u, gtx);
  }
  if (u.quitBtn.Clicked(gtx)) u.quit = true;
  return message(u, gtx, u.fatalTitle, u.fatalMsg, {},
                 {ui::Rigid(btn(u.th, u.retry, "Try again", true, !u.busy)), gap(8),
                  ui::Rigid(btn(u.th, u.quitBtn, "Quit", false, true))});
}

ui::Point locateView(UI& u, ui::Context& gtx) {
  locateState& l = u.locate;
  bool submit = false;
  // Typing removes the old error, which was about the earlier text. Return in the field counts as
  // a press of Continue.
  for (const ui::Editor::Event& ev : l.path.Events()) {
    if (ev.kind == ui::Editor::Event::Change) l.err.clear();
    if (ev.kind == ui::Editor::Event::Submit) submit = true;
  }
  // Taken after the events, and the one value that both enables the button and is passed to start.
  const std::string folder = cleanPath(l.path.Text());
  // Guards Return as well as the button: with an empty path or a running job, a submit does
  // nothing.
  const bool can = !folder.empty() && !u.busy;
  if (l.ok.Clicked(gtx)) submit = true;
  if (submit && can) {
    l.err.clear();
    u.start(folder);
    // If start left this screen, the new one is drawn at once. Otherwise the page is built below
    // with whatever l.err holds by then.
    if (u.screen != screenLocate) return body(u, gtx);
  }
  if (l.browse.Clicked(gtx)) browseInto(u, l.path, l.err);
  if (u.quitBtn.Clicked(gtx)) u.quit = true;

  std::vector<ui::Widget> extra{folderRow(u, l.path, l.browse, "For example /home/you/Marblewick")};
  if (!l.err.empty()) {
    extra.push_back([&](Context& g) {
      return ui::Inset{8, 0, 0, 0}.Layout(g, [&](Context& c) { return para(u.th, l.err, colAccent).Layout(c); });
    });
  }
  return message(u, gtx, "Locate your Marblewick folder",
                 "The manager could not find your Marblewick installation. Choose the folder that contains the "
                 "Launcher, Data and Components folders.",
                 std::move(extra),
                 {ui::Rigid(btn(u.th, l.ok, "Continue", true, can)), gap(8),
                  ui::Rigid(btn(u.th, u.quitBtn, "Quit", false, true))});
}

// Browse is enabled only when there is a chooser, the same test browseInto makes; the path can be
// typed either way.
ui::Widget folderRow(UI& u, ui::Editor& e, ui::Clickable& browse, std::string hint) {
  return row({ui::Flexed(1, textField(u.th, e, std::move(hint))), gap(8),
              ui::Rigid(btn(u.th, browse, kBrowse, false, u.expl != nullptr))});
}

// Accepts a path pasted with quotes: spaces around it go first, then the double quotes at both
// ends, so "/home/you/My Games" in quotes comes out bare. Spaces and quotes further inside stay.
// Blank text or quotes alone give an empty string, which locateView treats as no folder. The
// result is a copy, as the argument may view a temporary.
std::string cleanPath(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  size_t a = s.find_first_not_of('"');
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of('"');
  return std::string(s.substr(a, b - a + 1));
}

void browseInto(UI& u, ui::Editor& e, std::string& errLine) {
  if (!u.expl) return;
  // Not a job: no `busy`, not counted in `wg`. The record joins the thread
  // before it goes, and the window's context closes the chooser; a post made
  // after the shutdown is dropped, so e and errLine are touched only by the
  // window task while the record lives.
  u.tasks.Start([picker = u.expl, inbox = u.inbox, ctx = u.ctx, e = &e, errLine = &errLine] {
    base::Result<std::string> r = picker->Choose(ctx);
    // A chooser closed without a choice, or a context that has ended, is no failure to report:
    // field and error line stay as they are.
    if (!r && (r.error().Is(ErrPickerClosed) || ctx.Done())) return;
    // This runs on the task's thread, so the result is moved into a post, and the editor and the
    // error line are changed on the window task.
    inbox->Post([r = std::move(r), e, errLine] {
      if (r) {
        e->SetText(*r);
      } else {
        *errLine = "The folder picker is not available (" + r.error().Text() + "); type the path instead.";
      }
    });
  });
}

// ---- Main screen -------------------------------------------------------------

ui::Point mainView(UI& u, ui::Context& gtx) {
  // Handled before the view is looked at, so the new pane appears in the same frame. The index is
  // the View value itself: the enum, u.rail and the names in railView must keep the same order.
  for (int i = 0; i < 3; ++i)
    if (u.rail[i].Clicked(gtx)) u.view = static_cast<View>(i);

  // Stays null, with no error, in the settings view and while there is no model; footer has to
  // cope with that.
  const plan::Plan* p = nullptr;
  base::Error err;
  ui::Widget pane;
  if (u.view == ViewComponents) {
    // Events come before the plan, so that the plan, the pane and the footer all reflect a choice
    // made in this frame. Asked the other way round, the plan would lag behind the ticks.
    std::vector<node*> rows = componentEvents(u, gtx);
    if (u.m) std::tie(p, err) = u.m->plan(ViewComponents);
    pane = [&u, rows = std::move(rows), p](Context& g) { return componentsView(u, rows, p, g); };
  } else if (u.view == ViewUpdates) {
    updateEvents(u, gtx);
    if (u.m) std::tie(p, err) = u.m->plan(ViewUpdates);
    pane = [&u](Context& g) { return updatesView(u, g); };
  } else {
    pane = [&u](Context& g) { return settingsView(u, g); };
  }

  // The footer and its line take their own height first, and the flexed pane gets what is left.
  return ui::Flex{ui::Axis::Vertical}.Layout(
      gtx, {ui::Flexed(1,
                       [&](Context& g) {
                         return ui::Flex{ui::Axis::Horizontal}.Layout(
                             g, {ui::Rigid([&](Context& c) { return railView(u, c); }), ui::Rigid(vline),
                                 ui::Flexed(1, pane)});
                       }),
            ui::Rigid(hline), ui::Rigid([&](Context& g) { return footer(u, g, p, err); })});
}

ui::Point railView(UI& u, ui::Context& gtx) {
  static const char* const names[3] = {"Components", "Updates", "Settings"};
  Context c = gtx;
  c.cs.min.x = c.cs.max.x = gtx.Dp(168);
  if (c.cs.max.y < ui::kInf) c.cs.min.y = c.cs.max.y;
  return bg(c, colPanel, [&](Context& g) {
    std::vector<FlexChild> kids{gap(8)};
    for (int i = 0; i < 3; ++i) {
      std::string text = names[i];
      if (static_cast<View>(i) == ViewUpdates && u.m) {
        // The count is added only when there is something to update: three updates read "Updates
        // (3)", none reads "Updates".
        if (int n = u.m->updateCount(); n > 0) text += base::Sprintf(" (%d)", n);
      }
      const bool current = u.view == static_cast<View>(i);
      // Index, flag and text are captured by value, because the closure runs in vcol below, after
      // this loop pass has ended.
      kids.push_back(ui::Rigid([&u, i, current, text = std::move(text)](Context& x) {
        ui::Clickable& cl = u.rail[i];
        return cl.Layout(x, [&](Context& y) {
          return focused(y, cl, [&](Context& z) {
            LabelStyle l = lbl(u.th, text, colText, 15);
            if (current) l = bold(l);
            auto entry = [&](Context& e) { return ui::Inset{10, 0, 10, 18}.Layout(e, [&](Context& f) { return l.Layout(f); }); };
            if (!current) return entry(z);
            ui::Stack st;
            // Painted in this order: the white ground, the 3 dp accent stripe at its left edge,
            // then the entry. The entry is the stacked child, so it sets the size that the two
            // expanded ones fill.
            return st.Layout(z, {ui::Expanded([](Context& e) { return fill(e, colWhite); }),
                                 ui::Expanded([](Context& e) {
                                   Context b = e;
                                   b.cs.min.x = b.cs.max.x = e.Dp(3);
                                   return fill(b, colAccent);
                                 }),
                                 ui::Stacked(entry)});
          });
        });
      }));
    }
    return vcol(g, std::move(kids));
  });
}

ui::Point footer(UI& u, ui::Context& gtx, const plan::Plan* p, const base::Error& err) {
  // Left empty in the settings view, which also marks that there is nothing to apply: no button is
  // added and canApply is false.
  std::string applyLabel;
  if (u.view == ViewComponents) applyLabel = "Apply changes";
  if (u.view == ViewUpdates) applyLabel = "Update selected";

  std::string first, second;
  ui::Color c = colText;
  if (u.view == ViewSettings) {
    first = "Marblewick folder: " + winPath(u.root);
    c = colMuted;
  } else if (err) {
    first = sentence(err.Text());
    c = colAccent;
  } else {
    std::tie(first, second) = summary(p, u.view == ViewUpdates);
    // The notice replaces the summary's second line only when there are changes the user could
    // otherwise have applied.
    if (!u.readOnly.empty() && hasChanges(p)) second = "Changes are disabled (see the message at the top).";
  }

  // A plan error, an empty or null plan, a read-only state or a running job each disable the
  // button.
  const bool canApply = !applyLabel.empty() && !err && hasChanges(p) && u.readOnly.empty() && !u.busy;
  // canApply is tested first and includes hasChanges, so p is not null where it is dereferenced
  // below.
  if (canApply && u.apply.Clicked(gtx)) {
    u.confirm(*p, u.view == ViewComponents ? "Apply these changes?" : "Install these updates?", applyLabel, false);
  }
  if (!u.busy && u.launcher.Clicked(gtx)) u.openLauncher();

  std::vector<FlexChild> buttons{ui::Rigid(btn(u.th, u.launcher, "Open Launcher", false, !u.busy))};
  if (!applyLabel.empty()) {
    buttons.push_back(gap(8));
    buttons.push_back(ui::Rigid(btn(u.th, u.apply, applyLabel, true, canApply)));
  }
  return footerBar(u, gtx, first, second, c, std::move(buttons));
}

ui::Point footerBar(UI& u, ui::Context& gtx, const std::string& first, const std::string& second, ui::Color c,
                    std::vector<ui::FlexChild> buttons) {
  return bg(gtx, colPanel, [&](Context& g) {
    return ui::Inset::VH(10, 16).Layout(g, [&](Context& in) {
      // The text is the flexed child, so it gets the width the buttons leave. The first line may
      // wrap once; the second is left out when empty and takes no height.
      std::vector<FlexChild> kids{ui::Flexed(1, [&](Context& x) {
        LabelStyle l1 = para(u.th, first, c);
        l1.maxLines = 2;
        std::vector<FlexChild> lines{label(l1)};
        if (!second.empty()) lines.push_back(label(lbl(u.th, second, colMuted, 13)));
        return vcol(x, std::move(lines));
      })};
      kids.push_back(gap(12));
      // Moves the buttons out of the parameter, so this closure too can run only once per call.
      for (auto& b : buttons) kids.push_back(std::move(b));
      return hrow(in, std::move(kids));
    });
  });
}

// The search text without outer spaces and letter case: "  Arcade " gives "arcade", and a blank
// field gives an empty query.
std::string query(const UI& u) { return lowerText(base::TrimSpace(u.search.Text())); }

}  // namespace mw::gui
