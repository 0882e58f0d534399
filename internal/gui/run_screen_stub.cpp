// Placeholder run screen until the real one lands.
#include "gui/core.hpp"
#include "gui/kit.hpp"
#include "gui/screens.hpp"

namespace mw::gui {

ui::Point runView(UI& u, ui::Context& gtx) { return lbl(u.th, "Run", colMuted, 15).Layout(gtx); }

}  // namespace mw::gui
