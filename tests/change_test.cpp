// mwcm end to end: download, update and remove with real archives from a
// local server, the confirmation and error questions, resumed downloads,
// interrupts, and a crash during the commit.
#include "e2e.hpp"

namespace e2e {
namespace {

// Ends without a line break, since the answer is typed behind it. A question that is asked again
// therefore shows up in the expected output as the same text repeated back to back.
const std::string kPrompt = "Is this OK? [y/n]: ";

// The ids are compared in order, so a caller lists them as the plan prints them. For example,
// section("removed", {"games-x"}) gives "1 component(s) will be removed:", an indented "games-x"
// and an empty line, with CRLF line ends.
std::string section(const std::string& verb, const std::vector<std::string>& ids) {
  std::string s = std::to_string(ids.size()) + " component(s) will be " + verb + ":\r\n";
  for (const auto& id : ids) s += "  " + id + "\r\n";
  return s + "\r\n";
}

// Both sizes are totals over the listed components. Plans that contain an update print "Estimated
// changed size" in place of the install size, so those tests spell out their text themselves.
std::string installPlan(const std::vector<std::string>& ids, int64_t download, int64_t install) {
  return section("downloaded", ids) + "Estimated download size: " + formatSize(download) +
         "\r\nEstimated install size:  " + formatSize(install) + "\r\n\r\n";
}

// Progress lines, without the timed "Downloaded" lines, and with the two
// download starts (which run side by side) in a fixed order.
std::vector<std::string> progress(const std::string& err) {
  // The "Downloaded" lines depend on how long a transfer takes, so leaving them out lets the rest
  // be compared exactly.
  std::vector<std::string> r;
  for (const auto& l : crlfLines(err))
    if (!l.starts_with("Downloaded ")) r.push_back(l);
  // Counts the leading run of "Downloading" lines. Just that run is sorted; what follows keeps the
  // order in which it was printed, so the order of extracting and applying is still checked.
  size_t i = 0;
  while (i < r.size() && r[i].starts_with("Downloading ")) i++;
  std::sort(r.begin(), r.begin() + long(i));
  return r;
}

// Finished archives count, partial ones do not: the extension of "x.zip.part" is ".part". A cache
// folder that does not exist yet counts as holding none.
bool cacheHoldsArchives(const Folder& f) {
  fs::path cache = f.root / "Temp/mwcm/cache";
  if (!present(cache)) return false;
  for (const auto& e : fs::directory_iterator(cache))
    if (e.path().extension() == ".zip") return true;
  return false;
}

// A missing transaction folder and an empty one mean the same here: no journal, staged file or
// backup was left behind.
bool txnEmpty(const Folder& f) {
  fs::path d = f.root / "Components/.mwcm/txn";
  return !present(d) || fs::is_empty(d);
}

// The common ground of most tests: a server, a list of four components and a Marblewick folder set
// up to use them. SetUp fills the list but does not serve it, so a test can first edit the list,
// then call Serve, then run the program. Installed components are made with f.Install, which needs
// no download.
class Changes : public ::testing::Test {
 protected:
  void SetUp() override {
    f.Config("..", srv.listURL());
    // Files are named relative to the component's path, so lib/a.dll ends up as
    // Launcher/lib/a.dll. The noise data can be made again from the same two arguments, which is
    // how the tests check the installed file.
    list.add(Comp{.id = "core-launcher",
                  .path = "Launcher",
                  .files = {{"Marblewick.exe", "launcher v1"}, {"lib/a.dll", noise(3000, 1)}}});
    list.add(Comp{.id = "games-alpha",
                  .path = "Data/Games/alpha",
                  .files = {{"alpha.dat", "alpha data"}, {"levels/1.lvl", "level one"}},
                  .depends = "core-launcher"});
    // The tests for resumed downloads cut this archive off after 100000 bytes, so its data has to
    // stay well above that size even when zipped.
    list.add(Comp{.id = "games-beta", .path = "Data/Games/beta", .files = {{"beta.dat", noise(300000, 2)}}});
    list.add(Comp{.id = "games-notes", .hash = "0000abcd"});  // no archive: a record alone
  }
  // Call it after the changes to the list. A test that wants one archive to fail, stall or drop
  // replaces it with SetArchive afterwards.
  void Serve() { srv.ServeAll(list); }
  // The record expected after an install: the list's hash and install size, no dependencies, then
  // the files with their paths from the root of the folder.
  std::string launcherRecord() const {
    const Comp& c = list.get("core-launcher");
    return Folder::RecordText(c.hash, c.installSize, "", {"Launcher/Marblewick.exe", "Launcher/lib/a.dll"});
  }
  // Like launcherRecord, but with the dependency in the record, which is where a later removal can
  // find it.
  std::string alphaRecord() const {
    const Comp& c = list.get("games-alpha");
    return Folder::RecordText(c.hash, c.installSize, "core-launcher",
                              {"Data/Games/alpha/alpha.dat", "Data/Games/alpha/levels/1.lvl"});
  }
  // A plan for games-alpha on a folder without the launcher. The dependency is listed first and
  // its sizes are part of both totals.
  std::string alphaPlan() const {
    const Comp &l = list.get("core-launcher"), &a = list.get("games-alpha");
    return installPlan({"core-launcher", "games-alpha"}, l.downloadSize + a.downloadSize,
                       l.installSize + a.installSize);
  }
  // Counts requests for archives and leaves out the one for the component list, so 0 means that
  // the program read the list and fetched nothing else.
  int archiveRequests() {
    int n = 0;
    for (const auto& s : srv.requests())
      if (s.path.starts_with("/files/")) n++;
    return n;
  }

  // Declared before the list, because members are initialised in this order and the list takes the
  // server's address for its archives.
  Server srv;
  List list{srv.filesURL()};
  Folder f;
};

// ------------------------------------------------------------ the road of one change

TEST_F(Changes, DownloadWithADependencyAnsweredYes) {
  Serve();
  // One name is given, and core-launcher joins the plan through the dependency. The plan, the
  // question and the closing line go to stdout, progress goes to stderr, and so the two are
  // compared apart.
  Result r = f.Run({"download", "games-alpha"}, RunOpts{.input = "y\n", .tty = true});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, alphaPlan() + kPrompt + "download: Successfully downloaded 2 components\r\n");
  EXPECT_EQ(progress(r.err),
            (std::vector<std::string>{"Downloading core-launcher...", "Downloading games-alpha...",
                                      "Extracting core-launcher...", "Extracting games-alpha...",
                                      "Applying changes..."}))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\r\n"));
  EXPECT_EQ(f.Read("Components/core-launcher"), launcherRecord());
  EXPECT_EQ(f.Read("Components/games-alpha"), alphaRecord());
  EXPECT_EQ(f.Read("Launcher/Marblewick.exe"), "launcher v1");
  // Compared inside EXPECT_TRUE, so a mismatch prints the path alone and not 3000 bytes of noise.
  EXPECT_TRUE(f.Read("Launcher/lib/a.dll") == noise(3000, 1)) << "Launcher/lib/a.dll" << " differs";
  EXPECT_EQ(f.Read("Data/Games/alpha/levels/1.lvl"), "level one");
  EXPECT_FALSE(cacheHoldsArchives(f)) << "a successful change deletes its archives";
  EXPECT_TRUE(txnEmpty(f));
  // A first download has no partial file to build on, so the archive is asked for without a range.
  for (const auto& s : srv.requests()) {
    if (s.path == "/files/games-alpha.zip") {
      EXPECT_EQ(s.range, "");
    }
  }
  std::string log = f.Read("Logs/mwcm.log");
  EXPECT_NE(log.find("msg=\"mwcm started\""), std::string::npos);
  EXPECT_NE(log.find("cmd=download"), std::string::npos);
  EXPECT_NE(log.find("msg=\"changes applied\""), std::string::npos) << log;

  // Now both are installed and verify agrees.
  r = f.Run({"verify"});
  // A star marks an installed component. The list command shows the others too, indented by two
  // blanks so that the names line up.
  EXPECT_EQ(r.out, "* core-launcher\r\n* games-alpha\r\n");
  r = f.Run({"list"});
  EXPECT_EQ(r.out, "* core-launcher\r\n* games-alpha\r\n  games-beta\r\n  games-notes\r\n");
}

// The name becomes the suffix of the test's name, input is the whole of stdin, and out is what
// stdout must hold after the plan.
struct Answer {
  std::string name, input, out;
};

class Declined : public Changes, public ::testing::WithParamInterface<Answer> {};

// Declining is a normal end with exit code 0 and a silent stderr. The request count shows that no
// archive is fetched ahead of the answer.
TEST_P(Declined, ChangesNothing) {
  Serve();
  auto before = f.Tree();
  Result r = f.Run({"download", "games-alpha"}, RunOpts{.input = GetParam().input, .tty = true});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, alphaPlan() + GetParam().out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(f.Tree(), before);
  EXPECT_EQ(archiveRequests(), 0);
}
// Blanks around an answer are dropped, and after that just a small y or n counts. In askAgain the
// lines Y, yes, no, N and the empty one each bring the question back and the final n ends it,
// which makes six prompts. At the end of input the program ends the open prompt line itself, hence
// the extra line break, and takes it as a no.
INSTANTIATE_TEST_SUITE_P(Answers, Declined,
                         ::testing::Values(Answer{"no", "n\n", kPrompt}, Answer{"blanks", "  n \n", kPrompt},
                                           Answer{"askAgain", "Y\nyes\nno\nN\n\nn\n",
                                                  kPrompt + kPrompt + kPrompt + kPrompt + kPrompt + kPrompt},
                                           Answer{"endOfInput", "", kPrompt + "\r\n"},
                                           Answer{"askedThenEnd", "maybe\n", kPrompt + kPrompt + "\r\n"}),
                         [](const auto& info) { return info.param.name; });

// Y and yes are refused and " y " is accepted once its blanks are gone, so the prompt appears
// three times before the change goes ahead.
TEST_F(Changes, AQuestionAskedAgainThenYes) {
  Serve();
  Result r = f.Run({"download", "games-alpha"}, RunOpts{.input = "Y\nyes\n y \n", .tty = true});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, alphaPlan() + kPrompt + kPrompt + kPrompt + "download: Successfully downloaded 2 components\r\n");
}

// RunOpts is left at its defaults, so stdin is not a terminal. The change then goes ahead unasked,
// and the notice on stderr is what tells this run from one with --yes.
TEST_F(Changes, WithoutATerminalItGoesOnWithANotice) {
  Serve();
  Result r = f.Run({"download", "games-alpha"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, alphaPlan() + "download: Successfully downloaded 2 components\r\n");
  EXPECT_TRUE(r.err.starts_with(
      "download: input is not a terminal; continuing without asking (use --yes to hide this notice)\r\n"))
      << r.err;
}

// The option works before the command and after it. games-notes has no archive, so both sizes are
// 0 and "Applying changes..." is the whole of stderr, without lines for downloading or extracting.
TEST_F(Changes, YesAsksNothing) {
  Serve();
  for (auto args : {std::vector<std::string>{"-y", "download", "games-notes"},
                    std::vector<std::string>{"download", "--yes", "games-notes"}}) {
    // Without its record the component counts as not installed, so the second round has the same
    // work to do. In the first round there is nothing to remove, which fs::remove reports by its
    // result and not as an error.
    fs::remove(f.root / "Components/games-notes");
    Result r = f.Run(args, RunOpts{.tty = true});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, installPlan({"games-notes"}, 0, 0) + "download: Successfully downloaded 1 components\r\n");
    EXPECT_EQ(r.err, "Applying changes...\r\n");
    // The shortest record: hash and install size on one line, with neither dependencies nor files
    // below it.
    EXPECT_EQ(f.Read("Components/games-notes"), "0000abcd 0\r\n");
  }
  EXPECT_EQ(archiveRequests(), 0);
}

TEST_F(Changes, AnInstalledDependencyIsNotDownloadedAgain) {
  Serve();
  const Comp& l = list.get("core-launcher");
  // The hash in the record decides whether a component is current. This record lacks lib/a.dll,
  // which the archive holds, and the launcher still stays out of the plan because its hash matches
  // the list.
  f.Install("core-launcher", l.hash, l.installSize, "", {{"Launcher/Marblewick.exe", "launcher v1"}});
  const Comp& a = list.get("games-alpha");
  // One argument can hold several names separated by blanks. The unknown one gets a line on stderr
  // and the rest goes on with exit code 0.
  Result r = f.Run({"-y", "download", "games-alpha games-nope"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, installPlan({"games-alpha"}, a.downloadSize, a.installSize) +
                       "download: Successfully downloaded 1 components\r\n");
  EXPECT_TRUE(r.err.starts_with("download: Component or category games-nope does not exist and will be skipped\r\n"))
      << r.err;
  EXPECT_EQ(f.Read("Components/games-alpha"), alphaRecord());
}

TEST_F(Changes, ACategoryNamesItsComponents) {
  Serve();
  // "games" stands for the three games- components. The fourth in the plan is core-launcher, which
  // games-alpha depends on.
  Result r = f.Run({"-y", "download", "games"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(section("downloaded", {"core-launcher", "games-alpha", "games-beta", "games-notes"})))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("download: Successfully downloaded 4 components\r\n")) << r.out;
}

TEST_F(Changes, PlanWarningsGoToTheLogOnly) {
  // games-ghost is not in the list. Such a dependency does not stop the change: it is left out and
  // noted in the log.
  list.mut("games-notes").depends = "games-ghost";
  Serve();
  Result r = f.Run({"-y", "download", "games-notes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Applying changes...\r\n");
  std::string log = f.Read("Logs/mwcm.log");
  // The whole entry is matched with its quoting. Entries in the log end in a bare line feed,
  // unlike the CRLF of the program's own output.
  EXPECT_NE(log.find("level=INFO msg=plan warning=\"component games-notes depends on games-ghost, which is not in "
                     "the component list; ignoring it\"\n"),
            std::string::npos)
      << log;

  // Makes games-notes installable again, so that the run with -v goes through the same plan and
  // shows the warning on stderr as well.
  fs::remove(f.root / "Components/games-notes");
  r = f.Run({"-y", "-v", "download", "games-notes"});
  EXPECT_NE(r.err.find("level=INFO msg=plan warning="), std::string::npos) << r.err;
}

// ------------------------------------------------------------ nothing to do

struct Nothing {
  // The name is the suffix of the test's name; args is the command line without the program; out
  // and err are compared whole.
  std::string name;
  std::vector<std::string> args;
  std::string out, err;
};

class NothingToDo : public Changes, public ::testing::WithParamInterface<Nothing> {};

// The runs have neither -y nor a terminal. As stderr is compared exactly, they also show that the
// notice about a missing terminal stays away when there is nothing to ask.
TEST_P(NothingToDo, SaysSoAndChangesNothing) {
  Serve();
  const Comp& l = list.get("core-launcher");
  f.Install("core-launcher", l.hash, l.installSize, "", {{"Launcher/Marblewick.exe", "launcher v1"}});
  auto before = f.Tree();
  Result r = f.Run(GetParam().args);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, GetParam().out);
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_EQ(f.Tree(), before);
  EXPECT_EQ(archiveRequests(), 0);
}
// The reasons differ by what is known of a name: games-beta is in the list but not installed,
// while games-gone is in neither place. An update without names is silent about components that
// are current; naming one brings the line that it is skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, NothingToDo,
    ::testing::Values(
        Nothing{"unknownName", {"download", "nosuch"}, "download: No components to download\r\n",
                "download: Component or category nosuch does not exist and will be skipped\r\n"},
        Nothing{"installed", {"download", "core-launcher"}, "download: No components to download\r\n",
                "download: Component core-launcher is already downloaded and will be skipped\r\n"},
        Nothing{"upToDate", {"update"}, "update: No components to update\r\n", ""},
        Nothing{"updateUpToDate", {"update", "core-launcher"}, "update: No components to update\r\n",
                "update: Component core-launcher is already up-to-date and will be skipped\r\n"},
        Nothing{"updateMissing", {"update", "games-beta"}, "update: No components to update\r\n",
                "update: Component games-beta is not downloaded and will be skipped\r\n"},
        Nothing{"removeMissing", {"remove", "games-beta"}, "remove: No components to remove\r\n",
                "remove: Component games-beta is not downloaded and will be skipped\r\n"},
        Nothing{"removeUnknown", {"remove", "games-gone"}, "remove: No components to remove\r\n",
                "remove: Component or category games-gone does not exist and will be skipped\r\n"}),
    [](const auto& info) { return info.param.name; });

// With no names the whole list is taken, and the installed launcher is reported as skipped.
// games-notes is in the plan but adds nothing to the totals, as it has no archive.
TEST_F(Changes, DownloadWithoutNamesTakesEveryComponent) {
  Serve();
  const Comp& l = list.get("core-launcher");
  f.Install("core-launcher", l.hash, l.installSize, "", {{"Launcher/Marblewick.exe", "launcher v1"}});
  Result r = f.Run({"-y", "download"});
  EXPECT_EQ(r.code, 0) << r.err;
  const Comp &a = list.get("games-alpha"), &b = list.get("games-beta");
  EXPECT_EQ(r.out, installPlan({"games-alpha", "games-beta", "games-notes"}, a.downloadSize + b.downloadSize,
                               a.installSize + b.installSize) +
                       "download: Successfully downloaded 3 components\r\n");
  EXPECT_TRUE(r.err.starts_with("download: Component core-launcher is already downloaded and will be skipped\r\n"))
      << r.err;
  EXPECT_TRUE(f.Read("Data/Games/beta/beta.dat") == noise(300000, 2)) << "Data/Games/beta/beta.dat" << " differs";

  // The first run left the folder complete, so the same command now finds no work and still ends
  // with 0.
  r = f.Run({"-y", "download"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "download: No components to download\r\n");
}

TEST_F(Changes, RefusesWhileAnotherProgramHoldsTheLock) {
  Serve();
  // Holds the folder's lock until the test ends. The empty stdout shows that the program gives up
  // before it prints a plan.
  HeldLock lock(f.root);
  Result r = f.Run({"-y", "download", "games-alpha"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "download: another Marblewick Manager (or mwcm) is running on this Marblewick folder; close it and try "
            "again\r\n");
  EXPECT_FALSE(f.Has("Components/games-alpha"));
}

TEST_F(Changes, FinishesAnInterruptedTransactionFirst) {
  Serve();
  // The journal stores paths from the root of the folder, so this relative name serves both for
  // making the folders and inside the JSON.
  const std::string d = "Components/.mwcm/txn/20250114T093005-9f31a4d6";
  // The state right after a file was moved into place: it is at its target, and its staged copy is
  // gone from new.
  writeFile(f.root / "Data/half.txt", "placed before the crash");
  fs::create_directories(f.root / (d + "/new"));
  fs::create_directories(f.root / (d + "/backup"));
  // The state is still "committing", so the transaction has to be undone. There is no backup under
  // the name in the journal, which means that no file was there before, and undoing the step
  // deletes Data/half.txt.
  writeFile(f.root / (d + "/journal.json"), R"({"state":"committing","ops":[{"kind":"place","rel":"Data/half.txt","staged":")" +
                                                d + R"(/new/000001","backup":")" + d + R"(/backup/000001"}]})");
  // An ordinary command does the recovery first and then its own work: half.txt is gone and
  // games-notes is installed after a single run.
  Result r = f.Run({"-y", "download", "games-notes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("download: finished an update that was interrupted earlier\r\n")) << r.err;
  EXPECT_FALSE(f.Has("Data/half.txt"));
  EXPECT_TRUE(f.Has("Components/games-notes"));
}

// ------------------------------------------------------------ update and remove

TEST_F(Changes, UpdateAfterTheListChanged) {
  // Replaces the whole entry, so the dependency on core-launcher goes with it. The install size is
  // fixed at 2048 to make the change in size predictable.
  list.mut("games-alpha") = Comp{.id = "games-alpha",
                                 .path = "Data/Games/alpha",
                                 .files = {{"a.dat", "A v2"}, {"new.dat", "N v2"}},
                                 .installSize = 2048};
  // This entry does not pass through list.add, so its archive is built here. It has to come before
  // the next steps, as the hash and the download size are taken from its bytes.
  list.mut("games-alpha").zip = MakeZip(list.get("games-alpha").files);
  Comp& a = list.mut("games-alpha");
  a.hash = Crc32Hex(a.zip);
  a.downloadSize = int64_t(a.zip.size());
  // The component now has a title, and the expected output below still calls it by its id.
  a.title = "Alpha";
  Serve();
  const Comp& b = list.get("games-beta");
  // This hash differs from the list's, which makes the component outdated. Its old record lists
  // four files: a.dat is replaced, old.dat is dropped, shared.txt is also in the record of
  // games-beta, and Favorites.json belongs to the user.
  f.Install("games-alpha", "11111111", 3072, "",
            {{"Data/Games/alpha/a.dat", "A v1"},
             {"Data/Games/alpha/old.dat", "old"},
             {"Data/shared.txt", "shared"},
             {"Data/Playlists/Favorites.json", "my favorites"}});
  // Installed with the listed hash, so the update leaves it alone. It is here because its record
  // claims Data/shared.txt too.
  f.Install("games-beta", b.hash, b.installSize, "", {{"Data/shared.txt", "shared"}, {"Data/Games/beta/b.dat", "b"}});
  // An update without names also installs the required launcher when it is missing. With this
  // record in place the plan holds games-alpha alone.
  f.Install("core-launcher", list.get("core-launcher").hash, 1, "", {});
  // A file that no record lists, next to the component's own files. An update has to leave it
  // where it is.
  writeFile(f.root / "Data/Games/alpha/save.sav", "the user's own file");

  Result r = f.Run({"-y", "update"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The changed size is the listed install size less the recorded one: 2048 - 3072 = -1024 bytes,
  // printed as -1.0KB.
  EXPECT_EQ(r.out, section("updated", {"games-alpha"}) + "Estimated download size: " + formatSize(a.downloadSize) +
                       "\r\nEstimated changed size:  -1.0KB\r\n\r\nupdate: Successfully updated 1 components\r\n");
  EXPECT_EQ(r.err, "Downloading games-alpha...\r\nExtracting games-alpha...\r\nApplying changes...\r\n");
  EXPECT_FALSE(f.Has("Data/Games/alpha/old.dat")) << "an old file is deleted";
  EXPECT_EQ(f.Read("Data/Games/alpha/a.dat"), "A v2");
  EXPECT_EQ(f.Read("Data/Games/alpha/new.dat"), "N v2");
  EXPECT_EQ(f.Read("Data/shared.txt"), "shared") << "another component keeps it";
  EXPECT_EQ(f.Read("Data/Playlists/Favorites.json"), "my favorites") << "a user file is never deleted";
  EXPECT_EQ(f.Read("Data/Games/alpha/save.sav"), "the user's own file");
  // The new record names the files of the new archive. shared.txt and Favorites.json stay on disk
  // but no longer belong to this component.
  EXPECT_EQ(f.Read("Components/games-alpha"),
            Folder::RecordText(a.hash, 2048, "", {"Data/Games/alpha/a.dat", "Data/Games/alpha/new.dat"}));
  EXPECT_TRUE(txnEmpty(f));
}

TEST_F(Changes, DownloadOfAnOutdatedComponentUpdatesIt) {
  Serve();
  const Comp& a = list.get("games-alpha");
  // The recorded size is 1024 above the listed one, so the plan shows -1.0KB whatever the real
  // size of the archive's content is.
  f.Install("games-alpha", "11111111", a.installSize + 1024, "core-launcher",
            {{"Data/Games/alpha/alpha.dat", "old alpha"}});
  const Comp& l = list.get("core-launcher");
  f.Install("core-launcher", l.hash, l.installSize, "", {{"Launcher/Marblewick.exe", "launcher v1"}});
  Result r = f.Run({"-y", "download", "games-alpha"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The command is download, but the plan and the closing line count the component as updated,
  // because a record with another hash was already there.
  EXPECT_EQ(r.out, section("updated", {"games-alpha"}) + "Estimated download size: " + formatSize(a.downloadSize) +
                       "\r\nEstimated changed size:  -1.0KB\r\n\r\n"
                       "download: Successfully downloaded 0 components and updated 1 components\r\n");
  EXPECT_EQ(f.Read("Data/Games/alpha/alpha.dat"), "alpha data");
}

TEST_F(Changes, UpdateWithoutNamesInstallsMissingRequiredComponents) {
  Serve();
  const Comp& l = list.get("core-launcher");
  // Nothing is installed, yet the update has work: the launcher is required and gets downloaded.
  // The three games- components are optional, and an update does not bring them in.
  Result r = f.Run({"-y", "update"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Nothing was there before, so the changed size equals the full install size of the launcher.
  EXPECT_EQ(r.out, section("downloaded", {"core-launcher"}) + "Estimated download size: " +
                       formatSize(l.downloadSize) + "\r\nEstimated changed size:  " + formatSize(l.installSize) +
                       "\r\n\r\nupdate: Successfully updated 0 components and downloaded 1 components\r\n");
  EXPECT_EQ(f.Read("Components/core-launcher"), launcherRecord());
}

TEST_F(Changes, AChangeCanUseTheOfflineCopy) {
  // The copy has to be in place before the server stops. games-notes suits this test because it
  // has no archive: with the list at hand, the change needs nothing from the network.
  f.Record("components.bak", list.xml());
  srv.Stop();
  Result r = f.Run({"-y", "download", "games-notes"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The text between the brackets is the network error, whose wording depends on the system. So
  // just the parts before and after it are checked.
  EXPECT_TRUE(r.err.starts_with("download: could not download the component list (download component list: ")) << r.err;
  EXPECT_NE(r.err.find("); using the offline copy components.bak\r\n"), std::string::npos) << r.err;
  EXPECT_EQ(f.Read("Components/games-notes"), "0000abcd 0\r\n");
}

TEST_F(Changes, RemoveRefusesAComponentAnotherOneNeeds) {
  // Set in the list here and in the installed record below, so both agree that games-alpha needs
  // games-notes.
  list.mut("games-alpha").depends = "core-launcher games-notes";
  Serve();
  f.Install("games-notes", "0000abcd", 0, "", {});
  f.Install("games-alpha", list.get("games-alpha").hash, 10, "core-launcher games-notes", {{"Data/alpha.dat", "a"}});
  f.Install("core-launcher", list.get("core-launcher").hash, 10, "", {});
  auto before = f.Tree();
  Result r = f.Run({"-y", "remove", "games-notes"});
  // The refusal comes before the plan, hence the empty stdout. The message names the component in
  // the way, so the user can remove both together.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "remove: dependency problem: games-notes is needed by games-alpha (remove that too)\r\n");
  EXPECT_EQ(f.Tree(), before);

  // games-alpha needs the launcher as well, but the message is the one for a required component:
  // removing games-alpha along with it would not help.
  r = f.Run({"-y", "remove", "core-launcher"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "remove: cannot remove required component \"core-launcher\"\r\n");
  EXPECT_EQ(f.Tree(), before);
  std::string log = f.Read("Logs/mwcm.log");
  EXPECT_NE(log.find("level=ERROR msg=\"command failed\" cmd=remove"), std::string::npos) << log;
}

TEST_F(Changes, RemoveDeletesFilesButKeepsSharedAndUserFiles) {
  Serve();
  // The freed size comes from the records: 2048 here and 1024 for games-old make 3072 bytes,
  // printed as 3.0KB.
  f.Install("games-alpha", list.get("games-alpha").hash, 2048, "core-launcher",
            {{"Data/Games/alpha/alpha.dat", "a"},
             {"Data/shared.txt", "shared"},
             {"Data/Playlists/Favorites.json", "mine"}});
  f.Install("games-beta", list.get("games-beta").hash, 10, "", {{"Data/shared.txt", "shared"}});
  f.Install("games-old", "33333333", 1024, "", {{"Data/old/old.dat", "old"}});  // no longer in the list
  // games-old can be removed although the list no longer offers it, as its record holds the files
  // to delete. The plan puts it before games-alpha, not in the order of the arguments.
  Result r = f.Run({"-y", "remove", "games-alpha games-old"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, section("removed", {"games-old", "games-alpha"}) +
                       "Estimated freed size: 3.0KB\r\n\r\nremove: Successfully removed 2 components\r\n");
  EXPECT_EQ(r.err, "Applying changes...\r\n");
  EXPECT_FALSE(f.Has("Components/games-alpha"));
  EXPECT_FALSE(f.Has("Components/games-old"));
  // Three rules meet below: a file that no other record lists is deleted along with the folder it
  // leaves empty, one that games-beta also lists stays, and a user's file stays even though the
  // removed record named it.
  EXPECT_FALSE(f.Has("Data/Games/alpha/alpha.dat"));
  EXPECT_FALSE(f.Has("Data/old")) << "emptied folders go too";
  EXPECT_EQ(f.Read("Data/shared.txt"), "shared");
  EXPECT_EQ(f.Read("Data/Playlists/Favorites.json"), "mine");
  EXPECT_TRUE(f.Has("Components/games-beta"));
}

// ------------------------------------------------------------ the folder's own folders

// A new Marblewick folder with only empty Launcher/ and Data/ and one
// component in the list: removing or undoing it must leave a Marblewick folder.
class FreshFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    f.Config("..", srv.listURL());
    list.add(Comp{.id = "games-x", .path = "Data/Games/x", .files = {{"a.dat", "x data"}}});
    srv.ServeAll(list);
    // Taken after the configuration is written, so that file is part of the comparison. What
    // follows must bring the folder back to this state.
    before = f.Tree();
  }
  // The folder is as before and still found.
  void ExpectUsable() {
    // An equal tree is not enough on its own: the list command also has to accept the folder as a
    // Marblewick folder and show games-x as not installed.
    EXPECT_EQ(f.Tree(), before);
    Result r = f.Run({"list"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "  games-x\r\n");
  }
  Server srv;
  List list{srv.filesURL()};
  Folder f;
  std::map<std::string, std::string> before;
};

TEST_F(FreshFolder, RemovingTheOnlyComponentKeepsLauncherAndData) {
  Result r = f.Run({"-y", "download", "games-x"});
  // Asserted and not just expected, since removing a component that was not installed would show
  // nothing about pruning.
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(f.Read("Data/Games/x/a.dat"), "x data");
  r = f.Run({"-y", "remove", "games-x"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(f.Has("Data/Games")) << "folders below Data are pruned as before";
  ExpectUsable();
}

TEST_F(FreshFolder, AFirstInstallThatIsRolledBackKeepsData) {
  // Data is mounted onto itself, so moving a file into it fails (another
  // device) and the commit is rolled back.
  auto c = f.StartInUse("Data", {"-y", "download", "games-x"});
  Result r = c->Wait();
  EXPECT_EQ(r.code, 1) << r.err;
  // Checked up to the colon, as the reason behind it is the system's own text. It shows that the
  // move itself failed and not an earlier step, so there was a commit to roll back.
  EXPECT_NE(r.err.find("download: move Data/Games/x/a.dat: "), std::string::npos) << r.err;
  EXPECT_TRUE(txnEmpty(f));
  ExpectUsable();
}

TEST_F(FreshFolder, RecoveryOfAnOlderJournalKeepsData) {
  // A first install interrupted while committing, its journal written by an
  // older version (no "created"): the rollback prunes what it emptied.
  const std::string d = "Components/.mwcm/txn/20250114T093005-9f31a4d6";
  // The file is in place while new and backup are empty, as after a crash behind its move. Undoing
  // that empties Data/Games/x and Data/Games, which go, and then Data, which has to stay.
  writeFile(f.root / "Data/Games/x/a.dat", "x data");
  fs::create_directories(f.root / (d + "/new"));
  fs::create_directories(f.root / (d + "/backup"));
  writeFile(f.root / (d + "/journal.json"), R"({"state":"committing","ops":[{"kind":"place","rel":"Data/Games/x/a.dat","staged":")" +
                                                d + R"(/new/000001","backup":")" + d + R"(/backup/000001"}]})");
  // Here the recovery is asked for by name and does nothing else, unlike the download that
  // recovers on its way. The same message covers a transaction that was rolled back.
  Result r = f.Run({"recover"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "recover: finished an interrupted update\r\n");
  EXPECT_TRUE(txnEmpty(f));
  ExpectUsable();
}

// ------------------------------------------------------------ a file becomes a folder, or a folder a file

// games-x version 1 is downloaded, then the list offers version 2, whose
// archive has a folder where version 1 had a file or the other way round.
struct Reshape {
  // The name is the suffix of the test's name. v1 and v2 are the archives' contents, named
  // relative to Data/Games/x; the fields after them default to empty, so a case sets just what it
  // needs.
  std::string name;
  Files v1, v2;
  std::vector<std::string> emptyDirs = {};  // made below Data/Games/x after the download
  Files extra = {};                          // files put there after the download (not in x's record)
  std::vector<std::string> alsoListed = {};  // x's paths that games-y's record lists too
  std::string refusal = "";                  // empty: the update succeeds
};

// GoogleTest finds this by the type's namespace when it prints a parameter. Without it a failing
// case would be shown as a dump of the object's bytes.
void PrintTo(const Reshape& r, std::ostream* os) { *os << r.name; }

class Reshaping : public ::testing::Test {
 protected:
  // Starts a new list with games-x as its single entry, so offering other files replaces the
  // version instead of adding a second one. The hash follows the content, which makes an installed
  // earlier version outdated.
  const Comp& offer(const Files& files) {
    list = List(srv.filesURL());
    const Comp& c = list.add(Comp{.id = "games-x", .path = "Data/Games/x", .files = files});
    srv.ServeAll(list);
    return c;
  }
  Server srv;
  List list{srv.filesURL()};
};

class Reshapes : public Reshaping, public ::testing::WithParamInterface<Reshape> {};

// The expected result is not written out by hand: a second folder gets version 2 as a first
// install, and a successful update must end with the same tree. Leftovers of version 1 or a lost
// file would both show as a difference. A refused update is compared with the folder's own state
// just before it.
TEST_P(Reshapes, UpdateMovesTheChangesOwnFilesAsideOrRefuses) {
  const Reshape& p = GetParam();
  const std::string x = "Data/Games/x/";
  // The folder as it should end: version 2 downloaded afresh, with the same
  // foreign files.
  Folder ref;
  ref.Config("..", srv.listURL());
  offer(p.v2);
  ASSERT_EQ(ref.Run({"-y", "download", "games-x"}).code, 0);

  Folder f;
  f.Config("..", srv.listURL());
  offer(p.v1);
  Result r = f.Run({"-y", "download", "games-x"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Made after version 1 is installed, so neither these folders nor the extra files below are in
  // its record. To the update they are foreign.
  for (const auto& d : p.emptyDirs) fs::create_directories(f.root / (x + d));
  for (const auto& [n, data] : p.extra) writeFile(f.root / (x + n), data);
  // Writes a record for games-y without adding files: the paths are already on disk from version
  // 1, and now two components claim them.
  if (!p.alsoListed.empty()) {
    std::vector<std::string> paths;
    for (const auto& n : p.alsoListed) paths.push_back(x + n);
    f.Record("games-y", Folder::RecordText("00000001", 1, "", paths));
  }
  // Taken after the foreign files and the second record are in place, so a refused update has to
  // preserve those too.
  auto before = f.Tree();

  offer(p.v2);
  r = f.Run({"-y", "update", "games-x"});
  // Holds for both outcomes: a finished update and a refused one each clear their transaction
  // folder.
  EXPECT_TRUE(txnEmpty(f));
  if (p.refusal.empty()) {
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\r\n\r\nupdate: Successfully updated 1 components\r\n")) << r.out;
    EXPECT_EQ(f.Tree(), ref.Tree());
    return;
  }
  EXPECT_EQ(r.code, 1);
  // The conflict is found after "Applying changes..." was printed, so the change has begun by then
  // and has to be taken back in full.
  EXPECT_TRUE(r.err.ends_with("Applying changes...\r\nupdate: path conflict: " + p.refusal +
                              "\r\nupdate: No changes were made.\r\n"))
      << r.err;
  EXPECT_EQ(f.Tree(), before);
}

// a.dat is the same in both versions; the name "levels" is what changes from a file to a folder.
// The second pair below does the reverse with "sound".
const Files kLevelsFile = {{"a.dat", "a"}, {"levels", "levels as a file"}};
const Files kLevelsFolder = {{"a.dat", "a"}, {"levels/01.lvl", "one"}, {"levels/deep/02.lvl", "two"}};
const Files kSoundFolder = {{"sound/a.ogg", "ogg"}, {"sound/sub/b.ogg", "b"}};
const Files kSoundFile = {{"sound", "sound as a file"}};
// Names the first file that cannot be placed and, apart from it, the file that is in its way.
const std::string kIsAFile =
    "cannot install Data/Games/x/levels/01.lvl because Data/Games/x/levels is a file; move it away and try again";
const std::string kIsAFolder =
    "cannot install file Data/Games/x/sound because a folder with that name exists; move it away and try again";

TEST_F(Reshaping, BothWaysAreUndoneWhenALaterFileStaysInUse) {
  // The last file of version 2 replaces one that is in use, after the file
  // and the folder in the way have gone aside: giving up puts all back.
  Folder f;
  f.Config("..", srv.listURL());
  // z.dat is last in the archive, so when the program gets stuck on it, levels has already made
  // room for a folder and sound for a file.
  offer({{"levels", "levels as a file"}, {"sound/a.ogg", "ogg"}, {"sound/sub/b.ogg", "b"}, {"z.dat", "z v1"}});
  ASSERT_EQ(f.Run({"-y", "download", "games-x"}).code, 0);
  auto before = f.Tree();
  offer({{"levels/01.lvl", "one"}, {"sound", "sound as a file"}, {"z.dat", "z v2"}});
  // -y answers the question about the plan, so the "a" is left for the question about the busy
  // file, where it means abort.
  auto c = f.StartInUse("Data/Games/x/z.dat", {"-y", "update", "games-x"}, RunOpts{.input = "a\n", .tty = true});
  Result r = c->Wait();
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("update: cannot replace Data/Games/x/z.dat: file is in use or not writable ("), std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\r\nupdate: No changes were made.\r\n")) << r.err;
  EXPECT_EQ(f.Tree(), before);
  EXPECT_TRUE(txnEmpty(f));
}

// The first two cases leave refusal empty and must succeed; in folderToFile the nested empty
// folders are in no record and still do not block. The other four are refused because something in
// the way is not the component's alone: an unrecorded file, or one that games-y lists too.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reshapes,
    ::testing::Values(
        Reshape{.name = "fileToFolder", .v1 = kLevelsFile, .v2 = kLevelsFolder},
        Reshape{.name = "folderToFile", .v1 = kSoundFolder, .v2 = kSoundFile, .emptyDirs = {"sound/empty/inner"}},
        Reshape{.name = "aFolderWithAUsersFile",
                .v1 = kSoundFolder,
                .v2 = kSoundFile,
                .extra = {{"sound/sub/mine.txt", "the user's"}},
                .refusal = kIsAFolder},
        Reshape{.name = "aFileNoRecordLists",
                .v1 = {{"a.dat", "a"}},
                .v2 = kLevelsFolder,
                .extra = {{"levels", "the user's"}},
                .refusal = kIsAFile},
        Reshape{.name = "aFileAnotherComponentHas", .v1 = kLevelsFile, .v2 = kLevelsFolder, .alsoListed = {"levels"},
                .refusal = kIsAFile},
        Reshape{.name = "aFolderWithAFileAnotherComponentHas",
                .v1 = kSoundFolder,
                .v2 = kSoundFile,
                .alsoListed = {"sound/sub/b.ogg"},
                .refusal = kIsAFolder}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------ failed downloads

class Failed : public Changes {
 protected:
  void SetUp() override {
    // The list, the folder and the working archives come first. SetArchive then replaces
    // games-alpha.zip with an answer of 404, so a test here does not call Serve again, which would
    // offer the good archive.
    Changes::SetUp();
    Serve();
    srv.SetArchive("games-alpha.zip", e2e::Serve{.bytes = list.get("games-alpha").zip, .failStatus = 404, .failCount = -1});
    // The full text of the fault, kept in one place because it is printed both at the question and
    // in the line about the abort. The address carries the listed hash as its h parameter.
    notFound = "download games-alpha: games-alpha.zip is not on any mirror (the component list may be out of "
               "date): " +
               srv.filesURL() + "games-alpha.zip?h=" + list.get("games-alpha").hash +
               ": server returned HTTP 404 Not Found";
    const Comp& l = list.get("core-launcher");
    // With the launcher current, the plan holds games-alpha and games-beta: one download that
    // fails and one that works.
    f.Install("core-launcher", l.hash, l.installSize, "", {{"Launcher/Marblewick.exe", "launcher v1"}});
  }
  std::string plan() const {
    const Comp &a = list.get("games-alpha"), &b = list.get("games-beta");
    return installPlan({"games-alpha", "games-beta"}, a.downloadSize + b.downloadSize, a.installSize + b.installSize);
  }
  std::string notFound;
};

TEST_F(Failed, AnsweredSkip) {
  // The first line answers the plan, the second the question about the failed download; blanks
  // around the s are dropped.
  Result r = f.Run({"download", "games-alpha", "games-beta"}, RunOpts{.input = "y\n s \n", .tty = true});
  // Exit code 3 tells a change that left something out from a full success (0) and from a failure
  // (1). games-beta is installed all the same.
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(r.out, plan() + kPrompt + "download: Successfully downloaded 1 components\r\n");
  std::string question = "download: " + notFound + "\r\n[r]etry, [s]kip games-alpha, or [a]bort? ";
  EXPECT_NE(r.err.find(question), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("Applying changes...\r\ndownload: 1 component(s) were skipped: games-alpha\r\n"))
      << r.err;
  EXPECT_FALSE(f.Has("Components/games-alpha"));
  EXPECT_TRUE(f.Read("Data/Games/beta/beta.dat") == noise(300000, 2)) << "Data/Games/beta/beta.dat" << " differs";
}

TEST_F(Failed, AnsweredAbort) {
  auto before = f.Tree();
  // x is no answer, so the question comes again. ABORT is then accepted: this question takes whole
  // words and ignores case, while the one about the plan takes a bare small y or n.
  Result r = f.Run({"download", "games-alpha", "games-beta"}, RunOpts{.input = "y\nx\nABORT\n", .tty = true});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, plan() + kPrompt);
  std::string question = "[r]etry, [s]kip games-alpha, or [a]bort? ";
  EXPECT_NE(r.err.find(question + question + "download: aborted: " + notFound + "\r\ndownload: No changes were made.\r\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("download: No changes were made.\r\n"));
  // This and the next check hold together because Tree does not cover the download cache: the
  // archive of games-beta stays there although the folder counts as unchanged.
  EXPECT_EQ(f.Tree(), before);
  EXPECT_TRUE(cacheHoldsArchives(f)) << "a failed change keeps the archives it downloaded";
  std::string log = f.Read("Logs/mwcm.log");
  EXPECT_NE(log.find("level=ERROR msg=\"command failed\" cmd=download"), std::string::npos) << log;
}

TEST_F(Failed, EndOfInputAborts) {
  auto before = f.Tree();
  // The input ends after the answer to the plan. The question is still printed, and the missing
  // answer counts as abort; the next message follows on the same line.
  Result r = f.Run({"download", "games-alpha", "games-beta"}, RunOpts{.input = "y\n", .tty = true});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(r.err.ends_with("[r]etry, [s]kip games-alpha, or [a]bort? download: aborted: " + notFound +
                              "\r\ndownload: No changes were made.\r\n"))
      << r.err;
  EXPECT_EQ(f.Tree(), before);
}

TEST_F(Failed, WithoutATerminalItAbortsWithoutAsking) {
  auto before = f.Tree();
  Result r = f.Run({"-y", "download", "games-alpha", "games-beta"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, plan());
  EXPECT_EQ(r.err.find("[r]etry"), std::string::npos) << r.err;
  // Without a question the fault gets a line of its own first and then appears again in the line
  // about the abort.
  EXPECT_NE(r.err.find("download: " + notFound + "\r\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("download: aborted: " + notFound + "\r\ndownload: No changes were made.\r\n")) << r.err;
  EXPECT_EQ(f.Tree(), before);
}

// An interrupt while the question waits: the next answer is not taken (the
// context ended), and the change ends as cancelled, not as failed.
TEST_F(Failed, InterruptAtTheQuestionCancels) {
  auto before = f.Tree();
  // keepInput leaves stdin open, so the program really waits at the question. A closed stdin would
  // read as the end of input, which aborts with 1 instead of cancelling with 4.
  auto c = f.Start({"-y", "download", "games-alpha", "games-beta"}, RunOpts{.tty = true, .keepInput = true});
  ASSERT_TRUE(c->WaitErr("[r]etry, [s]kip games-alpha, or [a]bort? ")) << c->Err();
  c->Signal(SIGINT);
  // The answer is written after this notice has appeared. Sent earlier, it could reach the
  // question before the interrupt does.
  ASSERT_TRUE(c->WaitErr("Cancelling... (press Ctrl-C again to quit immediately)\r\n")) << c->Err();
  // x would bring the question back if it were read as an answer. The ending checked below has no
  // second question, so the line was not taken.
  c->Write("x\n");
  Result r = c->Wait();
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_TRUE(r.err.ends_with("[r]etry, [s]kip games-alpha, or [a]bort? \r\n"
                              "Cancelling... (press Ctrl-C again to quit immediately)\r\n"
                              "download: cancelled; nothing was changed (partial downloads are kept and resume next "
                              "time)\r\n"))
      << r.err;
  EXPECT_EQ(r.err.find("No changes were made."), std::string::npos) << r.err;
  EXPECT_EQ(f.Tree(), before);
}

TEST_F(Failed, AnsweredRetry) {
  // With failCount at 1 the first request gets the 404 and the next one the archive, so trying
  // again can succeed.
  srv.SetArchive("games-alpha.zip", e2e::Serve{.bytes = list.get("games-alpha").zip, .failStatus = 404, .failCount = 1});
  Result r = f.Run({"download", "games-alpha", "games-beta"}, RunOpts{.input = "y\n\nRetry\n", .tty = true});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, plan() + kPrompt + "download: Successfully downloaded 2 components\r\n");
  // Two requests in all: the 404 goes to the user without a silent second try, and the other
  // request follows the question.
  EXPECT_EQ(srv.requests("/files/games-alpha.zip").size(), 2u);
  EXPECT_EQ(f.Read("Components/games-alpha"), alphaRecord());
}

TEST_F(Changes, AnArchiveWithTheWrongChecksumIsRefused) {
  Comp& b = list.mut("games-beta");
  // Just the bytes change and the entry keeps its old hash, so the list and the server disagree.
  b.zip = MakeZip({{"beta.dat", "something else"}});  // served instead of the listed archive
  // The listed size is set to that of the served bytes, which leaves the checksum as the one thing
  // that does not match.
  b.downloadSize = int64_t(b.zip.size());
  const std::string listed = b.hash;
  Serve();
  auto before = f.Tree();
  Result r = f.Run({"-y", "download", "games-beta"});
  EXPECT_EQ(r.code, 1) << r.err;
  std::string fault = "download games-beta: every mirror failed: " + srv.filesURL() + "games-beta.zip?h=" + listed +
                      ": checksum mismatch: crc32 is " + Crc32Hex(b.zip) + ", expected " + listed +
                      " (corrupt download or outdated component list)";
  // No line about extracting appears: the checksum is compared before the archive is opened.
  EXPECT_EQ(r.err, "Downloading games-beta...\r\ndownload: " + fault + "\r\ndownload: aborted: " + fault +
                       "\r\ndownload: No changes were made.\r\n");
  EXPECT_EQ(f.Tree(), before);
}

TEST_F(Changes, AnArchiveMayNotWriteTheManagersOwnFiles) {
  // Neither component has a path, so the archive's names start at the root of the folder. The
  // manager's file is recognised in capitals as well, and the message quotes the name as the
  // archive spells it.
  list.add(Comp{.id = "games-evil", .files = {{"Data/ok.txt", "fine"}, {"manager/MWCM.CFG", "forged"}}});
  list.add(Comp{.id = "games-forger", .files = {{"Data/ok.txt", "fine"}, {"Components/games-beta", "forged"}}});
  Serve();
  auto before = f.Tree();
  Result r = f.Run({"-y", "download", "games-evil"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(r.err.ends_with("download: write policy violation: component games-evil would overwrite "
                              "manager/MWCM.CFG, which belongs to the component manager; refusing to install "
                              "it\r\ndownload: No changes were made.\r\n"))
      << r.err;
  // Data/ok.txt would be allowed on its own, but one forbidden path refuses the whole component,
  // so it is not there either.
  EXPECT_EQ(f.Tree(), before);

  // Records of other components are protected in the same way as the configuration: a forged one
  // could claim files or pass for an installed version.
  r = f.Run({"-y", "download", "games-forger"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(r.err.ends_with("download: write policy violation: component games-forger would overwrite "
                              "Components/games-beta, which belongs to the component manager; refusing to install "
                              "it\r\ndownload: No changes were made.\r\n"))
      << r.err;
  EXPECT_EQ(f.Tree(), before);
}

TEST_F(Changes, AnArchiveKeepsTheUsersFavorites) {
  list.add(Comp{.id = "games-fav",
                .files = {{"Data/Playlists/Favorites.json", "shipped favorites"}, {"Data/fav.dat", "fav"}}});
  Serve();
  // The user's file is there before the install, so the copy in the archive has to give way to it.
  writeFile(f.root / "Data/Playlists/Favorites.json", "my favorites");
  Result r = f.Run({"-y", "download", "games-fav"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(f.Read("Data/Playlists/Favorites.json"), "my favorites");
  EXPECT_EQ(f.Read("Data/fav.dat"), "fav");
  const Comp& c = list.get("games-fav");
  // The record lists the file although the shipped copy was not written, just as it lists the
  // other one.
  EXPECT_EQ(f.Read("Components/games-fav"),
            Folder::RecordText(c.hash, c.installSize, "", {"Data/Playlists/Favorites.json", "Data/fav.dat"}));
}

TEST_F(Changes, AnInterruptDuringTheListDownloadCancels) {
  srv.ServeAll(list);
  // The server takes the request for the list and holds the answer back, which keeps the program
  // in that download until the signal comes.
  srv.StallList(true);
  auto c = f.Start({"-y", "download", "games-alpha"});
  // The request has arrived, so the interrupt falls into the download of the list and not into the
  // program's start.
  ASSERT_TRUE(srv.WaitRequests("/repository/stable/components.xml", 1));
  c->Signal(SIGINT);
  Result r = c->Wait();
  srv.Release();
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "");
  // The message does not mention partial downloads here, as no archive had been started when the
  // interrupt came.
  EXPECT_EQ(r.err,
            "\r\nCancelling... (press Ctrl-C again to quit immediately)\r\ndownload: cancelled; nothing was changed\r\n");
  EXPECT_FALSE(f.Has("Components/games-alpha"));
}

// ------------------------------------------------------------ resumed downloads

TEST_F(Changes, AConnectionThatDropsMidwayIsResumed) {
  Serve();
  const Comp& b = list.get("games-beta");
  // The first answer breaks off after 100000 bytes; drops = 1 lets the next one through whole.
  srv.SetArchive("games-beta.zip", e2e::Serve{.bytes = b.zip, .dropAfter = 100000, .drops = 1});
  Result r = f.Run({"-y", "download", "games-beta"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto seen = srv.requests("/files/games-beta.zip");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].range, "");
  ASSERT_TRUE(seen[1].range.starts_with("bytes=")) << seen[1].range;
  // Cuts the number out of the range: "bytes=" has 6 characters and the closing "-" one more. For
  // "bytes=100000-" that is 13 - 7 = 6 characters from position 6, so 100000.
  long from = std::stol(seen[1].range.substr(6, seen[1].range.size() - 7));
  EXPECT_TRUE(seen[1].range.ends_with("-"));
  EXPECT_GT(from, 0);
  // The start may lie below 100000, since bytes the server sent just before the break need not
  // have reached the partial file.
  EXPECT_LE(from, 100000);
  // If-Range carries the tag of the first answer, so the server sends the remainder just when its
  // file is still the same. Status 206 confirms that it did.
  EXPECT_EQ(seen[1].ifRange, "\"v1\"");
  EXPECT_EQ(seen[1].status, 206);
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\r\nRetrying games-beta in [01]s \(attempt 1 failed: [^\r\n]+\)\r\n)")))
      << r.err;
  EXPECT_TRUE(f.Read("Data/Games/beta/beta.dat") == noise(300000, 2)) << "Data/Games/beta/beta.dat" << " differs";
}

TEST_F(Changes, ALongDownloadPrintsProgressEveryThreeSeconds) {
  Serve();
  const Comp& b = list.get("games-beta");
  srv.SetArchive("games-beta.zip", e2e::Serve{.bytes = b.zip, .stallAfter = 100000, .stalls = 1});
  auto c = f.Start({"-y", "download", "games-beta"});
  // The sleep starts when the transfer stands still, so the download is sure to last longer than
  // the three seconds up to the first progress line.
  ASSERT_TRUE(srv.WaitStalled()) << c->Err();
  std::this_thread::sleep_for(3200ms);  // the first progress line comes no sooner than 3 seconds
  srv.Release();                        // the stalled answer ends; the download resumes
  Result r = c->Wait();
  EXPECT_EQ(r.code, 0) << r.err;
  // The amount done so far is matched loosely, as it depends on timing, but the total is exact.
  // Its dot is escaped for the pattern, so 1.5KB becomes 1\.5KB.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\r\nDownloaded [0-9,]+\\.[0-9](B|KB) of " +
                                                  std::regex_replace(formatSize(b.downloadSize),
                                                                     std::regex("\\."), "\\.") +
                                                  "\r\n")))
      << r.err;
}

// Ctrl-C while the archive is half downloaded: nothing changes, the partial
// file stays, and the next run resumes it (or starts over when the server's
// file changed in between).
class Interrupted : public Changes, public ::testing::WithParamInterface<bool> {};

TEST_P(Interrupted, DownloadResumesNextTime) {
  const bool changedOnServer = GetParam();
  Serve();
  const Comp& b = list.get("games-beta");
  srv.SetArchive("games-beta.zip", e2e::Serve{.bytes = b.zip, .stallAfter = 100000, .stalls = 1});
  auto before = f.Tree();
  auto c = f.Start({"-y", "download", "games-beta"});
  ASSERT_TRUE(srv.WaitStalled()) << c->Err();
  // A partial file is named after the listed hash, the archive and ".part". With the hash in the
  // name, a new version in the list would not pick up the bytes of an old one.
  fs::path part = f.root / "Temp/mwcm/cache" / (Crc32Hex(b.zip) + "-games-beta.zip.part");
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Uses the error code, so a file that does not exist yet counts as 0 bytes instead of throwing
  // while the loop below polls.
  auto partSize = [&] {
    std::error_code ec;
    auto n = fs::file_size(part, ec);
    return ec ? 0 : n;
  };
  while (partSize() < 100000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The server having sent 100000 bytes does not mean that they are on disk. Waiting for the exact
  // size makes the range of the second run predictable.
  ASSERT_EQ(partSize(), 100000u) << c->Err();
  c->Signal(SIGINT);
  Result r = c->Wait();
  srv.Release();
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_NE(r.err.find("\r\nCancelling... (press Ctrl-C again to quit immediately)\r\n"), std::string::npos) << r.err;
  EXPECT_TRUE(
      r.err.ends_with("download: cancelled; nothing was changed (partial downloads are kept and resume next time)\r\n"))
      << r.err;
  EXPECT_EQ(r.out, installPlan({"games-beta"}, b.downloadSize, b.installSize));
  EXPECT_EQ(f.Tree(), before);
  EXPECT_EQ(partSize(), 100000u);
  // The tag of the first answer is kept beside the partial file, because the next run is a new
  // process and needs it for If-Range.
  EXPECT_EQ(readFile(part.string() + ".validator"), "\"v1\"");

  // The bytes stay the same and just the tag changes, which is enough for the server to treat its
  // file as another one.
  if (changedOnServer) srv.SetArchive("games-beta.zip", e2e::Serve{.bytes = b.zip, .etag = "\"v2\""});
  r = f.Run({"-y", "download", "games-beta"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto seen = srv.requests("/files/games-beta.zip");
  ASSERT_EQ(seen.size(), 2u);
  // Both cases send the same request, as the program cannot know about the change. The server
  // decides: 206 sends the remainder, 200 the whole archive, and then the partial bytes must be
  // replaced, not appended to.
  EXPECT_EQ(seen[1].range, "bytes=100000-");
  EXPECT_EQ(seen[1].ifRange, "\"v1\"");
  EXPECT_EQ(seen[1].status, changedOnServer ? 200 : 206);
  EXPECT_TRUE(f.Read("Data/Games/beta/beta.dat") == noise(300000, 2)) << "Data/Games/beta/beta.dat" << " differs";
  EXPECT_FALSE(present(part));
}
INSTANTIATE_TEST_SUITE_P(Server, Interrupted, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FileChanged" : "SameFile"; });

TEST_F(Changes, InterruptAtTheQuestionCancelsTheChange) {
  Serve();
  auto before = f.Tree();
  auto c = f.Start({"download", "games-alpha"}, RunOpts{.tty = true, .keepInput = true});
  // The signal has to wait for the prompt, or it could arrive before the program has started to
  // read the answer.
  ASSERT_TRUE(c->WaitOut(kPrompt)) << c->Err();
  c->Signal(SIGINT);
  ASSERT_TRUE(c->WaitErr("Cancelling... (press Ctrl-C again to quit immediately)\r\n")) << c->Err();
  // A valid yes, sent after the interrupt. Exit code 4 and the count of 0 archive requests show
  // that it came too late to start the change.
  c->Write("y\n");
  Result r = c->Wait();
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_EQ(r.err,
            "\r\nCancelling... (press Ctrl-C again to quit immediately)\r\n"
            "download: cancelled; nothing was changed (partial downloads are kept and resume next time)\r\n");
  EXPECT_EQ(f.Tree(), before);
  EXPECT_EQ(archiveRequests(), 0);
}

TEST_F(Changes, ASecondInterruptEndsTheProgramWhileItWaitsForAnAnswer) {
  Serve();
  auto before = f.Tree();
  auto c = f.Start({"download", "games-alpha"}, RunOpts{.tty = true, .keepInput = true});
  ASSERT_TRUE(c->WaitOut(kPrompt)) << c->Err();
  c->Signal(SIGINT);
  // Waits until the first interrupt was handled. Two signals of the same kind that are pending
  // together would be delivered as one.
  ASSERT_TRUE(c->WaitErr("Cancelling...")) << c->Err();
  c->Signal(SIGINT);
  Result r = c->Wait();
  // No answer was written and stdin is still open, so a program that sat in its read would run
  // into the time limit instead.
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(f.Tree(), before);

  // The folder lock went with the process.
  r = f.Run({"-y", "download", "games-notes"});
  EXPECT_EQ(r.code, 0) << r.err;
}

// ------------------------------------------------------------ a file in use

class InUse : public Changes {
 protected:
  void SetUp() override {
    Changes::SetUp();
    Serve();
    const Comp& l = list.get("core-launcher");
    f.Install("core-launcher", l.hash, l.installSize, "", {{"Launcher/Marblewick.exe", "launcher v1"}});
    // An outdated hash and old content, so the update has to replace exactly the file that the
    // tests keep busy.
    f.Install("games-alpha", "11111111", 10, "core-launcher", {{"Data/Games/alpha/alpha.dat", "old alpha"}});
  }
  const std::string busy = "Data/Games/alpha/alpha.dat";
  // Part of the question at the terminal and of the final error, so both are built from this text.
  const std::string advice =
      "Close Marblewick and any program using it; if Marblewick is installed under Program Files, run the manager "
      "as administrator.";
};

TEST_F(InUse, AtTheQuestionAbortGivesUp) {
  auto before = f.Tree();
  // A capital A works as well. The -y covers just the plan; a busy file is still asked about when
  // there is a terminal.
  auto c = f.StartInUse(busy, {"-y", "update", "games-alpha"}, RunOpts{.input = "A\n", .tty = true});
  Result r = c->Wait();
  EXPECT_EQ(r.code, 1) << r.err;
  std::string question = busy + " is in use or not writable. " + advice +
                         " Then press Enter to try again (or type a and Enter to abort): ";
  // The question ends without a line break, so the error follows it directly. The reason in
  // brackets is the system's and is skipped by checking the text on either side of it.
  EXPECT_NE(r.err.find("Applying changes...\r\n" + question + "update: cannot replace " + busy +
                       ": file is in use or not writable ("),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("). " + advice + "\r\nupdate: No changes were made.\r\n")) << r.err;
  EXPECT_EQ(f.Tree(), before);
}

TEST_F(InUse, AtTheQuestionAnEmptyLineTriesAgain) {
  auto c = f.StartInUse(busy, {"-y", "update", "games-alpha"}, RunOpts{.tty = true, .keepInput = true});
  ASSERT_TRUE(c->WaitErr(" Then press Enter to try again (or type a and Enter to abort): ")) << c->Err();
  // The file has to be free before the Enter is sent, as the next try follows at once and would
  // otherwise end in the same question.
  f.ReleaseInUse(*c, busy);
  c->Write("\n");
  Result r = c->Wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("update: Successfully updated 1 components\r\n")) << r.out;
  EXPECT_EQ(f.Read(busy), "alpha data");
}

TEST_F(InUse, WithoutATerminalItWaitsForTheFile) {
  // No terminal here, so the program cannot ask. It announces a wait of up to a minute and tries
  // again by itself once the file is released.
  auto c = f.StartInUse(busy, {"-y", "update", "games-alpha"});
  ASSERT_TRUE(c->WaitErr("update: " + busy +
                         " is in use; waiting up to 1m0s for Marblewick and any program using it to close\r\n"))
      << c->Err();
  f.ReleaseInUse(*c, busy);
  Result r = c->Wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("update: Successfully updated 1 components\r\n")) << r.out;
  EXPECT_EQ(f.Read(busy), "alpha data");
}

// A change whose rollback fails: the first file is already replaced when the
// second stays in use; while the question waits, the replaced file is made
// busy too, so putting the old one back fails.
class UndoFails : public Changes {
 protected:
  void SetUp() override {
    Changes::SetUp();
    Serve();
    const Comp& l = list.get("core-launcher");
    f.Install("core-launcher", l.hash, l.installSize, "", {{"Launcher/Marblewick.exe", "launcher v1"}});
    // alpha.dat comes before levels/1.lvl, so it is already replaced when the update gets stuck on
    // the second file.
    f.Install("games-alpha", "11111111", 10, "core-launcher",
              {{"Data/Games/alpha/alpha.dat", "old alpha"}, {"Data/Games/alpha/levels/1.lvl", "old level"}});
  }
  // Enters the mount namespace of the running child and mounts the file onto itself. A mount point
  // cannot be renamed away or deleted in that namespace, while this process sees an ordinary file.
  // The single quotes require a path without such a quote in it.
  void MakeBusy(const Child& c, const std::string& rel) {
    const std::string p = (f.root / rel).string();
    std::string cmd = "nsenter -t " + std::to_string(c.pid()) + " -m mount --bind '" + p + "' '" + p + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not mount over " << rel;
  }
};

// Interrupted as well, which must not turn it into "nothing was changed".
TEST_F(UndoFails, PointsToRecoverAndNeverSaysNothingChanged) {
  auto before = f.Tree();
  auto c = f.StartInUse("Data/Games/alpha/levels/1.lvl", {"-y", "update", "games-alpha"},
                        RunOpts{.tty = true, .keepInput = true});
  ASSERT_TRUE(c->WaitErr(" Then press Enter to try again (or type a and Enter to abort): ")) << c->Err();
  // The point of the test needs this: with the first file not replaced yet, there would be nothing
  // for the rollback to put back and nothing to fail.
  ASSERT_EQ(f.Read("Data/Games/alpha/alpha.dat"), "alpha data") << "the first file is not replaced yet";
  MakeBusy(*c, "Data/Games/alpha/alpha.dat");
  c->Signal(SIGINT);
  ASSERT_TRUE(c->WaitErr("Cancelling... (press Ctrl-C again to quit immediately)\r\n")) << c->Err();
  // Aborts at the question about the busy file and so starts the rollback, which now meets the
  // mount over alpha.dat.
  c->Write("a\n");
  Result r = c->Wait();
  // Code 1 and not 4, although there was an interrupt: a folder that may be half changed matters
  // more than the cancelling.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(r.err.ends_with("update: The Marblewick folder may be inconsistent. Close all Marblewick programs and "
                              "run \"mwcm recover\".\r\n"))
      << r.err;
  EXPECT_EQ(r.err.find("nothing was changed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("No changes were made."), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Successfully"), std::string::npos) << r.out;
  // That branch prints its two lines and adds no "command failed" log line.
  EXPECT_EQ(f.Read("Logs/mwcm.log").find("msg=\"command failed\""), std::string::npos) << f.Read("Logs/mwcm.log");

  // The mounts went with the process: recovery puts the old files back.
  r = f.Run({"recover"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "recover: finished an interrupted update\r\n");
  // The transaction folder was kept when the rollback failed, so its journal and backups are
  // enough to restore both files.
  EXPECT_EQ(f.Tree(), before);
}

// ------------------------------------------------------------ a crash while committing

enum class KillAt { Extracting, Applying, Journal, Backup, Committed };

// An update of a component with many files, killed at one point of the
// change; recovery must leave the folder exactly as before or as after.
class Crash : public ::testing::TestWithParam<KillAt> {
 protected:
  // kOld files are in both versions and get replaced. kNew is used twice: as many files exist in
  // the old version alone, and as many in the new one alone. The commit thus has replacing,
  // deleting and adding to do, over enough files to be hit midway.
  static constexpr int kOld = 1200, kNew = 300;
  static Files oldFiles() {
    Files fl;
    // Install takes paths from the root of the folder, so these are written out, whereas newComp
    // names its files relative to Data/Big.
    for (int i = 0; i < kOld; i++) fl.push_back({"Data/Big/f" + std::to_string(i) + ".dat", "old " + std::to_string(i)});
    for (int i = 0; i < kNew; i++) fl.push_back({"Data/Big/gone/g" + std::to_string(i) + ".dat", "gone"});
    return fl;
  }
  // Built on first use and then shared by the cases, as zipping 1500 files each time would gain
  // nothing. The list inside is a throwaway that serves to fill in the archive and the hash; the
  // component is copied out of it.
  static const Comp& newComp() {
    static Comp c = [] {
      Files fl;
      for (int i = 0; i < kOld; i++) fl.push_back({"f" + std::to_string(i) + ".dat", "new " + std::to_string(i)});
      for (int i = 0; i < kNew; i++) fl.push_back({"added/n" + std::to_string(i) + ".dat", "added"});
      List l("x");
      return l.add(Comp{.id = "games-big", .path = "Data/Big", .files = fl});
    }();
    return c;
  }
  // Called for the reference folder and for the one that is killed, so both start from the same
  // state and their trees can be compared.
  void prepare(Folder& f) {
    f.Config("..", srv.listURL());
    f.Install("games-big", "11111111", 1000, "", oldFiles());
  }
  Server srv;
};

TEST_P(Crash, RecoveryLeavesTheFolderAsBeforeOrAsAfter) {
  List list(srv.filesURL());
  list.add(newComp());
  srv.ServeAll(list);

  Folder ref;
  prepare(ref);
  Result r = ref.Run({"-y", "update", "games-big"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto after = ref.Tree();

  Folder f;
  prepare(f);
  auto before = f.Tree();
  // If both states were equal, the check after recovery would hold for whichever of them came out.
  ASSERT_NE(before, after);
  auto c = f.Start({"-y", "update", "games-big"});
  fs::path txn = f.root / "Components/.mwcm/txn";
  // Looks into the transaction folders from outside while the program works on them. They may not
  // exist yet or may vanish between two steps, so errors are collected in ec and read as "not
  // found".
  auto found = [&](const char* what) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(txn, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (std::string(what) == "journal" && present(it->path() / "journal.json")) return true;
      // A file in backup means that the commit has begun to move old files aside. is_empty gives
      // false on an error too, which the negation would turn into a hit, hence the second look at
      // ec.
      if (std::string(what) == "backup" && !fs::is_empty(it->path() / "backup", ec) && !ec) return true;
      // Matches the start of the journal's text, so the state has to be its first field. At this
      // point the change counts as done and recovery has just the cleaning up left.
      if (std::string(what) == "committed" &&
          readFile(it->path() / "journal.json").starts_with(R"({"state":"committed")"))
        return true;
    }
    return false;
  };
  // The program may pass the awaited state between two looks. This ends the loop in that case, and
  // the checks below still hold with the change complete.
  auto finished = [&] { return c->Out().find("Successfully") != std::string::npos; };
  auto deadline = std::chrono::steady_clock::now() + 30s;
  switch (GetParam()) {
    case KillAt::Extracting: ASSERT_TRUE(c->WaitErr("Extracting games-big...")); break;
    case KillAt::Applying: ASSERT_TRUE(c->WaitErr("Applying changes...")); break;
    case KillAt::Journal:
      // Spins without a sleep, because the state may last just a moment. The deadline keeps a
      // hanging program from holding up the test.
      while (!found("journal") && !finished() && std::chrono::steady_clock::now() < deadline) {
      }
      break;
    case KillAt::Backup:
      while (!found("backup") && !finished() && std::chrono::steady_clock::now() < deadline) {
      }
      break;
    case KillAt::Committed:
      while (!found("committed") && !finished() && std::chrono::steady_clock::now() < deadline) {
      }
      break;
  }
  // SIGKILL cannot be caught, so the program gets no chance to roll back or tidy up, just as in a
  // crash.
  c->Signal(SIGKILL);
  // The process has to be gone, and its lock on the folder with it, before recover can run.
  c->Wait();

  r = f.Run({"recover"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Both answers are right, depending on the moment of the kill: with no transaction left to
  // finish there is nothing to recover.
  EXPECT_TRUE(r.out == "recover: finished an interrupted update\r\n" || r.out == "recover: nothing to recover\r\n")
      << r.out;
  auto now = f.Tree();
  bool asBefore = now == before, asAfter = now == after;
  EXPECT_TRUE(asBefore || asAfter) << "the folder is half changed after recovery";
  // Which of the two it was depends on timing and is not checked, so it is printed to show what a
  // run really covered.
  std::cout << "[ recovered ] " << (asBefore ? "as before" : asAfter ? "as after" : "neither") << ": " << r.out;
  EXPECT_TRUE(txnEmpty(f));

  // And the change can be made afterwards.
  r = f.Run({"-y", "update", "games-big"});
  EXPECT_EQ(r.code, 0) << r.err;
  // From the old state this updates as usual; from the new one there is nothing left to do. Both
  // must end in the same tree, so recovery left nothing that blocks a later change.
  EXPECT_EQ(f.Tree(), after);
}
INSTANTIATE_TEST_SUITE_P(Points, Crash,
                         ::testing::Values(KillAt::Extracting, KillAt::Applying, KillAt::Journal, KillAt::Backup,
                                           KillAt::Committed),
                         [](const auto& info) {
                           // The default stands for Committed, so that the function returns a name
                           // on every path. The names become part of the test names and may hold
                           // just letters, digits and underscores.
                           switch (info.param) {
                             case KillAt::Extracting: return "Extracting";
                             case KillAt::Applying: return "Applying";
                             case KillAt::Journal: return "Journal";
                             case KillAt::Backup: return "Backup";
                             default: return "Committed";
                           }
                         });

}  // namespace
}  // namespace e2e
