// The selection model without a window: the tree of a snapshot, search,
// tri-state check boxes, toggling, the requests of both panes, the plan cache
// and the footer texts.
#include "gui/model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/core.hpp"
#include "gui/testutil_test.hpp"

namespace mw::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::SnapBuilder;

// core:  core-base (installed), core-launcher (required, missing)
// games: games-arcade (update available; needs core-base, games-lib),
//        games-lib (installed), games-puzzle (needs games-lib, games-tools),
//        games-tools (no archive), games-retro: games-retro-pinball (installed; needs games-arcade)
// records no longer in the list: aaa-gone, old-x and old-y (which need each other)
std::shared_ptr<const engine::Snapshot> fixture() {
  SnapBuilder b;
  b.category("", "core", "Core");
  b.component("core", "base", "Base", 50, 100);
  b.component("core", "launcher", "Launcher", 80, 200);
  b.category("", "games", "Games");
  b.component("games", "arcade", "Arcade", 400, 1000, {"core-base", "games-lib"});
  b.component("games", "lib", "Game Library", 120, 300);
  b.component("games", "puzzle", "Puzzle", 200, 500, {"games-lib", "games-tools"});
  b.component("games", "tools", "\xC3\x89" "checs Tools", 0, 0);  // "Échecs Tools", no archive
  b.category("games", "retro", "Retro Classics");
  b.component("games-retro", "pinball", "Pinball Deluxe", 300, 700, {"games-arcade"});
  b.record("core-base", 100);
  // This record differs from its component in its number (900 against 1000) and has a fourth
  // argument. The tests expect it, and no other, to have an update available.
  b.record("games-arcade", 900, {}, "ffffffff");
  b.record("games-lib", 300);
  b.record("games-retro-pinball", 700, {"games-arcade"});
  // These three go in against byte order, so the order aaa-gone, old-x, old-y expected by the
  // tests cannot come from insertion.
  b.record("old-y", 40, {"old-x"});
  b.record("old-x", 30, {"old-y"});
  b.record("aaa-gone", 10);
  return b.snapshot();
}

std::vector<std::string> ids(const std::vector<node*>& ns) {
  std::vector<std::string> out;
  for (const node* n : ns) out.push_back(n->ID);
  return out;
}

std::vector<std::string> compIDs(const std::vector<const manifest::Component*>& cs) {
  std::vector<std::string> out;
  for (const auto* c : cs) out.emplace_back(c->ID);
  return out;
}

std::vector<std::string> recIDs(const std::vector<const state::Record*>& rs) {
  std::vector<std::string> out;
  for (const auto* r : rs) out.push_back(r->ID);
  return out;
}

// at() throws for an unknown ID, so a misspelt one fails the test instead of adding a null entry
// as operator[] would.
node& leaf(model& m, const std::string& id) { return *m.comps.at(id); }

// Searches the node storage because comps holds leaves and no categories. The reference is valid
// as long as the model lives.
node& category(model& m, const std::string& id) {
  for (auto& n : m.all)
    if (n->IsCat && n->ID == id) return *n;
  throw std::runtime_error("no category " + id);
}

// ---- Building --------------------------------------------------------------

TEST(NewModel, TreeStatusesChoicesAndTheObsoleteGroup) {
  auto m = newModel(fixture());
  // An assertion rather than an expectation, because the lines below index the roots.
  ASSERT_EQ(m->roots.size(), 3u);
  EXPECT_EQ(m->roots[0]->ID, "core");
  EXPECT_EQ(m->roots[1]->ID, "games");
  const node& g = *m->roots[2];
  // The length must be given: built from the bare literal, the string would end at its leading
  // zero byte and be empty. Nine is the zero byte plus the eight letters.
  EXPECT_EQ(g.ID, std::string("\0obsolete", 9));
  EXPECT_EQ(g.ID.size(), 9u);
  EXPECT_EQ(g.Title, "Obsolete components");
  EXPECT_EQ(g.Desc,
            "These components are installed but no longer in the component list. Uncheck them to remove them.");
  EXPECT_TRUE(g.IsCat);
  EXPECT_TRUE(g.Open);
  EXPECT_EQ(g.Depth, 0);
  EXPECT_THAT(ids(g.Kids), ElementsAre("aaa-gone", "old-x", "old-y"));  // byte order
  for (const node* o : g.Kids) {
    EXPECT_EQ(o->Title, o->ID);
    EXPECT_EQ(o->Desc, "This component is no longer offered and can be removed.");
    EXPECT_EQ(o->Comp, nullptr);
    ASSERT_NE(o->Rec, nullptr);
    EXPECT_EQ(o->Status, plan::Obsolete);
    EXPECT_EQ(o->Parent, &g);
    EXPECT_EQ(o->Depth, 1);
    EXPECT_TRUE(o->Want);
    // Locking needs a required list component, and these nodes have no Comp.
    EXPECT_FALSE(o->locked());
  }

  const node& games = *m->roots[1];
  EXPECT_FALSE(games.Open);
  EXPECT_THAT(ids(games.Kids), ElementsAre("games-arcade", "games-lib", "games-puzzle", "games-tools", "games-retro"));
  const node& pinball = leaf(*m, "games-retro-pinball");
  // Roots have depth 0, so games is 0, games-retro is 1 and pinball is 2.
  EXPECT_EQ(pinball.Depth, 2);
  EXPECT_EQ(pinball.Parent->ID, "games-retro");
  EXPECT_EQ(pinball.Parent->Parent, &games);

  struct Case {
    std::string id;
    plan::Status st;
    bool want, locked;
  };
  // Covers each status a listed leaf has in the fixture. The missing launcher is wanted without a
  // record because it is required, while puzzle starts unwanted.
  for (const Case& c : std::vector<Case>{
           {"core-base", plan::UpToDate, true, true},
           {"core-launcher", plan::MissingRequired, true, true},
           {"games-arcade", plan::UpdateAvailable, true, false},
           {"games-lib", plan::UpToDate, true, false},
           {"games-puzzle", plan::NotInstalled, false, false},
           {"games-retro-pinball", plan::UpToDate, true, false},
       }) {
    const node& n = leaf(*m, c.id);
    EXPECT_EQ(n.Status, c.st) << c.id;
    EXPECT_EQ(n.Want, c.want) << c.id;
    EXPECT_EQ(n.locked(), c.locked) << c.id;
    // A listed leaf has a record exactly when its status says it is installed, so both missing
    // statuses must come with a null Rec.
    EXPECT_EQ(n.Rec != nullptr, n.Status == plan::UpToDate || n.Status == plan::UpdateAvailable) << c.id;
  }

  // Dependents are listed in the order the tree is built: arcade comes before puzzle in the games
  // category.
  EXPECT_THAT(m->neededBy.at("games-lib"), ElementsAre("games-arcade", "games-puzzle"));
  EXPECT_THAT(m->neededBy.at("games-arcade"), ElementsAre("games-retro-pinball"));
  EXPECT_FALSE(m->neededBy.contains("old-x"));  // obsolete records add nothing
  EXPECT_EQ(m->selected, nullptr);
  // Building the model does not run the planner; the cache entry has neither plan nor error until
  // plan is called.
  EXPECT_FALSE(m->plans[0].p || m->plans[0].err);
}

TEST(NewModel, UpdateRowsAndTheirCount) {
  auto m = newModel(fixture());
  std::vector<std::pair<std::string, bool>> rows;
  for (const updRow& r : m->updates) rows.emplace_back(r.n->ID, r.checked);
  // Core precedes games in the list's order, so the launcher leads. The obsolete rows follow in
  // byte order, unchecked.
  EXPECT_THAT(rows, ElementsAre(std::pair<std::string, bool>{"core-launcher", true},
                                std::pair<std::string, bool>{"games-arcade", true},
                                std::pair<std::string, bool>{"aaa-gone", false},
                                std::pair<std::string, bool>{"old-x", false},
                                std::pair<std::string, bool>{"old-y", false}));
  // Five rows, but the three unchecked obsolete ones do not count.
  EXPECT_EQ(m->updateCount(), 2);
  // Row 3 is old-x; checking it makes the count 2 + 1.
  m->updates[3].checked = true;
  EXPECT_EQ(m->updateCount(), 3);
  m->updates[0].checked = false;  // an unticked update still counts
  EXPECT_EQ(m->updateCount(), 3);
}

// The single record matches its component, so there is neither an obsolete record nor an update,
// and the pane stays empty.
TEST(NewModel, NoObsoleteGroupWhenEveryRecordIsListed) {
  SnapBuilder b;
  b.category("", "games", "Games");
  b.component("games", "arcade", "Arcade", 1, 1);
  b.record("games-arcade", 1);
  auto m = newModel(b.snapshot());
  EXPECT_THAT(ids(m->roots), ElementsAre("games"));
  EXPECT_THAT(m->updates, IsEmpty());
  EXPECT_EQ(m->updateCount(), 0);
}

TEST(NewModel, TitleOfAnIDWithoutLeafIsTheID) {
  // Three cases: a listed leaf with a title of its own, an obsolete leaf whose title is its ID,
  // and an ID with no leaf at all.
  auto m = newModel(fixture());
  EXPECT_EQ(m->title("games-arcade"), "Arcade");
  EXPECT_EQ(m->title("aaa-gone"), "aaa-gone");
  EXPECT_EQ(m->title("nowhere"), "nowhere");
}

// ---- Search and rows -------------------------------------------------------

TEST(Search, RowsForTexts) {
  auto m = newModel(fixture());
  const std::string g("\0obsolete", 9);
  struct Case {
    std::string q;
    std::vector<std::string> want;
  };
  // The texts are passed in lower case, as matches requires; rows does not convert them. The
  // expected lists include the order, parents before children.
  for (const Case& c : std::vector<Case>{
           // Closed list categories, the open obsolete group.
           {"", {"core", "games", g, "aaa-gone", "old-x", "old-y"}},
           {"obsolete", {g, "aaa-gone", "old-x", "old-y"}},
           // One leaf matches: it and the categories above it, nothing else.
           {"pinball", {"games", "games-retro", "games-retro-pinball"}},
           // A category's ID matches: everything below it.
           {"games-retro", {"games", "games-retro", "games-retro-pinball"}},
           // Titles without regard to case, beyond ASCII too.
           {lowerText("PINBALL deluxe"), {"games", "games-retro", "games-retro-pinball"}},
           {lowerText("\xC3\x89" "CHECS"), {"games", "games-tools"}},
           // A category's title: its whole subtree, expanded.
           {"retro classics", {"games", "games-retro", "games-retro-pinball"}},
           {"games",
            {"games", "games-arcade", "games-lib", "games-puzzle", "games-tools", "games-retro",
             "games-retro-pinball"}},
           {"nothing like this", {}},
       }) {
    EXPECT_EQ(ids(m->rows(c.q)), c.want) << c.q;
  }
}

TEST(Search, OpenCategoriesShowTheirChildren) {
  auto m = newModel(fixture());
  // Opening one level is not enough to reach pinball: games-retro now shows as a row but is itself
  // still closed.
  category(*m, "games").Open = true;
  EXPECT_THAT(ids(m->rows("")), ElementsAre("core", "games", "games-arcade", "games-lib", "games-puzzle",
                                            "games-tools", "games-retro", std::string("\0obsolete", 9), "aaa-gone",
                                            "old-x", "old-y"));
  category(*m, "games-retro").Open = true;
  EXPECT_THAT(ids(m->rows("")), ::testing::Contains("games-retro-pinball"));
}

TEST(Search, LowerText) {
  EXPECT_EQ(lowerText("ABC xyz"), "abc xyz");
  // Letters outside ASCII change too: the two-byte forms of the accented E and of omega turn into
  // their lower-case counterparts.
  EXPECT_EQ(lowerText("\xC3\x89T\xC3\x89 \xCE\xA9"), "\xC3\xA9t\xC3\xA9 \xCF\x89");  // ÉTÉ Ω
  EXPECT_EQ(lowerText("A\xFF"), "a\xFF");  // invalid UTF-8 kept
}

TEST(Search, ShownLeavesCountMatchesAboveTheNode) {
  auto m = newModel(fixture());
  // "games" matches an ancestor of games-retro: all its leaves pass.
  EXPECT_THAT(ids(shown(category(*m, "games-retro"), "games")), ElementsAre("games-retro-pinball"));
  // Here the match lies below the node, so just that leaf passes and its cousins do not.
  EXPECT_THAT(ids(shown(category(*m, "games"), "pinball")), ElementsAre("games-retro-pinball"));
  EXPECT_THAT(ids(shown(category(*m, "games"), "")),
              ElementsAre("games-arcade", "games-lib", "games-puzzle", "games-tools", "games-retro-pinball"));
  // Neither the leaf nor its category matches, so a leaf asked about itself can give an empty
  // list.
  EXPECT_THAT(ids(shown(leaf(*m, "games-lib"), "pinball")), IsEmpty());
  EXPECT_THAT(ids(shown(leaf(*m, "games-lib"), "")), ElementsAre("games-lib"));
  // leaves() ignores any search and gives the same list as shown() with an empty text.
  EXPECT_THAT(ids(category(*m, "games").leaves()),
              ElementsAre("games-arcade", "games-lib", "games-puzzle", "games-tools", "games-retro-pinball"));
}

// ---- Tri-state and toggling ------------------------------------------------

TEST(Toggle, CategoryTicksAllOrUnticksAllShownLeaves) {
  auto m = newModel(fixture());
  node& games = category(*m, "games");
  // Three of the five leaves are on: arcade, lib and pinball. No plan has been made in this test,
  // so on() is simply Want.
  EXPECT_EQ(m->state(games, ""), 1);  // puzzle and tools are off
  // From the mixed state a click ticks everything; from the full state the next one clears
  // everything.
  m->toggle(games, "");
  EXPECT_EQ(m->state(games, ""), 2);
  for (node* l : games.leaves()) EXPECT_TRUE(l->Want) << l->ID;
  m->toggle(games, "");
  EXPECT_EQ(m->state(games, ""), 0);
  for (node* l : games.leaves()) EXPECT_FALSE(l->Want) << l->ID;

  // With a search only the shown leaves change.
  m->toggle(games, "pinball");
  // The click reached pinball alone, and its state over the shown leaves is 1 of 1, hence 2. Over
  // all five leaves it is a mix.
  EXPECT_TRUE(leaf(*m, "games-retro-pinball").Want);
  EXPECT_EQ(m->state(games, "pinball"), 2);
  EXPECT_EQ(m->state(games, ""), 1);
  // pinball re-ticked its installed dependencies on the way.
  EXPECT_TRUE(leaf(*m, "games-arcade").Want);
  EXPECT_TRUE(leaf(*m, "games-lib").Want);
  // Puzzle stays off: it is neither shown by the search nor a dependency of pinball.
  EXPECT_FALSE(leaf(*m, "games-puzzle").Want);
}

TEST(Toggle, LockedLeavesKeepTheirChoice) {
  auto m = newModel(fixture());
  node& core = category(*m, "core");
  EXPECT_FALSE(canToggle(core, ""));
  // The launcher is not installed, yet it counts as on because a required component is wanted from
  // the start.
  EXPECT_EQ(m->state(core, ""), 2);
  // The category is full, so this click tries to clear it. The refusal sits in set, which is why
  // the direct call and the leaf click below end the same way.
  m->toggle(core, "");
  m->set(leaf(*m, "core-base"), false);
  m->toggle(leaf(*m, "core-launcher"), "");
  EXPECT_TRUE(leaf(*m, "core-base").Want);
  EXPECT_TRUE(leaf(*m, "core-launcher").Want);
  EXPECT_TRUE(canToggle(category(*m, "games"), ""));
  EXPECT_TRUE(canToggle(*m->roots[2], ""));  // obsolete leaves are never locked
}

TEST(Toggle, CategoryWithoutShownLeafHasStateZero) {
  // No title or ID under core contains the text, so no leaf is shown. The state must then be 0 and
  // not 2, and there is nothing to toggle.
  auto m = newModel(fixture());
  EXPECT_EQ(m->state(category(*m, "core"), "pinball"), 0);
  EXPECT_FALSE(canToggle(category(*m, "core"), "pinball"));
}

TEST(Toggle, TickingReticksInstalledDependenciesOnly) {
  auto m = newModel(fixture());
  // Each leaf is cleared by its own call, as unticking does not reach dependencies or dependents.
  for (const char* id : {"games-retro-pinball", "games-arcade", "games-lib"}) m->set(leaf(*m, id), false);
  // The walk goes from pinball to arcade and from there to games-lib. It skips core-base, which is
  // still wanted.
  m->set(leaf(*m, "games-retro-pinball"), true);
  EXPECT_TRUE(leaf(*m, "games-arcade").Want);  // installed dependency
  EXPECT_TRUE(leaf(*m, "games-lib").Want);     // and its installed dependency
  // Of puzzle's two dependencies, games-lib is wanted again by now and games-tools has no record,
  // so this call changes puzzle alone.
  m->set(leaf(*m, "games-puzzle"), true);
  EXPECT_FALSE(leaf(*m, "games-tools").Want);  // not installed: the plan adds it

  // Records that need each other: the walk ends.
  m->set(leaf(*m, "old-x"), false);
  // Both must be off for the cycle to be walked. Ticking old-x marks it and visits old-y, which
  // finds old-x already wanted and stops.
  m->set(leaf(*m, "old-y"), false);
  m->set(leaf(*m, "old-x"), true);
  EXPECT_TRUE(leaf(*m, "old-y").Want);
}

TEST(Toggle, AddedDependencyCannotBeClickedAwayAndGoesWithItsDependent) {
  auto m = newModel(fixture());
  node& puzzle = leaf(*m, "games-puzzle");
  node& tools = leaf(*m, "games-tools");
  m->toggle(puzzle, "");
  // Must be asked for before the checks below, since on() learns about added dependencies from the
  // cached plan and not from the click.
  auto [p, err] = m->plan(ViewComponents);
  ASSERT_TRUE(p) << err.Text();
  EXPECT_THAT(p->AddedDeps, ElementsAre("games-tools"));
  EXPECT_TRUE(m->on(tools));
  EXPECT_FALSE(tools.Want);
  // The single leaf is on through the plan, so the box shows as full although the user never chose
  // it.
  EXPECT_EQ(m->state(tools, ""), 2);
  m->toggle(tools, "");  // on only as an added dependency: nothing happens
  EXPECT_FALSE(tools.Want);
  EXPECT_TRUE(m->on(tools));

  // Puzzle is on by the user's own choice, so this click does clear it. The plan has to be fetched
  // again before tools shows as off.
  m->toggle(puzzle, "");
  auto [p2, err2] = m->plan(ViewComponents);
  ASSERT_TRUE(p2) << err2.Text();
  EXPECT_THAT(p2->AddedDeps, IsEmpty());
  EXPECT_FALSE(m->on(tools));
}

TEST(Toggle, DependentRemovedByThePlanIsKeptByClickingIt) {
  auto m = newModel(fixture());
  node& arcade = leaf(*m, "games-arcade");
  node& pinball = leaf(*m, "games-retro-pinball");
  // Pinball needs arcade and is still wanted, so the plan has to add it to the removals.
  m->toggle(arcade, "");
  EXPECT_FALSE(arcade.Want);
  auto [p, err] = m->plan(ViewComponents);
  ASSERT_TRUE(p) << err.Text();
  EXPECT_THAT(p->AddedDependents, ElementsAre("games-retro-pinball"));
  // The two differ on purpose: the box shows what the plan will do, while the user's choice is
  // kept for when arcade comes back.
  EXPECT_FALSE(m->on(pinball));
  EXPECT_TRUE(pinball.Want);

  m->toggle(pinball, "");  // set to true: re-ticks arcade
  EXPECT_TRUE(pinball.Want);
  EXPECT_TRUE(arcade.Want);
  // The request is built from Want and the records, not from the cached plan, so it is up to date
  // without resolving again.
  EXPECT_THAT(m->treeRequest().Remove, IsEmpty());
}

// ---- Requests and the plan cache -------------------------------------------

TEST(Requests, RequiredMissingComponentIsInBothPanesFromTheStart) {
  auto m = newModel(fixture());
  // Nobody has clicked yet. The launcher is in the request because it is wanted and has no record.
  plan::Request tree = m->treeRequest();
  EXPECT_THAT(tree.Install, ElementsAre("core-launcher"));
  EXPECT_THAT(tree.Remove, IsEmpty());
  EXPECT_THAT(tree.Update, IsEmpty());
  EXPECT_TRUE(tree.AutoDeps);
  EXPECT_TRUE(tree.CascadeRemove);
  // Flags the model does not set must keep their false defaults.
  EXPECT_FALSE(tree.UpdateAll || tree.RemoveDeprecated);

  auto [p, err] = m->plan(ViewComponents);
  ASSERT_TRUE(p) << err.Text();
  EXPECT_NE(summary(p, false).first, "No changes selected");
  EXPECT_THAT(compIDs(p->Install), ElementsAre("core-launcher"));

  // The available update of arcade appears here and not in the tree's request, which leaves its
  // update list empty.
  plan::Request upd = m->updatesRequest();
  EXPECT_THAT(upd.Install, ElementsAre("core-launcher"));
  EXPECT_THAT(upd.Update, ElementsAre("games-arcade"));
  EXPECT_THAT(upd.Remove, IsEmpty());
  EXPECT_TRUE(upd.AutoDeps);
  // Unlike the Components pane, this pane does not ask for dependents to be removed along.
  EXPECT_FALSE(upd.CascadeRemove);
  auto [up, uerr] = m->plan(ViewUpdates);
  ASSERT_TRUE(up) << uerr.Text();
  EXPECT_THAT(compIDs(up->Install), ElementsAre("core-launcher"));
  EXPECT_THAT(compIDs(up->Update), ElementsAre("games-arcade"));
}

TEST(Requests, TreeOrderWithObsoleteLeavesLast) {
  auto m = newModel(fixture());
  // The calls jump between obsolete and listed leaves, yet the request follows the tree, which has
  // the obsolete group as its last root.
  m->set(leaf(*m, "old-x"), false);
  m->set(leaf(*m, "games-retro-pinball"), false);
  m->set(leaf(*m, "games-puzzle"), true);
  m->set(leaf(*m, "aaa-gone"), false);
  plan::Request req = m->treeRequest();
  EXPECT_THAT(req.Install, ElementsAre("core-launcher", "games-puzzle"));
  EXPECT_THAT(req.Remove, ElementsAre("games-retro-pinball", "aaa-gone", "old-x"));
}

TEST(Requests, UpdatesRequestByRowStatus) {
  auto m = newModel(fixture());
  // The launcher and arcade rows start checked and the three obsolete ones unchecked, so flipping
  // all of them leaves just the removals.
  for (updRow& r : m->updates) r.checked = !r.checked;  // only the obsolete rows
  plan::Request req = m->updatesRequest();
  EXPECT_THAT(req.Install, IsEmpty());
  EXPECT_THAT(req.Update, IsEmpty());
  EXPECT_THAT(req.Remove, ElementsAre("aaa-gone", "old-x", "old-y"));
  auto [p, err] = m->plan(ViewUpdates);
  ASSERT_TRUE(p) << err.Text();
  // Compared without order: old-x and old-y need each other, and the test does not depend on which
  // of them the planner puts first.
  EXPECT_THAT(recIDs(p->Remove), ::testing::UnorderedElementsAre("aaa-gone", "old-x", "old-y"));
  EXPECT_EQ(summary(p, true).first, "Remove 3 obsolete");
}

TEST(Requests, NoCheckedUpdateRowGivesAnEmptyPlan) {
  auto m = newModel(fixture());
  // The request's lists are then as empty as those of an unused cache entry. The planner must
  // still run once, so that the caller gets an empty plan and not a null one.
  for (updRow& r : m->updates) r.checked = false;
  auto [p, err] = m->plan(ViewUpdates);
  ASSERT_TRUE(p) << err.Text();
  EXPECT_TRUE(p->Empty());
  EXPECT_EQ(summary(p, true), (std::pair<std::string, std::string>{"No changes selected", ""}));
}

TEST(PlanCache, OneEntryPerPane) {
  auto m = newModel(fixture());
  // Only how often the planner runs matters here, not the plans.
  (void)m->plan(ViewComponents);
  (void)m->plan(ViewComponents);
  (void)m->plan(ViewComponents);  // frames without a change
  // The first call fills the entry and the next two find the same ID lists.
  EXPECT_EQ(m->resolveCount, 1);
  (void)m->plan(ViewUpdates);
  (void)m->plan(ViewComponents);
  // One run per pane: the Updates call adds the second, and the Components entry is still there
  // afterwards.
  EXPECT_EQ(m->resolveCount, 2);  // the panes do not push each other out

  node& puzzle = leaf(*m, "games-puzzle");
  // Ticking puzzle puts its ID in the install list, so the next call resolves again; unticking it
  // changes the list once more. That is 2 + 2 runs.
  m->toggle(puzzle, "");
  (void)m->plan(ViewComponents);
  m->toggle(puzzle, "");
  (void)m->plan(ViewComponents);  // changed back: one entry only, so the planner runs again
  EXPECT_EQ(m->resolveCount, 4);
  (void)m->plan(ViewComponents);
  EXPECT_EQ(m->resolveCount, 4);

  // Flipping a row that is not checked into the request and out again.
  m->updates[2].checked = true;
  (void)m->plan(ViewUpdates);
  m->updates[2].checked = false;
  (void)m->plan(ViewUpdates);
  // Row 2 is aaa-gone: checking it adds a removal and unchecking takes it out, two changed
  // requests on top of 4.
  EXPECT_EQ(m->resolveCount, 6);
}

TEST(PlanCache, PlannerErrorIsCachedAndTheTreeShowsTheChoices) {
  auto m = newModel(fixture());
  // Installing puzzle while removing the library it needs.
  m->set(leaf(*m, "games-puzzle"), true);
  // Has to come after puzzle is ticked, because ticking puzzle would tick its installed library
  // again.
  m->set(leaf(*m, "games-lib"), false);
  auto [p, err] = m->plan(ViewComponents);
  EXPECT_EQ(p, nullptr);
  ASSERT_TRUE(err);
  // The planner's own error type must survive the way through the cache.
  EXPECT_NE(err.As<plan::Error>(), nullptr);
  EXPECT_EQ(m->resolveCount, 1);
  auto [p2, err2] = m->plan(ViewComponents);
  EXPECT_EQ(p2, nullptr);
  // The second call returns the stored error, and the unchanged count below shows that the planner
  // was not asked again.
  EXPECT_TRUE(err2.Is(err));
  EXPECT_EQ(m->resolveCount, 1);
  // Without a plan, on() is the user's choice: no added dependency shows.
  EXPECT_FALSE(m->on(leaf(*m, "games-tools")));
  // Installed but unticked: without a plan the record plays no part in the answer.
  EXPECT_FALSE(m->on(leaf(*m, "games-lib")));
  EXPECT_TRUE(m->on(leaf(*m, "games-puzzle")));
}

// ---- Texts -----------------------------------------------------------------

plan::Plan counted(int install, int update, int remove, int deps, int dependents) {
  // Static because the returned plan holds pointers to them. One object can stand for every entry,
  // as the summary just counts.
  static const manifest::Component c;
  static const state::Record r;
  plan::Plan p;
  p.Install.assign(install, &c);
  p.Update.assign(update, &c);
  p.Remove.assign(remove, &r);
  // The added lists are filled independently of the install and remove counts, so a case can
  // combine numbers that a real plan might not.
  for (int i = 0; i < deps; ++i) p.AddedDeps.push_back("d" + std::to_string(i));
  for (int i = 0; i < dependents; ++i) p.AddedDependents.push_back("e" + std::to_string(i));
  return p;
}

TEST(Summary, Lines) {
  struct Case {
    plan::Plan p;
    bool updates;
    std::string want;
  };
  // The first case traces as "install 3 (incl. 2 dependencies)" and "remove 1 (incl. 1
  // dependent)", joined by a comma and then capitalised. The third has dependents that the Updates
  // wording leaves out, and the last has added IDs but nothing to do, which still counts as no
  // change.
  for (const Case& c : std::vector<Case>{
           {counted(3, 0, 1, 2, 1), false, "Install 3 (incl. 2 dependencies), remove 1 (incl. 1 dependent)"},
           {counted(1, 4, 2, 0, 0), true, "Install 1, update 4, remove 2 obsolete"},
           {counted(1, 4, 2, 0, 3), true, "Install 1, update 4, remove 2 obsolete"},
           {counted(1, 0, 0, 1, 0), false, "Install 1 (incl. 1 dependency)"},
           {counted(0, 2, 0, 0, 0), false, "Update 2"},
           {counted(0, 0, 5, 0, 4), false, "Remove 5 (incl. 4 dependents)"},
           {counted(0, 0, 2, 0, 0), false, "Remove 2"},
           {counted(0, 0, 0, 2, 2), false, "No changes selected"},
       }) {
    EXPECT_EQ(summary(&c.p, c.updates).first, c.want);
  }
  EXPECT_EQ(summary(nullptr, false), (std::pair<std::string, std::string>{"No changes selected", ""}));
}

TEST(Summary, SizesLine) {
  struct Case {
    int64_t download, delta;
    std::string want;
  };
  // Sizes use steps of 1024: 1536 / 1024 is 1.5 KB, while 512 stays in bytes. The disk change
  // carries its sign, and a zero on either side drops that part together with the separator.
  for (const Case& c : std::vector<Case>{
           {1536, 2048, "Download 1.5 KB  \xC2\xB7  Disk space +2.0 KB"},
           {0, -1536, "Disk space -1.5 KB"},
           {512, 0, "Download 512 B"},
           {0, 0, ""},
       }) {
    // One install keeps the plan from being empty; summary would otherwise return before it
    // reaches the sizes.
    plan::Plan p = counted(1, 0, 0, 0, 0);
    p.DownloadBytes = c.download;
    p.DiskDelta = c.delta;
    EXPECT_EQ(sizes(p), c.want);
    EXPECT_EQ(summary(&p, false).second, c.want);
  }
}

TEST(WhoNeeds, PrefersAComponentTheUserChose) {
  SnapBuilder b;
  b.category("", "g", "G");
  b.component("g", "lib", "Lib", 1, 1);
  b.component("g", "mid", "Middle", 1, 1, {"g-lib"});
  b.component("g", "app", "App", 1, 1, {"g-mid", "g-lib"});
  b.component("g", "other", "Other", 1, 1);
  auto m = newModel(b.snapshot());
  // The user picks g-app alone. It needs g-mid and g-lib, and g-mid needs g-lib as well, so g-lib
  // has two possible answers.
  m->set(leaf(*m, "g-app"), true);
  auto [p, err] = m->plan(ViewComponents);
  ASSERT_TRUE(p) << err.Text();
  // Both must be added dependencies, or the first pass would have nothing to skip and the check
  // below would prove nothing.
  ASSERT_THAT(p->AddedDeps, ::testing::UnorderedElementsAre("g-lib", "g-mid"));
  // g-mid comes first in the plan and needs g-lib, but is itself an added dependency.
  EXPECT_EQ(m->whoNeeds(*p, "g-lib"), "App");
  EXPECT_EQ(m->whoNeeds(*p, "g-mid"), "App");
  // No planned component depends on g-other, so both passes end without a name.
  EXPECT_EQ(m->whoNeeds(*p, "g-other"), "");

  // Only added dependencies need it: the second pass takes one of them.
  plan::Plan q;
  // Built by hand so that g-app is absent. The pointer refers to the component in the snapshot
  // that m keeps alive.
  q.Install = {&m->snap->Manifest->Components.at("g-mid")};
  q.AddedDeps = {"g-mid", "g-lib"};
  // g-mid is skipped in the first pass as an added dependency and accepted in the second.
  EXPECT_EQ(m->whoNeeds(q, "g-lib"), "Middle");
}

}  // namespace
}  // namespace mw::gui
