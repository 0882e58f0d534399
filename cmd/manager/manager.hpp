// The window program around its window: start-up (log, relaunch, waiting for
// the parent), what the program knows about itself, the callbacks it hands to
// the window, and the way out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "args.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "engine/engine.hpp"
#include "gui/core.hpp"
#include "logfile/sink.hpp"

namespace mw::manager {

// The version text, set at build time ("dev" when none is given).
std::string_view versionText();

struct manager {
  cliArgs args;
  std::vector<std::string> received;  // every argument as received, without the program name
  std::string exe;  // the program file, links resolved; empty when it cannot be found
  std::string dir;  // the folder of exe, or the working folder
  std::shared_ptr<logfile::Sink> sink = std::make_shared<logfile::Sink>();
  base::Logger log{sink, base::Level::Info};

  std::mutex mu;  // guards the five fields below; callbacks run on several tasks
  std::string root;
  bool launched = false;
  bool restarted = false;
  std::string uninstalling;  // the folder handed to uninstall
  std::string uninstalled;   // the same once Uninstall returned no error: exit deletes the program

  // What the process functions do; tests put fakes here.
  std::function<base::Result<std::string>(const std::string& folder)> startLauncher;
  std::function<base::Error(const std::string& program, const std::vector<std::string>& args,
                            const std::string& dir)>
      start;
  std::function<base::Error(const std::string& exe, const std::string& root)> deleteAfterExit;

  manager();

  // The window's callbacks.
  base::Result<std::unique_ptr<engine::Engine>> open(const std::string& folder);
  base::Error saveSettings(const std::string& folder, const std::string& url);
  base::Error openLauncher();
  base::Error restart();
  base::Error openLogs();
  base::Error canUninstall(const std::string& folder);
  [[nodiscard]] std::pair<std::vector<std::string>, base::Error> uninstall(const std::string& folder);
  [[noreturn]] void exit(int code);

  // The options handed to the window.
  gui::Options windowOptions();
};

// The program: parse, log the start, relaunch or wait for the parent, run the
// window. Never returns.
[[noreturn]] void Main(std::vector<std::string> received);

}  // namespace mw::manager
