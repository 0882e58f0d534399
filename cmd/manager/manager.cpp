#include "manager.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/format.hpp"
#include "launch/launcher.hpp"
#include "launch/process.hpp"
#include "install/install.hpp"
#include "platform/fs.hpp"
#include "platform/sysinfo.hpp"

namespace mw::manager {

std::string_view versionText() { return MANAGER_VERSION; }


namespace {

// Arguments as one log value: [a b c].
std::string listText(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

// The file browser of this platform.
constexpr const char* kFileBrowser = "xdg-open";

// The path is made absolute first, so that a relative dir has a parent too.
std::string parentOf(const std::string& dir) { return platform::DirName(platform::AbsPath(dir)); }

// The given folder is the program's own: the same cleaned path, letter case
// aside. Where the file system tells case apart, a name in another case is
// another folder, so such a name passes only when it leads to the own folder.
bool isOwnFolder(const std::string& folder, const std::string& own) {
  const std::string given = platform::AbsPath(folder);
  if (!base::EqualFoldASCII(given, own)) return false;
  if (given == own) return true;
  // Both names are looked up on disk: /a/MW passes for /a/mw only if both lead to the same folder.
  // A lookup error counts as a refusal.
  std::error_code ec;
  return std::filesystem::equivalent(given, own, ec) && !ec;
}

}  // namespace

manager::manager()
    : startLauncher(launch::StartLauncher), start(launch::Start), deleteAfterExit(launch::deleteAfterExit) {}

// ---- Callbacks ---------------------------------------------------------------

base::Result<std::unique_ptr<engine::Engine>> manager::open(const std::string& folder) {
  // An empty folder falls back to --path; if that is empty too, the engine gets an empty override.
  std::string f = folder.empty() ? args.path : folder;
  engine::Options o;
  o.ManagerDir = dir;
  o.RootOverride = f;
  o.Logger = log;
  o.UserAgent = base::Sprintf("MarblewickManager/%s (gui; %s/%s)", versionText(), platform::OSName(), platform::ArchName());
  auto e = engine::Engine::Open(std::move(o));
  if (!e) {
    log.Error("cannot open the Marblewick folder", {{"err", e.error()}});
    return base::Fail(e.error());
  }
  if (base::Error err = sink->Open((*e)->Root(), "Logs/manager.log"))
    log.Warn("cannot write the log file", {{"err", err}});
  log.Info("opened", {{"root", (*e)->Root()}, {"source", (*e)->Source()}, {"channel", (*e)->Channel()}});
  {
    // Stored only after a successful open, so a failed one leaves the earlier root in place.
    std::lock_guard l(mu);
    root = (*e)->Root();
  }
  return e;
}

base::Error manager::saveSettings(const std::string& folder, const std::string& url) {
  return engine::SaveSettings(dir, folder, url);
}

base::Error manager::openLauncher() {
  std::string folder;
  {
    // The lock covers just the copy, so that a slow start does not hold up other callbacks.
    std::lock_guard l(mu);
    folder = root;
  }
  // Nothing has been opened yet: with the program in /a/mw/Manager this gives /a/mw.
  if (folder.empty()) folder = parentOf(dir);
  auto exePath = startLauncher(folder);
  if (!exePath) return exePath.error();
  log.Info("started the launcher", {{"exe", *exePath}});
  // Reached only when the start worked, so after a failed first try exit can still start the
  // launcher.
  std::lock_guard l(mu);
  launched = true;
  return {};
}

base::Error manager::restart() {
  // Works on a copy, so that a second call after a failure does not add /relaunched twice.
  std::vector<std::string> a = args.restart;
  a.push_back("/relaunched");
  if (base::Error e = start(exe, a, "")) return base::Errorf("restart the manager: %w", e);
  log.Info("restarted", {{"args", listText(args.restart)}});
  std::lock_guard l(mu);
  restarted = true;
  return {};
}

base::Error manager::openLogs() {
  std::string folder;
  {
    std::lock_guard l(mu);
    folder = root;
  }
  std::string logs = folder.empty() ? "Logs" : platform::JoinPath(folder, "Logs");
  return start(kFileBrowser, {logs}, "");
}

base::Error manager::canUninstall(const std::string& folder) {
  const std::string own = parentOf(dir);
  if (isOwnFolder(folder, own)) {
    return install::CheckUninstall(folder);
  }
  return base::Errorf("This manager is in %s but manages %s. Uninstall Marblewick with the manager in its own folder.",
                      own, folder);
}

std::pair<std::vector<std::string>, base::Error> manager::uninstall(const std::string& folder) {
  log.Info("uninstalling", {{"root", folder}});
  // Its file lies in the folder that is about to go; later lines stay in memory.
  (void)sink->Close();
  {
    std::lock_guard l(mu);
    uninstalling = folder;
  }
  auto out = install::Uninstall(folder, exe);
  // After a failure the program stays with what is left, so that the user can
  // try again; only a complete uninstallation takes it along.
  if (!out.second) {
    std::lock_guard l(mu);
    uninstalled = folder;
  }
  return out;
}

void manager::exit(int code) {
  bool wantLauncher;
  std::string tried, gone;
  {
    std::lock_guard l(mu);
    wantLauncher = args.launcher && !launched && !restarted && uninstalling.empty() && uninstalled.empty();
    tried = uninstalling;
    gone = uninstalled;
  }
  if (wantLauncher) {
    if (base::Error e = openLauncher()) log.Error("could not start the launcher", {{"err", e}});
  }
  if (!gone.empty()) {
    if (base::Error e = deleteAfterExit(exe, gone)) log.Error("could not delete the manager", {{"err", e}});
  } else if (!tried.empty()) {
    log.Info("kept the manager after an incomplete uninstall", {{"root", tried}});
  }
  log.Info("manager exited", {{"code", code}});
  // Job and reaper threads may still run: end without running destructors
  // under them. Log lines are already written; nothing else is buffered.
  std::fflush(nullptr);
  std::_Exit(code);
}

gui::Options manager::windowOptions() {
  gui::Options o;
  o.Version = std::string(versionText());
  o.StartView = args.update ? gui::ViewUpdates : gui::ViewComponents;
  o.DownloadIDs = args.ids;
  // The callbacks capture this, so the manager must stay at its address as long as the window can
  // call them.
  o.Open = [this](const std::string& f) { return open(f); };
  o.SaveSettings = [this](const std::string& f, const std::string& u) { return saveSettings(f, u); };
  o.OpenLauncher = [this] { return openLauncher(); };
  o.Restart = [this] { return restart(); };
  o.OpenLogs = [this] { return openLogs(); };
  o.CanUninstall = [this](const std::string& f) { return canUninstall(f); };
  o.Uninstall = [this](const std::string& f) { return uninstall(f); };
  o.Log = log;
  o.Exit = [this](int code) { exit(code); };
  return o;
}

// ---- The program ---------------------------------------------------------------

void Main(std::vector<std::string> received) {
  auto* m = new manager();  // lives until the process ends
  m->args = parseArgs(received);
  m->received = received;
  // Every program started from here inherits the environment without it.
  ::unsetenv("ELECTRON_RUN_AS_NODE");
  auto exe = launch::programFile();
  if (exe) {
    m->exe = *exe;
    m->dir = platform::DirName(*exe);
  }
  if (!exe) {
    m->log.Error("cannot locate the executable", {{"err", exe.error()}});
    std::error_code ec;
    // The overload with ec does not throw; on failure dir becomes empty.
    m->dir = std::filesystem::current_path(ec).string();
  }
  m->log.Info("manager started", {{"version", versionText()}, {"args", listText(received)}, {"dir", m->dir}});
  for (const std::string& a : m->args.ignored) m->log.Warn("ignoring unknown argument", {{"arg", a}});

  // An empty exe leaves nothing to start, and /relaunched stops a second attempt, which could
  // otherwise repeat without end.
  if (!m->args.notemp && !m->args.relaunch && !m->exe.empty() && launch::inJob()) {
    // Built from received and not from args.restart, because the new instance must still carry out
    // /download, which restart leaves out.
    std::vector<std::string> again = received;
    again.push_back("/relaunched");
    if (base::Error e = launch::startOutsideJob(m->exe, again); !e) {
      m->log.Info("relaunched outside the job object");
      std::fflush(nullptr);
      std::_Exit(0);
    } else {
      m->log.Warn("could not relaunch outside the job object", {{"err", e}});
    }
  }
  // The wait of 3000 ms comes before the window opens, giving the instance that started this one
  // time to end.
  if (m->args.relaunch) launch::waitParent(std::chrono::milliseconds(3000));
  gui::Run(m->windowOptions());
}

}  // namespace mw::manager
