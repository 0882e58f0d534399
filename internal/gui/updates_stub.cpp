// Placeholder Updates pane until the real one lands.
#include "gui/core.hpp"
#include "gui/kit.hpp"
#include "gui/screens.hpp"

namespace mw::gui {

void updateEvents(UI&, ui::Context&) {}

ui::Point updatesView(UI& u, ui::Context& gtx) { return lbl(u.th, "Updates", colMuted, 15).Layout(gtx); }

}  // namespace mw::gui
