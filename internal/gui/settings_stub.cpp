// Placeholder settings form until the real one lands.
#include "gui/settings.hpp"

namespace mw::gui {

void settingsState::reset(const std::string& root, const std::string& src, const std::string& channel) {
  folder.SetText(root);
  custom.SetText("");
  err.clear();
  checked = false;
  checkErr.clear();
  broken.clear();
  if (channel == "stable" || channel == "development") {
    source.value = channel;
  } else {
    source.value = "custom";
    custom.SetText(src);
  }
}

}  // namespace mw::gui
