// The X side of the desktop tests, apart from the rest: Xlib's macros (None,
// Bool, Status, ...) would clash with names of ours.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xutil.h>

#include "gui/desktop_test.hpp"

namespace mw::gui::testing {

std::optional<MinSizeHint> minSizeHint(SDL_Window* w, std::string* why) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11) {
    *why = std::string("not an X11 window: ") + SDL_GetError();
    return std::nullopt;
  }
  Display* d = info.info.x11.display;
  XSync(d, False);
  XSizeHints sh{};
  long supplied = 0;
  if (!XGetWMNormalHints(d, info.info.x11.window, &sh, &supplied)) {
    *why = "the window has no WM_NORMAL_HINTS";
    return std::nullopt;
  }
  if (!(sh.flags & PMinSize)) {
    *why = "WM_NORMAL_HINTS has no minimum size";
    return std::nullopt;
  }
  return MinSizeHint{sh.min_width, sh.min_height};
}

}  // namespace mw::gui::testing
