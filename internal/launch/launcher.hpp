// Starting the Marblewick launcher, Launcher/Marblewick.exe of a Marblewick folder.
#pragma once

#include <string>

#include "base/error.hpp"

namespace mw::launch {

inline constexpr std::string_view kLauncherName = "Marblewick.exe";

// The launcher file in the Launcher folder: a regular file (not a link), or
// "the Marblewick launcher was not found in %s".
base::Result<std::string> findLauncher(const std::string& launcherDir);

// Starts the launcher of a Marblewick folder detached, with no arguments and
// the Launcher folder as its working folder; returns its path.
base::Result<std::string> StartLauncher(const std::string& folder);

}  // namespace mw::launch
