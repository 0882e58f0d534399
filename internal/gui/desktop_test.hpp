// Reading what the window manager sees of a window, for the desktop tests.
#pragma once

#include <optional>
#include <string>

struct SDL_Window;

namespace mw::gui::testing {

struct MinSizeHint {
  int w = 0, h = 0;
};
// The minimum size in the window's WM_NORMAL_HINTS; none (and why) when it
// has none.
std::optional<MinSizeHint> minSizeHint(SDL_Window* w, std::string* why);

}  // namespace mw::gui::testing
