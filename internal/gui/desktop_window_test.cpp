// The window as the desktop sees it (run under Xvfb): the smallest size it
// asks the window manager for in each mode, and the scale it takes from the
// desktop's own setting (Xft.dpi in the X server's resources).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gui/core.hpp"
#include "gui/desktop_test.hpp"
#include "gui/kit.hpp"
#include "ui/window.hpp"

namespace mw::gui {
namespace {

std::unique_ptr<ui::Window> open(const ui::WindowOptions& wo) {
  auto w = ui::Window::Open(wo);
  if (!w) ADD_FAILURE() << w.error().Text() << " (is a display there? run under xvfb-run)";
  return w ? std::move(*w) : nullptr;
}

Options modeOptions(bool download) {
  Options o;
  o.Version = "test";
  if (download) o.DownloadIDs = {"games-arcade"};
  return o;
}

// The minimum size in the window's WM_NORMAL_HINTS, or {0, 0} and a failure.
testing::MinSizeHint minHint(ui::Window& w) {
  std::string why;
  auto h = testing::minSizeHint(w.sdl(), &why);
  if (!h) ADD_FAILURE() << why << " (renderer " << w.RendererName() << ")";
  return h.value_or(testing::MinSizeHint{});
}

TEST(Desktop, TheSmallestSizeReachesTheWindowManagerInBothModes) {
  struct Case {
    bool download;
    int minW, minH;
  } cases[] = {{false, 760, 500}, {true, 480, 320}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.download ? "download mode" : "normal");
    ui::WindowOptions wo = windowOptions(modeOptions(c.download));
    wo.scale = 1;
    auto w = open(wo);
    ASSERT_TRUE(w);
    w->Pump();
    testing::MinSizeHint h = minHint(*w);
    EXPECT_EQ(h.w, c.minW);
    EXPECT_EQ(h.h, c.minH);
  }
}

// Sets X resources for the test's X server and removes them again.
class Resources {
 public:
  explicit Resources(const std::string& text) {
    if (std::system("command -v xrdb >/dev/null 2>&1") != 0) {
      ADD_FAILURE() << "xrdb is missing: install x11-xserver-utils (scripts/setup)";
      return;
    }
    std::string file = std::filesystem::temp_directory_path() / ("mw-xrdb-" + std::to_string(::getpid()));
    std::ofstream(file) << text << "\n";
    loaded_ = std::system(("xrdb -nocpp -merge '" + file + "'").c_str()) == 0;
    std::filesystem::remove(file);
    if (!loaded_) ADD_FAILURE() << "xrdb could not set " << text;
  }
  ~Resources() {
    if (loaded_) (void)std::system("xrdb -remove");
  }
  bool ok() const { return loaded_; }

 private:
  bool loaded_ = false;
};

// The height and width of a line of text drawn at 14 sp in a window.
ui::Point lineSize(ui::Window& w) {
  w.Pump();
  ui::Context gtx = w.BeginFrame();
  lbl(newTheme(), "Marblewick Manager", colText, 14).Layout(gtx);
  w.EndFrame();
  for (const ui::DumpItem& d : w.Dump())
    if (d.kind == ui::DumpItem::Text) return {d.rect.W(), d.rect.H()};
  ADD_FAILURE() << "no text drawn";
  return {};
}

TEST(Desktop, TheScaleComesFromXftDpi) {
  ui::Point at1;
  {
    // Xvfb reports no density of its own: without the setting the scale is 1.
    auto w = open(windowOptions(modeOptions(false)));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->SizePx(), (ui::Point{900, 600}));
    at1 = lineSize(*w);
  }
  Resources r("Xft.dpi: 144");
  ASSERT_TRUE(r.ok());
  auto w = open(windowOptions(modeOptions(false)));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->SizePx(), (ui::Point{1350, 900}));
  testing::MinSizeHint h = minHint(*w);
  EXPECT_EQ(h.w, 1140);
  EXPECT_EQ(h.h, 750);
  ui::Point at15 = lineSize(*w);
  EXPECT_NEAR(at15.y, at1.y * 1.5, 1.5) << "line height";
  EXPECT_NEAR(at15.x, at1.x * 1.5, at1.x * 0.05) << "line width";
}

}  // namespace
}  // namespace mw::gui
