/*
 * Drives the manager window from opening to exit. Work that may block goes to a thread through
 * goWork, and what it found comes back as a function that runInbox runs on the window thread
 * before the next frame is laid out. Start-up chains such jobs: start opens and locks the engine,
 * reload loads the list, and setSnapshot shows it or hands over to startDownload. A plan goes the
 * same way through execute to finishRun. The loop ends in shutdown, which lets the jobs end before
 * it closes the engine.
 */
#include "gui/core.hpp"

#include <thread>

#include "base/format.hpp"
#include "gui/kit.hpp"
#include "gui/texts.hpp"
#include "state/state.hpp"

namespace mw::gui {

namespace {

// Matched in setSnapshot against the raw warning, before clean and sentence reshape it, so it must
// keep the wording and case of the engine's text.
constexpr std::string_view kNoListPrefix = "could not download the component list";

}  // namespace

// ---- Construction ----------------------------------------------------------

std::unique_ptr<UI> newUI(ui::Window* w, Options opts) {
  auto u = std::make_unique<UI>();
  u->w = w;
  u->th = newTheme();
  u->logo = loadLogo();
  u->inbox = std::make_shared<Mailbox>(w);
  u->opts = std::move(opts);
  u->view = u->opts.StartView;
  // Parent of every run's context too (see execute), so cancelling this one ends list loads and
  // runs alike.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  u->ctx = ctx;
  u->cancel = cancel;
  if (w) u->expl = newFolderPicker();
  u->search.singleLine = true;
  u->locate.path.singleLine = true;
  u->locate.path.submit = true;
  u->set.folder.singleLine = true;
  // Download mode counts as failed until a run or an empty plan proves otherwise, so closing the
  // window early reports 1.
  u->set.custom.singleLine = true;
  // ui::List scrolls vertically; nothing to set for the four lists.
  u->exitCode = u->downloadMode() ? 1 : 0;
  return u;
}

UI::~UI() {
  // The context's end makes the jobs and the folder picker finish; with the
  // inbox closed none of them waits to post.
  if (cancel) cancel(base::Error());
  if (inbox) inbox->Close();
  // Joined in the body because members are destroyed only after it: a job may use the whole record
  // until it returns. After shutdown the list is already empty and this returns at once.
  tasks.Join();
}

// ---- Threads ---------------------------------------------------------------

void Tasks::Start(std::function<void()> fn) {
  // Shared by the list entry and the thread, since the entry moves when the vector grows or is
  // thinned out.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard l(mu_);
  std::erase_if(list_, [](task& t) {
    if (!*t.ended) return false;
    t.thread.join();  // returns at once: its function has returned
    return true;
  });
  list_.push_back({ended, std::jthread([fn = std::move(fn), ended]() mutable {
                     fn();
                     // Destroys what the function captured while the thread still counts as
                     // running, so the join in a later Start doesn't wait for those destructors.
                     fn = nullptr;
                     *ended = true;
                   })});
}

// Joins outside the lock, so a running thread can still call Start; the loop then picks up what
// was added meanwhile. Must not be called from one of these threads, as a thread cannot join
// itself.
void Tasks::Join() {
  for (;;) {
    std::vector<task> all;
    {
      std::lock_guard l(mu_);
      all.swap(list_);
    }
    if (all.empty()) return;
    for (task& t : all) t.thread.join();
  }
}

// ---- Inbox and jobs --------------------------------------------------------

void UI::post(std::function<void()> fn) {
  // An empty function is dropped here because shutdown takes one as its end mark.
  if (fn) inbox->Post(std::move(fn));
}

void UI::invalidate() { inbox->Invalidate(); }

// Only an unfinished run holds the window; other jobs are left to shutdown. The refused close is
// remembered in closeAfterRun, which finishRun turns into quit.
bool UI::closeRequested() {
  bool running = false;
  if (run) {
    std::lock_guard l(run->mu);
    running = !run->finished;
  }
  if (!running) return true;
  closeAfterRun = true;
  run->requestCancel();
  invalidate();
  return false;
}

void UI::runInbox() {
  while (auto fn = inbox->Queue().TryPop()) {
    if (*fn) (*fn)();
  }
}

void UI::goWork(Job job) {
  busy = true;
  // Counted before the thread exists, so the wait in shutdown cannot miss a job that has yet to
  // begin.
  wg->Add();
  // The thread reads nothing of the record but the options its job uses; its
  // result runs on the window task, and it counts itself out last.
  tasks.Start([this, job = std::move(job), ctx = ctx, box = inbox, wg = wg]() mutable {
    ResultFn res = job(ctx);
    // Releases the job's captures, such as its engine reference, before the result can run.
    job = nullptr;
    box->Post([this, res = std::move(res)] {
      // Cleared before the result runs, because the result may start the next job (start leads to
      // reload), whose busy flag would otherwise be wiped.
      busy = false;
      if (res) res();
    });
    wg->Done();
  });
}

void UI::shutdown() {
  cancel(base::Error());
  // Keep taking functions out of the inbox (without running them) until every
  // job has ended: a job or a run hook waiting to post must not block forever.
  // The waiter's empty function marks that moment; posts are never empty.
  std::thread waiter([wg = wg, box = inbox] {
    wg->Wait();
    box->Queue().Push(nullptr);
  });
  for (;;) {
    // Each function taken out is destroyed unrun, and with it what it captured, such as an engine
    // that start opened but had not yet stored in eng.
    auto fn = inbox->Queue().Pop();
    if (!fn || !*fn) break;
  }
  waiter.join();
  inbox->Close();
  while (inbox->Queue().TryPop()) {
  }
  // Every job has counted itself out, and the folder picker closes with the
  // context: their threads end before the engine does.
  tasks.Join();
  closeEngine();
}

// Does nothing without an engine, so restartManager can close it and then call start, which closes
// again. A failed Close is only logged; the engine is forgotten either way.
void UI::closeEngine() {
  if (eng) {
    if (base::Error e = eng->Close()) logErr("could not close the Marblewick folder", e);
  }
  eng.reset();
}

// ---- Errors ----------------------------------------------------------------

void UI::logErr(std::string_view message, const base::Error& err) const {
  if (!err || !opts.Log.Enabled(base::Level::Warn)) return;
  opts.Log.Warn(message, {{"err", err}});
}

// Called from job threads, so it changes nothing of the record itself: the changes wait in the
// returned function for the window thread. A cancellation, even a wrapped one, gives no function,
// so callers that run the result themselves test it first.
ResultFn UI::fail(const std::string& title, const base::Error& err) {
  if (err.Is(base::ErrCanceled)) return nullptr;
  return [this, title, err] {
    logErr(title, err);
    screen = screenFatal;
    fatalTitle = title;
    fatalMsg = plain(err, "");
    exitCode = 1;
  };
}

void UI::alert(const std::string& title, const base::Error& err) {
  modal = newModal(title, {plain(err, "")}, {"OK"}, nullptr);
  // Indexes into the labels: both keys pick the only button.
  modal->enter = 0;
  modal->escape = 0;
  invalidate();
}

void UI::confirm(const plan::Plan& p, const std::string& title, const std::string& okLabel, bool repair) {
  std::vector<std::string> body;
  if (m) body = planLines(*m, p, repair);
  modal = newModal(title, std::move(body), {okLabel, "Cancel"}, [this, p, repair](int i) {
    // The index of the picked label: 0 is okLabel, and any other leaves things as they are. The
    // plan is captured by copy, as the caller's may be gone by then.
    if (i == 0) execute(p, repair);
  });
  modal->enter = 0;
  modal->escape = 1;
  invalidate();
}

// ---- Start-up and list loads -----------------------------------------------

void UI::start(const std::string& folder) {
  // An engine left from an earlier try would still hold the folder lock and make the Lock below
  // report the folder as busy.
  closeEngine();
  m.reset();
  run.reset();
  modal.reset();
  screen = screenLoading;
  msg = "Opening the Marblewick folder\xE2\x80\xA6";
  goWork([this, folder](const base::Context&) -> ResultFn {
    if (!folder.empty() && !state::IsRoot(folder)) {
      return [this, folder] {
        screen = screenLocate;
        locate.err = folder + " doesn't contain the Launcher, Data and Components folders.";
      };
    }
    auto opened = opts.Open(folder);
    if (!opened) {
      // Download mode doesn't ask for a folder, so there the error falls through to the fatal
      // page.
      if (opened.error().Is(engine::ErrRootNotFound) && !downloadMode()) {
        return [this] { screen = screenLocate; };
      }
      return fail("Could not open the Marblewick folder", opened.error());
    }
    // Shared because the result is a std::function, which needs a copyable closure; a captured
    // unique_ptr would not compile.
    std::shared_ptr<engine::Engine> e = std::move(*opened);
    std::vector<std::string> newNotes;
    if (!folder.empty() && opts.SaveSettings) {
      if (base::Error err = opts.SaveSettings(e->Root(), e->Source())) {
        newNotes.push_back("The folder could not be saved in mwcm.cfg, so you will be asked again next time: " +
                           plain(err, ""));
      }
    }
    auto [rolledBack, lockErr] = e->Lock();
    if (lockErr) {
      (void)e->Close();  // the lock failure is what the user needs to see
      return fail(lockErr.Is(engine::ErrBusy) ? "Marblewick Manager is already running"
                                              : "Could not open the Marblewick folder",
                  lockErr);
    }
    if (rolledBack) newNotes.push_back("An update that was interrupted earlier has been completed or undone.");
    return [this, e, newNotes] {
      eng = e;
      root = e->Root();
      source = e->Source();
      channel = e->Channel();
      // Appended, not assigned: restartManager may have left a note that is still to be shown.
      notes.insert(notes.end(), newNotes.begin(), newNotes.end());
      reload();
    };
  });
}

Loaded load(const base::Context& ctx, engine::Engine& eng) { return load(ctx, eng, std::chrono::seconds(15)); }

Loaded load(const base::Context& ctx, engine::Engine& eng, std::chrono::milliseconds limit) {
  // One deadline for both loads: a strict load that used it up leaves the
  // lenient one only the offline copy.
  auto [dctx, dcancel] = base::Context::WithTimeout(ctx, limit);
  Loaded out;
  auto strict = eng.LoadManifest(dctx, true);
  // Tests the caller's context, not dctx: a closing window skips the second load, while a mere
  // timeout still goes on to it.
  if (strict || ctx.Done()) {
    if (strict) out.snap = *strict;
    else out.err = strict.error();
    dcancel(base::Error());
    return out;
  }
  // With a limit of 15 seconds, a strict load that failed after 4 leaves 11 for this one.
  auto lenient = eng.LoadManifest(dctx, false);
  dcancel(base::Error());
  if (!lenient) {
    out.err = strict.error();
    return out;
  }
  out.snap = *lenient;
  out.readOnly = "Changes are disabled: " + plain(strict.error(), "The component list");
  return out;
}

void UI::reload() {
  run.reset();
  modal.reset();
  if (!eng) {
    start("");
    return;
  }
  screen = screenLoading;
  msg = "Loading component list\xE2\x80\xA6";
  goWork([this, e = eng](const base::Context& jctx) -> ResultFn {
    Loaded l = load(jctx, *e);
    if (l.err) return fail("Could not load the component list", l.err);
    return [this, l] {
      // Set before setSnapshot, which reads it for the warnings and, in download mode, to refuse
      // the install.
      readOnly = l.readOnly;
      setSnapshot(l.snap);
    };
  });
}

void UI::setSnapshot(std::shared_ptr<const engine::Snapshot> snap) {
  m = newModel(snap);
  // Taken over and cleared, so a note is shown for one list load only.
  std::vector<std::string> lines = std::move(notes);
  notes.clear();
  if (snap->Origin != engine::OriginNetwork)
    lines.push_back("Couldn't reach the Marblewick server; showing the last downloaded list.");
  for (const std::string& wtext : snap->Warnings) {
    if (wtext.starts_with(kNoListPrefix)) continue;
    lines.push_back(sentence(clean(wtext)));
  }
  if (!readOnly.empty()) lines.push_back(readOnly);
  warnings = std::move(lines);
  set.reset(root, source, channel);
  screen = screenMain;
  exitCode = 0;
  // Comes last, as it may replace the main screen and the exit code just set.
  if (downloadMode()) startDownload();
}

// ---- Download mode ---------------------------------------------------------

void UI::startDownload() {
  exitCode = 1;
  dlUnknown.clear();
  const engine::Snapshot& snap = *m->snap;
  std::vector<std::string> known;
  for (const std::string& id : opts.DownloadIDs) {
    if (snap.Manifest->Components.contains(id) || snap.Manifest->Categories.contains(id))
      known.push_back(id);
    else
      dlUnknown.push_back(id);
  }
  const std::string title = "Could not install components";
  if (!readOnly.empty()) {
    if (auto f = fail(title, base::Error::New(readOnly))) f();
    return;
  }
  plan::Request req;
  req.Install = known;
  req.AutoDeps = true;
  auto p = m->resolve(req);
  if (!p) {
    if (auto f = fail(title, p.error())) f();
    return;
  }
  // Unknown names are fatal only when nothing is left to install. If the known ones need work, the
  // run goes ahead and finishRun keeps the window open because of dlUnknown.
  if (!dlUnknown.empty() && p->Empty()) {
    std::string ids;
    for (const std::string& id : dlUnknown) ids += (ids.empty() ? "" : ", ") + id;
    if (auto f = fail(title, base::Errorf("unknown component %s", ids))) f();
    return;
  }
  if (!p->Empty()) {
    execute(*p, false);
    return;
  }
  exitCode = 0;
  quit = true;
}

// ---- Runs ------------------------------------------------------------------

void UI::execute(const plan::Plan& p, bool repair) {
  std::shared_ptr<gui::run> r = newRun(*m, p, repair);
  // A child of the window's context: the run can be cancelled alone, and shutdown still reaches
  // it.
  auto [rctx, rcancel] = base::Context::WithCancel(ctx);
  r->cancel = rcancel;
  run = r;
  screen = screenRun;
  std::shared_ptr<const gui::model> mod = m;
  engine::Hooks hooks;
  // The hooks share ownership of r, so the run's record lasts as long as they do, even once the
  // window has dropped it.
  hooks.Progress = [this, r](const engine::Event& ev) { uiProgress(*this, *r, ev); };
  hooks.OnError = [this, r, mod](const base::Context& c, const std::string& id, const base::Error& err) {
    return uiOnError(*this, *r, *mod, c, id, err);
  };
  hooks.OnLocked = [this, r](const base::Context& c, const std::string& path) {
    return uiOnLocked(*this, *r, c, path);
  };
  // The plan points into the model's snapshot, which the job keeps alive.
  goWork([this, e = eng, mod, p, hooks, rctx, rcancel](const base::Context&) -> ResultFn {
    auto [res, err] = e->Execute(rctx, &p, hooks);
    rcancel(base::Error());
    return [this, res, err] { finishRun(res, err); };
  });
}

void UI::finishRun(engine::Result res, base::Error err) {
  modal.reset();
  if (err) logErr("the change failed", err);
  // Download mode and a pending close skip this way back: the first keeps the run screen, the
  // second must reach quit below.
  if (err && err.Is(engine::ErrNoSpace) && !downloadMode() && !closeAfterRun) {
    run.reset();
    screen = screenMain;
    std::string text = err.Text();
    const std::string head = std::string(engine::ErrNoSpace.text) + ": ";
    // Cuts everything up to the end of the sentinel's text, which the alert's title already says,
    // and leaves the detail.
    if (size_t at = text.find(head); at != std::string::npos) text.erase(0, at + head.size());
    alert("Not enough disk space", base::Error::New(text));
    return;
  }
  if (run) run->finish(res, err);
  if (downloadMode() && !err && res.Skipped.empty() && dlUnknown.empty()) {
    exitCode = 0;
    quit = true;
  }
  if (closeAfterRun) quit = true;
}

// ---- Leaving ---------------------------------------------------------------

void UI::openLauncher() {
  base::Error err = opts.OpenLauncher ? opts.OpenLauncher() : base::Error::New("no launcher");
  if (!err) {
    quit = true;
    return;
  }
  alert("Could not start Marblewick", err);
}

void UI::restartManager() {
  closeEngine();
  base::Error err = opts.Restart ? opts.Restart() : base::Error::New("no way to restart");
  if (!err) {
    quit = true;
    return;
  }
  // Left as a note because start reopens the closed engine, and setSnapshot then shows it among
  // the warnings.
  notes.push_back("Could not restart the manager: " + plain(err, "") + " Close it and start it again.");
  start("");
}

// ---- Event loop ------------------------------------------------------------

int UI::loop() {
  start("");
  for (;;) {
    switch (w->Next()) {
      case ui::Window::Event::Frame: {
        runInbox();
        ui::Context gtx = w->BeginFrame();
        layout(*this, gtx);
        w->EndFrame();
        // Checked after the frame, so a quit set by an inbox function or by the layout takes
        // effect in the same pass.
        if (quit) {
          quit = false;
          w->Close();
        }
        break;
      }
      case ui::Window::Event::CloseRequest:
        if (closeRequested()) w->Close();
        break;
      case ui::Window::Event::Destroyed:
        shutdown();
        return exitCode;
    }
  }
}

ui::WindowOptions windowOptions(const Options& opts) {
  ui::WindowOptions wo;
  // Trimming drops the trailing space left by an empty Version.
  wo.title = std::string(base::TrimSpace("Marblewick Manager " + opts.Version));
  if (!opts.DownloadIDs.empty()) {
    wo.sizeDp = {600, 420};
    wo.minSizeDp = {480, 320};
  } else {
    wo.sizeDp = {900, 600};
    wo.minSizeDp = {760, 500};
  }
  wo.fonts = newTheme().fonts;
  wo.background = colWhite;
  return wo;
}

void Run(Options opts) {
  auto win = ui::Window::Open(windowOptions(opts));
  if (!win) {
    if (opts.Log.Enabled(base::Level::Error)) opts.Log.Error("the window failed", {{"err", win.error()}});
    auto exitFn = opts.Exit;
    if (exitFn) exitFn(1);
    std::_Exit(1);
  }
  // Copied out first, because opts is moved into the record on the next line.
  auto exitFn = opts.Exit;
  std::unique_ptr<UI> u = newUI(win->get(), std::move(opts));
  int code = u->loop();
  // The record (its threads joined by the shutdown at the loop's end) and the
  // window go before Exit runs, which may start the launcher.
  u.reset();
  win->reset();
  if (exitFn) exitFn(code);
  std::_Exit(code);
}

}  // namespace mw::gui
