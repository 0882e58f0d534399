// The main window frame: the layout of every frame and the start-up pages.
#pragma once

#include <string>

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

}  // namespace mw::gui
