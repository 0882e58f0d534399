#include "ui/xres.hpp"

#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include <cstdlib>

namespace mw::ui {

float XftDpi() {
  // A connection of its own: the setting is read before the window exists.
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  float dpi = 0;
  if (const char* text = XResourceManagerString(d)) {
    XrmInitialize();
    if (XrmDatabase db = XrmGetStringDatabase(text)) {
      char* type = nullptr;
      XrmValue v{};
      if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &v) && v.addr) dpi = std::strtof(v.addr, nullptr);
      XrmDestroyDatabase(db);
    }
  }
  XCloseDisplay(d);
  return dpi;
}

}  // namespace mw::ui
