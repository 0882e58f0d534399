// The window core: the window's one state record, the event loop, background
// jobs whose results come back as functions through an inbox, the start-up
// sequence, runs of a plan, download mode and the orderly shutdown.
//
// Threads: the toolkit needs its window, its events and its drawing on one
// thread, so the main thread is also the window task: it alone reads and
// writes the record `UI` (and the model and the dialog), and every function
// taken from the inbox runs there before the frame is laid out. Jobs run on
// threads that the record owns and joins before it goes; they read only the
// options and what they captured, and hand everything back through their
// result function.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "base/queue.hpp"
#include "engine/engine.hpp"
#include "gui/frame.hpp"
#include "gui/modal.hpp"
#include "gui/model.hpp"
#include "gui/picker.hpp"
#include "gui/plain.hpp"
#include "gui/run.hpp"
#include "gui/settings.hpp"
#include "plan/plan.hpp"
#include "ui/input.hpp"
#include "ui/widgets.hpp"
#include "ui/window.hpp"

namespace mw::gui {

// The pane of the main screen. Scoped like every enum of ours; the names
// are prefixed already and stay usable without the type's name.
enum class View : int { ViewComponents = 0, ViewUpdates = 1, ViewSettings = 2 };
using enum View;

// What the window body shows; the frame draws any other value as the loading page.
enum class screen : int {
  screenLoading = 0,
  screenFatal = 1,
  screenLocate = 2,
  screenMain = 3,
  screenRun = 4,
  screenUninstalled = 5,
};
using enum screen;

// How the window reaches the rest of the program; filled once by the program entry.
struct Options {
  std::string Version;
  View StartView = ViewComponents;
  std::vector<std::string> DownloadIDs;  // not empty: download mode
  // Opens the engine on a folder (empty: the folder the program was started for). Job task.
  std::function<base::Result<std::unique_ptr<engine::Engine>>(const std::string& folder)> Open;
  std::function<base::Error(const std::string& root, const std::string& source)> SaveSettings;
  std::function<base::Error()> OpenLauncher;
  std::function<base::Error()> Restart;
  std::function<base::Error()> OpenLogs;
  std::function<base::Error(const std::string& root)> CanUninstall;
  std::function<std::pair<std::vector<std::string>, base::Error>(const std::string& root)> Uninstall;
  base::Logger Log;  // a default Logger logs nothing
  // Called once with the code that `loop` returns; does not return.
  std::function<void(int code)> Exit;
};

// Counts running jobs; Wait blocks until none runs.
class WaitGroup {
 public:
  void Add() {
    std::lock_guard l(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard l(mu_);
    if (--n_ == 0) zero_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    zero_.wait(l, [&] { return n_ == 0; });
  }
  int Count() {
    std::lock_guard l(mu_);
    return n_;
  }

 private:
  std::mutex mu_;  // guards n_
  std::condition_variable zero_;
  int n_ = 0;
};

// Threads that their owner joins before it goes: by Join, or at the latest
// by the destructor. Those that have ended are joined as new ones start, so
// a long-lived owner keeps no pile of finished threads.
class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { Join(); }

  void Start(std::function<void()> fn);
  // Waits for every thread started so far.
  void Join();

 private:
  struct task {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  std::mutex mu_;  // guards list_
  std::vector<task> list_;
};

// The inbox with the window it wakes, shared with the job threads and the
// folder picker's thread: after `Close` every post is dropped and no redraw
// is asked of a window that is gone.
class Mailbox {
 public:
  static constexpr size_t kCapacity = 64;
  explicit Mailbox(ui::Window* w) : w_(w) {}

  // Waits while kCapacity functions are pending; false once closed.
  bool Post(std::function<void()> fn) {
    if (!q_.Push(std::move(fn))) return false;
    Invalidate();
    return true;
  }
  void Invalidate() {
    std::lock_guard l(mu_);
    if (w_) w_->Invalidate();
  }
  bool HasWindow() {
    std::lock_guard l(mu_);
    return w_ != nullptr;
  }
  void Close() {
    q_.Close();
    std::lock_guard l(mu_);
    w_ = nullptr;
  }
  base::BoundedQueue<std::function<void()>>& Queue() { return q_; }

 private:
  base::BoundedQueue<std::function<void()>> q_{kCapacity};
  std::mutex mu_;  // guards w_
  ui::Window* w_;
};

// The result of a job: a function run on the window task, or none.
using ResultFn = std::function<void()>;
// A job: runs on a thread of its own with the window's context.
using Job = std::function<ResultFn(const base::Context& ctx)>;

// The outcome of one list load.
struct [[nodiscard]] Loaded {
  std::shared_ptr<const engine::Snapshot> snap;
  std::string readOnly;  // why changes are disabled; empty when they are not
  base::Error err;
};

// The window's state record (`ui`: the toolkit already takes that name as its
// namespace). Created by newUI and owned by the window task. Other screens add
// their operations as functions taking it.
struct UI {
  Options opts;
  ui::Window* w = nullptr;  // absent in tests: no redraws, no folder picker
  ui::Theme th;
  ui::Image logo;
  std::shared_ptr<FolderPicker> expl;  // absent without a window
  std::shared_ptr<Mailbox> inbox;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<WaitGroup> wg = std::make_shared<WaitGroup>();
  // Set on the window task when a job starts, cleared there by its result;
  // atomic, as tests and helpers look at it from other threads.
  std::atomic<bool> busy{false};
  gui::screen screen = screenLoading;
  View view = ViewComponents;
  std::string msg;
  std::string fatalTitle, fatalMsg;
  std::shared_ptr<engine::Engine> eng;
  std::string root, source, channel;
  std::string readOnly;
  std::shared_ptr<gui::model> m;
  std::vector<std::string> notes;
  std::vector<std::string> warnings;
  std::shared_ptr<gui::run> run;
  std::unique_ptr<gui::modal> modal;
  std::vector<std::string> dlUnknown;
  std::vector<std::string> uninstallKept;
  base::Error uninstallErr;
  bool closeAfterRun = false;
  bool quit = false;
  int exitCode = 0;
  ui::Editor search;
  ui::List tree, details, updList, setList;
  std::array<ui::Clickable, 3> rail;
  ui::Clickable apply, launcher, retry, quitBtn, dismiss, done, restart, cancelB, selectAll;
  locateState locate;
  settingsState set;
  // The threads of the jobs and of the folder picker: they use the record,
  // which therefore outlives them.
  Tasks tasks;

  UI() = default;
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;
  // Cancels the context, closes the inbox and joins every thread of the
  // record; the engine is closed by shutdown.
  ~UI();

  bool downloadMode() const { return !opts.DownloadIDs.empty(); }

  // The event loop; returns the exit code. Needs a window.
  int loop();
  // Runs every function waiting in the inbox, in order, without waiting for more.
  void runInbox();
  // Any task: queues fn for the window task (waiting while the inbox is full), then asks for a redraw.
  void post(std::function<void()> fn);
  // Any task: asks the window for a redraw.
  void invalidate();
  // Runs the job on a thread of the record's own (see Tasks).
  void goWork(Job job);
  // Cancels the context, discards posts until every job has ended, joins the
  // record's threads (jobs and the folder picker), then closes the engine.
  void shutdown();
  // The window asks to close: false (and the run is cancelled, the window
  // closing once it has ended) while a run is going on.
  bool closeRequested();

  ResultFn fail(const std::string& title, const base::Error& err);
  void logErr(std::string_view message, const base::Error& err) const;

  void start(const std::string& folder);
  void reload();
  void setSnapshot(std::shared_ptr<const engine::Snapshot> snap);
  void confirm(const plan::Plan& p, const std::string& title, const std::string& okLabel, bool repair);
  void execute(const plan::Plan& p, bool repair);
  void finishRun(engine::Result res, base::Error err);
  void startDownload();
  void openLauncher();
  void restartManager();
  void alert(const std::string& title, const base::Error& err);

  // Closes and forgets the open engine.
  void closeEngine();
};

// Theme and logo, an empty inbox, the options, view, a fresh context, the
// folder picker with a window, the editors and lists, the exit code.
std::unique_ptr<UI> newUI(ui::Window* w, Options opts);

// Two list loads sharing a 15-second deadline: for changes, else for reading only.
Loaded load(const base::Context& ctx, engine::Engine& eng);
// The same with another deadline (tests).
Loaded load(const base::Context& ctx, engine::Engine& eng, std::chrono::milliseconds limit);

// The window Run opens: its title, and its size and smallest size by mode.
ui::WindowOptions windowOptions(const Options& opts);

// Opens the window and runs it on the calling (main) thread; ends in opts.Exit.
[[noreturn]] void Run(Options opts);

}  // namespace mw::gui
