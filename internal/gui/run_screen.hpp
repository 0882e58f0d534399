// The run screen's texts, buttons and rows: what it derives from a run for its
// status line, overall bar, rows and buttons. The screen itself is runView
// (gui/screens.hpp).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "gui/kit.hpp"
#include "gui/run.hpp"

namespace mw::gui {

// The ID of the list entry that holds the manager itself.
inline constexpr std::string_view kManagerID = "core-manager";

// All of these read the run: call them with r.mu held.

// The status line while the run goes on.
std::string status(const run& r);
// The overall progress, 0 to 1.
double fraction(const run& r);
// A row's state text and its colour; now is the frame's time (retry countdown).
std::pair<std::string, Color> rowText(const run& r, const runRow& row, ui::Clock::time_point now);
// The run ended without an error and installed or updated the manager.
bool managerUpdated(const run& r);
// The children of the button row, filler first.
std::vector<FlexChild> runButtons(UI& u, run& r);
// One row of the row list.
Dims runRowView(UI& u, Context& gtx, run& r, const runRow& row);

}  // namespace mw::gui
