// The Settings pane and the uninstalled screen without a window: the form's
// rules, and frames of the whole window on a real engine (a temporary
// Marblewick folder and a list server on 127.0.0.1) with clicks and keys.
#include "gui/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/testutil_test.hpp"
#include "gui/core.hpp"
#include "gui/frame.hpp"
#include "gui/kit.hpp"
#include "gui/screens.hpp"
#include "gui/frames_test.hpp"

namespace mw::gui {
namespace {

using namespace engine::test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using namespace std::chrono_literals;
using ui::DumpItem;

// Checks the pane at two levels. A Form is a window state without an engine, for the rules that
// turn typed text and radio values into a source, a problem or a summary line. A Harness opens a
// temporary folder with a real engine, and its frame method lays out the window with given input;
// the callbacks in its options note their calls and answer with errors that the test sets. Clicks
// are aimed at areas of the last frame, so a frame has to be drawn first, and tests wait for the
// results of jobs with pumpUntil.
const std::string kEll = "\xE2\x80\xA6";

// The text is on screen, maybe wrapped over several lines (they break at blanks).
bool onScreen(const std::vector<DumpItem>& d, const std::string& text) {
  // Puts back the blank at which a line was broken, so that a wrapped sentence can be found as a
  // whole.
  std::string all;
  for (const std::string& t : testing::texts(d)) all += t + " ";
  return all.find(text) != std::string::npos;
}

// The result points into d, which must outlive it; null when no text starts with the prefix. Tests
// use it to get at the colour of a line that may be wrapped.
const DumpItem* lineStarting(const std::vector<DumpItem>& d, const std::string& prefix) {
  for (const DumpItem& it : d)
    if (it.kind == DumpItem::Text && it.text.starts_with(prefix)) return &it;
  return nullptr;
}

// These two folders are enough for saveProblem to accept p, as the end of FolderRules shows.
void makeMarblewickFolder(const fs::path& p) {
  fs::create_directories(p / "Launcher");
  fs::create_directories(p / "Data");
}

// ---- The form's rules ------------------------------------------------------

struct Form {
  // The order of the members counts: root is built from tmp's path, so tmp has to come first.
  TempDir tmp;
  std::unique_ptr<UI> u = newUI(nullptr, Options{});
  std::string root = (tmp.path() / "mw").string();

  explicit Form(std::string source = std::string(kStableURL), std::string channel = "stable") {
    // Stands in for opening a folder: sets the values that the form is compared with, then fills
    // the form from the same values, so a fresh Form has no changes.
    makeMarblewickFolder(root);
    u->root = root;
    u->source = std::move(source);
    u->channel = std::move(channel);
    u->set.reset(u->root, u->source, u->channel);
  }
  void folder(const std::string& t) { u->set.folder.SetText(t); }
};

TEST(SettingsForm, FolderRules) {
  struct Case {
    std::string name;
    // A function, because the temporary path is known only once the case's own Form exists.
    std::function<std::string(const Form&)> typed;
    bool changed;
    std::string problem;  // "{}" stands for the typed folder after cleanPath
  };
  const std::string notRoot = "{} doesn't contain the Launcher, Data and Components folders.";
  // Spellings that clean to the open root count as unchanged and raise no problem. Empty input
  // does count as a change, since cleaning "" gives ".", and it has a message of its own.
  std::vector<Case> cases{
      {"unchanged", [](const Form& f) { return f.root; }, false, ""},
      {"empty", [](const Form&) { return ""; }, true, "Enter your Marblewick folder."},
      {"blanks and quotes only", [](const Form&) { return "  \"\" "; }, true, "Enter your Marblewick folder."},
      {"trailing separator", [](const Form& f) { return f.root + "/"; }, false, ""},
      {"single-dot segments and doubled separators", [](const Form& f) { return f.root + "/./"; }, false, ""},
      {"quoted", [](const Form& f) { return " \"" + f.root + "\" "; }, false, ""},
      {"parent and back", [](const Form& f) { return f.root + "/../mw"; }, false, ""},
      {"other letter case", [](const Form& f) { return (f.tmp.path() / "MW").string(); }, true, notRoot},
      {"elsewhere", [](const Form& f) { return f.tmp.path().string(); }, true, notRoot},
  };
  for (const Case& c : cases) {
    Form f;
    std::string typed = c.typed(f);
    f.folder(typed);
    EXPECT_EQ(settingsChanged(*f.u), c.changed) << c.name;
    std::string want = c.problem;
    // Puts the folder as the message shows it, without blanks and quotes, in place of {}; a text
    // without {} is compared as it stands.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, cleanPath(typed));
    EXPECT_EQ(saveProblem(*f.u), want) << c.name;
  }
  // A different letter case that is a Marblewick folder of its own is accepted.
  Form f;
  // The same path as in the "other letter case" row, which was refused there; with the folders
  // made, the problem goes.
  makeMarblewickFolder(f.tmp.path() / "MW");
  f.folder((f.tmp.path() / "MW").string());
  EXPECT_TRUE(settingsChanged(*f.u));
  EXPECT_EQ(saveProblem(*f.u), "");
}

TEST(SettingsForm, SourceRules) {
  {
    Form f;
    // The channel is "stable", so selecting custom makes chosenSource read the field, which is
    // still empty.
    f.u->set.source.value = "custom";
    EXPECT_EQ(chosenSource(*f.u), "");
    EXPECT_FALSE(settingsChanged(*f.u));  // an empty custom field: Save off without a message
    EXPECT_EQ(saveProblem(*f.u), "");
    f.u->set.custom.SetText("http://lists.example/components.xml");
    EXPECT_TRUE(settingsChanged(*f.u));
    EXPECT_EQ(saveProblem(*f.u), "Custom URLs must start with https://");
    // Surrounding blanks are trimmed and the scheme may be in upper case, while the URL is handed
    // on with its own letter case.
    f.u->set.custom.SetText("  HTTPS://lists.example/components.xml ");
    EXPECT_EQ(chosenSource(*f.u), "HTTPS://lists.example/components.xml");
    EXPECT_EQ(saveProblem(*f.u), "");
    f.u->set.source.value = "development";
    EXPECT_EQ(chosenSource(*f.u), kDevelopmentURL);
  }
  {
    // A stable list on another server keeps its URL while "Stable" is selected.
    const std::string other = "https://mirror.example/repository/stable/components.xml";
    // The channel name picks the radio value, and the source stays the one given: "stable" stands
    // for the mirror here, not for kStableURL.
    Form f(other, "stable");
    EXPECT_EQ(f.u->set.source.value, "stable");
    EXPECT_EQ(chosenSource(*f.u), other);
    // Switching away and back must not lose the mirror's URL, which is kept in u.source and not in
    // the form.
    f.u->set.source.value = "development";
    EXPECT_EQ(chosenSource(*f.u), kDevelopmentURL);
    EXPECT_TRUE(settingsChanged(*f.u));
    f.u->set.source.value = "stable";
    EXPECT_EQ(chosenSource(*f.u), other);
    EXPECT_FALSE(settingsChanged(*f.u));
  }
  {
    // A source whose channel is "custom": the custom field is not used.
    const std::string own = "https://own.example/custom/components.xml";
    Form f(own, "custom");
    // Here "custom" is both the radio value and the channel, so chosenSource returns u.source
    // before it gets to the field.
    EXPECT_EQ(f.u->set.source.value, "custom");
    EXPECT_EQ(f.u->set.custom.Text(), own);
    f.u->set.custom.SetText("https://elsewhere.example/x/components.xml");
    EXPECT_EQ(chosenSource(*f.u), own);
    EXPECT_FALSE(settingsChanged(*f.u));
  }
  {
    // Another channel name: the source shows in the custom field and is used from there.
    const std::string beta = "https://own.example/beta/components.xml";
    Form f(beta, "beta");
    // There is no radio button for "beta", so reset selects custom. As that differs from the
    // channel, the URL is read from the field, where it equals the source: no change.
    EXPECT_EQ(f.u->set.source.value, "custom");
    EXPECT_EQ(chosenSource(*f.u), beta);
    EXPECT_FALSE(settingsChanged(*f.u));
  }
}

TEST(SettingsForm, BuiltInURLsShareTheServer) {
  // The two URLs have to agree up to /repository/ and end alike but for the channel's name.
  EXPECT_TRUE(kStableURL.ends_with("/repository/stable/components.xml"));
  EXPECT_TRUE(kDevelopmentURL.ends_with("/repository/development/components.xml"));
  EXPECT_EQ(kStableURL.substr(0, kStableURL.find("/repository/")),
            kDevelopmentURL.substr(0, kDevelopmentURL.find("/repository/")));
}

TEST(SettingsForm, LexicalClean) {
  // An empty path becomes "." and nothing lies above "/". In a/../.. the first .. removes a; the
  // second has nothing left to remove and stays.
  std::vector<std::pair<std::string, std::string>> cases{
      {"", "."},           {"/", "/"},         {"//a//b/", "/a/b"}, {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"}, {"/../a", "/a"},  {"a/../..", ".."},  {"./a", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lexicalClean(in), want) << in;
}

TEST(SettingsForm, ResetRefillsAndKeepsARunningCheck) {
  Form f;
  settingsState& s = f.u->set;
  s.folder.SetText("/else");
  s.err = "x";
  s.checked = true;
  // Acts as a check that runs while the form is refilled: reset must clear the old results but
  // leave checking and total to the job that will set them.
  s.checking = true;
  s.total = 4;
  s.checkErr = "y";
  s.broken.push_back({.ID = "a", .Missing = {"b"}, .Err = {}});
  s.reset("/r", "https://own.example/beta/components.xml", "beta");
  EXPECT_EQ(s.folder.Text(), "/r");
  EXPECT_EQ(s.custom.Text(), "https://own.example/beta/components.xml");
  EXPECT_EQ(s.source.value, "custom");
  EXPECT_TRUE(s.err.empty() && s.checkErr.empty() && s.broken.empty());
  EXPECT_FALSE(s.checked);
  EXPECT_TRUE(s.checking);
  EXPECT_EQ(s.total, 4);
}

TEST(SettingsForm, CheckSummaryAndProblemRows) {
  Form f;
  settingsState& s = f.u->set;
  EXPECT_EQ(checkSummary(*f.u), "");
  // The steps go up in priority: complete, broken, error of the check, check running. Earlier
  // values stay set, so each new one has to win over them.
  s.checked = true;
  s.total = 1;
  EXPECT_EQ(checkSummary(*f.u), "All 1 installed component are complete.");
  s.total = 5;
  s.broken.push_back({.ID = "x", .Missing = {"a"}, .Err = {}});
  EXPECT_EQ(checkSummary(*f.u), "1 component of 5 have problems:");
  s.checkErr = "Could not list.";
  EXPECT_EQ(checkSummary(*f.u), "Could not list.");
  s.checking = true;
  EXPECT_EQ(checkSummary(*f.u), "");

  // This window has no list loaded, so inList is false and the sentence follows all the texts
  // below.
  const std::string gone =
      " It is no longer in the component list, so it can't be repaired; remove it on the Components page.";
  // Five files show three names and count 5 - 3 = 2 more; the next case, with three, is the
  // largest without a count.
  EXPECT_EQ(brokenText(*f.u, "x", {"Data/a", "Data/b", "Data/c", "Data/d", "Data/e"}, {}),
            "5 missing files: Data/a, Data/b, Data/c and 2 more." + gone);
  EXPECT_EQ(brokenText(*f.u, "x", {"Data/a", "Data/b", "Data/c"}, {}),
            "3 missing files: Data/a, Data/b, Data/c." + gone);
  EXPECT_EQ(brokenText(*f.u, "x", {"Data/a"}, {}), "1 missing file: Data/a." + gone);
  // The error's text gets a capital first letter and a full stop, and takes the place of the file
  // names.
  EXPECT_EQ(brokenText(*f.u, "x", {}, base::Error::New("component record \"x\": corrupt")),
            "Component record \"x\": corrupt." + gone);
}

// At the smallest window the pane scrolls; its scroll bar, and the strip
// that takes its drags, lie beside the buttons, never over them.
TEST(SettingsForm, ScrollBarLiesBesideTheButtons) {
  Form f;
  UI& u = *f.u;
  // Set by hand, since there is no engine here whose opening would lead to the main screen.
  u.screen = screenMain;
  u.view = ViewSettings;
  testing::Frames fr;
  fr.size = {760, 500};
  auto d = fr.Run([&](Context& g) {
    Context t = g.With(ui::Constraints::Exact(fr.size));
    return layout(u, t);
  });
  // The bar: the list's own colour, which nothing else uses.
  const ui::Color barColor = ui::List{}.barColor;
  std::vector<ui::Rect> bars;
  for (const DumpItem& it : d)
    if (it.kind == DumpItem::Fill && it.color == barColor) bars.push_back(it.rect);
  // If the pane didn't scroll, there would be no bar to compare with the buttons, so the test
  // stops here.
  ASSERT_EQ(bars.size(), 1u) << "the pane scrolls at 760 x 500";
  // The strip that takes the drags is an area of its own beside the painted bar, so it is checked
  // as a second rectangle. Exactly one such area is expected.
  for (const auto& a : fr.host.router().Areas())
    if (a.flags & ui::AreaDrag) bars.push_back(a.rect);
  ASSERT_EQ(bars.size(), 2u);
  // Buttons: their backgrounds (rounded by 4), each holding its label.
  std::vector<std::string> buttons;
  for (const DumpItem& b : d) {
    if (b.kind != DumpItem::Fill || b.radius != 4) continue;
    for (const DumpItem& t : d) {
      // A label belongs to a background when it lies wholly inside: the intersection is then the
      // label's own rectangle.
      if (t.kind != DumpItem::Text || !(t.rect.Intersect(b.rect) == t.rect)) continue;
      buttons.push_back(t.text);
      for (const ui::Rect& bar : bars) EXPECT_TRUE(b.rect.Intersect(bar).Empty()) << t.text;
    }
  }
  // Makes sure that the loop did find buttons; otherwise the overlap checks could pass without
  // having run.
  EXPECT_THAT(buttons, ::testing::IsSupersetOf(std::vector<std::string>{"Browse" + kEll, "Save settings", "Check files"}));
}

// ---- The pane on a real engine ---------------------------------------------

struct Harness {
  // dir takes the server's URL, so srv has to be declared before it. u comes last and is destroyed
  // first, while the members that its callbacks use still exist.
  Server srv;
  Folder dir{srv.URL(kListPath)};
  std::vector<Comp> comps{
      {.cat = "core", .id = "base", .path = "Data/Base", .files = {{"base.dat", "base"}}},
      {.cat = "games", .id = "arcade", .path = "Data/Games", .files = {{"arcade.dat", "arcade"}}},
      {.cat = "extras", .id = "notes"},
  };
  std::vector<std::pair<std::string, std::string>> saved;
  // Empty errors mean success; a test sets one to make the matching callback fail.
  base::Error saveErr, logsErr, refusal, uninstallErr;
  std::vector<std::string> kept;
  std::vector<std::string> uninstalled;
  int logsOpened = 0;
  testing::Frames f;
  std::unique_ptr<UI> u;

  // broken: arcade misses five files and a record that the list no longer has misses one.
  explicit Harness(bool broken = true) {
    serveList(srv, comps);
    // base is installed with its file in place, so a check finds it complete in both setups.
    // Records name files with backslashes; the pane shows them with forward slashes.
    writeFile(dir.at("Components/core-base"), comps[0].hash() + " 5\r\nData\\Base\\base.dat\r\n");
    writeFile(dir.at("Data/Base/base.dat"), "base");
    if (broken) {
      std::string rec = comps[1].hash() + " 7\r\n";
      // None of these files is written, so a check finds a1.dat to a5.dat missing.
      for (int i = 1; i <= 5; i++) rec += "Data\\Games\\a" + std::to_string(i) + ".dat\r\n";
      writeFile(dir.at("Components/games-arcade"), rec);
      // The served list has no such component: it is installed and broken, but can't be repaired.
      writeFile(dir.at("Components/games-gone"), "0000abcd 1\r\nData\\gone.dat\r\n");
    }
    f.size = {900, 1400};  // tall enough for the whole pane
  }
  ~Harness() {
    if (u) u->shutdown();
  }

  Options options() {
    Options o;
    o.Version = "9.8.7";
    o.Open = [this](const std::string& folder) -> base::Result<std::unique_ptr<engine::Engine>> {
      engine::Options eo = dir.options();
      eo.RootOverride = folder;
      return engine::Engine::Open(std::move(eo));
    };
    // saveErr is read at the time of the call, so a test can change the answer between two clicks.
    o.SaveSettings = [this](const std::string& root, const std::string& source) {
      saved.emplace_back(root, source);
      return saveErr;
    };
    o.OpenLogs = [this] {
      ++logsOpened;
      return logsErr;
    };
    o.CanUninstall = [this](const std::string&) { return refusal; };
    // Deletes nothing: it notes the root and returns what the test has set.
    o.Uninstall = [this](const std::string& root) {
      uninstalled.push_back(root);
      return std::make_pair(kept, uninstallErr);
    };
    return o;
  }

  bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    return testing::pumpUntil(*u, pred, limit);
  }

  // Opens the folder and shows the Settings pane.
  UI& open() {
    u = newUI(nullptr, options());
    // Set before start, so that the main screen comes up with the Settings pane.
    u->view = ViewSettings;
    u->start("");
    EXPECT_TRUE(pumpUntil([&] { return u->screen == screenMain; })) << u->fatalTitle << ": " << u->fatalMsg;
    return *u;
  }

  // One frame of the whole window.
  std::vector<DumpItem> frame(std::vector<ui::InputEvent> ev = {}) {
    return f.Run(
        [&](Context& g) {
          Context t = g.With(ui::Constraints::Exact(f.size));
          return layout(*u, t);
        },
        std::move(ev));
  }
  std::vector<DumpItem> clickOn(const void* tag) {
    // Looks the widget up in the last frame drawn, and fails when it has no area there. A second
    // frame follows the click, so the returned items show its result.
    ui::Rect at = testing::areaOf(f.host, tag);
    EXPECT_FALSE(at.Empty()) << "not on screen";
    frame(testing::click(at));
    return frame();
  }
  // A disabled button has no area in the frame, so this tells enabled from disabled as well as
  // shown from hidden.
  bool shown(const void* tag) { return !testing::areaOf(f.host, tag).Empty(); }
  std::vector<std::string> texts() { return testing::texts(frame()); }
};

TEST(SettingsPane, ShowsTheFormOfTheOpenFolder) {
  Harness h;
  UI& u = h.open();
  auto d = h.frame();
  auto t = testing::texts(d);
  for (const char* want : {"Marblewick folder", "Component source", "Stable", "Development", "Custom URL",
                           "Save settings", "Check files", "Checks that every file of your installed components is still there.",
                           "Uninstall", "Deletes Marblewick, with its games, save data, playlists and favorites.",
                           "About", "Marblewick Manager 9.8.7", "Open logs folder"})
    EXPECT_THAT(t, Contains(want));
  EXPECT_THAT(t, Contains("Uninstall Marblewick" + kEll));
  EXPECT_EQ(u.set.folder.Text(), u.root);
  EXPECT_EQ(u.set.source.value, "stable");  // the test list's path is a stable one
  // Nothing changed: Save is disabled; the others are enabled.
  EXPECT_FALSE(h.shown(&u.set.save));
  EXPECT_TRUE(h.shown(&u.set.check));
  EXPECT_TRUE(h.shown(&u.set.uninstall));
  EXPECT_TRUE(h.shown(&u.set.logs));
  // No custom field unless "Custom URL" is selected.
  EXPECT_FALSE(h.shown(&u.set.custom));
  // clickOn ends with a fresh frame, which is the one where the custom field has its area.
  h.clickOn(&u.set.source.ClickableFor("custom"));
  EXPECT_EQ(u.set.source.value, "custom");
  EXPECT_TRUE(h.shown(&u.set.custom));
  // While a job runs, the buttons that start work are off; the logs button stays.
  u.busy = true;
  // shown looks at the last frame, so a new one is needed before the change of busy can be seen.
  h.frame();
  EXPECT_FALSE(h.shown(&u.set.check));
  EXPECT_FALSE(h.shown(&u.set.uninstall));
  EXPECT_TRUE(h.shown(&u.set.logs));
  u.busy = false;
}

TEST(SettingsPane, EmptyFolderShowsWhyAndDisablesSave) {
  Harness h;
  UI& u = h.open();
  // Blanks alone are cleaned to an empty folder.
  u.set.folder.SetText("   ");
  auto d = h.frame();
  const DumpItem* why = testing::findText(d, "Enter your Marblewick folder.");
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->color, colAccent);
  EXPECT_FALSE(h.shown(&u.set.save));
}

TEST(SettingsPane, SaveStoresTheFormAndOpensTheFolderAgain) {
  Harness h;
  UI& u = h.open();
  const std::string oldRoot = u.root;
  // Makes Save available, as the form now differs from the source in use. The next frame gives the
  // button its area.
  u.set.source.value = "development";
  h.frame();
  ASSERT_TRUE(h.shown(&u.set.save));
  // A refused save keeps the form and says why beside the button.
  h.saveErr = base::Error::New("the component list URL is not valid");
  auto d = h.clickOn(&u.set.save);
  ASSERT_EQ(h.saved.size(), 1u);
  // The folder goes along although just the source has changed: one call stores both.
  EXPECT_EQ(h.saved[0], std::make_pair(oldRoot, std::string(kDevelopmentURL)));
  const DumpItem* why = testing::findText(d, "Could not save the settings: The component list URL is not valid.");
  ASSERT_NE(why, nullptr) << ::testing::PrintToString(testing::texts(d));
  EXPECT_EQ(why->color, colAccent);
  EXPECT_EQ(u.set.source.value, "development");
  EXPECT_EQ(u.screen, screenMain);
  // Any edit clears that line.
  h.clickOn(&u.set.source.ClickableFor("stable"));
  EXPECT_TRUE(u.set.err.empty());
  // Back to a changed form, as Save is off while "stable" is selected.
  h.clickOn(&u.set.source.ClickableFor("development"));
  // Saved: the folder is opened again from the configuration.
  h.saveErr = {};
  h.clickOn(&u.set.save);
  ASSERT_EQ(h.saved.size(), 2u);
  EXPECT_EQ(u.screen, screenLoading);
  EXPECT_EQ(u.msg, "Opening the Marblewick folder" + kEll);
  // The old engine is let go before the new one is there, so no engine is set while the loading
  // screen shows.
  EXPECT_EQ(u.eng, nullptr);
  EXPECT_TRUE(h.pumpUntil([&] { return u.screen == screenMain; }));
}

TEST(SettingsPane, CheckListsProblemsAndRepairsWhatTheListStillHas) {
  Harness h;
  UI& u = h.open();
  h.frame();
  auto d = h.clickOn(&u.set.check);
  EXPECT_TRUE(u.set.checking);
  EXPECT_NE(testing::findText(d, "Checking" + kEll), nullptr);
  ASSERT_TRUE(h.pumpUntil([&] { return u.set.checked; }));
  d = h.frame();
  auto t = testing::texts(d);
  // Three components are installed: base is complete, arcade and games-gone are not. Of these two
  // the list has just arcade, so the button offers one repair.
  EXPECT_THAT(t, Contains("Check again"));
  EXPECT_THAT(t, Contains("2 components of 3 have problems:"));
  EXPECT_THAT(t, Contains("arcade"));
  EXPECT_THAT(t, Contains("games-gone"));
  EXPECT_THAT(t, Contains("Repair 1 component"));
  EXPECT_TRUE(onScreen(d, "If missing files come back after a repair, your antivirus may be removing them. Add an "
                         "exception for the Marblewick folder."));
  EXPECT_TRUE(onScreen(d, "1 missing file: Data/gone.dat. It is no longer in the component list, so it can't be "
                         "repaired; remove it on the Components page."));
  ASSERT_EQ(u.set.broken.size(), 2u);
  // The list has arcade, so its text ends after the files, without the sentence about the
  // component list.
  EXPECT_EQ(brokenText(u, "games-arcade", u.set.broken[0].Missing, {}),
            "5 missing files: Data/Games/a1.dat, Data/Games/a2.dat, Data/Games/a3.dat and 2 more.");

  // Read only: Repair is off, the check still works.
  u.readOnly = "Changes are disabled: The component list is missing on the server.";
  h.frame();
  EXPECT_FALSE(h.shown(&u.set.repair));
  EXPECT_TRUE(h.shown(&u.set.check));
  h.clickOn(&u.set.check);
  EXPECT_TRUE(u.set.checking) << "a read-only list still allows a check";
  // The click set checked back to false, so this waits for the second check and is not satisfied
  // by the first.
  ASSERT_TRUE(h.pumpUntil([&] { return u.set.checked; }));
  EXPECT_EQ(u.set.broken.size(), 2u);
  // Repair needs readOnly to be empty, both for the button to be enabled and for the click to
  // count.
  u.readOnly.clear();

  h.frame();
  h.clickOn(&u.set.repair);
  ASSERT_NE(u.modal, nullptr);
  EXPECT_EQ(u.modal->title, "Repair these components?");
  EXPECT_THAT(u.modal->labels, ElementsAre("Repair", "Cancel"));
  // One component in the plan: games-gone was left out.
  EXPECT_THAT(u.modal->body, Contains("Repair (1):"));
  // Return answers with Repair here, in contrast to the uninstall dialog.
  h.frame({testing::key(ui::Key::Return)});
  ASSERT_NE(u.run, nullptr);
  EXPECT_TRUE(u.run->repair);
  EXPECT_EQ(u.screen, screenRun);
  ASSERT_TRUE(h.pumpUntil([&] {
    // The run goes on in the background, so its fields are read under its mutex, here and in the
    // checks below.
    std::lock_guard l(u.run->mu);
    return u.run->finished;
  }));
  std::lock_guard l(u.run->mu);
  EXPECT_FALSE(u.run->err) << u.run->err.Text();
  EXPECT_EQ(u.run->counts(), "Components: 1 repaired");
  EXPECT_EQ(u.run->rows.at(0).Verb, "Repair");
}

TEST(SettingsPane, NothingRepairableShowsNoRepairButton) {
  Harness h;
  UI& u = h.open();
  // Sets a result by hand instead of running a check. The list doesn't have this ID, so repairable
  // comes back empty.
  u.set.checked = true;
  u.set.total = 2;
  u.set.broken = {{.ID = "games-gone", .Missing = {"Data/gone.dat"}, .Err = {}}};
  auto t = h.texts();
  EXPECT_THAT(t, Contains("1 component of 2 have problems:"));
  for (const std::string& s : t) EXPECT_FALSE(s.starts_with("Repair ")) << s;
}

TEST(SettingsPane, ACleanCheck) {
  // Without the broken records base is the one installed component, so the total is 1 although the
  // list offers three.
  Harness h(false);
  UI& u = h.open();
  h.frame();
  h.clickOn(&u.set.check);
  ASSERT_TRUE(h.pumpUntil([&] { return u.set.checked; }));
  auto t = h.texts();
  EXPECT_THAT(t, Contains("All 1 installed component are complete."));
  for (const std::string& s : t) EXPECT_FALSE(s.starts_with("Repair")) << s;
}

TEST(SettingsPane, LogsFolderThatCannotBeOpenedGivesAnAlert) {
  Harness h;
  UI& u = h.open();
  h.frame();
  h.clickOn(&u.set.logs);
  // Success is silent: the callback ran and no dialog opened.
  EXPECT_EQ(h.logsOpened, 1);
  EXPECT_EQ(u.modal, nullptr);
  h.logsErr = base::Error::New("no file browser");
  h.clickOn(&u.set.logs);
  ASSERT_NE(u.modal, nullptr);
  EXPECT_EQ(u.modal->title, "Could not open the logs folder");
  EXPECT_THAT(u.modal->body, ElementsAre("No file browser."));
}

TEST(SettingsPane, UninstallRefusedGivesAnAlertWithTheReason) {
  Harness h;
  UI& u = h.open();
  h.refusal = base::Error::New("Marblewick is installed in /, a whole drive, so the manager won't uninstall it. "
                               "Delete its folders by hand.");
  h.frame();
  h.clickOn(&u.set.uninstall);
  ASSERT_NE(u.modal, nullptr);
  EXPECT_EQ(u.modal->title, "Marblewick can't be uninstalled here");
  // The refusal already consists of full sentences and has to come through unchanged.
  EXPECT_THAT(u.modal->body, ElementsAre(h.refusal.Text()));
  // The refusal takes the place of the confirmation, so the uninstall callback isn't reached.
  EXPECT_TRUE(h.uninstalled.empty());
}

TEST(SettingsPane, UninstallConfirmationIgnoresEnterAndCancelsOnEscape) {
  Harness h;
  UI& u = h.open();
  h.frame();
  h.clickOn(&u.set.uninstall);
  ASSERT_NE(u.modal, nullptr);
  EXPECT_EQ(u.modal->title, "Uninstall Marblewick?");
  EXPECT_THAT(u.modal->body,
              ElementsAre("Marblewick will be deleted from " + u.root +
                              ", including downloaded games, save data, playlists and favorites. This can't be undone.",
                          "Close Marblewick first."));
  EXPECT_THAT(u.modal->labels, ElementsAre("Uninstall", "Cancel"));
  // The dialog's enter index is -1, so neither of the two keys may pick a button and it stays
  // open.
  h.frame({testing::key(ui::Key::Return)});
  h.frame({testing::key(ui::Key::Enter)});
  ASSERT_NE(u.modal, nullptr);
  // Escape stands for index 1, Cancel: the dialog closes and nothing is uninstalled.
  h.frame({testing::key(ui::Key::Escape)});
  EXPECT_EQ(u.modal, nullptr);
  EXPECT_TRUE(h.uninstalled.empty());
  EXPECT_EQ(u.screen, screenMain);
}

TEST(SettingsPane, UninstallClosesTheFolderAndShowsTheResult) {
  Harness h;
  UI& u = h.open();
  h.kept = {"Music", "notes.txt"};
  const std::string root = u.root;
  h.frame();
  h.clickOn(&u.set.uninstall);
  ASSERT_NE(u.modal, nullptr);
  // Button 0 is Uninstall. The engine is closed within the click's frame, before the job is
  // started.
  h.clickOn(&u.modal->btns[0]);
  EXPECT_EQ(u.eng, nullptr);
  EXPECT_TRUE(lockFree(h.dir));  // released before anything is deleted
  ASSERT_TRUE(h.pumpUntil([&] { return u.screen == screenUninstalled; }));
  EXPECT_THAT(h.uninstalled, ElementsAre(root));
  auto d = h.frame();
  auto t = testing::texts(d);
  EXPECT_THAT(t, Contains("Marblewick was uninstalled"));
  // With names kept, the text doesn't claim that the folder itself is gone.
  EXPECT_THAT(t, Contains("Marblewick was deleted."));
  EXPECT_TRUE(onScreen(d, "Kept in " + root + ", because they are not part of Marblewick: Music, notes.txt."));
  h.clickOn(&u.quitBtn);
  EXPECT_TRUE(u.quit);
}

TEST(UninstalledScreen, Outcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> kept;
    base::Error err;
    // An empty keptLine means that no such line may be drawn.
    std::string title, text, keptLine;
  };
  const std::string root = "/srv/mw";
  // Kept names and an error don't exclude each other: the last case has both, and the screen must
  // show the names as well as the failure.
  std::vector<Case> cases{
      {"nothing kept", {}, {}, "Marblewick was uninstalled", root + " was deleted.", ""},
      {"names kept", {"Music"}, {}, "Marblewick was uninstalled", "Marblewick was deleted.",
       "Kept in " + root + ", because they are not part of Marblewick: Music."},
      {"incomplete", {"A", "b"}, base::Error::New("Could not delete /srv/mw/Data: device or resource busy"),
       "Marblewick was not fully uninstalled",
       "Could not delete /srv/mw/Data: device or resource busy. Close Marblewick, then delete the rest of " + root +
           " by hand.",
       "Kept in " + root + ", because they are not part of Marblewick: A, b."},
  };
  for (const Case& c : cases) {
    std::unique_ptr<UI> u = newUI(nullptr, Options{});
    // The screen's texts are made from these three fields, so no engine and no real uninstallation
    // are needed.
    u->root = root;
    u->uninstallKept = c.kept;
    u->uninstallErr = c.err;
    testing::Frames f;
    f.size = {900, 600};
    auto d = f.Run([&](Context& g) {
      Context t = g.With(ui::Constraints::Exact(f.size));
      return uninstalledView(*u, t);
    });
    auto t = testing::texts(d);
    EXPECT_THAT(t, Contains(c.title)) << c.name;
    EXPECT_TRUE(onScreen(d, c.text)) << c.name << ::testing::PrintToString(t);
    // Looks for the beginning of the line, as the rest may be wrapped; the first piece is enough
    // to check the colour.
    const DumpItem* k = lineStarting(d, "Kept in");
    if (c.keptLine.empty()) {
      EXPECT_EQ(k, nullptr) << c.name;
    } else {
      EXPECT_TRUE(onScreen(d, c.keptLine)) << c.name << ::testing::PrintToString(t);
      ASSERT_NE(k, nullptr);
      EXPECT_EQ(k->color, colMuted);
    }
    EXPECT_THAT(t, Contains("Close"));
  }
}

}  // namespace
}  // namespace mw::gui
