// The panes and screens the frame lays out. Each lives in a file of its own;
// the frame calls them in this order within a frame: a pane's events first
// (so a click of this frame is already in this frame's plan and footer), then
// its view.
#pragma once

#include <vector>

#include "plan/plan.hpp"
#include "ui/layout.hpp"

namespace mw::gui {

struct UI;
struct node;

// Components pane: handles the frame's clicks and keys on the pane and
// returns the visible rows (the model's rows for the search query).
std::vector<node*> componentEvents(UI& u, ui::Context& gtx);
// Components pane: lays out the whole pane with the rows from componentEvents
// and the pane's plan (null when there is none).
ui::Point componentsView(UI& u, const std::vector<node*>& rows, const plan::Plan* p, ui::Context& gtx);

// Updates pane: handles the pane's clicks.
void updateEvents(UI& u, ui::Context& gtx);
// Updates pane: draws the pane.
ui::Point updatesView(UI& u, ui::Context& gtx);

// Settings pane: handles its input and draws it.
ui::Point settingsView(UI& u, ui::Context& gtx);

// The screen after an uninstallation.
ui::Point uninstalledView(UI& u, ui::Context& gtx);

// The run screen: handles its buttons and draws it.
ui::Point runView(UI& u, ui::Context& gtx);

}  // namespace mw::gui
