/*
 * Runs whole changes against a test server and a folder of their own, then judges Execute by what
 * it leaves behind: result, error, files, records, cached archives, log and events. A typical test
 * describes its components, lets the fixture serve them as a list, opens an engine on the folder,
 * makes a plan and executes it. Trouble comes in through the server, which can fail or delay
 * requests, through the hooks, and through seams for free space, waiting, renaming and commit
 * steps. The last two tests check the hook defaults and the size text without a fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "engine/engine.hpp"
#include "engine/testutil_test.hpp"
#include "state/state.hpp"
#include "txn/txn.hpp"

namespace mw::engine {
namespace {

using namespace test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Records every event, for checks of order and kind.
struct Recorder {
  std::mutex mu;  // guards events
  std::vector<Event> events;
  // The returned hook captures this, so the recorder must stay where it is and outlive the call
  // that uses the hooks. OnError and OnLocked stay empty here; a test that needs them sets them on
  // the returned value.
  Hooks hooks() {
    Hooks h;
    h.Progress = [this](const Event& e) {
      std::lock_guard l(mu);
      events.push_back(e);
    };
    return h;
  }
  // Returns the IDs in the order the events arrived. Events that carry no ID, such as EventApply,
  // give empty strings, so for those only the count says something.
  std::vector<std::string> kinds(EventKind k) {
    std::lock_guard l(mu);
    std::vector<std::string> ids;
    for (const Event& e : events) {
      if (e.Kind == k) ids.push_back(e.ID);
    }
    return ids;
  }
};

// Member order matters: dir takes its list URL from srv, so srv has to be built first. Destruction
// runs the other way round, so the engine is gone before the folder and the server are.
struct Fixture {
  Server srv;
  Folder dir{srv.URL(kListPath)};
  std::vector<Comp> comps;
  std::string list;
  platform::Seams seams;  // for the engine that open makes
  std::unique_ptr<Engine> eng;
  std::shared_ptr<const Snapshot> snap;

  explicit Fixture(std::vector<Comp> c) : comps(std::move(c)) { serve(); }
  // Call this again after changing comps, or the server goes on offering the old list and
  // archives.
  void serve() {
    list = serveList(srv, comps);
  }
  // Ends the process on an unknown name, since a misspelt ID is a mistake in the test and there is
  // no component to refer to. The reference points into comps and lasts only while that vector is
  // not resized.
  Comp& comp(const std::string& full) {
    for (Comp& c : comps) {
      if (c.full() == full) return c;
    }
    std::abort();
  }
  // Open → Lock → LoadManifest for changes.
  void open() {
    // The previous engine has to go first, because the new one is about to lock the same folder.
    eng.reset();
    Options o = dir.options();
    // The seams are copied into the options here, so a test must fill them in before it calls
    // open; a later change to the field does not reach the engine.
    o.Seams = seams;
    auto e = Engine::Open(std::move(o));
    ASSERT_TRUE(e) << e.error().Text();
    eng = std::move(*e);
    auto [rolled, err] = eng->Lock();
    ASSERT_FALSE(err) << err.Text();
    auto s = eng->LoadManifest(base::Context::Background(), true);
    ASSERT_TRUE(s) << s.error().Text();
    snap = *s;
  }
  // A plan that cannot be made fails the test but still yields an empty plan, so the caller has
  // something to execute. The plan points to components and records instead of copying them, so
  // use it with the engine that made it, before the next open.
  plan::Plan planFor(plan::Request req) {
    auto p = eng->Plan(req);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : plan::Plan{};
  }
  [[nodiscard]] std::pair<Result, base::Error> execute(const plan::Plan& p, const Hooks& h = {}) {
    return eng->Execute(base::Context::Background(), &p, h);
  }
  std::string cacheFile(const std::string& full) { return std::string(kCacheRel) + "/" + comp(full).zipName(); }
};

// Builds the text of a record as an earlier install would have left it: hash, size and
// dependencies on the first line, then one path per line with backslashes and CRLF ends. Size is
// passed in because the record carries the list's figure, not a measured one.
std::string record(const Comp& c, const std::vector<std::string>& files, int64_t size) {
  std::string s = c.hash() + " " + std::to_string(size);
  if (!c.depends.empty()) s += " " + c.depends;
  s += "\r\n";
  for (std::string f : files) {
    std::replace(f.begin(), f.end(), '/', '\\');
    s += f + "\r\n";
  }
  return s;
}

// The overview's road of one change: Open → Lock → LoadManifest → Plan → Execute.
TEST(Execute, InstallsAComponentWithItsDependencies) {
  Fixture f({
      {.cat = "games", .id = "lib", .path = "Data/Lib", .files = {{"lib.dat", "library"}}},
      {.cat = "games", .id = "meta", .depends = "games-lib"},
      {.cat = "games",
       .id = "arcade",
       .path = "Data/Games",
       .files = {{"arcade.dat", "arcade bytes"}, {"sub/level1.dat", "level one"}},
       .depends = "games-lib games-meta"},
  });
  f.open();
  plan::Plan p = f.planFor(installReq({"games-arcade"}, true));
  Recorder rec;
  auto [res, err] = f.execute(p, rec.hooks());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(res.Installed, ElementsAre("games-lib", "games-meta", "games-arcade"));
  EXPECT_THAT(res.Updated, IsEmpty());
  EXPECT_THAT(res.Removed, IsEmpty());
  EXPECT_THAT(res.Skipped, IsEmpty());

  EXPECT_EQ(f.dir.read("Data/Lib/lib.dat"), "library");
  EXPECT_EQ(f.dir.read("Data/Games/arcade.dat"), "arcade bytes");
  EXPECT_EQ(f.dir.read("Data/Games/sub/level1.dat"), "level one");
  // The 23 in the record is the install size from the list, which Execute copies without
  // measuring: the two files hold only 12 + 9 = 21 bytes. The dependencies follow on the same
  // line.
  const Comp& arcade = f.comp("games-arcade");
  EXPECT_EQ(f.dir.read("Components/games-arcade"),
            arcade.hash() + " 23 games-lib games-meta\r\nData\\Games\\arcade.dat\r\nData\\Games\\sub\\level1.dat\r\n");
  EXPECT_EQ(f.dir.read("Components/games-lib"), f.comp("games-lib").hash() + " 8\r\nData\\Lib\\lib.dat\r\n");
  // Without an archive a component is its record alone.
  EXPECT_EQ(f.dir.read("Components/games-meta"), "0000abcd 0 games-lib\r\n");

  // Downloads are gone after the change; nothing of the transaction is left.
  EXPECT_FALSE(f.dir.exists(f.cacheFile("games-arcade")));
  EXPECT_FALSE(f.dir.exists(f.cacheFile("games-lib")));
  EXPECT_EQ(f.dir.txnFolders(), 0);

  // Two tasks download side by side, so their start events may come in either order. Staging runs
  // on the calling task in plan order, so the extract events have a fixed one. games-meta has no
  // archive and appears in neither list.
  EXPECT_THAT(rec.kinds(EventDownload), ::testing::UnorderedElementsAre("games-lib", "games-arcade"));
  EXPECT_THAT(rec.kinds(EventExtract), ElementsAre("games-lib", "games-arcade"));
  ASSERT_FALSE(rec.events.empty());
  // The apply event is sent once, after all staging and just before the commit. The kill test
  // below relies on this to tell commit steps from staging steps.
  EXPECT_EQ(rec.events.back().Kind, EventApply);
  EXPECT_EQ(rec.kinds(EventApply).size(), 1u);
  EXPECT_THAT(f.dir.logs->Contents(),
              HasSubstr("msg=\"changes applied\" installed=\"[games-lib games-meta games-arcade]\""));

  // The next load sees the records, all up to date.
  f.open();
  EXPECT_EQ(f.snap->Records.size(), 3u);
  plan::Plan again = f.planFor(installReq({"games-arcade"}));
  EXPECT_TRUE(again.Empty());
}

TEST(Execute, UpdateDeletesWhatOnlyTheOldVersionOwned) {
  Fixture f({
      {.cat = "games",
       .id = "arcade",
       .path = "Data/Games",
       .files = {{"arcade.dat", "v2"}, {"new.dat", "new"}}},
      {.cat = "games", .id = "other", .path = "Data/Games", .files = {{"shared.dat", "shared"}}},
  });
  // Version 1, as an earlier run left it. Its record also lists a file that
  // another record shares (in another letter case), the two user files and
  // a path below Components that a damaged record might hold.
  for (const auto& [rel, data] : Files{{"Data/Games/arcade.dat", "v1"},
                                       {"Data/Games/old.dat", "old"},
                                       {"Data/Games/shared.dat", "shared"},
                                       {"Data/Playlists/Favorites.json", "[1,2]"},
                                       {"Components/.mwcm/keep", "k"}}) {
    writeFile(f.dir.at(rel), data);
  }
  // Each line after arcade.dat tests a different reason to delete or keep. old.dat has no other
  // owner and goes. SHARED.dat is still owned by games-other despite the letter case. The next two
  // are user files. The last two lie under Components, where only records of removed components
  // may be deleted, and an update removes none.
  writeFile(f.dir.at("Components/games-arcade"),
            "00000001 9\r\nData\\Games\\arcade.dat\r\nData\\Games\\old.dat\r\nData\\Games\\SHARED.dat\r\n"
            "Data\\Playlists\\Favorites.json\r\nManager\\mwcm.cfg\r\nComponents\\games-other\r\n"
            "Components\\.mwcm\\keep\r\n");
  writeFile(f.dir.at("Components/games-other"), record(f.comp("games-other"), {"Data/Games/shared.dat"}, 7));
  // Read before the engine runs, so that the later comparison proves the configuration was left as
  // it was, although the old record claimed it.
  std::string cfg = f.dir.read("Manager/mwcm.cfg");

  f.open();
  plan::Plan p = f.planFor(updateReq({"games-arcade"}));
  ASSERT_EQ(p.Update.size(), 1u);
  auto [res, err] = f.execute(p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(res.Updated, ElementsAre("games-arcade"));

  EXPECT_EQ(f.dir.read("Data/Games/arcade.dat"), "v2");
  EXPECT_EQ(f.dir.read("Data/Games/new.dat"), "new");
  EXPECT_FALSE(f.dir.exists("Data/Games/old.dat"));
  EXPECT_EQ(f.dir.read("Data/Games/shared.dat"), "shared");
  EXPECT_EQ(f.dir.read("Data/Playlists/Favorites.json"), "[1,2]");
  EXPECT_EQ(f.dir.read("Manager/mwcm.cfg"), cfg);
  EXPECT_TRUE(f.dir.exists("Components/games-other"));
  EXPECT_TRUE(f.dir.exists("Components/.mwcm/keep"));
  EXPECT_EQ(f.dir.read("Components/games-arcade"),
            f.comp("games-arcade").hash() + " 7\r\nData\\Games\\arcade.dat\r\nData\\Games\\new.dat\r\n");
  EXPECT_THAT(f.dir.logs->Contents(), HasSubstr("msg=\"keeping user file\" path=Data/Playlists/Favorites.json"));
}

TEST(Execute, RemovalKeepsUserFilesAndDropsTheRecord) {
  Fixture f({{.cat = "games", .id = "arcade", .path = "Data/Games", .files = {{"arcade.dat", "v1"}}}});
  writeFile(f.dir.at("Data/Games/arcade.dat"), "v1");
  writeFile(f.dir.at("Data/Playlists/Favorites.json"), "[]");
  // The record claims the playlist file as its own, so ownership alone would delete it. The user
  // file check in apply comes before the removal and keeps it.
  writeFile(f.dir.at("Components/games-arcade"),
            record(f.comp("games-arcade"), {"Data/Games/arcade.dat", "Data/Playlists/Favorites.json"}, 3));
  f.open();
  plan::Plan p = f.planFor(removeReq({"games-arcade"}));
  auto [res, err] = f.execute(p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(res.Removed, ElementsAre("games-arcade"));
  EXPECT_FALSE(f.dir.exists("Data/Games/arcade.dat"));
  // Record files lie under Components and are otherwise protected. This one may go because apply
  // first collects the record paths of the components being removed and lets exactly those
  // through.
  EXPECT_FALSE(f.dir.exists("Components/games-arcade"));
  EXPECT_EQ(f.dir.read("Data/Playlists/Favorites.json"), "[]");
}

// Two archives fail (a, b); c, which downloads fine, depends on a.
std::vector<Comp> failingSet() {
  return {
      {.cat = "games", .id = "a", .path = "Data/A", .files = {{"a.dat", "a"}}},
      {.cat = "games", .id = "b", .path = "Data/B", .files = {{"b.dat", "b"}}},
      {.cat = "games", .id = "c", .path = "Data/C", .files = {{"c.dat", "c"}}, .depends = "games-a"},
  };
}

TEST(Execute, FailedDownloadSkipped) {
  Fixture f(failingSet());
  // The large count makes games-a fail however often it is requested, while games-b fails once and
  // then works. That lets one run cover both answers, skip and retry.
  f.srv.FailNext("/files/games-a.zip", 100, 404);
  f.srv.FailNext("/files/games-b.zip", 1, 404);
  f.open();
  plan::Plan p = f.planFor(installReq({"games-a", "games-b", "games-c"}));
  std::vector<std::string> asked;
  Recorder rec;
  Hooks h = rec.hooks();
  h.OnError = [&](const base::Context&, const std::string& id, const base::Error& e) {
    asked.push_back(id);
    EXPECT_THAT(e.Text(), HasSubstr("is not on any mirror")) << id;
    return id == "games-a" ? DecisionSkip : DecisionRetry;
  };
  auto [res, err] = f.execute(p, h);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(asked, ElementsAre("games-a", "games-b"));
  // Skipping a pulls in its dependent c at once, so c joins the list right behind a and no
  // question is asked about it. b depends on neither and is installed.
  EXPECT_THAT(res.Skipped, ElementsAre("games-a", "games-c"));
  EXPECT_THAT(res.Installed, ElementsAre("games-b"));
  EXPECT_TRUE(f.dir.exists("Components/games-b"));
  EXPECT_FALSE(f.dir.exists("Components/games-a"));
  EXPECT_FALSE(f.dir.exists("Components/games-c"));
  EXPECT_FALSE(f.dir.exists("Data/C/c.dat"));
  // c was downloaded, then left out with a: its archive goes all the same.
  EXPECT_FALSE(f.dir.exists(f.cacheFile("games-c")));
  // The retry of b downloaded again on the calling task, with a new start event.
  EXPECT_EQ(rec.kinds(EventDownload).size(), 4u);
  EXPECT_THAT(f.dir.logs->Contents(), HasSubstr("msg=\"skipping component\" id=games-a because="));
}

TEST(Execute, FailedDownloadAbortedChangesNothing) {
  struct Case {
    std::string name;
    // Any answer other than retry or skip ends the run, which is why the made-up value 7 behaves
    // like an abort. Without a hook, serialized supplies one that answers abort.
    Decision answer;
    bool hook;
  } cases[] = {{"abort", DecisionAbort, true}, {"unknown answer", Decision(7), true}, {"no hook", DecisionAbort, false}};
  for (const Case& c : cases) {
    Fixture f(failingSet());
    f.srv.FailNext("/files/games-b.zip", 100, 404);
    f.open();
    plan::Plan p = f.planFor(installReq({"games-a", "games-b", "games-c"}));
    Hooks h;
    if (c.hook) h.OnError = [&](const base::Context&, const std::string&, const base::Error&) { return c.answer; };
    auto [res, err] = f.execute(p, h);
    ASSERT_TRUE(err) << c.name;
    // The error wraps both the abort and its cause, so callers can test for either one.
    EXPECT_TRUE(err.Is(ErrAborted)) << c.name;
    EXPECT_TRUE(err.Is(fetch::ErrNotFound)) << c.name;
    EXPECT_THAT(err.Text(), StartsWith("aborted: download games-b: ")) << c.name;
    EXPECT_THAT(res.Installed, IsEmpty());
    // Execute returns before it fills in any part of the result, so a failed download phase
    // reports nothing as installed or skipped.
    EXPECT_THAT(res.Skipped, IsEmpty());
    EXPECT_FALSE(f.dir.exists("Components/games-a")) << c.name;
    EXPECT_FALSE(f.dir.exists("Data/A/a.dat")) << c.name;
    EXPECT_EQ(f.dir.txnFolders(), 0) << c.name;
    // The downloads that worked stay for the next attempt.
    EXPECT_TRUE(f.dir.exists(f.cacheFile("games-a"))) << c.name;
  }
}

// A list entry without a size is rejected before any request is made, yet it takes the same road
// as a failed transfer: OnError is asked and may skip it. With its only component skipped, the
// change still succeeds and writes no record.
TEST(Execute, MissingDownloadSizeIsADownloadError) {
  Fixture f({{.cat = "games", .id = "a", .path = "Data/A", .files = {{"a.dat", "a"}}, .downloadSize = 0}});
  f.open();
  plan::Plan p = f.planFor(installReq({"games-a"}));
  std::string asked;
  Hooks h;
  h.OnError = [&](const base::Context&, const std::string&, const base::Error& e) {
    asked = e.Text();
    return DecisionSkip;
  };
  auto [res, err] = f.execute(p, h);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(asked, "the component list gives no download size for games-a, so its download cannot be verified");
  EXPECT_THAT(res.Skipped, ElementsAre("games-a"));
  EXPECT_FALSE(f.dir.exists("Components/games-a"));
}

TEST(Execute, AtMostTwoDownloadsAtATime) {
  Fixture f({
      {.cat = "games", .id = "a", .path = "Data", .files = {{"a.dat", "a"}}},
      {.cat = "games", .id = "b", .path = "Data", .files = {{"b.dat", "b"}}},
      {.cat = "games", .id = "c", .path = "Data", .files = {{"c.dat", "c"}}},
  });
  // The delay keeps requests open long enough to overlap. Without it the downloads could finish
  // one after another, and the peak of two would not be reached.
  f.srv.SetDelay(std::chrono::milliseconds(150));
  f.open();
  plan::Plan p = f.planFor(installReq({"games"}));
  auto [res, err] = f.execute(p);
  ASSERT_FALSE(err) << err.Text();
  // The result follows the plan, not the order in which the downloads happened to finish.
  EXPECT_THAT(res.Installed, ElementsAre("games-a", "games-b", "games-c"));
  EXPECT_EQ(f.srv.MaxInFlight(), 2);
}

TEST(Execute, CancelStartsNoFurtherDownload) {
  Fixture f({
      {.cat = "games", .id = "a", .path = "Data", .files = {{"a.dat", "a"}}},
      {.cat = "games", .id = "b", .path = "Data", .files = {{"b.dat", "b"}}},
      {.cat = "games", .id = "c", .path = "Data", .files = {{"c.dat", "c"}}},
  });
  f.srv.SetDelay(std::chrono::milliseconds(200));
  f.open();
  plan::Plan p = f.planFor(installReq({"games"}));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  Hooks h;
  h.Progress = [&](const Event& e) {
    // This runs on a download task, before that task makes its request. Cancelling here also wakes
    // the calling task if it is waiting for a free slot; it then sees the context done and leaves
    // the loop without starting c.
    if (e.Kind == EventDownload) cancel({});
  };
  bool asked = false;
  h.OnError = [&](const base::Context&, const std::string&, const base::Error&) {
    asked = true;
    return DecisionRetry;
  };
  auto [res, err] = f.eng->Execute(ctx, &p, h);
  EXPECT_THAT(err.Text(), StartsWith("download cancelled (partial downloads are kept and resume next time): "));
  // Cancellation is checked between the download and decision phases, so a download that failed
  // because of the cancel does not turn into a question for the user.
  EXPECT_FALSE(asked);
  // The third waited for a slot and was never started.
  EXPECT_EQ(f.srv.Hits("/files/games-c.zip"), 0);
  EXPECT_FALSE(f.dir.exists("Components/games-a"));
}

TEST(Execute, RetriesOfTheDownloadAreReported) {
  Fixture f({{.cat = "games", .id = "a", .path = "Data", .files = {{"a.dat", "a"}}}});
  // A 503 is retried inside the download itself and shows up as a retry event. The 404 in the
  // tests above goes to OnError instead.
  f.srv.FailNext("/files/games-a.zip", 1, 503);
  f.open();
  plan::Plan p = f.planFor(installReq({"games-a"}));
  Recorder rec;
  auto [res, err] = f.execute(p, rec.hooks());
  ASSERT_FALSE(err) << err.Text();
  std::vector<Event> retries;
  // The events are read without the mutex, because Execute joins its download tasks before it
  // returns.
  for (const Event& e : rec.events) {
    if (e.Kind == EventRetry) retries.push_back(e);
  }
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].ID, "games-a");
  EXPECT_EQ(retries[0].Attempt, 1);
  EXPECT_GT(retries[0].Wait.count(), 0);
  EXPECT_THAT(retries[0].Err.Text(), HasSubstr("503"));
  bool progressed = false;
  for (const Event& e : rec.events) {
    if (e.Kind == EventProgress && e.Done == e.Total && e.Total == int64_t(f.comp("games-a").zip.size())) {
      progressed = true;
    }
  }
  EXPECT_TRUE(progressed);
}

TEST(Execute, CancelledBeforeDownloads) {
  Fixture f({{.cat = "games", .id = "a", .path = "Data", .files = {{"a.dat", "a"}}}});
  f.open();
  plan::Plan p = f.planFor(installReq({"games-a"}));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The context is already done when the loop wants to start its first download, so no task is
  // created and the server sees no request.
  cancel({});
  auto [res, err] = f.eng->Execute(ctx, &p, {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(base::ErrCanceled));
  EXPECT_EQ(err.Text(), "download cancelled (partial downloads are kept and resume next time): context canceled");
  EXPECT_EQ(f.srv.Hits("/files/games-a.zip"), 0);
}

TEST(Execute, NeedsLockListAndPlan) {
  Fixture f({{.cat = "games", .id = "a", .path = "Data", .files = {{"a.dat", "a"}}}});
  // This engine is separate from the fixture's, which was never opened, so the folder is not
  // locked yet. The three calls then lack one thing fewer each time: first lock and list, then the
  // lock, and finally only the plan.
  auto e = Engine::Open(f.dir.options());
  ASSERT_TRUE(e);
  plan::Plan p;
  const std::string msg = "engine: Execute needs Lock, a loaded manifest and a plan";
  EXPECT_EQ((*e)->Execute(base::Context::Background(), &p, {}).second.Text(), msg);
  ASSERT_TRUE((*e)->LoadManifest(base::Context::Background(), true));
  EXPECT_EQ((*e)->Execute(base::Context::Background(), &p, {}).second.Text(), msg);
  ASSERT_FALSE((*e)->Lock().second);
  EXPECT_EQ((*e)->Execute(base::Context::Background(), nullptr, {}).second.Text(), msg);
}

// With nothing to do, the transaction is still begun and committed, so the caller gets its apply
// event and no other. No space is needed either, so the drive check passes.
TEST(Execute, EmptyPlanStillCommitsNothing) {
  Fixture f({{.cat = "games", .id = "a", .path = "Data", .files = {{"a.dat", "a"}}}});
  f.open();
  plan::Plan p;
  Recorder rec;
  auto [res, err] = f.execute(p, rec.hooks());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].Kind, EventApply);
  EXPECT_TRUE(res.Installed.empty() && res.Updated.empty() && res.Removed.empty() && res.Skipped.empty());
  EXPECT_EQ(f.dir.txnFolders(), 0);
}

TEST(Execute, FreeSpaceCheck) {
  // The need is 1000 plus a twentieth, 1000 + 50 = 1050 bytes. At 1049 the change is refused; at
  // exactly 1050 it goes ahead, because only less than the need counts as too little.
  for (uint64_t free : {uint64_t(1049), uint64_t(1050)}) {
    Fixture f({{.cat = "games", .id = "a", .path = "Data", .files = {{"a.dat", "a"}}, .installSize = 1000}});
    // The archive is complete in the cache already: only the installed size counts.
    const Comp& a = f.comp("games-a");
    // The size on disk must equal the list's download size for the archive to count as cached; a
    // shorter, partial file would be added to the need.
    writeFile(f.dir.at(std::string(kCacheRel) + "/" + a.zipName()), a.zip);
    f.seams.FreeSpace = [free](const std::string&) -> base::Result<uint64_t> { return free; };
    f.open();
    plan::Plan p = f.planFor(installReq({"games-a"}));
    auto [res, err] = f.execute(p);
    if (free == 1049) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Is(ErrNoSpace));
      // Both figures read 1.0KB because 1049 and 1050 bytes round to the same text, although the
      // comparison is made on exact bytes.
      EXPECT_EQ(err.Text(), "not enough free disk space: this needs about 1.0KB, but only 1.0KB is free on the drive "
                            "with " + f.dir.root.string() + ". Free up some space and try again.");
      EXPECT_TRUE(f.dir.exists(std::string(kCacheRel) + "/" + a.zipName()));
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(f.dir.read("Data/a.dat"), "a");
    }
    // Zero in both rounds, for different reasons: the first is refused before the download phase,
    // the second uses the cached archive.
    EXPECT_EQ(f.srv.Hits("/files/games-a.zip"), 0);
  }
}

TEST(Execute, FreeSpaceCountsDownloadsNotInTheCache) {
  Fixture f({{.cat = "games", .id = "a", .path = "Data", .files = {{"a.dat", "a"}}, .installSize = 1000}});
  // Multiplying by 21/20 in whole numbers gives the same result as adding need / 20. With an
  // archive of 200 bytes, 1200 * 21 / 20 = 1260 and 1200 + 60 = 1260, so 1259 free bytes are one
  // too few.
  uint64_t need = (1000 + f.comp("games-a").zip.size()) * 21 / 20;
  f.seams.FreeSpace = [need](const std::string&) -> base::Result<uint64_t> { return need - 1; };
  f.open();
  plan::Plan p = f.planFor(installReq({"games-a"}));
  auto [res, err] = f.execute(p);
  EXPECT_TRUE(err.Is(ErrNoSpace)) << err.Text();
}

TEST(Execute, UnknownFreeSpaceSkipsTheCheck) {
  Fixture f({{.cat = "games", .id = "a", .path = "Data", .files = {{"a.dat", "a"}}}});
  f.seams.FreeSpace = [](const std::string&) -> base::Result<uint64_t> {
    return base::Fail(base::Error::New("statvfs: no such device"));
  };
  f.open();
  plan::Plan p = f.planFor(installReq({"games-a"}));
  auto [res, err] = f.execute(p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(f.dir.read("Data/a.dat"), "a");
  EXPECT_THAT(f.dir.logs->Contents(),
              HasSubstr("level=WARN msg=\"could not determine free disk space\" err=\"statvfs: no such device\""));
}

TEST(Execute, WritePolicyRefusesManagerFiles) {
  // The spellings differ in letter case because the check ignores case, as the names would on a
  // case-insensitive drive. The message repeats the path as the archive has it.
  for (std::string entry : {"Components/foo", "components/bar", "manager/MWCM.CFG"}) {
    Fixture f({{.cat = "games", .id = "a", .files = {{"Data/ok.dat", "ok"}, {entry, "x"}}}});
    f.open();
    plan::Plan p = f.planFor(installReq({"games-a"}));
    auto [res, err] = f.execute(p);
    ASSERT_TRUE(err) << entry;
    EXPECT_TRUE(err.Is(ErrWritePolicy)) << entry;
    EXPECT_EQ(err.Text(), "write policy violation: component games-a would overwrite " + entry +
                              ", which belongs to the component manager; refusing to install it");
    // The harmless entry comes before the refused one, yet it does not appear either: staged files
    // reach their places only in the commit, and the transaction is aborted.
    EXPECT_FALSE(f.dir.exists("Data/ok.dat"));
    EXPECT_FALSE(f.dir.exists("Components/games-a"));
  }
}

TEST(Execute, ArchiveKeepsAnExistingUserFile) {
  for (bool existing : {true, false}) {
    Fixture f({{.cat = "games",
                .id = "a",
                .files = {{"Data/Playlists/Favorites.json", "from archive"}, {"Data/a.dat", "a"}}}});
    if (existing) writeFile(f.dir.at("Data/Playlists/Favorites.json"), "mine");
    f.open();
    plan::Plan p = f.planFor(installReq({"games-a"}));
    auto [res, err] = f.execute(p);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(f.dir.read("Data/Playlists/Favorites.json"), existing ? "mine" : "from archive");
    // The record lists the playlist in both rounds, even when the archive's copy was dropped. That
    // keeps the file owned, so a later update does not take it for obsolete.
    EXPECT_THAT(f.dir.read("Components/games-a"), HasSubstr("\r\nData\\Playlists\\Favorites.json\r\nData\\a.dat\r\n"));
    EXPECT_EQ(f.dir.logs->Contents().find("keeping existing user file") != std::string::npos, existing);
  }
}

TEST(Execute, DamagedArchiveIsDroppedFromTheCache) {
  // The entry is stored uncompressed so that its text can be found in the archive bytes and
  // altered.
  Comp a{.cat = "games", .id = "a", .path = "Data", .files = {{"a.dat", "abcdefghijklmnop"}}, .store = true};
  a.zip = MakeZip(a.files, true);
  size_t at = a.zip.find("abcdefghijklmnop");
  ASSERT_NE(at, std::string::npos);
  a.zip[at + 3] = 'X';  // the list's CRC is of these bytes; the entry's is not
  Fixture f({a});
  f.open();
  plan::Plan p = f.planFor(installReq({"games-a"}));
  auto [res, err] = f.execute(p);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(txn::ErrZipChecksum)) << err.Text();
  EXPECT_THAT(err.Text(), StartsWith("games-a: "));
  // The download itself passed its check, so keeping the archive would make each new attempt fail
  // at the same entry. Removing it forces a fresh download.
  EXPECT_FALSE(f.dir.exists(f.cacheFile("games-a")));
  EXPECT_FALSE(f.dir.exists("Data/a.dat"));
  EXPECT_EQ(f.dir.txnFolders(), 0);
}

// A file that stays in use: the rename of the commit fails with EBUSY for
// longer than one series of quick retries (nine attempts).
TEST(Execute, OnLockedDecidesAboutAFileInUse) {
  for (bool wait : {true, false}) {
    Fixture f({{.cat = "games", .id = "a", .path = "Data", .files = {{"a.dat", "a"}}}});
    // Twelve is more than one series of nine, so the hook has to be asked, and less than two.
    // After nine failures three are left, so when the hook says wait, the fourth try of the next
    // series gets through.
    std::atomic<int> busy{12};
    // Returns at once, so the pauses between the retries cost the test no time, while a cancelled
    // context is still reported.
    f.seams.Wait = [](const base::Context& ctx, std::chrono::milliseconds) { return ctx.Done(); };
    f.seams.Rename = [&](std::string_view from, std::string_view to) {
      // The paths are compared first, so only renames that touch this file use up the count.
      // Returning an empty error lets the real rename go ahead.
      if ((to == "Data/a.dat" || from == "Data/a.dat") && busy.fetch_sub(1) > 0) {
        return platform::SysError("rename", to, EBUSY);
      }
      return base::Error();
    };
    f.open();
    plan::Plan p = f.planFor(installReq({"games-a"}));
    std::vector<std::string> asked;
    Hooks h;
    h.OnLocked = [&](const base::Context&, const std::string& path) {
      asked.push_back(path);
      return wait;
    };
    auto [res, err] = f.execute(p, h);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0], "Data/a.dat");
    if (wait) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(f.dir.read("Data/a.dat"), "a");
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Is(txn::ErrInUse)) << err.Text();
      EXPECT_FALSE(f.dir.exists("Data/a.dat"));
      EXPECT_FALSE(f.dir.exists("Components/games-a"));
      EXPECT_THAT(res.Installed, IsEmpty());
    }
    EXPECT_EQ(f.dir.txnFolders(), 0);
  }
}

// A change killed at each step of its commit in turn: the next Lock finishes
// or rolls it back, and the folder is wholly the old or wholly the new state.
TEST(Execute, ChangeKilledMidCommitIsRecoveredByLock) {
  bool sawRollback = false, sawCompletion = false;
  for (int k = 1; k < 200; k++) {
    Fixture f({{.cat = "games", .id = "a", .path = "Data", .files = {{"a.dat", "v1"}, {"old.dat", "old"}}}});
    f.open();
    {
      plan::Plan p = f.planFor(installReq({"games-a"}));
      ASSERT_FALSE(f.execute(p).second);
    }
    std::string oldRecord = f.dir.read("Components/games-a");
    ASSERT_FALSE(f.eng->Close());
    f.comps[0].files = {{"a.dat", "v2"}, {"new.dat", "new"}};
    // The archive still holds the old files; emptying it makes serve build one from the new ones.
    f.comps[0].zip.clear();
    f.serve();

    // Recovery later uses these plain options. Only the copy given to the child carries the step
    // that ends it, otherwise the parent could die in its own Lock.
    Options o = f.dir.options();
    int code = inChild([&] {
      bool committing = false;
      int steps = 0;
      Options dying = o;
      dying.Seams.Step = [&](std::string_view) {
        // _exit skips destructors, so the transaction gets no chance to abort and the folder stays
        // as a crash would leave it. Steps count only once the apply event has been seen, so k = 1
        // is the first step of the commit.
        if (committing && ++steps == k) _exit(9);
      };
      auto e = Engine::Open(dying);
      // The codes tell the parent where the child stopped: 2 for setup, 3 for the plan, 4 for
      // Execute. Only 9, killed as intended, and 0, finished, are accepted.
      if (!e || (*e)->Lock().second || !(*e)->LoadManifest(base::Context::Background(), true)) return 2;
      auto p = (*e)->Plan(updateReq({"games-a"}));
      if (!p) return 3;
      Hooks h;
      h.Progress = [&](const Event& ev) { committing = committing || ev.Kind == EventApply; };
      return (*e)->Execute(base::Context::Background(), &*p, h).second ? 4 : 0;
    });
    ASSERT_TRUE(code == 9 || code == 0) << "child ended with " << code << " at step " << k;

    auto e = Engine::Open(o);
    ASSERT_TRUE(e);
    auto [rolled, err] = (*e)->Lock();
    ASSERT_FALSE(err) << err.Text() << " at step " << k;
    EXPECT_EQ(f.dir.txnFolders(), 0) << "at step " << k;
    bool isOld = f.dir.read("Components/games-a") == oldRecord && f.dir.read("Data/a.dat") == "v1" &&
                 f.dir.exists("Data/old.dat") && !f.dir.exists("Data/new.dat");
    bool isNew = f.dir.read("Components/games-a") != oldRecord && f.dir.read("Data/a.dat") == "v2" &&
                 !f.dir.exists("Data/old.dat") && f.dir.read("Data/new.dat") == "new";
    // Exactly one of the two must hold. A mixed folder matches neither, since each description
    // covers the record, the changed file, the dropped file and the new one.
    EXPECT_TRUE(isOld != isNew) << "mixed state after dying at step " << k;
    if (rolled) {
      EXPECT_TRUE(isOld) << "at step " << k;
    }
    sawRollback = sawRollback || rolled;
    sawCompletion = sawCompletion || (isNew && code == 9);
    // Zero means the commit had fewer than k steps, so each of them has been tried and the loop
    // can end. The 200 is only an upper bound.
    if (code == 0) {
      EXPECT_TRUE(isNew);
      break;
    }
  }
  // Both outcomes must have occurred, or the loop would have shown just one side of the recovery.
  EXPECT_TRUE(sawRollback);
  EXPECT_TRUE(sawCompletion);
}

TEST(Hooks, SerializedFillsMissingHooks) {
  Hooks h = Hooks{}.serialized();
  h.Progress(Event{});
  EXPECT_EQ(h.OnError(base::Context::Background(), "x", base::Error::New("e")), DecisionAbort);
  EXPECT_FALSE(h.OnLocked(base::Context::Background(), "x"));

  // Progress is never entered twice at the same time.
  std::atomic<int> inside{0}, most{0};
  Hooks p;
  p.Progress = [&](const Event&) {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --inside;
  };
  // The wrapper and its copies share one mutex, which is what keeps the calls from the four
  // threads below apart.
  Hooks s = p.serialized();
  std::vector<std::jthread> ts;
  for (int i = 0; i < 4; i++) ts.emplace_back([&] {
      for (int j = 0; j < 20; j++) s.Progress(Event{});
    });
  // Joins the threads, so the peak is read only after all 80 calls are done.
  ts.clear();
  EXPECT_EQ(most.load(), 1);
}

// The cases fix the rounding and the choice of unit. 1280 / 1024 = 1.25 gives 1.2 and 1792 / 1024
// = 1.75 gives 1.8, so ties go to the even digit. The unit is chosen before rounding, so 1048575
// stays at 1,024.0KB instead of becoming 1.0MB. GB is used even for 5 * 2^40 bytes, and negative
// sizes choose their unit by magnitude.
TEST(FormatSize, Examples) {
  struct Case {
    int64_t n;
    std::string text;
  } cases[] = {{0, "0.0B"},           {1023, "1,023.0B"},          {1024, "1.0KB"},     {1280, "1.2KB"},
               {1792, "1.8KB"},       {1048575, "1,024.0KB"},      {5LL << 40, "5,120.0GB"}, {-2048, "-2.0KB"},
               {-1, "-1.0B"},         {1073741824, "1.0GB"},       {999999999999, "931.3GB"}};
  for (const Case& c : cases) EXPECT_EQ(FormatSize(c.n), c.text) << c.n;
}

}  // namespace
}  // namespace mw::engine
