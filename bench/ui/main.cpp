// Layout and recording (no rendering) of one window frame: a header, a list
// of 2,000 component rows and a footer, as the components screen draws them.
// The last line is "ui: frame <ms> ms" (the median over the timed frames).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "gui/kit.hpp"
#include "gui/texts.hpp"
#include "ui/host.hpp"

using namespace mw;
using namespace mw::gui;

namespace {

// The data shown in one list row, together with its click areas. Those are kept here because the
// layout is built anew each frame and their state has to last from one frame to the next.
struct Row {
  std::string title;
  int depth;
  int state;
  bool category;
  int64_t size;
  std::vector<std::pair<std::string, Color>> badges;
  ui::Clickable check, sel, expand;
};

struct Screen {
  Theme th = newTheme();
  ui::Image logo = loadLogo();
  std::vector<Row> rows;
  ui::List list;
  ui::Editor search;
  ui::Clickable apply, launcher;
  // This row is drawn with the selection background only in frames whose scroll position brings it
  // into view, near the top of the list.
  int selected = 7;

  Screen() : rows(2000) {
    for (size_t i = 0; i < rows.size(); ++i) {
      Row& r = rows[i];
      // Every 25th row is a category, which makes 80 of the 2,000. The rows between them cycle
      // through depths 1 to 3.
      r.category = i % 25 == 0;
      r.depth = r.category ? 0 : 1 + static_cast<int>(i % 3);
      r.title = (r.category ? "Category " : "Component number ") + std::to_string(i) + " with a longer title";
      r.state = static_cast<int>(i % 3);
      // The product needs 64 bits: row 1999 comes to about 16.2 billion bytes.
      r.size = static_cast<int64_t>(i) * 7919 * 1024;
      // The divisors overlap, so rows carry from none to three badges: row 1 has none, row 28 has
      // the first two and row 308 has all three.
      if (!r.category) {
        if (i % 4 == 0) r.badges.push_back({"Installed", colGreen});
        if (i % 7 == 0) r.badges.push_back({"Update available", colAmber});
        if (i % 11 == 0) r.badges.push_back({"Required", colMuted});
      }
    }
  }

  Dims row(Context& gtx, int i) {
    Row& r = rows[static_cast<size_t>(i)];
    auto body = [&](Context& g) {
      // The last side of the inset indents by depth: 6 units at depth 0, 42 at depth 2 and 60 at
      // depth 3.
      return ui::Inset{3, 12, 3, 18.0f * r.depth + 6}.Layout(g, [&](Context& c) {
        return hrow(c, {
            ui::Rigid([&](Context& x) {
              // Rows that cannot expand get an empty box of the icon's size, so the checkboxes of
              // equally deep rows line up.
              if (!r.category) return ui::Sized(x, 22, 22, [](Context& y) { return y.cs.min; });
              return r.expand.Layout(x, [&](Context& y) {
                return focused(y, r.expand, [&](Context& z) {
                  return ui::Sized(z, 22, 22, [&](Context& q) { return ui::IconStyle{&icExpandMore, colMuted}.Layout(q); });
                });
              });
            }),
            gap(2),
            ui::Rigid([&](Context& x) { return checkbox(x, r.check, r.state, i % 13 != 0); }),
            gap(6),
            ui::Flexed(1, [&](Context& x) {
              return r.sel.Layout(x, [&](Context& y) {
                return focused(y, r.sel, [&](Context& z) {
                  // Taken from the whole flexible area, before the title's own child gets its
                  // constraints, because the title limit below is worked out from the full width.
                  const int width = z.cs.max.x;
                  std::vector<FlexChild> kids;
                  kids.push_back(ui::Rigid([&](Context& q) {
                    Context t = q;
                    // Keeps 84 units free for the size column, and 70 more when there are badges,
                    // however many. At scale 1 a width of 500 leaves 346 for a title with badges.
                    // The lower bound of 0 stops a narrow row from producing a negative limit, and
                    // working on a copy keeps the change local to the title.
                    t.cs.max.x = std::max(0, width - z.Dp(r.badges.empty() ? 84 : 154));
                    LabelStyle l = lbl(th, r.title, colText, 14);
                    return (r.category ? bold(l) : l).Layout(t);
                  }));
                  kids.push_back(spring);
                  for (auto& [text, col] : r.badges) {
                    kids.push_back(gap(6));
                    kids.push_back(ui::Rigid(badge(th, text, col)));
                  }
                  // This width is the 84 subtracted in the title limit above, so the two must
                  // change together.
                  kids.push_back(fixed(84, [&](Context& q) {
                    return ui::Inset{0, 0, 0, 8}.Layout(q, [&](Context& s) {
                      LabelStyle l = lbl(th, size(r.size), colMuted, 12);
                      l.align = ui::Align::End;
                      Context e = s;
                      // Raising the minimum to the maximum makes the label fill its column;
                      // otherwise it could shrink to its text and End alignment would have no room
                      // to act.
                      e.cs.min.x = e.cs.max.x;
                      return l.Layout(e);
                    });
                  }));
                  return hrow(z, std::move(kids));
                });
              });
            }),
        });
      });
    };
    if (i == selected) return ui::Background(gtx, colSelected, 0, body);
    return body(gtx);
  }

  Dims frame(Context& gtx) {
    // Takes pending clicks off the button and ignores them, since there is nothing to apply here.
    // The loop ends once Clicked returns false.
    while (apply.Clicked(gtx)) {
    }
    fill(gtx, colWhite);
    // Only the list is flexible, so it receives the height left over by the header, search field,
    // lines and footer.
    return vcol(gtx, {
        ui::Rigid([&](Context& g) {
          return ui::Inset{8, 16, 8, 16}.Layout(g, [&](Context& c) {
            return hrow(c, {ui::Rigid([&](Context& x) {
                              return ui::Sized(x, 104, 34, [&](Context& y) { return ui::ImageStyle{logo}.Layout(y); });
                            }),
                            gap(12), ui::Rigid([&](Context& x) { return lbl(th, "Manager", colMuted, 17).Layout(x); }),
                            gap(8), ui::Rigid([&](Context& x) { return lbl(th, "1.0.0", colMuted, 13).Layout(x); })});
          });
        }),
        ui::Rigid(hline),
        ui::Rigid([&](Context& g) {
          return ui::Inset{10, 12, 10, 12}.Layout(g, textField(th, search, "Search components"));
        }),
        ui::Rigid(hline),
        ui::Flexed(1, [&](Context& g) {
          return list.Layout(g, static_cast<int>(rows.size()), [&](Context& c, int i) { return row(c, i); });
        }),
        ui::Rigid(hline),
        ui::Rigid([&](Context& g) {
          return bg(g, colPanel, [&](Context& c) {
            return ui::Inset{10, 16, 10, 16}.Layout(c, [&](Context& x) {
              return hrow(x, {ui::Flexed(1,
                                         [&](Context& y) {
                                           return vcol(y, {ui::Rigid([&](Context& z) {
                                                             // 52428800 bytes are 50 MiB. The text is formatted
                                                             // again in each frame, so that work is part of the
                                                             // measured time.
                                                             LabelStyle l = para(th, "Install 3 components (" + size(52428800) + ")", colText);
                                                             l.maxLines = 2;
                                                             return l.Layout(z);
                                                           }),
                                                           ui::Rigid([&](Context& z) {
                                                             return lbl(th, plural(2, "dependency") + " added", colMuted, 13).Layout(z);
                                                           })});
                                         }),
                              gap(12), ui::Rigid(btn(th, launcher, "Open Launcher", false, true)), gap(8),
                              ui::Rigid(btn(th, apply, "Apply changes", true, true))});
            });
          });
        }),
    });
  }
};

}  // namespace

int main() {
  auto fonts = ui::Fonts::Build(builtinFonts(), 1);
  if (!fonts) {
    std::fprintf(stderr, "ui bench: %s\n", fonts.error().Text().c_str());
    return 1;
  }
  // The host is given a plain pointer, so fonts must stay alive as long as the host does;
  // declaring it first ensures that.
  ui::Host host(fonts->get(), ui::Metric::Scale(1));
  Screen s;
  const ui::Point size{900, 600};
  // Lays out and records frame i and returns its time in milliseconds, Begin and End included. The
  // first row moves down by 7 per frame: frame 279 starts at row 1953 and frame 280 is back at 0,
  // so at least 40 rows always remain from the first one on.
  auto run = [&](int i) {
    // Scroll a little every frame, so rows come and go as they would.
    s.list.first = (i * 7) % 1960;
    auto t0 = std::chrono::steady_clock::now();
    ui::Context gtx = host.Begin(size, {}, t0);
    s.frame(gtx);
    host.End();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  // These 50 frames are not recorded, which keeps first-use costs out of the figures. The timed
  // loop then starts again from the top of the list.
  for (int i = 0; i < 50; ++i) run(i);
  std::vector<double> ms;
  const int n = 1000;
  for (int i = 0; i < n; ++i) ms.push_back(run(i));
  // The indexes used below depend on this order: of 1,000 values, ms[500] is the median, ms[900]
  // the 90th percentile and the last one the maximum.
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  std::printf("frames: %d, ops in the last frame: %zu\n", n, host.ops().Size());
  std::printf("mean %.3f ms, p90 %.3f ms, max %.3f ms (goal: under 1 ms)\n", sum / n, ms[n * 9 / 10], ms.back());
  std::printf("ui: frame %.3f ms\n", ms[n / 2]);
  return 0;
}
