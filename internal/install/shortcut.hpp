// The current user's Marblewick shortcuts.
//
// Where shortcuts are shell links read through the system's automation
// object, Shell is that object; here they are desktop entries
// ("Marblewick.desktop") in the user's desktop and applications folders, and
// Shell reads their Exec and Path keys.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/seams.hpp"

namespace mw::install {

inline constexpr std::string_view kShortcutName = "Marblewick.desktop";

// The folders that may hold a Marblewick shortcut, searched in this order.
enum class KnownFolder { Desktop, Programs, StartMenu };

// The user's folder of that kind: Desktop is $XDG_DESKTOP_DIR or ~/Desktop;
// Programs and the Start Menu are both $XDG_DATA_HOME/applications (default
// ~/.local/share/applications). Fails when neither the variable nor HOME
// gives an absolute path.
base::Result<std::string> knownFolder(KnownFolder f);

// Reads shortcut files.
class Shell {
 public:
  virtual ~Shell() = default;
  // The shortcut's target path; empty when it has none.
  virtual base::Result<std::string> ShortcutTarget(const std::string& shortcutPath) = 0;
};

// Runs fn with the system's shortcut reader; returns fn's error, or the
// error of setting the reader up (there is nothing to set up here).
base::Error withShell(const std::function<base::Error(Shell&)>& fn);

// The target of a shortcut file (empty when it has none).
base::Result<std::string> shortcutTarget(Shell& shell, const std::string& shortcutPath);

// Deletes every Marblewick shortcut of the user whose target lies within the
// folder. Folders that cannot be found, shortcuts that cannot be read and
// shortcuts that point elsewhere are skipped; failed deletions are joined.
// seams.Uninstall is asked before each deletion ("shortcut", its path).
base::Error removeShortcuts(Shell& shell, const std::string& folder, const platform::Seams& seams = {});

// The target of a desktop entry's text: the program of its Exec key when
// that is a path (a relative one taken from the Path key's folder), else the
// Path key's folder when that is absolute; empty when there is neither.
std::string desktopEntryTarget(std::string_view text);

}  // namespace mw::install
