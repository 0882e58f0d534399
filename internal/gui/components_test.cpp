// The Components pane in window-less frames: what the tree, its badges and
// size column and the details pane show, and how clicks and keys change the
// model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/components.hpp"
#include "gui/core.hpp"
#include "gui/frame.hpp"
#include "gui/screens.hpp"
#include "gui/frames_test.hpp"
#include "gui/testutil_test.hpp"

namespace mw::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ui::DumpItem;

// core:  core-base (installed), core-launcher (required, missing; folder "Launcher")
// games: games-arcade (update available; needs games-lib... installed), games-lib (installed),
//        games-puzzle (needs games-extra, which is not installed), games-extra,
//        games-tools (no archive), games-retro: games-retro-pinball (installed; needs games-arcade),
//        games-retro-more: games-retro-more-maze (depth 3)
// records no longer in the list: old-x, old-y
std::shared_ptr<const engine::Snapshot> fixture() {
  // An ID is the parent's ID, a dash and the name: "base" under "core" becomes "core-base". The
  // two numbers are the download size and the size on disk, in that order; "launcher" with 80 and
  // 200 shows "Download 80 B" and "Size on disk 200 B".
  test::SnapBuilder b;
  b.category("", "core", "Core");
  b.component("core", "base", "Base", 50, 100);
  b.component("core", "launcher", "Launcher", 80, 200);
  b.category("", "games", "Games");
  b.component("games", "arcade", "Arcade", 400, 1000, {"games-lib"});
  b.component("games", "lib", "Game Library", 120, 300);
  b.component("games", "puzzle", "Puzzle", 200, 2048, {"games-extra"});
  b.component("games", "extra", "Extra Pieces", 10, 20);
  b.component("games", "tools", "Tools", 0, 0);
  b.category("games", "retro", "Retro Classics");
  b.component("games-retro", "pinball", "Pinball Deluxe", 300, 700, {"games-arcade"});
  b.category("games-retro", "more", "More Retro");
  b.component("games-retro-more", "maze", "Maze", 5, 6);
  b.record("core-base", 100);
  // This record differs from the list entry in both size (900 against 1000) and its last argument,
  // which makes games-arcade the one leaf with an update available. The pane still shows the
  // list's 1000, so a test that sees 900 has read the wrong source.
  b.record("games-arcade", 900, {"games-lib"}, "ffffffff");
  b.record("games-lib", 300);
  b.record("games-retro-pinball", 700, {"games-arcade"});
  // Recorded with old-y first, while the tests expect old-x above old-y, so the order of the rows
  // must not follow the order of these calls.
  b.record("old-y", 40, {"old-x"});
  b.record("old-x", 30);
  auto s = b.snapshot();
  // The builder sets no folder or date; the snapshot is ours until the model reads it.
  auto& list = const_cast<manifest::Manifest&>(*s->Manifest);
  list.Components.at("core-launcher").Path = "Launcher/bin";
  // Of the entries made here only this one gets a date, so "Updated" can be tested as present for
  // games-arcade and absent for core-launcher.
  list.Components.at("games-arcade").Modified = std::chrono::sys_days{std::chrono::March / 5 / 2024} + std::chrono::hours(12);
  return s;
}

// Runs the pane without a window and keeps the result of the latest frame. A test changes the
// model or sends input, runs a frame, then reads the rows and drawn items through the helpers
// below.
struct Pane {
  testing::Frames f;
  std::unique_ptr<UI> u = newUI(nullptr, Options{});
  // Not owned: these point to nodes of the model in u, so they are good only as long as that model
  // is.
  std::vector<node*> rows;
  std::vector<DumpItem> last;

  // The model is put in place directly and one frame is run at once, because click() needs the
  // areas of an earlier frame. At 1200 wide the tree ends at x = 720, the limit that the helpers
  // use to tell the two panes apart.
  explicit Pane(std::shared_ptr<const engine::Snapshot> s = fixture()) {
    f.size = {1200, 700};
    u->m = newModel(std::move(s));
    u->screen = screenMain;
    frame();
  }
  model& m() { return *u->m; }
  node& leaf(const std::string& id) { return *m().comps.at(id); }
  // Searches the list of nodes and accepts only categories, so a leaf's ID throws here just as an
  // unknown one does. leaf() throws too, through at().
  node& cat(const std::string& id) {
    for (auto& n : m().all)
      if (n->IsCat && n->ID == id) return *n;
    throw std::runtime_error("no category " + id);
  }

  // One frame as the main screen runs it: events, the pane's plan, the view.
  const std::vector<DumpItem>& frame(std::vector<ui::InputEvent> ev = {}) {
    // Replaces the items of the previous frame. A DumpItem pointer from rowTitle(), box() or
    // expander() dangles after this, so tests must fetch it again after a click or a frame.
    last = f.Run(
        [&](Context& g) {
          Context c = g;
          // Minimum equal to maximum makes the pane fill the whole frame, which the 60 per cent
          // split in the helpers relies on.
          c.cs.min = c.cs.max;
          // Events come first, so that the plan and the view below already reflect this frame's
          // input. This is why a test can check the effect of a click right after click() without
          // running another frame.
          rows = componentEvents(*u, c);
          auto [p, err] = u->m->plan(ViewComponents);
          componentsView(*u, rows, p, c);
        },
        std::move(ev));
    return last;
  }
  const std::vector<DumpItem>& click(const void* tag) {
    // The area comes from the frame before, so the target must have been drawn already: a leaf can
    // be clicked only once its category is open. An empty area fails the test but does not stop
    // it.
    ui::Rect r = testing::areaOf(f.host, tag);
    EXPECT_FALSE(r.Empty()) << "not laid out";
    return frame(testing::click(r));
  }

  std::vector<std::string> rowIDs() const {
    std::vector<std::string> out;
    for (const node* n : rows) out.push_back(n->ID);
    return out;
  }
  // Texts of the details pane (right of the tree's 60 per cent).
  std::vector<std::string> details() const {
    // Compares the left edge of a text with 720 for the default width of 1200. The texts keep the
    // order of the dump, which is what hasField() and the checks on the first few entries build
    // on.
    std::vector<std::string> out;
    for (const DumpItem& d : last)
      if (d.kind == DumpItem::Text && d.rect.x0 > f.size.x * 6 / 10) out.push_back(d.text);
    return out;
  }
  // Texts in the tree row whose title is given, left to right.
  std::vector<std::string> rowTexts(const std::string& title) const {
    // A text belongs to the row when its height spans the middle of the title, which allows for
    // badges and sizes of another text height. An absent title gives an empty list, so the matcher
    // fails instead of the test crashing.
    const DumpItem* t = rowTitle(title);
    std::vector<std::string> out;
    if (!t) return out;
    int mid = (t->rect.y0 + t->rect.y1) / 2;
    for (const DumpItem& d : last)
      if (d.kind == DumpItem::Text && d.rect.x0 < f.size.x * 6 / 10 && d.rect.y0 <= mid && mid < d.rect.y1)
        out.push_back(d.text);
    return out;
  }
  // The limit on x matters once a row is selected, since its title then stands in the details pane
  // as well. The match is on the whole text, so a title cut with an ellipsis is not found.
  const DumpItem* rowTitle(const std::string& title) const {
    for (const DumpItem& d : last)
      if (d.kind == DumpItem::Text && d.text == title && d.rect.x0 < f.size.x * 6 / 10) return &d;
    return nullptr;
  }
  // The check box icon of a tree row.
  const DumpItem* box(const std::string& title) const {
    // The icon is told by the address of its data, so the returned item's ptr also says which of
    // the three states is drawn. Null when the title is not among the rows.
    const DumpItem* t = rowTitle(title);
    if (!t) return nullptr;
    int mid = (t->rect.y0 + t->rect.y1) / 2;
    for (const DumpItem& d : last)
      if (d.kind == DumpItem::Icon && d.rect.y0 <= mid && mid < d.rect.y1 &&
          (d.ptr == &icCheckBox || d.ptr == &icCheckBoxOutline || d.ptr == &icIndeterminate))
        return &d;
    return nullptr;
  }
  // Works like box() with the two arrow icons. The ptr tells closed (chevron right) from open
  // (expand more).
  const DumpItem* expander(const std::string& title) const {
    const DumpItem* t = rowTitle(title);
    if (!t) return nullptr;
    int mid = (t->rect.y0 + t->rect.y1) / 2;
    for (const DumpItem& d : last)
      if (d.kind == DumpItem::Icon && d.rect.y0 <= mid && mid < d.rect.y1 &&
          (d.ptr == &icChevronRight || d.ptr == &icExpandMore))
        return &d;
    return nullptr;
  }
};

// A field is a name followed directly by its value in the dump. With "Needed by", "Nothing" the
// pair matches, while a value further along does not; lists of fewer than two texts never match.
bool hasField(const std::vector<std::string>& texts, const std::string& name, const std::string& value) {
  for (size_t i = 0; i + 1 < texts.size(); ++i)
    if (texts[i] == name && texts[i + 1] == value) return true;
  return false;
}

// One space between the lines, so that an expected sentence can be written whole, wherever the
// pane breaks it.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += (out.empty() ? "" : " ") + l;
  return out;
}

// Compares whole texts, so "Updated" is not found inside a longer line.
bool has(const std::vector<std::string>& texts, const std::string& t) {
  return std::find(texts.begin(), texts.end(), t) != texts.end();
}

TEST(ComponentsPane, StartsClosedWithTheObsoleteGroupOpenAndNothingSelected) {
  Pane p;
  EXPECT_THAT(p.rowIDs(), ElementsAre("core", "games", kObsoleteID, "old-x", "old-y"));
  EXPECT_EQ(p.expander("Core")->ptr, &icChevronRight);
  EXPECT_EQ(p.expander("Obsolete components")->ptr, &icExpandMore);
  // All its leaves are installed: the count shows twice.
  EXPECT_THAT(p.rowTexts("Obsolete components"), ElementsAre("Obsolete components", "2 / 2"));
  // Installed are games-arcade, games-lib and games-retro-pinball; the seven leaves include the
  // two in nested categories, although the category is closed.
  EXPECT_THAT(p.rowTexts("Games"), ElementsAre("Games", "3 / 7"));
  auto d = p.details();
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d[0], "Choose your components");
  EXPECT_EQ(joined({d.begin() + 1, d.end()}),
            "Check the components you want in your Marblewick and uncheck the ones you want removed, then press "
            "Apply changes. Click a component or category to learn more about it. Required components can't be "
            "removed.");
  auto editors = testing::ofKind(p.last, DumpItem::Editor);
  ASSERT_EQ(editors.size(), 1u);
  EXPECT_EQ(editors[0].ptr, &p.u->search);
}

TEST(ComponentsPane, SearchExpandsMatchesAndClearingRestoresOpenStates) {
  Pane p;
  p.click(&p.cat("core").expand);
  EXPECT_THAT(p.rowIDs(), ElementsAre("core", "core-base", "core-launcher", "games", kObsoleteID, "old-x", "old-y"));

  // The spaces and capitals are deliberate: the query must be trimmed and matched without regard
  // to case. The leaf lies three levels down, so its three categories have to appear and open with
  // it.
  p.u->search.SetText("  MAZE ");
  p.frame();
  EXPECT_THAT(p.rowIDs(), ElementsAre("games", "games-retro", "games-retro-more", "games-retro-more-maze"));
  EXPECT_EQ(p.expander("Games")->ptr, &icExpandMore);
  EXPECT_EQ(p.expander("More Retro")->ptr, &icExpandMore);

  // The expected rows are the same as before the search. Showing matches must therefore leave the
  // Open flags alone: "core" was opened by hand and stays so, "games" was not and closes again.
  p.u->search.SetText("");
  p.frame();
  EXPECT_THAT(p.rowIDs(), ElementsAre("core", "core-base", "core-launcher", "games", kObsoleteID, "old-x", "old-y"));
  EXPECT_EQ(p.expander("Core")->ptr, &icExpandMore);
  EXPECT_EQ(p.expander("Games")->ptr, &icChevronRight);

  p.u->search.SetText("nothing like this");
  p.frame();
  EXPECT_THAT(p.rowIDs(), IsEmpty());
  EXPECT_NE(testing::findText(p.last, "No components match your search."), nullptr);
}

TEST(ComponentsPane, EmptyListShowsTheNoMatchLine) {
  // With neither list entries nor records there is no obsolete group either, hence no row at all.
  Pane p(test::SnapBuilder().snapshot());
  EXPECT_THAT(p.rowIDs(), IsEmpty());
  EXPECT_NE(testing::findText(p.last, "No components match your search."), nullptr);
  EXPECT_EQ(p.details().front(), "Choose your components");
}

TEST(ComponentsPane, CategoryBoxActsOnTheShownLeavesOnly) {
  Pane p;
  // "retro" matches the category: the whole subtree under it.
  p.u->search.SetText("retro");
  p.frame();
  EXPECT_THAT(p.rowIDs(), ElementsAre("games", "games-retro", "games-retro-pinball", "games-retro-more",
                                      "games-retro-more-maze"));
  EXPECT_EQ(p.box("Retro Classics")->ptr, &icIndeterminate);  // pinball on, maze off
  // A click on a partly checked box checks the shown leaves rather than clearing them: pinball
  // stays on and maze goes on.
  p.click(&p.cat("games-retro").check);
  EXPECT_TRUE(p.leaf("games-retro-more-maze").Want);
  EXPECT_EQ(p.box("Retro Classics")->ptr, &icCheckBox);
  // The category of the search matches only some leaves: its box covers those.
  EXPECT_EQ(p.box("Games")->ptr, &icCheckBox);
  // The box reads as checked because pinball and maze, the two leaves shown, are both wanted;
  // games-puzzle is not wanted but is hidden and does not count. The click therefore unchecks
  // those two.
  p.click(&p.cat("games").check);
  EXPECT_FALSE(p.leaf("games-retro-pinball").Want);
  EXPECT_FALSE(p.leaf("games-retro-more-maze").Want);
  EXPECT_TRUE(p.leaf("games-lib").Want) << "not shown, so not changed";
  EXPECT_TRUE(p.leaf("games-arcade").Want);
  // A click on a check box selects its row as well as changing the choice.
  EXPECT_EQ(p.m().selected, &p.cat("games"));
}

TEST(ComponentsPane, RequiredCategoryBoxIsDisabledAndPartlyCheckedCategoriesShowIt) {
  Pane p;
  const DumpItem* core = p.box("Core");
  ASSERT_NE(core, nullptr);
  // Checked although core-launcher is not installed: the box shows what is wanted, and both leaves
  // of "core" are.
  EXPECT_EQ(core->ptr, &icCheckBox);
  EXPECT_EQ(core->color, colDisabledIcon);
  EXPECT_TRUE(testing::areaOf(p.f.host, &p.cat("core").check).Empty()) << "a disabled box takes no clicks";
  const DumpItem* games = p.box("Games");
  EXPECT_EQ(games->ptr, &icIndeterminate);
  EXPECT_EQ(games->color, colAccent);
}

TEST(ComponentsPane, CollapsingTheSelectedLeafsCategoryClearsTheSelection) {
  Pane p;
  p.click(&p.cat("games").expand);
  p.click(&p.leaf("games-arcade").sel);
  EXPECT_EQ(p.m().selected, &p.leaf("games-arcade"));
  EXPECT_EQ(p.details().front(), "Arcade");
  p.click(&p.cat("games").expand);
  EXPECT_EQ(p.m().selected, &p.leaf("games-arcade")) << "cleared at the start of the next frame";
  // A frame without input is enough to drop the selection, as the leaf no longer has a row.
  p.frame();
  EXPECT_EQ(p.m().selected, nullptr);
  EXPECT_EQ(p.details().front(), "Choose your components");
}

TEST(ComponentsPane, SpaceTogglesTheSelectedRowOnlyWhileNothingHasTheFocus) {
  Pane p;
  p.click(&p.cat("games").expand);
  // Ctrl+F moves the focus to the search field, which sets up the next step: a Space that belongs
  // to the field.
  p.frame({testing::key(ui::LetterKey('F'), ui::ModCtrl)});
  EXPECT_EQ(p.f.host.router().Focus(), &p.u->search);
  p.frame({testing::key(ui::Key::Space)});
  EXPECT_EQ(p.m().selected, nullptr);

  // Selecting a row with the search focused, then Space: still typed into the field.
  p.m().selected = &p.leaf("games-lib");
  // The selection above is set on the model and the focus given by hand, because a click on the
  // row would take the focus away and spoil the case.
  p.f.host.router().SetFocus(&p.u->search);
  p.frame({testing::key(ui::Key::Space)});
  EXPECT_TRUE(p.leaf("games-lib").Want);

  // A click on a row takes the focus away; Space then toggles the selected row.
  p.click(&p.leaf("games-tools").sel);
  EXPECT_EQ(p.f.host.router().Focus(), nullptr);
  EXPECT_EQ(p.m().selected, &p.leaf("games-tools"));
  // games-tools is not installed and starts unwanted, so one toggle turns it on.
  p.frame({testing::key(ui::Key::Space)});
  EXPECT_TRUE(p.leaf("games-tools").Want);
  EXPECT_THAT(p.rowTexts("Tools"), ElementsAre("Tools", "Will be installed", "0 B"));
  // Ctrl with another modifier, and Space with one, do nothing.
  p.frame({testing::key(ui::LetterKey('F'), ui::ModCtrl | ui::ModShift), testing::key(ui::Key::Space, ui::ModShift)});
  EXPECT_EQ(p.f.host.router().Focus(), nullptr);
  // Still on after the Space with Shift; a toggle would have turned it off again.
  EXPECT_TRUE(p.leaf("games-tools").Want);
}

TEST(ComponentsPane, AddedDependencyIsCheckedAndItsBoxDoesNotChangeIt) {
  Pane p;
  p.click(&p.cat("games").expand);
  p.click(&p.leaf("games-puzzle").check);
  EXPECT_TRUE(p.leaf("games-puzzle").Want);
  // The badge and the tick come from the plan, not from the node's own choice: games-puzzle
  // depends on games-extra, so the plan adds it while its Want stays false.
  EXPECT_THAT(p.rowTexts("Extra Pieces"), ElementsAre("Extra Pieces", "Added as dependency", "20 B"));
  EXPECT_EQ(p.box("Extra Pieces")->ptr, &icCheckBox);
  // The click must leave Want alone. If it set Want, games-extra would remain chosen after
  // games-puzzle is unticked, and the last check of this test would fail.
  p.click(&p.leaf("games-extra").check);
  EXPECT_FALSE(p.leaf("games-extra").Want);
  EXPECT_EQ(p.box("Extra Pieces")->ptr, &icCheckBox);
  EXPECT_EQ(p.m().selected, &p.leaf("games-extra"));
  auto d = p.details();
  EXPECT_THAT(joined(d), ::testing::HasSubstr("Will be installed because Puzzle needs it. To leave it out, uncheck that."));
  // Unticking the dependent takes it out of the plan.
  p.click(&p.leaf("games-puzzle").check);
  EXPECT_THAT(p.rowTexts("Extra Pieces"), ElementsAre("Extra Pieces", "20 B"));
  EXPECT_EQ(p.box("Extra Pieces")->ptr, &icCheckBoxOutline);
}

TEST(ComponentsPane, UntickingADependencyRemovesItsDependentsToo) {
  Pane p;
  p.click(&p.cat("games").expand);
  p.click(&p.cat("games-retro").expand);
  p.click(&p.leaf("games-arcade").check);
  // The size is the list's 1000, not the record's 900, and stays in bytes because it is below
  // 1024. The removal badge does not displace the one for the update.
  EXPECT_THAT(p.rowTexts("Arcade"), ElementsAre("Arcade", "Will be removed", "Update available", "1000 B"));
  // Pinball was not unticked itself. Its record names games-arcade as a dependency, so the plan
  // takes it out too and the row gets a badge of its own for that.
  EXPECT_THAT(p.rowTexts("Pinball Deluxe"), ElementsAre("Pinball Deluxe", "Also removed", "700 B"));
  p.click(&p.leaf("games-retro-pinball").sel);
  auto d = p.details();
  EXPECT_THAT(joined(d), ::testing::HasSubstr("Will be removed because it needs Arcade. Check it to keep both."));
  // Its box ticks it again, with its installed dependency.
  p.click(&p.leaf("games-retro-pinball").check);
  // The tick has to reach the dependency: as long as games-arcade is unwanted, the plan would go
  // on removing pinball.
  EXPECT_TRUE(p.leaf("games-arcade").Want);
  EXPECT_THAT(p.rowTexts("Pinball Deluxe"), ElementsAre("Pinball Deluxe", "Installed", "700 B"));
}

TEST(ComponentsPane, DetailsOfAListLeaf) {
  Pane p;
  p.click(&p.cat("core").expand);
  p.click(&p.leaf("core-launcher").sel);
  auto d = p.details();
  EXPECT_THAT(std::vector<std::string>(d.begin(), d.begin() + 3),
              ElementsAre("Launcher", "core-launcher", "Launcher description"));
  EXPECT_TRUE(hasField(d, "Status", "Not installed (required)"));
  EXPECT_TRUE(hasField(d, "Download", "80 B"));
  EXPECT_TRUE(hasField(d, "Size on disk", "200 B"));
  // The entry has no date, so the field is left out altogether instead of being shown empty.
  EXPECT_FALSE(has(d, "Updated"));
  EXPECT_TRUE(hasField(d, "Folder", "Launcher/bin"));
  EXPECT_TRUE(hasField(d, "Depends on", "Nothing"));
  EXPECT_TRUE(hasField(d, "Needed by", "Nothing"));
  EXPECT_THAT(joined(d), ::testing::EndsWith("Needed by Nothing This component is required and can't be removed."));
  EXPECT_THAT(p.rowTexts("Launcher"), ElementsAre("Launcher", "Will be installed", "Missing", "Required", "200 B"));

  p.click(&p.cat("games").expand);
  p.click(&p.leaf("games-lib").sel);
  d = p.details();
  EXPECT_TRUE(hasField(d, "Status", "Installed, up to date"));
  // No Path is set for this entry, and the pane then names the main folder.
  EXPECT_TRUE(hasField(d, "Folder", "Marblewick folder"));
  // The reverse of "Depends on": Arcade is the entry that lists games-lib.
  EXPECT_TRUE(hasField(d, "Needed by", "Arcade"));

  // Fixes the time zone so that the expected day does not depend on the machine. tzset() makes the
  // C library read TZ again, and the setting holds for the whole process.
  setenv("TZ", "UTC", 1);
  tzset();
  p.click(&p.leaf("games-arcade").sel);
  d = p.details();
  EXPECT_TRUE(hasField(d, "Status", "Installed, update available"));
  EXPECT_TRUE(hasField(d, "Updated", "5 Mar 2024"));
  EXPECT_TRUE(hasField(d, "Depends on", "Game Library"));
  EXPECT_TRUE(hasField(d, "Needed by", "Pinball Deluxe"));
  // Case matters in this match: it rules out both "(required)" in the status and the closing
  // sentence about required components.
  EXPECT_THAT(joined(d), ::testing::Not(::testing::HasSubstr("required")));
}

TEST(ComponentsPane, LeafWithoutArchiveShowsZeroBytesAndNoDownload) {
  Pane p;
  p.click(&p.cat("games").expand);
  EXPECT_THAT(p.rowTexts("Tools"), ElementsAre("Tools", "0 B"));
  p.click(&p.leaf("games-tools").sel);
  auto d = p.details();
  EXPECT_TRUE(hasField(d, "Size on disk", "0 B"));
  // A download size of 0 drops the field, whereas a size on disk of 0 is shown as "0 B".
  EXPECT_FALSE(has(d, "Download"));
}

TEST(ComponentsPane, DetailsOfCategoriesAndTheObsoleteGroup) {
  Pane p;
  p.click(&p.cat("games").sel);
  auto d = p.details();
  EXPECT_THAT(std::vector<std::string>(d.begin(), d.begin() + 3), ElementsAre("Games", "games", "Games description"));
  EXPECT_TRUE(hasField(d, "Components", "3 installed of 7"));
  // The sum is 4074 bytes, and 4074 / 1024 = 3.98 gives 4.0. Counting games-arcade by its record's
  // 900 would make 3974 and show 3.9, so the text also proves which size is used.
  EXPECT_TRUE(hasField(d, "Size on disk", "4.0 KB for all"));  // 1000+300+2048+20+0+700+6

  // The obsolete group is the last root, after the categories of the list.
  p.click(&p.m().roots.back()->sel);
  d = p.details();
  ASSERT_GE(d.size(), 2u);
  EXPECT_EQ(d[0], "Obsolete components");
  // rfind() with position 0 tests for a prefix. The description directly follows the title, where
  // other categories show their ID.
  EXPECT_EQ(d[1].rfind("These components are installed", 0), 0u) << "no ID line: " << d[1];
  EXPECT_TRUE(hasField(d, "Components", "2 installed of 2"));
  EXPECT_TRUE(hasField(d, "Size on disk", "70 B for all"));

  p.click(&p.leaf("old-y").sel);
  d = p.details();
  // The record brings no title, so the ID stands in for it and appears twice.
  EXPECT_THAT(std::vector<std::string>(d.begin(), d.begin() + 2), ElementsAre("old-y", "old-y"));
  EXPECT_TRUE(hasField(d, "Status", "Installed, but no longer in the component list"));
  EXPECT_TRUE(hasField(d, "Size on disk", "40 B"));
  // The list no longer knows old-y, so its dependency can come only from the record.
  EXPECT_TRUE(hasField(d, "Depends on", "old-x"));
  EXPECT_THAT(p.rowTexts("old-y"), ElementsAre("old-y", "Obsolete", "40 B"));
}

TEST(ComponentsPane, ReadOnlyGreysTheBoxesButSelectingAndExpandingWork) {
  Pane p;
  // Any change is blocked while this text is set; the frame after it redraws the boxes without
  // click areas.
  p.u->readOnly = "Changes are disabled: The component list is not signed.";
  p.frame();
  p.click(&p.cat("games").expand);
  EXPECT_EQ(p.box("Game Library")->color, colDisabledIcon);
  EXPECT_TRUE(testing::areaOf(p.f.host, &p.leaf("games-lib").check).Empty());
  p.click(&p.leaf("games-lib").sel);
  EXPECT_EQ(p.m().selected, &p.leaf("games-lib"));
  // The keyboard path needs its own check, since Space does not go through the box's click area.
  p.frame({testing::key(ui::Key::Space)});
  EXPECT_TRUE(p.leaf("games-lib").Want);
  EXPECT_TRUE(hasField(p.details(), "Status", "Installed, up to date"));
}

TEST(ComponentsPane, ClickRoutedToABoxThatIsNoLongerEnabledOnlySelects) {
  Pane p;
  p.click(&p.cat("games").expand);
  p.frame();
  // Taken while the box is still enabled. readOnly is then set without a frame in between, so the
  // click is routed by the old areas and reaches a box that may no longer act.
  ui::Rect r = testing::areaOf(p.f.host, &p.leaf("games-lib").check);
  p.u->readOnly = "Changes are disabled: x.";
  p.frame(testing::click(r));
  EXPECT_TRUE(p.leaf("games-lib").Want);
  EXPECT_EQ(p.m().selected, &p.leaf("games-lib"));
}

TEST(ComponentsPane, RowsAreIndentedByDepth) {
  Pane p;
  p.u->search.SetText("maze");
  p.frame();
  // Check box at the row's left inset plus the 22-wide expander and a gap of 2.
  EXPECT_EQ(p.box("Games")->rect.x0, 6 + 24);
  EXPECT_EQ(p.box("Maze")->rect.x0, 60 + 24);
  EXPECT_EQ(p.expander("More Retro")->rect.x0, 18 * 2 + 6);
}

TEST(ComponentsPane, SelectedRowHasItsBackground) {
  Pane p;
  p.click(&p.cat("games").sel);
  const DumpItem* t = p.rowTitle("Games");
  bool found = false;
  for (const DumpItem& d : p.last)
    if (d.kind == DumpItem::Fill && d.color == colSelected && d.rect.y0 <= t->rect.y0 && t->rect.y1 <= d.rect.y1) {
      found = true;
      EXPECT_EQ(d.rect.x0, 0);
      EXPECT_GE(d.rect.x1, 1200 * 6 / 10 - 2);  // the tree's whole width
    }
  EXPECT_TRUE(found);
}

TEST(ComponentsPane, UnderADialogNothingReacts) {
  Pane p;
  ui::Rect r = testing::areaOf(p.f.host, &p.cat("games").expand);
  // Does not use frame(), because the context has to be disabled first. The area was taken from an
  // enabled frame, so the click is aimed at a real expander and only the disabled context can stop
  // it.
  p.last = p.f.Run(
      [&](Context& g) {
        Context c = g.Disabled();
        c.cs.min = c.cs.max;
        p.rows = componentEvents(*p.u, c);
        componentsView(*p.u, p.rows, nullptr, c);
      },
      testing::click(r));
  EXPECT_FALSE(p.cat("games").Open);
}

TEST(ComponentsPane, LongTitlesAreCutBeforeTheBadgesAndTheSizeColumn) {
  test::SnapBuilder b;
  b.category("", "core", "Core");
  // Wider than any room a row can offer here. The digits added at the end keep the titles distinct
  // but are cut away, so the rows below are found by their sizes, which differ.
  const std::string longTitle(400, 'W');
  b.component("core", "big", longTitle + "1", 10, 2048);  // required, missing: three badges
  b.category("", "games", "Games");
  b.component("games", "plain", longTitle + "2", 10, 20);  // no badge
  b.component("games", "inst", longTitle + "3", 10, 30);   // "Installed"
  b.record("games-inst", 30);
  Pane p(b.snapshot());
  p.click(&p.cat("core").expand);
  p.click(&p.cat("games").expand);
  // 720 - 12 - 84 = 624, so the size column runs from 624 to 708.
  const int sizeLeft = 1200 * 6 / 10 - 12 - 84;  // the size column: 84 wide, 12 in from the tree's edge
  auto title = [&](const std::string& size) -> const DumpItem* {
    const DumpItem* s = testing::findText(p.last, size);
    if (!s) return nullptr;
    EXPECT_NEAR(s->rect.x1, sizeLeft + 84, 1) << size << " at the end of its column";
    for (const DumpItem& d : p.last)
      if (d.kind == DumpItem::Text && d.text.starts_with("WWW") && d.rect.y0 < s->rect.y1 && s->rect.y0 < d.rect.y1)
        return &d;
    return nullptr;
  };
  const DumpItem* withThree = title("2.0 KB");
  const DumpItem* withNone = title("20 B");
  const DumpItem* withOne = title("30 B");
  ASSERT_TRUE(withThree && withNone && withOne);
  // The three bytes are the ellipsis in UTF-8.
  for (const DumpItem* t : {withThree, withNone, withOne}) EXPECT_TRUE(t->text.ends_with("\xE2\x80\xA6")) << "cut";
  // Nothing but the size reaches into the size column.
  for (const DumpItem& d : p.last) {
    if (d.kind == DumpItem::Text && d.rect.x1 > sizeLeft + 1 && d.rect.x0 < 1200 * 6 / 10) {
      EXPECT_TRUE(d.text.ends_with(" B") || d.text.ends_with("KB") || d.text.find(" / ") != std::string::npos) << d.text;
    }
  }
  const DumpItem* installed = testing::findText(p.last, "Installed");
  ASSERT_TRUE(installed);
  EXPECT_LE(withOne->rect.x1, installed->rect.x0);
  // Three badges leave the title less room than one; none of them is dropped for it.
  const DumpItem* willInstall = testing::findText(p.last, "Will be installed");
  ASSERT_TRUE(willInstall && testing::findText(p.last, "Missing") && testing::findText(p.last, "Required"));
  EXPECT_LE(withThree->rect.x1, willInstall->rect.x0);
  EXPECT_LT(withThree->rect.x1, withOne->rect.x1);
  // Without a badge the title must gain at least the room that "Installed" took; space kept for
  // absent badges would make it fail.
  EXPECT_GT(withNone->rect.x1, withOne->rect.x1 + 60) << "no badges: only the size column is kept free";
}

// The whole window at its default width and at its smallest: a row's badges
// come before its title, which takes the room they leave and is cut with an
// ellipsis before any badge goes. Badges go only when they alone exceed the
// label area less the size column: at 760 wide that area is 268 dp, and the
// three badges of a missing required component need 223 of its 184.
TEST(ComponentsPane, BadgesComeBeforeTheTitle) {
  const std::string longTitle = "Marblewick Launcher with every optional piece and a very long name indeed";
  test::SnapBuilder b;
  b.category("", "core", "Core");
  // The first two share a title, so the rows are told apart by their sizes: 200, 300 and 400.
  b.component("core", "launcher", "Marblewick Launcher", 80, 200);  // required, missing
  b.component("core", "engine", "Marblewick Launcher", 80, 300);    // required, installed
  b.component("core", "long", longTitle, 80, 400);                 // required, missing
  b.record("core-engine", 300);
  struct Case {
    ui::Point size;
    std::vector<std::string> missing, installed;
  } cases[] = {
      {{900, 600}, {"Will be installed", "Missing", "Required"}, {"Installed", "Required"}},
      {{760, 500}, {"Will be installed", "Missing"}, {"Installed", "Required"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size.x);
    Pane p(b.snapshot());
    p.f.size = c.size;
    // Set on the node directly, so the single frame below already shows the leaves at the new
    // size; the first frame, run by the constructor, had the default size.
    p.cat("core").Open = true;
    // Lays out the whole window, because the width left to the tree depends on what else the
    // window holds.
    p.last = p.f.Run([&](Context& g) { return layout(*p.u, g); });
    // The texts of the tree row whose size column reads sizeText, left to right.
    auto row = [&](const std::string& sizeText) {
      std::vector<const DumpItem*> out;
      const DumpItem* s = testing::findText(p.last, sizeText);
      if (!s) return out;
      for (const DumpItem& d : p.last)
        if (d.kind == DumpItem::Text && d.rect.y0 < s->rect.y1 && s->rect.y0 < d.rect.y1 && d.rect.x0 >= 168 &&
            d.rect.x1 <= s->rect.x1)
          out.push_back(&d);
      // Sorted by the left edge, so the result does not depend on the order in which title and
      // badges are drawn.
      std::sort(out.begin(), out.end(), [](auto* x, auto* y) { return x->rect.x0 < y->rect.x0; });
      return out;
    };
    auto check = [&](const std::string& sizeText, const std::string& title, const std::vector<std::string>& badges) {
      SCOPED_TRACE(sizeText);
      auto r = row(sizeText);
      // The two extra texts are the title and the size. A failed ASSERT leaves only this lambda,
      // which is why the row is tested for being empty again before front() is used below.
      ASSERT_EQ(r.size(), badges.size() + 2);
      // Whole, or cut with the ellipsis.
      const std::string& t = r.front()->text;
      if (t != title) {
        EXPECT_TRUE(t.ends_with("\xE2\x80\xA6")) << t;
        // Drops the three bytes of the ellipsis and checks that the rest is the true start of the
        // title.
        EXPECT_TRUE(title.starts_with(t.substr(0, t.size() - 3))) << t;
      }
      for (size_t i = 0; i < badges.size(); ++i) EXPECT_EQ(r[i + 1]->text, badges[i]);
      EXPECT_EQ(r.back()->text, sizeText);
      // Nothing overlaps, and the size column (84 wide at the row's end) holds the size alone.
      for (size_t i = 1; i < r.size(); ++i) EXPECT_LE(r[i - 1]->rect.x1, r[i]->rect.x0) << r[i]->text;
      // The last text before the size is a badge; it has to end where the 84 wide column begins.
      EXPECT_LE(r[r.size() - 2]->rect.x1, r.back()->rect.x1 - 84);
    };
    check("200 B", "Marblewick Launcher", c.missing);
    check("300 B", "Marblewick Launcher", c.installed);
    check("400 B", longTitle, c.missing);
    const auto cut = row("400 B");
    ASSERT_FALSE(cut.empty());
    EXPECT_NE(cut.front()->text, longTitle);
  }
}

// ---- Badges, counts and the size column -------------------------------------

TEST(RowBadges, ByChoiceStatusAndPlan) {
  auto snap = fixture();
  auto m = newModel(snap);
  // Filled by hand instead of computed, so the cases test how a badge is chosen from the plan's
  // two lists and nothing of how a plan is made.
  plan::Plan withDeps;
  withDeps.AddedDeps = {"games-extra"};
  withDeps.AddedDependents = {"games-retro-pinball"};
  // want is the choice given to the node, want_ the badges expected for it.
  struct Case {
    std::string id;
    bool want;
    const plan::Plan* p;
    std::vector<badgeSpec> want_;
  };
  const std::vector<Case> cases = {
      {"core-launcher", true, nullptr,
       {{"Will be installed", colBlue}, {"Missing", colAmber}, {"Required", colMuted}}},
      {"core-base", true, nullptr, {{"Installed", colGreen}, {"Required", colMuted}}},
      {"games-arcade", false, nullptr, {{"Will be removed", colAccent}, {"Update available", colAmber}}},
      {"games-arcade", true, nullptr, {{"Update available", colAmber}}},
      {"games-lib", false, nullptr, {{"Will be removed", colAccent}}},
      {"games-extra", false, nullptr, {}},
      {"games-extra", false, &withDeps, {{"Added as dependency", colBlue}}},
      {"games-retro-pinball", true, &withDeps, {{"Also removed", colAccent}}},
      {"games-retro-pinball", true, nullptr, {{"Installed", colGreen}}},
      {"old-x", true, nullptr, {{"Obsolete", colAccent}}},
      {"old-x", false, nullptr, {{"Will be removed", colAccent}, {"Obsolete", colAccent}}},
  };
  for (const Case& c : cases) {
    node& n = *m->comps.at(c.id);
    // Set before the call in each case, because the cases share one model and several reuse a node
    // with the opposite choice.
    n.Want = c.want;
    EXPECT_EQ(rowBadges(n, c.p), c.want_) << c.id << " want=" << c.want;
  }
  // A category gets no badges, with or without a plan.
  EXPECT_THAT(rowBadges(*m->roots[0], &withDeps), IsEmpty());
}

TEST(RowSize, LeavesAndCategories) {
  auto m = newModel(fixture());
  EXPECT_EQ(rowSize(*m->comps.at("games-puzzle")), "2.0 KB");
  EXPECT_EQ(rowSize(*m->comps.at("old-y")), "40 B");
  EXPECT_EQ(rowSize(*m->roots[0]), "1 / 2");
  // The count goes down the whole subtree: pinball and maze lie in nested categories and are part
  // of the 7.
  nodeCounts c = counts(*m->roots[1]);
  EXPECT_EQ(c.leaves, 7);
  EXPECT_EQ(c.installed, 3);
  EXPECT_EQ(c.size, 1000 + 300 + 2048 + 20 + 0 + 700 + 6);
}

TEST(ListDate, UnsetNearAndFarDates) {
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  // Zero seconds, the default value, stands for "no date", so 1 Jan 1970 at midnight cannot be
  // shown as a date.
  EXPECT_EQ(listDate(sys_seconds{}), "");
  EXPECT_EQ(listDate(sys_days{March / 5 / 2024}), "5 Mar 2024");
  // Beyond what a nanosecond clock holds: still the right day.
  EXPECT_EQ(listDate(sys_days{January / 2 / 3000}), "2 Jan 3000");
  // The other end of the range: 64-bit nanoseconds reach about 292 years either side of 1970,
  // roughly 1677 to 2262. Converting this value to such a clock would overflow and give a wrong
  // day.
  EXPECT_EQ(listDate(sys_days{December / 31 / 1600}), "31 Dec 1600");
}

}  // namespace
}  // namespace mw::gui
