// The pieces of the Updates pane; its entry points are in gui/screens.hpp.
#pragma once

#include <cstdint>
#include <string>

#include "gui/kit.hpp"
#include "gui/model.hpp"

namespace mw::gui {

struct UI;

// What a row shows beside its title, derived each frame from its node.
struct updInfo {
  std::string badge;
  Color col;
  int64_t diskChange = 0;  // bytes; negative when space is freed
  std::string date;        // empty for a row without a list component
};
updInfo rowInfo(const node& n);

// Select-all state over the rows: 0 none ticked, 1 some, 2 all.
int selectAllState(const model& m);

// One row of the pane.
ui::Point updateRow(UI& u, updRow& r, ui::Context& gtx);

}  // namespace mw::gui
