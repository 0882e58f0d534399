#include "launch/launcher.hpp"

#include "base/format.hpp"
#include "launch/process.hpp"
#include "platform/fs.hpp"

namespace mw::launch {

base::Result<std::string> findLauncher(const std::string& launcherDir) {
  auto notFound = [&] { return base::Fail(base::Errorf("the Marblewick launcher was not found in %s", launcherDir)); };
  // Looked up from the Marblewick folder without following links: a link
  // planted there must not start a program from somewhere else.
  auto dir = platform::Root::Open(platform::DirName(launcherDir));
  if (!dir) return notFound();
  auto info = dir->Lstat(platform::BaseName(launcherDir) + "/" + std::string(kLauncherName));
  if (!info || !info->IsRegular()) return notFound();
  return platform::JoinPath(launcherDir, kLauncherName);
}

base::Result<std::string> StartLauncher(const std::string& folder) {
  std::string dir = platform::JoinPath(folder, "Launcher");
  std::string exe = TRY(findLauncher(dir));
  if (base::Error e = Start(exe, {}, dir)) return base::Fail(base::Errorf("start the launcher: %w", e));
  return exe;
}

}  // namespace mw::launch
