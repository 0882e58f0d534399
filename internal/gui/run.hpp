// The run tracker: one execution of a plan in the window, with a row per
// component, the engine's progress and the questions bridged to dialogs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "engine/engine.hpp"
#include "plan/plan.hpp"
#include "ui/widgets.hpp"

namespace mw::gui {

struct UI;
struct model;

enum rowState : int {
  rowQueued = 0,
  rowDownloading = 1,
  rowWaiting = 2,  // a retry is pending after a connection problem
  rowExtracting = 3,
  rowFailed = 4,   // its download failed and the question is open
  rowSkipped = 5,
};

struct runRow {
  std::string ID;
  std::string Title;
  std::string Verb;  // "Install", "Update", "Repair" or "Remove"
  int64_t Size = 0;
  rowState St = rowQueued;
  int64_t Done = 0, Total = 0;
  int Attempt = 0;
  std::chrono::steady_clock::time_point RetryAt{};
  double speed = 0;
  std::chrono::steady_clock::time_point markT{};
  int64_t markB = 0;
};

struct run {
  std::mutex mu;  // guards every field below and the rows' changing fields
  std::vector<runRow> rows;
  std::map<std::string, runRow*> byID;
  runRow* extracting = nullptr;
  bool committing = false;
  bool cancelling = false;
  std::string lockedPath;
  std::string abortWhat;
  bool repair = false;
  base::CancelFunc cancel;
  bool finished = false;
  engine::Result res;
  base::Error err;
  ui::List list;

  // Applies one progress event; takes mu.
  void event(const engine::Event& ev);
  // The same at a given time (the speed window is measured against it).
  void event(const engine::Event& ev, std::chrono::steady_clock::time_point now);
  // Takes mu; an ID without a row changes nothing.
  void setState(const std::string& id, rowState st);
  // Cancels the run's context once, unless the commit phase has begun.
  void requestCancel();
  // Marks the run finished and its skipped components' rows rowSkipped; takes mu.
  void finish(engine::Result r, base::Error e);
  // Title, text, whether the text is an error. Call with mu held.
  std::tuple<std::string, std::string, bool> outcome() const;
  // Call with mu held.
  std::string counts() const;
};

std::shared_ptr<run> newRun(const model& m, const plan::Plan& p, bool repair);
// The body of the confirmation dialog of a plan.
std::vector<std::string> planLines(const model& m, const plan::Plan& p, bool repair);

// The run's hooks for Execute, bound by `execute` of the window core to the run,
// the window and the model of that moment. They run on the engine's tasks.
void uiProgress(UI& u, run& r, const engine::Event& ev);
engine::Decision uiOnError(UI& u, run& r, const model& m, const base::Context& ctx, const std::string& id,
                           const base::Error& err);
bool uiOnLocked(UI& u, run& r, const base::Context& ctx, const std::string& path);

// A question for the user from a run's task: posts a dialog with the title,
// body lines and buttons (none on Enter or Escape) and waits for the chosen
// button's index, or -1 when the context ends first. A late choice goes into a
// reply queue of capacity 1 that nobody reads, so the window task never blocks.
int ask(UI& u, const base::Context& ctx, std::string title, std::vector<std::string> body,
        std::vector<std::string> labels);

}  // namespace mw::gui
