// Uninstalling a Marblewick folder: refuse folders that must not be touched,
// remove the top-level entries that belong to Marblewick while sparing the
// running program file and the folders on the way to it, and remove the
// user's Marblewick shortcuts that point into the folder.
//
// The folder itself, the program file and the program's folder are removed
// after the program has exited (launch::deleteAfterExit).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/fs.hpp"
#include "platform/seams.hpp"

namespace mw::install {

// The top-level names that belong to every Marblewick folder, in this order.
// Compared without regard to letter case.
inline constexpr std::array<std::string_view, 10> ownedNames = {
    "Components", "Manager",          "Launcher",       "Data",          "Logs",
    "Temp",       "Curations",        "preferences.json", "extConfig.json", "Marblewick.lnk",
};

// Nothing when the folder may be uninstalled; otherwise the refusal whose
// text the window shows (a whole drive, or not a Marblewick folder).
base::Error CheckUninstall(const std::string& folder);

// Uninstalls the Marblewick folder, sparing programFile (the running
// program). Returns the top-level names that were kept because they are not
// Marblewick's, in listing order, and the first failure. The kept names are
// returned whenever the folder could be listed, also with an error.
// seams.Uninstall is asked before each listing, removal and shortcut
// deletion (tests only: the suite runs as root, which no permission keeps
// from deleting).
[[nodiscard]] std::pair<std::vector<std::string>, base::Error> Uninstall(const std::string& folder,
                                                                         const std::string& programFile,
                                                                         const platform::Seams& seams = {});

// Whether path is folder or lies inside it. Both are made absolute and
// cleaned first; letters compare without regard to case. An empty path lies
// nowhere.
bool within(const std::string& path, const std::string& folder);

// Removes rel under root with everything below it, except programFile and
// the folders that lead to it: those folders are emptied of everything
// else and stay. Links are removed as links, never followed. Returns the
// first failure; removal goes on after one.
base::Error removeAllBut(const platform::Root& root, const std::string& rel, const std::string& programFile,
                         const platform::Seams& seams = {});

}  // namespace mw::install
