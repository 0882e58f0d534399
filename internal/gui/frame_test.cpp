// The window frame without a window: whole frames of `layout` on a record
// made by newUI, with clicks, keys and editor events injected, and what is on
// screen read from the frame dump.
#include "gui/frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "gui/core.hpp"
#include "gui/kit.hpp"
#include "gui/model.hpp"
#include "gui/frames_test.hpp"
#include "gui/testutil_test.hpp"

namespace mw::gui {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using namespace std::chrono_literals;
using ui::DumpItem;
namespace gt = mw::gui::testing;

// The label ends in the UTF-8 bytes of an ellipsis, not three dots. Contains compares whole
// strings, so the bytes must match the button's text exactly.
const std::string kBrowse = "Browse\xE2\x80\xA6";

// A window record without a window; Open fails unless a test says otherwise.
struct Win {
  // Holds the host whose last frame `area` looks up, so a tag has an area only after a frame has
  // laid it out.
  gt::Frames f;
  // Folders handed to the default Open, in call order. It stays empty when a test supplies its own
  // Open.
  std::vector<std::string> opened;
  std::unique_ptr<UI> u;

  // The default Open captures `this`, so the record must stay at one address. The unique_ptr
  // member and the declared destructor rule out both copying and moving it.
  explicit Win(Options o = {}) {
    f.size = {900, 600};
    o.Version = "1.2.3";
    if (!o.Open) {
      o.Open = [this](const std::string& folder) -> base::Result<std::unique_ptr<engine::Engine>> {
        opened.push_back(folder);
        return base::Fail(base::Error::New("no engine here"));
      };
    }
    // The options are moved away here, so Open has to be filled in first. The null window is why
    // Browse stays disabled unless a test sets a picker.
    u = newUI(nullptr, std::move(o));
  }
  // The body runs before the members are destroyed, so `opened` still exists for a callback that
  // shutdown may meet.
  ~Win() { u->shutdown(); }

  // One layout pass with the events handed in. Input is read before the widgets are laid out, so
  // an event acts on the positions of the frame before.
  std::vector<DumpItem> frame(std::vector<ui::InputEvent> ev = {}) {
    return f.Run([&](ui::Context& g) { return layout(*u, g); }, std::move(ev));
  }
  ui::Rect area(const void* tag) const { return gt::areaOf(f.host, tag); }
  // Clicks a clickable where the last frame laid it out.
  std::vector<DumpItem> click(const void* tag) {
    // Needs an earlier frame that laid the tag out enabled. The check is an EXPECT because ASSERT
    // cannot be used in a function that returns a value, so the frame still runs after a failure.
    ui::Rect r = area(tag);
    EXPECT_FALSE(r.Empty()) << "not clickable";
    return frame(gt::click(r));
  }
  // Runs posted functions as the event loop would, until no job runs and pred holds.
  bool pumpUntil(const std::function<bool()>& pred) { return gt::pumpUntil(*u, pred, 10s); }
  // The condition is trivially true, so this waits only for the jobs to end. A failed ASSERT
  // leaves settle but not the calling test.
  void settle() { ASSERT_TRUE(pumpUntil([] { return true; })); }
};

std::vector<std::string> texts(const std::vector<DumpItem>& d) { return gt::texts(d); }

// ---- Banner and header -------------------------------------------------------

TEST(Banner, ShowsThreeWarningsAndCountsTheOthers) {
  // The first three warnings are listed and the rest counted: with 5, w1 to w3 show and 5 - 3
  // gives "2 more". The row with exactly 3 checks that no line counting 0 appears.
  struct Case {
    int warnings;
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {4, {"w1", "w2", "w3", "(and 1 more; see the log)"}, {"w4"}},
      {5, {"w1", "w2", "w3", "(and 2 more; see the log)"}, {"w4", "w5"}},
      {3, {"w1", "w2", "w3"}, {"(and 0 more; see the log)"}},
      {1, {"w1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warnings);
    Win w;
    for (int i = 1; i <= c.warnings; ++i) w.u->warnings.push_back("w" + std::to_string(i));
    auto d = w.frame();
    for (const auto& s : c.shown) EXPECT_THAT(texts(d), Contains(s));
    for (const auto& s : c.hidden) EXPECT_THAT(texts(d), Not(Contains(s)));
    EXPECT_THAT(texts(d), Contains("Dismiss"));
  }
}

TEST(Banner, DismissEmptiesItAndWithoutWarningsItTakesNoSpace) {
  Win w;
  // The spinner serves as a position marker. A banner that still took space after being dismissed
  // would shift it, and the comparison at the end would fail.
  auto spinner = gt::ofKind(w.frame(), DumpItem::Arc);  // the loading page
  ASSERT_EQ(spinner.size(), 1u);
  w.u->warnings = {"The list has a problem."};
  auto d = w.frame();
  ASSERT_NE(gt::findText(d, "The list has a problem."), nullptr);
  auto fills = gt::ofKind(d, DumpItem::Fill);
  EXPECT_TRUE(std::any_of(fills.begin(), fills.end(), [](const DumpItem& it) { return it.color == colBanner; }));
  d = w.click(&w.u->dismiss);
  EXPECT_TRUE(w.u->warnings.empty());
  d = w.frame();
  EXPECT_THAT(texts(d), Not(Contains("Dismiss")));
  auto after = gt::ofKind(d, DumpItem::Arc);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].rect, spinner[0].rect);
}

TEST(Header, ShowsTheLogoTheWordManagerAndTheVersion) {
  Win w;
  w.u->msg = "Loading component list\xE2\x80\xA6";
  auto d = w.frame();
  auto images = gt::ofKind(d, DumpItem::Image);
  ASSERT_EQ(images.size(), 1u);
  // Upper bounds only, so the logo may be smaller in either direction.
  EXPECT_LE(images[0].rect.W(), 104);
  EXPECT_LE(images[0].rect.H(), 34);
  EXPECT_THAT(texts(d), Contains("Manager"));
  EXPECT_THAT(texts(d), Contains("1.2.3"));
  // The loading page: the spinner and the message.
  EXPECT_THAT(texts(d), Contains("Loading component list\xE2\x80\xA6"));
  EXPECT_FALSE(gt::ofKind(d, DumpItem::Arc).empty());
}

// ---- Page template -------------------------------------------------------------

TEST(Message, PageIs580WideOrTheWindowLess48) {
  // Left edge and width follow from the window: 1000 gives (1000 - 580) / 2 = 210. 628 is the
  // narrowest window that still fits 580 with 24 on both sides, and 500 leaves 500 - 48 = 452. The
  // dp limits are compared directly with pixels.
  struct Case {
    int window, left, width;
  } cases[] = {{1000, 210, 580}, {628, 24, 580}, {500, 24, 452}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    Win w;
    w.f.size = {c.window, 600};
    w.u->screen = screenFatal;
    w.u->fatalTitle = "Could not open the Marblewick folder";
    // There is no blank to break at, so the lines fill the page and their right edges reveal its
    // width.
    w.u->fatalMsg = std::string(400, 'x');  // wraps at the page width
    auto d = w.frame();
    const DumpItem* title = gt::findText(d, w.u->fatalTitle);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->rect.x0, c.left);
    // Takes the widest line, because the last one may be short. The 40 pixels of slack below allow
    // for a line that ends before the limit when the next letter doesn't fit.
    int right = 0;
    for (const auto& it : gt::ofKind(d, DumpItem::Text))
      if (it.text.starts_with("xxx")) right = std::max(right, it.rect.x1);
    EXPECT_LE(right, c.left + c.width);
    EXPECT_GT(right, c.left + c.width - 40);
  }
}

// ---- Fatal page -------------------------------------------------------------------

TEST(Fatal, TryAgainStartsOverAndQuitCloses) {
  Win w;
  w.u->screen = screenFatal;
  w.u->fatalTitle = "Marblewick Manager is already running";
  w.u->fatalMsg = "The folder is locked.";
  auto d = w.frame();
  EXPECT_THAT(texts(d), Contains("Marblewick Manager is already running"));
  EXPECT_THAT(texts(d), Contains("The folder is locked."));
  w.click(&w.u->retry);
  // The screen changes in the click's own frame. The outcome of Open arrives only when settle runs
  // the posted functions, so the checks before and after it see different pages.
  EXPECT_EQ(w.u->screen, screenLoading);
  w.settle();
  EXPECT_THAT(w.opened, ElementsAre(""));
  EXPECT_EQ(w.u->screen, screenFatal);  // Open failed again
  // Differs from the title set at the top of the test, which proves that the failure wrote a new
  // one.
  EXPECT_EQ(w.u->fatalTitle, "Could not open the Marblewick folder");
  // The page changed since the last frame, so Quit must be laid out again before it can be
  // clicked.
  w.frame();
  w.click(&w.u->quitBtn);
  EXPECT_TRUE(w.u->quit);
}

TEST(Fatal, TryAgainIsDisabledWhileAJobRuns) {
  Win w;
  w.u->screen = screenFatal;
  w.frame();
  // Kept from the enabled frame, because a disabled button has no area to look up. The click below
  // then lands where the button was.
  const ui::Rect retry = w.area(&w.u->retry);
  ASSERT_FALSE(retry.Empty());
  w.u->busy = true;
  w.frame(gt::click(retry));
  EXPECT_EQ(w.u->screen, screenFatal);
  EXPECT_TRUE(w.area(&w.u->retry).Empty());
  // The flag was set by hand with no job behind it to clear it, so the test resets it before the
  // record shuts down.
  w.u->busy = false;
}

// ---- Locate page ----------------------------------------------------------------

TEST(CleanPath, TrimsBlanksThenQuotes) {
  // The two trims run once each, in that order. In the second row the quotes go but the blanks
  // they enclosed stay, as blanks are not trimmed again. Whole runs of quotes are removed at the
  // ends, while a quote inside the path is kept.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  \"/games/My Marblewick\"  ", "/games/My Marblewick"},
      {"\" /games/x \"", " /games/x "},  // blanks inside the quotes stay
      {"\t/games/x\r\n", "/games/x"},
      {"\"\"/a\"\"", "/a"},
      {"/a\"b", "/a\"b"},
      {"  \"\"  ", ""},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(Locate, ShowsTheFormAndSubmitsTheCleanedFolder) {
  Win w;
  w.u->screen = screenLocate;
  auto d = w.frame();
  EXPECT_THAT(texts(d), Contains("Locate your Marblewick folder"));
  EXPECT_THAT(texts(d), Contains("Continue"));
  EXPECT_THAT(texts(d), Contains(kBrowse));
  EXPECT_TRUE(w.area(&w.u->locate.ok).Empty());      // nothing typed yet
  EXPECT_TRUE(w.area(&w.u->locate.browse).Empty());  // no folder picker without a window

  w.u->locate.path.SetText("  \"/nonexistent/My Games\" ");
  // Continue is enabled only by a frame that sees the typed text, so this one must come before the
  // click.
  w.frame();
  w.click(&w.u->locate.ok);
  EXPECT_EQ(w.u->screen, screenLoading);
  w.settle();
  EXPECT_EQ(w.u->screen, screenLocate);
  // The message names the path without the typed blanks and quotes, so the cleaned text is what
  // was submitted.
  EXPECT_EQ(w.u->locate.err, "/nonexistent/My Games doesn't contain the Launcher, Data and Components folders.");
  d = w.frame();
  EXPECT_THAT(texts(d), Contains(::testing::HasSubstr("/nonexistent/My Games doesn")));

  // Typing empties the error line.
  w.u->locate.path.Push({ui::Editor::Event::Change});
  // The pushed Change event is read during this frame, which is when the error line is emptied.
  d = w.frame();
  EXPECT_EQ(w.u->locate.err, "");
}

TEST(Locate, EnterSubmitsOnlyAFolderAndOnlyWhileNoJobRuns) {
  Win w;
  w.u->screen = screenLocate;
  // Puts the Submit event straight into the editor, so the field needs neither focus nor a real
  // key press.
  const auto enter = [&] {
    w.u->locate.path.Push({ui::Editor::Event::Submit});
    w.frame();
  };
  // Not empty as typed, but it cleans to nothing: the blanks go first, then both quotes. Enter
  // must judge the cleaned text.
  w.u->locate.path.SetText(" \"\" ");
  enter();
  EXPECT_EQ(w.u->screen, screenLocate);
  EXPECT_TRUE(w.area(&w.u->locate.ok).Empty());

  w.u->locate.path.SetText("/nonexistent/a");
  w.u->busy = true;
  enter();
  EXPECT_EQ(w.u->screen, screenLocate);
  w.u->busy = false;

  // A leftover error must be gone as soon as a new submission starts, before its result is known.
  w.u->locate.err = "an earlier error";
  enter();
  EXPECT_EQ(w.u->screen, screenLoading);
  EXPECT_EQ(w.u->locate.err, "");
  w.settle();
}

TEST(Locate, QuitCloses) {
  Win w;
  w.u->screen = screenLocate;
  w.frame();
  w.click(&w.u->quitBtn);
  EXPECT_TRUE(w.u->quit);
}

// A chooser that answers what the test says, once the test lets it.
struct FakePicker : FolderPicker {
  base::Result<std::string> answer;
  // Guards `calls`, which the picker's thread increments while the test polls it.
  std::mutex mu;
  int calls = 0;
  explicit FakePicker(base::Result<std::string> a) : answer(std::move(a)) {}
  base::Result<std::string> Choose(const base::Context&) override {
    std::lock_guard l(mu);
    ++calls;
    return answer;
  }
};

TEST(Locate, BrowsePutsTheChosenFolderIntoTheFieldOrReportsThePicker) {
  struct Case {
    base::Result<std::string> answer;
    std::string text, err;
  } cases[] = {
      {std::string("/games/Chosen"), "/games/Chosen", ""},
      {base::Fail(base::Error(ErrPickerClosed)), "typed", ""},
      {base::Fail(base::Error::New("zenity is not installed")), "typed",
       "The folder picker is not available (zenity is not installed); type the path instead."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + c.err);
    Win w;
    // Shared, because the record uses the picker while the test goes on reading its call count.
    auto picker = std::make_shared<FakePicker>(c.answer);
    w.u->expl = picker;
    w.u->screen = screenLocate;
    w.u->locate.path.SetText("typed");
    w.frame();
    w.click(&w.u->locate.browse);
    EXPECT_FALSE(w.u->busy);  // no job
    // The picker's own thread posts at most one function.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      {
        // The inner block releases the lock before the sleep; holding it through the sleep would
        // keep Choose waiting.
        std::lock_guard l(picker->mu);
        if (picker->calls == 1) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    // A chooser closed without a choice changes nothing, so that case waits just 100 ms for a
    // function that may not come. The others allow 5 s. Both a timeout and an empty function are
    // skipped, and the checks below then decide.
    if (auto fn = w.u->inbox->Queue().PopFor(c.text == "typed" && c.err.empty() ? 100ms : 5s); fn && *fn) (*fn)();
    EXPECT_EQ(w.u->locate.path.Text(), c.text);
    EXPECT_EQ(w.u->locate.err, c.err);
  }
}

// ---- Main screen ------------------------------------------------------------------

// Arcade installed and up to date, Chess offered, Old no longer in the list.
std::shared_ptr<model> mainModel(bool outdated) {
  // Ids join category and name, as in "games-arcade". Chess has a component but no record, so it
  // is not installed. Old has a record but no component, which makes it obsolete. The last
  // argument of Arcade's record decides whether it has an update.
  test::SnapBuilder b;
  b.category("", "games", "Games");
  b.component("games", "arcade", "Arcade", 1024, 3000);
  b.component("games", "chess", "Chess", 2048, 4000);
  b.record("games-arcade", 3000, {}, outdated ? "00000002" : "");
  b.record("games-old", 50);
  return newModel(b.snapshot());
}

node* leaf(model& m, const std::string& id) { return m.comps.at(id); }

// Fills in the model, folder and screen directly, so the main screen shows without any job having
// run.
struct MainWin : Win {
  explicit MainWin(bool outdated = false) {
    u->m = mainModel(outdated);
    u->root = "/games/Marblewick";
    u->screen = screenMain;
  }
};

TEST(Rail, UpdatesCountsTickedRowsAndSwitchesPanes) {
  {
    MainWin w(true);  // Arcade has an update (ticked), Old is obsolete (unticked)
    auto d = w.frame();
    EXPECT_THAT(texts(d), Contains("Updates (1)"));
    EXPECT_THAT(texts(d), Contains("Components"));
    EXPECT_THAT(texts(d), Contains("Settings"));
  }
  MainWin w(false);  // only the unticked obsolete row
  auto d = w.frame();
  EXPECT_THAT(texts(d), Contains("Updates"));
  EXPECT_THAT(texts(d), Not(Contains("Updates (0)")));
  // The view's number is also its index in the rail, so the two orders must agree. Consecutive
  // entries differ, so a click that did nothing would be noticed.
  for (View v : {ViewSettings, ViewUpdates, ViewComponents}) {
    w.click(&w.u->rail[static_cast<int>(v)]);
    EXPECT_EQ(w.u->view, v);
  }
}

TEST(Rail, CurrentEntryIsMarked) {
  MainWin w;
  w.u->view = ViewUpdates;
  auto d = w.frame();
  const ui::Rect entry = w.area(&w.u->rail[1]);
  ASSERT_FALSE(entry.Empty());
  EXPECT_EQ(entry.W(), 168);
  // The current entry needs both marks: a white fill over its exact area, and an accent bar 3
  // pixels wide along its left edge at full height.
  bool white = false, bar = false;
  for (const auto& it : gt::ofKind(d, DumpItem::Fill)) {
    if (it.color == colWhite && it.rect == entry) white = true;
    if (it.color == colAccent && it.rect == ui::Rect{entry.x0, entry.y0, entry.x0 + 3, entry.y1}) bar = true;
  }
  EXPECT_TRUE(white);
  EXPECT_TRUE(bar);
}

TEST(Footer, SettingsPaneShowsTheFolderAndNoApplyButton) {
  MainWin w;
  w.u->view = ViewSettings;
  auto d = w.frame();
  EXPECT_THAT(texts(d), Contains("Marblewick folder: /games/Marblewick"));
  EXPECT_THAT(texts(d), Contains("Open Launcher"));
  EXPECT_THAT(texts(d), Not(Contains("Apply changes")));
  EXPECT_THAT(texts(d), Not(Contains("Update selected")));
  // A disabled button has no area either. It is the missing label checked above that shows the
  // button is not drawn at all.
  EXPECT_TRUE(w.area(&w.u->apply).Empty());
}

TEST(Footer, ApplyOpensTheConfirmationOfThePanesPlan) {
  struct Case {
    View view;
    std::string label, title, summary;
  } cases[] = {
      {ViewComponents, "Apply changes", "Apply these changes?", "Install 1"},
      {ViewUpdates, "Update selected", "Install these updates?", "Update 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MainWin w(true);
    w.u->view = c.view;
    // Chess is ticked in both cases, yet the Updates pane must still say "Update 1": the footer
    // and the dialog use the plan of the current pane, not all ticks together.
    w.u->m->set(*leaf(*w.u->m, "games-chess"), true);
    auto d = w.frame();
    EXPECT_THAT(texts(d), Contains(::testing::HasSubstr(c.summary)));
    EXPECT_THAT(texts(d), Contains(c.label));
    d = w.click(&w.u->apply);
    ASSERT_NE(w.u->modal, nullptr);
    EXPECT_EQ(w.u->modal->title, c.title);
    EXPECT_THAT(w.u->modal->labels, ElementsAre(c.label, "Cancel"));
    // The dialog shows from the next frame, over a page that takes no clicks.
    d = w.frame();
    EXPECT_THAT(texts(d), Contains(c.title));
    EXPECT_TRUE(w.area(&w.u->apply).Empty());
    EXPECT_TRUE(w.area(&w.u->rail[2]).Empty());
  }
}

TEST(Footer, ReadOnlyListDisablesApplyAndSaysSo) {
  MainWin w;
  w.u->readOnly = "Changes are disabled: the list is not signed.";
  auto d = w.frame();
  // With nothing selected the ordinary line stays. The notice about disabled changes appears only
  // once there is something to apply.
  EXPECT_THAT(texts(d), Contains("No changes selected"));
  EXPECT_THAT(texts(d), Not(Contains("Changes are disabled (see the message at the top).")));

  w.u->m->set(*leaf(*w.u->m, "games-chess"), true);
  d = w.frame();
  EXPECT_THAT(texts(d), Contains("Install 1"));
  EXPECT_THAT(texts(d), Contains("Changes are disabled (see the message at the top)."));
  EXPECT_THAT(texts(d), Contains("Apply changes"));
  EXPECT_TRUE(w.area(&w.u->apply).Empty());
}

TEST(Footer, ApplyNeedsAPlanWithChangesAndNoJob) {
  MainWin w;
  auto d = w.frame();
  EXPECT_TRUE(w.area(&w.u->apply).Empty());  // nothing selected
  w.u->m->set(*leaf(*w.u->m, "games-chess"), true);
  w.frame();
  // Saved while the button is enabled, to aim a click at it after the flag is set.
  const ui::Rect apply = w.area(&w.u->apply);
  EXPECT_FALSE(apply.Empty());
  w.u->busy = true;
  w.frame(gt::click(apply));  // laid out last frame, but a job runs now
  EXPECT_EQ(w.u->modal, nullptr);
  EXPECT_TRUE(w.area(&w.u->apply).Empty());
  EXPECT_TRUE(w.area(&w.u->launcher).Empty());
  w.u->busy = false;
}

TEST(Footer, PlanErrorIsShownAsASentenceAndBlocksApply) {
  MainWin w;
  w.u->m->set(*leaf(*w.u->m, "games-chess"), true);
  auto [p, err] = w.u->m->plan(ViewComponents);
  ASSERT_NE(p, nullptr);
  // Draws the footer alone with an error passed in. The plan itself has a change to install, so
  // only the error can be what blocks Apply.
  auto d = w.f.Run([&](ui::Context& g) {
    return footer(*w.u, g, p, base::Error::New("dependency problem: chess needs clock"));
  });
  // The raw error text gains a capital letter at the start and a full stop at the end.
  const DumpItem* line = gt::findText(d, "Dependency problem: chess needs clock.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->color, colAccent);
  EXPECT_TRUE(w.area(&w.u->apply).Empty());
}

TEST(Footer, OpenLauncherCallsTheOptionAndClosesOnSuccess) {
  // Declared before the window record, so it outlives the callback that refers to it.
  int calls = 0;
  Options o;
  o.OpenLauncher = [&] {
    ++calls;
    return base::Error();
  };
  // MainWin takes no options, so the main screen is set up by hand here.
  Win w(std::move(o));
  w.u->m = mainModel(false);
  w.u->screen = screenMain;
  w.frame();
  w.click(&w.u->launcher);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(w.u->quit);
}

TEST(Frame, AReturnThatOpensTheDialogDoesNotAlsoAnswerIt) {
  MainWin w;
  w.u->m->set(*leaf(*w.u->m, "games-chess"), true);
  w.frame();
  // With the focus on Apply, Return presses it. The dialog also answers to Return, so the same key
  // press must not carry over and close it at once.
  w.f.host.router().SetFocus(&w.u->apply);
  w.frame({gt::key(ui::Key::Return)});
  ASSERT_NE(w.u->modal, nullptr);
  EXPECT_EQ(w.u->screen, screenMain);
  // No further input is coming, so the frame that opened the dialog must itself ask for another
  // one.
  EXPECT_TRUE(w.f.host.NextFrame().has_value());  // the dialog is drawn in the next frame
}

TEST(Frame, EveryScreenHasItsPage) {
  // The value 42 matches none of the screens used here and must fall back to the loading page with
  // its message. The type is written gui::screen because the member has the same name.
  struct Case {
    gui::screen screen;
    std::string text;
  } cases[] = {{screenLoading, "Opening"}, {static_cast<gui::screen>(42), "Opening"}, {screenFatal, "Quit"}, {screenLocate, "Continue"},
               {screenMain, "Open Launcher"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.screen));
    MainWin w;
    w.u->msg = "Opening";
    w.u->screen = c.screen;
    EXPECT_THAT(texts(w.frame()), Contains(c.text));
  }
}

TEST(Query, TrimmedAndLowerCase) {
  Win w;
  w.u->search.SetText("  ArCade \t");
  EXPECT_EQ(query(*w.u), "arcade");
}

}  // namespace
}  // namespace mw::gui
