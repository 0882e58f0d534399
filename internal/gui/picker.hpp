// The native folder chooser behind "Browse…".
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace mw::gui {

// The user closed the chooser without choosing a folder.
inline constexpr base::ErrorKind ErrPickerClosed{"the folder chooser was closed without a choice"};

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Shows the chooser and waits for it: the chosen folder, ErrPickerClosed, or
  // why no chooser could be shown. The context's end closes the chooser.
  virtual base::Result<std::string> Choose(const base::Context& ctx) = 0;
};

// This platform's chooser. On Linux it is the zenity program's folder dialog,
// run without a shell; without zenity Choose fails with "zenity is not installed".
std::shared_ptr<FolderPicker> newFolderPicker();

}  // namespace mw::gui
