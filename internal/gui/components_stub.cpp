// Placeholder Components pane until the real one lands.
#include "gui/core.hpp"
#include "gui/kit.hpp"
#include "gui/screens.hpp"

namespace mw::gui {

std::vector<node*> componentEvents(UI&, ui::Context&) { return {}; }

ui::Point componentsView(UI& u, const std::vector<node*>&, const plan::Plan*, ui::Context& gtx) {
  return lbl(u.th, "Components", colMuted, 15).Layout(gtx);
}

}  // namespace mw::gui
