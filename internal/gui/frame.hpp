// The main window frame: the parts every screen shares (header, warnings
// banner), the start-up pages (loading, fatal error, locate the folder), the
// main screen with its rail and footer, and the page template and width
// limits the other screens use. Everything runs on the window task at each
// frame; input is read in the same pass, before the widgets are laid out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "plan/plan.hpp"
#include "ui/input.hpp"
#include "ui/layout.hpp"

namespace mw::gui {

struct UI;

// The locate page's form.
struct locateState {
  ui::Editor path;  // submits on Enter
  ui::Clickable browse;
  ui::Clickable ok;
  std::string err;
};

// Lays out the whole window; the event loop calls it at each frame.
ui::Point layout(UI& u, ui::Context& gtx);
// The page of the current screen.
ui::Point body(UI& u, ui::Context& gtx);
// The top strip: logo, "Manager" and the version.
ui::Point header(UI& u, ui::Context& gtx);
// The warnings banner; takes no space without warnings.
ui::Point banner(UI& u, ui::Context& gtx);

// The widget in the middle of the available space, at most widthDp wide (see maxWidth).
ui::Point centered(ui::Context& gtx, const ui::Widget& w, float widthDp);
// The widget with its width fixed to widthDp, or to the available width less
// 48 dp when that is smaller.
ui::Point maxWidth(ui::Context& gtx, const ui::Widget& w, float widthDp);

// The page template: title, text, the extra widgets one under the other and
// the buttons in one row, 580 dp wide at most, at the top centre.
ui::Point message(UI& u, ui::Context& gtx, const std::string& title, const std::string& text,
                  std::vector<ui::Widget> extra, std::vector<ui::FlexChild> buttons);

ui::Point fatalView(UI& u, ui::Context& gtx);
ui::Point locateView(UI& u, ui::Context& gtx);
ui::Point mainView(UI& u, ui::Context& gtx);

// A text field with the hint and a "Browse…" button on the given clickable,
// enabled when the window has a folder picker. The caller handles the click.
ui::Widget folderRow(UI& u, ui::Editor& e, ui::Clickable& browse, std::string hint);
// White space trimmed at both ends, then double quotes trimmed at both ends.
std::string cleanPath(std::string_view text);
// Runs the folder picker on a thread of its own (no job, `busy` untouched).
// When it closes: a chosen folder replaces the editor's text; a chooser closed
// without a choice changes nothing; any other failure goes into errLine.
// Both must live in the record (they are written on a later frame).
void browseInto(UI& u, ui::Editor& e, std::string& errLine);

ui::Point railView(UI& u, ui::Context& gtx);
// The footer of the main screen for the current pane's plan (null: none) and its error.
ui::Point footer(UI& u, ui::Context& gtx, const plan::Plan* p, const base::Error& err);
// The footer strip: two lines on the left (the first in colour c, at most two
// lines; the second omitted when empty), the buttons on the right.
ui::Point footerBar(UI& u, ui::Context& gtx, const std::string& first, const std::string& second, ui::Color c,
                    std::vector<ui::FlexChild> buttons);

// The search field's text, trimmed, in lower case.
std::string query(const UI& u);

}  // namespace mw::gui
