// The settings form (the Settings pane's state).
#pragma once

#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "ui/input.hpp"
#include "ui/widgets.hpp"

namespace mw::gui {

struct settingsState {
  ui::Editor folder;
  ui::Editor custom;
  ui::RadioGroup source;  // "stable", "development" or "custom"
  ui::Clickable browse, save, check, repair, logs, uninstall;
  std::string err;
  bool checking = false;
  bool checked = false;
  std::string checkErr;
  int total = 0;
  std::vector<engine::VerifyResult> broken;

  // Refills the form from the open folder.
  void reset(const std::string& root, const std::string& source, const std::string& channel);
};

}  // namespace mw::gui
