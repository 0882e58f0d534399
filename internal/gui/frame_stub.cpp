// Placeholder frame until the real one lands: the current page's text only.
#include "gui/core.hpp"
#include "gui/kit.hpp"

namespace mw::gui {

ui::Point layout(UI& u, ui::Context& gtx) {
  fill(gtx, colWhite);
  std::string text = u.screen == screenFatal ? u.fatalTitle + "\n" + u.fatalMsg : u.msg;
  return ui::Inset::Uniform(24).Layout(gtx, [&](ui::Context& c) { return para(u.th, text, colText).Layout(c); });
}

}  // namespace mw::gui
