// The desktop's own density setting on X, apart from the rest of the
// toolkit: Xlib's macros (None, Bool, Status, ...) would clash with its names.
#pragma once

namespace mw::ui {

// Xft.dpi from the X server's resources (set by the desktop, or by xrdb), in
// dots per inch; 0 when there is no X display or no such setting.
float XftDpi();

}  // namespace mw::ui
