// The one dialog over the current screen.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/input.hpp"
#include "ui/layout.hpp"
#include "ui/widgets.hpp"

namespace mw::gui {

struct UI;

struct modal {
  std::string title;
  std::vector<std::string> body;    // one paragraph each; "    " at the start indents
  std::vector<std::string> labels;  // the first button is the primary one
  std::deque<ui::Clickable> btns;   // one per label (a deque: addresses stay put)
  ui::List list;
  std::function<void(int)> onPick;  // may be empty
  int enter = -1;
  int escape = -1;
};

// A new dialog with one clickable per label; enter and escape are -1. The
// caller opens it by storing it in the window's `modal` field.
std::unique_ptr<modal> newModal(std::string title, std::vector<std::string> body, std::vector<std::string> labels,
                                std::function<void(int)> onPick);

// The open dialog (u.modal must be set) on the live input: Escape, Return or
// Enter without modifiers choose `escape` or `enter`, a button click chooses
// its index (a click wins over a key). A choice closes the dialog (the field
// is cleared before onPick runs, so onPick may open the next one) and draws
// nothing; otherwise the window is darkened and the box drawn in its middle.
ui::Point modalView(UI& u, ui::Context& gtx);

}  // namespace mw::gui
