// Placeholder Settings pane and uninstalled screen until the real ones land.
#include "gui/core.hpp"
#include "gui/kit.hpp"
#include "gui/screens.hpp"

namespace mw::gui {

ui::Point settingsView(UI& u, ui::Context& gtx) { return lbl(u.th, "Settings", colMuted, 15).Layout(gtx); }

ui::Point uninstalledView(UI& u, ui::Context& gtx) { return lbl(u.th, "Uninstalled", colMuted, 15).Layout(gtx); }

}  // namespace mw::gui
