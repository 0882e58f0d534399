/*
 * Checks Resolve, Statuses, FilesToDelete and pathKey by comparing exact results, including order
 * and error text. ListBuilder makes a component list in memory, rec makes installed records, and
 * Fixture joins the two into one shared situation that the table rows are written against. Each
 * table row carries a Request and its expected outcome, and the parameterized test resolves it
 * against a fresh Fixture. Plans point into the list and the records, so each test keeps both
 * alive until its last check. The closing test compares cascading removal with a plain, slow walk
 * over pseudo-random dependency graphs.
 */
#include "plan/plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace mw::plan {
namespace {

using manifest::Category;
using manifest::Component;
using manifest::Manifest;
using state::Record;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a list in memory, the way the parser would: full IDs, document order.
class ListBuilder {
 public:
  ListBuilder() : m_(std::make_unique<Manifest>()) {}

  // A category under `parent` (empty: a root); returns its full ID.
  std::string category(const std::string& parent, const std::string& local) {
    // A root's full ID is its local one; below that, the parent's full ID goes in front, so
    // category("games", "arcade") gives "games-arcade".
    std::string id = parent.empty() ? local : parent + "-" + local;
    // The list stores what Keep returns, not the strings of this call, which end when it does.
    Category& c = m_->Categories[m_->Keep(id)];
    c.ID = m_->Keep(id);
    c.LocalID = m_->Keep(local);
    // Takes the text before the first dash. Without a dash, find gives npos and substr returns the
    // whole ID, so the root "core" counts as required just like "core-launcher".
    c.Required = id.substr(0, id.find('-')) == "core";
    if (parent.empty()) {
      // Roots and Items hold addresses of elements inside the list's own maps, so those elements
      // must stay where they are while more are added.
      m_->Roots.push_back(&c);
    } else {
      // The parent must have been added before: operator[] would otherwise make a blank category
      // that no root leads to. An item holds either a category or a component, and the other
      // pointer is null.
      m_->Categories[parent].Items.push_back({&c, nullptr});
    }
    return id;
  }

  // Adds a component under the category whose full ID is `parent`. Dependencies are stored as
  // given and not looked up, so they may name a component that is added later or one that is in no
  // list at all. Calls must come in document order, because each one appends to Order.
  std::string component(const std::string& parent, const std::string& local, const std::string& hash,
                        int64_t download, int64_t install, std::vector<std::string> deps = {}) {
    std::string id = parent + "-" + local;
    Component& c = m_->Components[m_->Keep(id)];
    c.ID = m_->Keep(id);
    c.LocalID = m_->Keep(local);
    c.Hash = m_->Keep(hash);
    c.DownloadSize = download;
    c.InstallSize = install;
    c.Depends = m_->Keep(deps);
    c.Required = id.substr(0, id.find('-')) == "core";
    // This flag is why core-database counts as up to date in the fixture although its recorded
    // hash, ffffffff, differs from the listed 22222222.
    c.NeverOutdate = id == "core-database";
    m_->Categories[parent].Items.push_back({nullptr, &c});
    m_->Order.push_back(c.ID);
    return id;
  }

  // Hands the list over and leaves the builder with a null pointer, so nothing can be added
  // afterwards.
  std::unique_ptr<Manifest> take() { return std::move(m_); }

 private:
  std::unique_ptr<Manifest> m_;
};

// Makes a record with the fields the planner tests use. `size` is what the component took up when
// it was installed and may differ from the list's size; the difference shows up in DiskDelta.
Record rec(const std::string& id, const std::string& hash, int64_t size, std::vector<std::string> deps = {},
           std::vector<std::string> files = {}) {
  Record r;
  r.ID = id;
  r.Hash = hash;
  r.InstallSize = size;
  r.Depends = std::move(deps);
  r.Files = std::move(files);
  return r;
}

// The shared fixture, in document order:
//   core (required):  core-launcher, core-database (never outdated; needs lib-legacy),
//                     core-fonts (needs lib-math)
//   games:            games-arcade-pinball (needs core-launcher, lib-physics),
//                     games-arcade-snake (needs lib-physics), games-puzzle (needs lib-gfx)
//   lib:              lib-physics (needs lib-math), lib-math, lib-gfx (no archive), lib-legacy
//   extras:           extras-music (needs games-arcade-pinball and the unlisted missing-thing),
//                     extras-ghost (needs missing-thing twice), extras-tune (needs lib-math)
// Installed: core-launcher, core-database (other hash), games-arcade-pinball,
// lib-physics, lib-math (outdated: its hash differs only in letter case),
// lib-legacy, and old-tool, which left the list. games-arcade-snake's record is
// broken, so it is not among the readable records.
struct Fixture {
  // Both inputs live here, so a Plan resolved from them can be read only while the fixture exists.
  std::unique_ptr<Manifest> m;
  Records records;

  Fixture() {
    ListBuilder b;
    b.category("", "core");
    b.component("core", "launcher", "11111111", 50, 100);
    b.component("core", "database", "22222222", 5, 10, {"lib-legacy"});
    b.component("core", "fonts", "33333333", 7, 14, {"lib-math"});
    b.category("", "games");
    b.category("games", "arcade");
    b.component("games-arcade", "pinball", "44444444", 40, 80, {"core-launcher", "lib-physics"});
    b.component("games-arcade", "snake", "55555555", 20, 60, {"lib-physics"});
    b.component("games", "puzzle", "66666666", 30, 70, {"lib-gfx"});
    b.category("", "lib");
    b.component("lib", "physics", "77777777", 3, 6, {"lib-math"});
    b.component("lib", "math", "AAAAAAAA", 2, 4);
    // The download size of 999 must not reach a total: the row that installs this together with
    // snake and puzzle expects 20 + 30 = 50 bytes.
    b.component("lib", "gfx", "88888888", 999, 0);
    b.component("lib", "legacy", "99999999", 1, 2);
    b.category("", "extras");
    b.component("extras", "music", "12121212", 9, 18, {"games-arcade-pinball", "missing-thing"});
    // The repeated dependency checks that a dependent gets one warning for an unlisted ID, not one
    // per mention.
    b.component("extras", "ghost", "13131313", 0, 0, {"missing-thing", "missing-thing"});
    b.component("extras", "tune", "14141414", 11, 22, {"lib-math"});
    m = b.take();

    // The key is copied from r.ID before r is moved into the value, because a pair builds its
    // first member first.
    auto add = [&](Record r) { records.emplace(r.ID, std::move(r)); };
    add(rec("core-launcher", "11111111", 100, {},
            {"Launcher/Marblewick.exe", "Launcher/shared.dll", "Manager/mwcm.cfg"}));
    add(rec("core-database", "ffffffff", 8, {"lib-legacy"}, {"Data/db.sqlite"}));
    add(rec("games-arcade-pinball", "44444444", 80, {"core-launcher", "lib-physics"},
            {"Data/Games/pinball.dat", "Data/Playlists/Favorites.json"}));
    add(rec("lib-physics", "77777777", 6, {"lib-math"}, {"Lib/physics.so"}));
    // Recorded with 5 bytes where the list says 4, so an update changes the disk use by 4 - 5 =
    // -1. That -1 recurs in the rows that update lib-math.
    add(rec("lib-math", "aaaaaaaa", 5, {}, {"Lib/math.so"}));
    add(rec("lib-legacy", "99999999", 2, {}, {"Lib/legacy.so"}));
    add(rec("old-tool", "0badf00d", 12, {"lib-physics"}, {"Tools/old.exe", "Launcher/SHARED.DLL"}));
  }
};

// Turns a plan's pointers into IDs in the same order, so that a mismatch prints names and not
// addresses.
std::vector<std::string> ids(const std::vector<const Component*>& cs) {
  std::vector<std::string> out;
  for (const Component* c : cs) out.emplace_back(c->ID);
  return out;
}
std::vector<std::string> ids(const std::vector<const Record*>& rs) {
  std::vector<std::string> out;
  for (const Record* r : rs) out.push_back(r->ID);
  return out;
}

using S = std::vector<std::string>;

// What a successful row expects. Fields left out stay empty or 0 and are compared all the same, so
// an unexpected skip, warning or added dependency fails the row. Rows that expect a refusal leave
// this unread.
struct Want {
  S install{}, update{}, remove{}, addedDeps{}, addedDependents{};
  std::vector<Skip> skipped{};
  S warnings{};
  int64_t download = 0;
  int64_t delta = 0;
};

struct Row {
  const char* name;
  Request req;
  Want want;
  std::string err;  // when set, the refusal's exact text
};

// gtest finds this by argument-dependent lookup, so it has to be in the same namespace as Row.
// Without it, a failure would show the row as raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const std::string kNotInList = ", which is not in the component list; ignoring it";

// Sums are worked out from the fixture's sizes. An install adds the listed size, an update adds
// listed minus recorded, and a removal subtracts the recorded size. For UpdateAll, core-fonts and
// lib-math download 7 + 2 = 9 and change the disk by 14 + (4 - 5) = 13. Cascading from lib-physics
// frees 12 + 80 + 6 = 98. Reinstalling snake counts as an install, because its broken record is
// not among the readable ones, while pinball has a record and becomes an update.
std::vector<Row> rows() {
  // Several rows pin down which refusal wins. Unknown IDs are gathered in the order Install,
  // Update, Remove, Reinstall, with repeats kept. A conflict between explicit requests comes
  // before a required removal. Components picked by UpdateAll do not raise that conflict: lib-math
  // is outdated and also named in Remove, yet the refusal is about core-fonts needing it. AutoDeps
  // renews an outdated dependency of a component that is itself renewed, but leaves it alone for a
  // component that is new.
  return {
      {"install up to date is skipped", {.Install = {"games-arcade-pinball"}},
       {.skipped = {{"games-arcade-pinball", SkipAlreadyInstalled}}}, ""},
      {"install outdated updates", {.Install = {"lib-math"}}, {.update = {"lib-math"}, .download = 2, .delta = -1}, ""},
      {"update skips not installed, missing required and up to date",
       {.Update = {"games-arcade-snake", "core-fonts", "games-arcade-pinball", "core-database"}},
       {.skipped = {{"games-arcade-snake", SkipNotInstalled},
                    {"core-fonts", SkipNotInstalled},
                    {"games-arcade-pinball", SkipUpToDate},
                    {"core-database", SkipUpToDate}}},
       ""},
      {"update of a category",
       {.Update = {"lib"}},
       {.update = {"lib-math"},
        .skipped = {{"lib-physics", SkipUpToDate}, {"lib-gfx", SkipNotInstalled}, {"lib-legacy", SkipUpToDate}},
        .download = 2,
        .delta = -1},
       ""},
      {"reinstall up to date and broken",
       {.Reinstall = {"games-arcade-pinball", "games-arcade-snake"}},
       {.install = {"games-arcade-snake"}, .update = {"games-arcade-pinball"}, .download = 60, .delta = 60},
       ""},
      {"category install adds dependencies first",
       {.Install = {"games"}, .AutoDeps = true},
       {.install = {"games-arcade-snake", "lib-gfx", "games-puzzle"},
        .addedDeps = {"lib-gfx"},
        .skipped = {{"games-arcade-pinball", SkipAlreadyInstalled}},
        .download = 50,
        .delta = 130},
       ""},
      {"component and its category listed once",
       {.Install = {"games-arcade-snake", "games-arcade"}},
       {.install = {"games-arcade-snake"},
        .skipped = {{"games-arcade-pinball", SkipAlreadyInstalled}},
        .download = 20,
        .delta = 60},
       ""},
      {"unknown IDs all at once",
       {.Install = {"nope", "old-tool", "nope"}, .Remove = {"gone"}, .Update = {"games-x"}, .Reinstall = {"old-tool"}},
       {},
       R"(component or category "nope", "old-tool", "nope", "games-x", "gone", "old-tool" does not exist (check the ID with "mwcm list"))"},
      {"remove an ID that left the list", {.Remove = {"old-tool"}}, {.remove = {"old-tool"}, .delta = -12}, ""},
      {"remove not installed is skipped",
       {.Remove = {"games-arcade-snake"}},
       {.skipped = {{"games-arcade-snake", SkipNotInstalled}}},
       ""},
      {"remove required fails even with cascade",
       {.Remove = {"core"}, .CascadeRemove = true},
       {},
       R"(cannot remove required component "core-launcher", "core-database")"},
      {"removing a skipped install is allowed",
       {.Install = {"games-arcade-pinball"}, .Remove = {"games-arcade-pinball"}},
       {.remove = {"games-arcade-pinball"}, .skipped = {{"games-arcade-pinball", SkipAlreadyInstalled}}, .delta = -80},
       ""},
      {"explicit install and removal conflict",
       {.Remove = {"lib"}, .Reinstall = {"lib-math"}},
       {},
       R"(component "lib-math" is both installed and removed by this request)"},
      {"conflict is reported before required removals",
       {.Remove = {"core-launcher", "lib-math"}, .Reinstall = {"lib-math"}},
       {},
       R"(component "lib-math" is both installed and removed by this request)"},
      {"update all installs missing required and updates outdated",
       {.UpdateAll = true},
       {.install = {"core-fonts"}, .update = {"lib-math"}, .download = 9, .delta = 13},
       ""},
      {"update all then removal takes it out again",
       {.Remove = {"lib-math", "lib-physics", "games-arcade-pinball", "old-tool"}, .UpdateAll = true},
       {},
       "cannot remove lib-math: core-fonts is being installed or updated and needs it"},
      {"missing dependency without autodeps",
       {.Install = {"games-puzzle"}},
       {},
       "dependency problem: games-puzzle needs lib-gfx, which is not installed (install it too)"},
      {"new component keeps an outdated dependency",
       {.Install = {"extras-tune"}, .AutoDeps = true},
       {.install = {"extras-tune"}, .download = 11, .delta = 22},
       ""},
      {"renewed component updates an outdated dependency",
       {.Reinstall = {"lib-physics"}, .AutoDeps = true},
       {.update = {"lib-math", "lib-physics"}, .addedDeps = {"lib-math"}, .download = 5, .delta = -1},
       ""},
      {"outdated dependency left alone without autodeps",
       {.Reinstall = {"lib-physics"}},
       {.update = {"lib-physics"}, .download = 3},
       ""},
      {"unlisted dependency warns once per dependent",
       {.Install = {"extras"}, .AutoDeps = true},
       {.install = {"extras-music", "extras-ghost", "extras-tune"},
        .warnings = {"component extras-music depends on missing-thing" + kNotInList,
                     "component extras-ghost depends on missing-thing" + kNotInList},
        .download = 20,
        .delta = 40},
       ""},
      {"dependents block a removal",
       {.Remove = {"lib-physics"}},
       {},
       "dependency problem: lib-physics is needed by games-arcade-pinball (remove that too); "
       "lib-physics is needed by old-tool (remove that too)"},
      {"cascade removes dependents first",
       {.Remove = {"lib-physics"}, .CascadeRemove = true},
       {.remove = {"old-tool", "games-arcade-pinball", "lib-physics"},
        .addedDependents = {"games-arcade-pinball", "old-tool"},
        .delta = -98},
       ""},
      // lib-physics joins in the first walk after games-arcade-pinball was
      // passed, so games-arcade-pinball only joins in the second.
      {"cascade over several walks",
       {.Remove = {"lib-math"}, .CascadeRemove = true},
       {.remove = {"old-tool", "games-arcade-pinball", "lib-physics", "lib-math"},
        .addedDependents = {"lib-physics", "old-tool", "games-arcade-pinball"},
        .delta = -103},
       ""},
      {"cascade refuses a required dependent",
       {.Remove = {"lib-legacy"}, .CascadeRemove = true},
       {},
       R"(cannot remove required component "core-database" (it depends on lib-legacy))"},
      {"required dependent without cascade",
       {.Remove = {"lib-legacy"}},
       {},
       "dependency problem: lib-legacy is needed by core-database (remove that too)"},
      {"removing what an install needs",
       {.Install = {"games-arcade-snake"}, .Remove = {"lib-physics"}, .CascadeRemove = true},
       {},
       "cannot remove lib-physics: games-arcade-snake is being installed or updated and needs it"},
      // The immediate failure wins over problems collected before it.
      {"immediate failure hides collected problems",
       {.Install = {"games-puzzle", "games-arcade-snake"}, .Remove = {"lib-physics"}},
       {},
       "cannot remove lib-physics: games-arcade-snake is being installed or updated and needs it"},
      {"dependency problems of both kinds in order",
       {.Install = {"games-puzzle"}, .Remove = {"lib-legacy"}},
       {},
       "dependency problem: games-puzzle needs lib-gfx, which is not installed (install it too); "
       "lib-legacy is needed by core-database (remove that too)"},
      {"remove deprecated", {.RemoveDeprecated = true}, {.remove = {"old-tool"}, .delta = -12}, ""},
  };
}

class ResolveTable : public ::testing::TestWithParam<Row> {};

TEST_P(ResolveTable, Plans) {
  const Row& row = GetParam();
  // Declared before the result, so it is destroyed after it and the plan's pointers stay valid
  // through the checks.
  Fixture f;
  auto got = Resolve(f.m.get(), f.records, row.req);
  if (!row.err.empty()) {
    // Has to hold before error() is read, and it ends the test at once if a plan came back
    // instead.
    ASSERT_FALSE(got.has_value()) << "expected failure: " << row.err;
    // The message is checked twice, as the error's text and as the payload's Msg, because callers
    // can use either and the two must agree.
    EXPECT_EQ(got.error().Text(), row.err);
    const Error* pe = got.error().As<Error>();
    ASSERT_NE(pe, nullptr) << "refusals carry the planner's error type";
    EXPECT_EQ(pe->Msg, row.err);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const Plan& p = *got;
  const Want& w = row.want;
  EXPECT_EQ(ids(p.Install), w.install);
  EXPECT_EQ(ids(p.Update), w.update);
  EXPECT_EQ(ids(p.Remove), w.remove);
  EXPECT_EQ(p.AddedDeps, w.addedDeps);
  EXPECT_EQ(p.AddedDependents, w.addedDependents);
  EXPECT_EQ(p.Skipped, w.skipped);
  EXPECT_EQ(p.Warnings, w.warnings);
  EXPECT_EQ(p.DownloadBytes, w.download);
  EXPECT_EQ(p.DiskDelta, w.delta);
  // A row with only skips or warnings expects Empty() to be true, as when an up-to-date component
  // is asked for again.
  EXPECT_EQ(p.Empty(), w.install.empty() && w.update.empty() && w.remove.empty());
  // The plan shares the inputs' objects.
  for (const Component* c : p.Install) EXPECT_EQ(c, &f.m->Components.at(c->ID));
  for (const Record* r : p.Remove) EXPECT_EQ(r, &f.records.at(r->ID));
}

// gtest allows only letters, digits and underscores in a case name, so "remove deprecated" becomes
// "remove_deprecated". Names must also stay unique after this: two rows that differ only in
// punctuation would clash.
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  std::string s = info.param.name;
  for (char& c : s) {
    // The cast matters because isalnum is undefined for negative values, which a signed char can
    // hold.
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

INSTANTIATE_TEST_SUITE_P(Fixture, ResolveTable, ::testing::ValuesIn(rows()), rowName);

TEST(Resolve, NoListIsAPlainError) {
  Records none;
  // "x" is in no list either, but the expected text is the one for the null list, so that check
  // has to come before the IDs are looked up.
  auto got = Resolve(nullptr, none, Request{.Install = {"x"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "plan: no component list loaded");
  EXPECT_EQ(got.error().As<Error>(), nullptr);
}

TEST(Resolve, SameInputsSamePlan) {
  Fixture f;
  Request req{.Install = {"games", "extras"}, .Remove = {"lib-legacy"}, .UpdateAll = true, .AutoDeps = true,
              .CascadeRemove = true};
  auto a = Resolve(f.m.get(), f.records, req);
  auto b = Resolve(f.m.get(), f.records, req);
  // Both runs must agree on success or refusal before either side is read.
  ASSERT_EQ(a.has_value(), b.has_value());
  // A refusal carries no plan, so comparing the two texts is all that is left to do.
  if (!a) {
    EXPECT_EQ(a.error().Text(), b.error().Text());
    return;
  }
  EXPECT_EQ(ids(a->Install), ids(b->Install));
  EXPECT_EQ(ids(a->Update), ids(b->Update));
  EXPECT_EQ(ids(a->Remove), ids(b->Remove));
}

// Totals must stop at the limits of int64_t. Two components of the largest size would wrap to -2,
// and the third, of size 1, would then make it -1; the expected total stays at the maximum.
TEST(Resolve, SizesSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  ListBuilder b;
  b.category("", "big");
  b.component("big", "a", "00000001", kMax, kMax);
  b.component("big", "b", "00000002", kMax, kMax);
  b.component("big", "c", "00000003", 1, 1);
  auto m = b.take();
  Records none;
  auto got = Resolve(m.get(), none, Request{.Install = {"big"}});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->DownloadBytes, kMax);
  EXPECT_EQ(got->DiskDelta, kMax);

  Records big;
  big.emplace("gone-a", rec("gone-a", "x", kMax));
  big.emplace("gone-b", rec("gone-b", "x", kMax));
  // The listed components have no records and do not count here. The first removal brings the
  // delta to one above the minimum, and the second would pass it, so the result has to be held at
  // the minimum.
  got = Resolve(m.get(), big, Request{.RemoveDeprecated = true});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->DiskDelta, std::numeric_limits<int64_t>::min());
}

// A dependency cycle among installed components (the parser refuses one in the
// list, but records are whatever was written) must not hang the ordering.
TEST(Resolve, RecordCycleStillOrders) {
  ListBuilder b;
  b.category("", "a");
  b.component("a", "x", "00000001", 1, 1);
  auto m = b.take();
  Records r;
  // The two records need each other, so no order can put both dependents first. The expected order
  // honours old-p needing old-q and gives up the opposite edge.
  r.emplace("old-p", rec("old-p", "h", 1, {"old-q"}));
  r.emplace("old-q", rec("old-q", "h", 1, {"old-p"}));
  auto got = Resolve(m.get(), r, Request{.RemoveDeprecated = true});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_THAT(ids(got->Remove), ElementsAre("old-p", "old-q"));
}

// The parser's list plans like the hand-built one: policy flags and document order come from it.
TEST(Resolve, ParsedList) {
  // games-kart stands before games-tracks, which it needs, so the order of the result must come
  // from the dependency and not from the document.
  const char* xml = R"(<list url="https://example.test/files/">
  <category id="core" title="Core" description="">
    <component id="launcher" title="L" description="" hash="0000000A" install-size="10" download-size="4"/>
  </category>
  <category id="games" title="Games" description="">
    <component id="kart" title="K" description="" hash="0000000B" install-size="20" download-size="8"
               depends="games-tracks core-launcher"/>
    <component id="tracks" title="T" description="" hash="0000000C" install-size="30" download-size="16"/>
  </category>
</list>)";
  auto m = manifest::ParseWithOptions(std::string_view(xml));
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  Records none;
  // UpdateAll brings in core-launcher as a missing required component. It is therefore already
  // planned when games-kart's dependencies are followed, and games-tracks alone is reported as
  // added.
  auto got = Resolve(m->get(), none, Request{.Install = {"games-kart"}, .UpdateAll = true, .AutoDeps = true});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_THAT(ids(got->Install), ElementsAre("core-launcher", "games-tracks", "games-kart"));
  EXPECT_THAT(got->AddedDeps, ElementsAre("games-tracks"));
  // 4 + 8 + 16 bytes to download; on disk the three components take 10 + 20 + 30 = 60.
  EXPECT_EQ(got->DownloadBytes, 28);
  EXPECT_EQ(got->DiskDelta, 60);
  EXPECT_EQ(Statuses(**m, none).at("core-launcher"), MissingRequired);
}

// The result covers the list's components plus the recorded IDs that left it, 13 + 1 here;
// categories get no entry. Snake's unreadable record counts as no record, so it is NotInstalled.
TEST(Statuses, EveryComponentAndRecord) {
  Fixture f;
  std::map<std::string, Status> want = {
      {"core-launcher", UpToDate},
      {"core-database", UpToDate},
      {"core-fonts", MissingRequired},
      {"games-arcade-pinball", UpToDate},
      {"games-arcade-snake", NotInstalled},
      {"games-puzzle", NotInstalled},
      {"lib-physics", UpToDate},
      {"lib-math", UpdateAvailable},
      {"lib-gfx", NotInstalled},
      {"lib-legacy", UpToDate},
      {"extras-music", NotInstalled},
      {"extras-ghost", NotInstalled},
      {"extras-tune", NotInstalled},
      {"old-tool", Obsolete},
  };
  // Comparing whole maps also catches an entry that should not be there.
  EXPECT_EQ(Statuses(*f.m, f.records), want);
}

// ---- FilesToDelete -------------------------------------------------------

struct FilesRow {
  const char* name;
  Request req;
  // Staged component ID to the paths its archive delivers. The ID need not belong to the plan: one
  // row lists core-fonts, which its plan does not touch, and the delivered path is still kept.
  std::map<std::string, std::vector<std::string>> newFiles;
  // Compared in order: files of removed records, then files of updated ones, then the record
  // files.
  S want;
};

// Paths meet by their key, not their spelling. When pinball is renewed, the old
// "Data/Games/pinball.dat" and the delivered "DATA/games/Pinball.dat" both become
// "data/games/pinball.dat", so that file stays and only the playlist is listed. With no delivered
// paths, the old files of an updated record are listed too, unless an unchanged record also has
// them.
std::vector<FilesRow> filesRows() {
  return {
      // Launcher/SHARED.DLL is core-launcher's Launcher/shared.dll in another case.
      {"shared file stays, ignoring case", {.Remove = {"old-tool"}}, {}, {"Tools/old.exe", "Components/old-tool"}},
      // The user file is listed like any other: the execute pipeline keeps it.
      {"update keeps what the new archive delivers",
       {.Reinstall = {"games-arcade-pinball"}},
       {{"games-arcade-pinball", {"DATA/games/Pinball.dat"}}},
       {"Data/Playlists/Favorites.json"}},
      {"update without new files lists all old ones",
       {.Reinstall = {"lib-physics"}},
       {},
       {"Lib/physics.so"}},
      {"new files of other components are kept too",
       {.Remove = {"old-tool"}},
       {{"core-fonts", {"tools/OLD.exe"}}},
       {"Components/old-tool"}},
      {"removals then updates then record files",
       {.Install = {"lib-math"}, .Remove = {"old-tool"}},
       {},
       {"Tools/old.exe", "Lib/math.so", "Components/old-tool"}},
      {"a new install deletes nothing", {.Install = {"games-puzzle"}, .AutoDeps = true}, {}, {}},
  };
}

void PrintTo(const FilesRow& r, std::ostream* os) { *os << r.name; }

class FilesTable : public ::testing::TestWithParam<FilesRow> {};

TEST_P(FilesTable, Lists) {
  const FilesRow& row = GetParam();
  Fixture f;
  // Uses a real plan, so these rows also depend on Resolve sorting each request into updates and
  // removals as the other table expects.
  auto p = Resolve(f.m.get(), f.records, row.req);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(FilesToDelete(f.records, &*p, row.newFiles), row.want);
}

std::string filesRowName(const ::testing::TestParamInfo<FilesRow>& info) {
  std::string s = info.param.name;
  for (char& c : s) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

INSTANTIATE_TEST_SUITE_P(Fixture, FilesTable, ::testing::ValuesIn(filesRows()), filesRowName);

TEST(FilesToDelete, NoPlanNoFiles) {
  // The fixture has records with files, so an empty result comes from the null plan and not from a
  // lack of files.
  Fixture f;
  EXPECT_THAT(FilesToDelete(f.records, nullptr, {}), IsEmpty());
}

TEST(FilesToDelete, EachFileOnceInItsFirstSpelling) {
  Records r;
  // "Data/Ä/x.dat" and old-b's "data/ä/X.DAT" share one key, and the spelling met first is the one
  // reported. "Data/keep.txt" is left out because the record "other", which stays installed, lists
  // it in capitals.
  r.emplace("old-a", rec("old-a", "h", 1, {}, {"Data/Ä/x.dat", "Data/keep.txt"}));
  r.emplace("old-b", rec("old-b", "h", 1, {}, {"data/ä/X.DAT", "data/b.txt"}));
  r.emplace("other", rec("other", "h", 1, {}, {"DATA/KEEP.TXT"}));
  Plan p;
  // The order of this list decides which record's spelling comes first. The pointers lead into r,
  // whose elements do not move.
  p.Remove = {&r.at("old-a"), &r.at("old-b")};
  EXPECT_THAT(FilesToDelete(r, &p, {}),
              ElementsAre("Data/Ä/x.dat", "data/b.txt", "Components/old-a", "Components/old-b"));
}

TEST(FilesToDelete, UpdateWithoutRecordContributesNothing) {
  Fixture f;
  Plan p;
  // With no record there are no old files to compare, so the lookup has to pass over this ID and
  // not fail on it.
  p.Update = {&f.m->Components.at("games-arcade-snake")};  // its record is broken
  EXPECT_THAT(FilesToDelete(f.records, &p, {}), IsEmpty());
}

// Each letter maps to one letter, so "ß" stays as it is and does not become "ss". An empty path
// gives an empty key.
TEST(PathKey, FoldsSeparatorsAndCase) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Data\\Games\\A.DAT", "data/games/a.dat"},
      {"Ünïcode/ÉTÉ/Straße", "ünïcode/été/straße"},
      {"ΣΊΣΥΦΟΣ/Кот", "σίσυφοσ/кот"},  // simple mapping: no final-sigma rule
      {"plain/lower", "plain/lower"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pathKey(c.in), c.want) << c.in;
}

// ---- Cascading removal against the walk done literally -------------------

// Walks the list of IDs again and again as long as a walk adds something.
struct Literal {
  // IDs that joined the removal, in the order they joined; on a refusal, err holds its text and
  // this list is not compared.
  std::vector<std::string> added;
  std::string err;
};

// The reference for cascading removal: slow, but simple enough to check by reading. `install`
// holds the components being renewed and `remove` the IDs asked for. Both are taken by value
// because `remove` grows as dependents join, while the caller's set stays as it was.
Literal literalCascade(const Manifest& m, const Records& records, std::set<std::string> install,
                       std::set<std::string> remove) {
  // What an ID will need once the plan is carried out. A listed component answers with the list's
  // dependencies, without those the list does not have; an ID that left the list answers with what
  // its record says.
  auto depsAfter = [&](const std::string& id) {
    std::vector<std::string> out;
    if (auto it = m.Components.find(id); it != m.Components.end()) {
      for (const auto& d : it->second.Depends) {
        if (m.Components.count(d)) out.emplace_back(d);
      }
    } else if (auto r = records.find(id); r != records.end()) {
      out = r->second.Depends;
    }
    return out;
  };
  // The walk follows document order for listed IDs and then sorted order for the ones that left
  // the list. Refusals and AddedDependents are compared exactly, so this order is part of the
  // expected result.
  std::vector<std::string> walk;
  std::set<std::string> all(install);
  for (const auto& [id, r] : records) all.insert(id);
  for (const auto& id : m.Order) {
    if (all.count(std::string(id))) walk.emplace_back(id);
  }
  for (const auto& id : all) {
    if (!m.Components.count(id)) walk.push_back(id);
  }
  Literal out;
  // Repeats until a walk adds nothing. This ends because a repeated walk has put at least one more
  // ID into `remove`, and the walk has finitely many. Removing lib-math from the fixture adds
  // lib-physics and old-tool in the first walk, and pinball, which stands before lib-physics, in
  // the second.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& id : walk) {
      for (const auto& d : depsAfter(id)) {
        // The second test also keeps an ID from joining twice: once it is in `remove`, its
        // remaining dependencies are passed over.
        if (!remove.count(d) || remove.count(id)) continue;
        // Checked before the required flag, so a required component that is being reinstalled
        // gives this message and not the one below.
        if (install.count(id)) {
          out.err = "cannot remove " + d + ": " + id + " is being installed or updated and needs it";
          return out;
        }
        auto c = m.Components.find(id);
        // An ID that left the list has no required flag any more and can always join the removal.
        if (c != m.Components.end() && c->second.Required) {
          out.err = "cannot remove required component \"" + id + "\" (it depends on " + d + ")";
          return out;
        }
        // Takes effect at once, so IDs later in the same walk already see this one as going.
        remove.insert(id);
        out.added.push_back(id);
        grew = true;
      }
    }
  }
  return out;
}

TEST(Resolve, CascadeMatchesRepeatedWalks) {
  // The fixed seed repeats the same rounds on each run with a given standard library, so the round
  // number in a failure message can be found again.
  std::mt19937 rng(12345);
  for (int round = 0; round < 400; ++round) {
    // Between 4 and 15 components.
    const int n = 4 + static_cast<int>(rng() % 12);
    // Random document order; dependencies point anywhere that keeps the list acyclic.
    std::vector<int> rank(n);
    for (int i = 0; i < n; ++i) rank[i] = i;
    std::shuffle(rank.begin(), rank.end(), rng);
    ListBuilder b;
    b.category("", "c");
    b.category("", "core");
    std::vector<std::string> name(n);
    // About one in six is required, since the builder goes by the "core" prefix. The index keeps
    // the IDs unique.
    for (int i = 0; i < n; ++i) name[i] = (rng() % 6 == 0 ? "core-" : "c-") + std::to_string(i);
    std::vector<std::vector<std::string>> deps(n);
    for (int i = 0; i < n; ++i) {
      // Edges run from i to a smaller j, which rules out cycles. Position in the document comes
      // from `rank` instead, so a dependency may stand before or after the component that needs
      // it.
      for (int j = 0; j < i; ++j) {
        if (rng() % 3 == 0) deps[i].push_back(name[j]);
      }
    }
    std::vector<int> byRank(n);
    // The inverse of `rank`: if rank[2] is 0, component 2 is written first and byRank[0] is 2.
    for (int i = 0; i < n; ++i) byRank[rank[i]] = i;
    for (int k = 0; k < n; ++k) {
      int i = byRank[k];
      // Splits "core-3" into "core" and "3", which the builder joins into the same ID again.
      std::string cat = name[i].substr(0, name[i].find('-'));
      b.component(cat, name[i].substr(name[i].find('-') + 1), "00000000", 1, 1, deps[i]);
    }
    auto m = b.take();
    // Installed: a dependency-closed set (plus some IDs that left the list).
    Records records;
    for (int i = 0; i < n; ++i) {
      bool ok = rng() % 4 != 0;
      // Dependencies have smaller indexes, so this loop has already settled whether they are
      // installed.
      for (const auto& d : deps[i]) ok = ok && records.count(d);
      if (ok) records.emplace(name[i], rec(name[i], "00000000", 1, deps[i]));
    }
    for (int k = 0; k < 2; ++k) {
      if (records.empty()) break;
      // The second round can pick "gone-0", which gives a chain of two IDs that are both missing
      // from the list.
      auto it = std::next(records.begin(), static_cast<long>(rng() % records.size()));
      std::string id = "gone-" + std::to_string(k);
      records.emplace(id, rec(id, "h", 1, {it->first}));
    }
    std::vector<std::string> installedNonRequired, installedAny;
    for (const auto& [id, r] : records) {
      installedAny.push_back(id);
      // rfind with position 0 tests for the prefix alone. Required components are kept out of the
      // removal picks because asking to remove one is refused before any cascade, which the
      // reference does not model.
      if (id.rfind("core-", 0) != 0) installedNonRequired.push_back(id);
    }
    // Also needed for the draws below, which take a remainder by this size.
    if (installedNonRequired.empty()) continue;
    Request req{.CascadeRemove = true};
    std::set<std::string> removeSet, installSet;
    // Both draws may give the same ID. The request then names it twice while the set holds it
    // once, and the result must be the same.
    for (int k = 0; k < 2; ++k) {
      const auto& id = installedNonRequired[rng() % installedNonRequired.size()];
      req.Remove.push_back(id);
      removeSet.insert(id);
    }
    if (rng() % 3 == 0) {
      const auto& id = installedAny[rng() % installedAny.size()];
      // An ID that is also being removed, or that left the list, would be refused for reasons the
      // reference does not cover, so such a draw is dropped.
      if (!removeSet.count(id) && m->Components.count(id)) {
        req.Reinstall.push_back(id);
        installSet.insert(id);
      }
    }
    Literal want = literalCascade(*m, records, installSet, removeSet);
    auto got = Resolve(m.get(), records, req);
    if (!want.err.empty()) {
      ASSERT_FALSE(got.has_value()) << "round " << round;
      EXPECT_EQ(got.error().Text(), want.err) << "round " << round;
    } else {
      ASSERT_TRUE(got.has_value()) << "round " << round << ": " << got.error().Text();
      // Order counts here as well: dependents must be reported in the order in which the repeated
      // walks find them.
      EXPECT_EQ(got->AddedDependents, want.added) << "round " << round;
      // Every removed record comes before each of its removed dependencies.
      std::map<std::string, size_t> at;
      // Position of each removed ID, so that the order can be checked edge by edge; dependencies
      // that stay installed are not in the map and are passed over.
      for (size_t i = 0; i < got->Remove.size(); ++i) at[got->Remove[i]->ID] = i;
      for (const Record* r : got->Remove) {
        for (const auto& d : r->Depends) {
          if (at.count(d)) {
            EXPECT_LT(at[r->ID], at[d]) << "round " << round << ": " << r->ID << " / " << d;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace mw::plan
