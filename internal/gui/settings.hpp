// The Settings pane: the managed folder and the component source, the file
// check and repair, uninstalling, the version and the logs. Its form lives in
// `settingsState` (the window's `set`); the pane's view and the uninstalled
// screen are declared with the other screens (gui/screens.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "state/state.hpp"
#include "ui/input.hpp"
#include "ui/layout.hpp"
#include "ui/widgets.hpp"

namespace mw::gui {

struct UI;

// The list URLs behind the radio values "stable" and "development"; the
// stable one is the configuration file's default.
inline constexpr std::string_view kStableURL = state::DefaultSource;
inline constexpr std::string_view kDevelopmentURL =
    "https://repo1.marblewick.example/repository/development/components.xml";

struct settingsState {
  ui::Editor folder;
  ui::Editor custom;
  ui::RadioGroup source;  // "stable", "development" or "custom"
  ui::Clickable browse, save, check, repair, logs, uninstall;
  std::string err;  // of the last save or of the folder picker
  bool checking = false;
  bool checked = false;
  std::string checkErr;
  int total = 0;
  std::vector<engine::VerifyResult> broken;  // results with an error or missing files

  // Refills the form from the open folder.
  void reset(const std::string& root, const std::string& source, const std::string& channel);
};

// The list URL that saving would store.
std::string chosenSource(const UI& u);
// Whether the form differs from the open folder and source.
bool settingsChanged(const UI& u);
// What keeps the form from being saved; empty when nothing does.
std::string saveProblem(const UI& u);
// The pane's input of this frame; returns the save problem.
std::string settingsEvents(UI& u, ui::Context& gtx);
// The one-line result of the file check; empty before one finished.
std::string checkSummary(const UI& u);
// The text of one problem row of the file check.
std::string brokenText(const UI& u, const std::string& id, const std::vector<std::string>& missing,
                       const base::Error& err);
// One problem row: the component's title and what is wrong with it.
ui::Widget brokenRow(UI& u, const std::string& id, const std::vector<std::string>& missing, const base::Error& err);
void confirmUninstall(UI& u);
// Closes the folder and uninstalls it in the background.
void uninstall(UI& u);

// Lexical path cleaning, touching no disk: repeated separators collapse,
// "." elements go, ".." removes the element before it, no trailing separator.
std::string lexicalClean(std::string_view path);

}  // namespace mw::gui
