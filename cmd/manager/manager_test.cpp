/*
 * Checks the window program's command line, its callbacks and its way out without opening a
 * window. The command line tests run parseArgs over a table of inputs. The callback tests call the
 * methods of a manager set up on a temporary folder and a test server, with fakes standing where a
 * program would be started. The exit tests prepare the state that exit reads in the parent
 * process, then let exit end a forked child. What the child did comes back by a marks file, the
 * exit code or standard error, because changes to its memory are lost.
 */
#include "manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/testutil_test.hpp"

namespace mw::manager {
namespace {

using namespace engine::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// ---- Command line --------------------------------------------------------------

TEST(ParseArgs, Table) {
  // The first row shows the ID rules together: "Core-A" is lowered, the single argument "core-b
  // extra-b" gives two IDs at its space, and /update ends the list. Its restart value is just
  // {"/update"}, since /download and its IDs are not handed on.
  struct Case {
    Strings in;
    Strings ids;
    std::string path;
    bool update, launcher, notemp, relaunch;
    Strings ignored, restart;
  } cases[] = {
      {{"/DOWNLOAD", "Core-A", "core-b extra-b", "/update"}, {"core-a", "core-b", "extra-b"}, "", true, false, false,
       false, {}, {"/update"}},
      {{"/download", "a", "a"}, {"a"}, "", false, false, false, false, {}, {}},
      {{"/download"}, {}, "", false, false, false, false, {}, {}},
      // A switch ends the IDs; a second /download collects again.
      {{"/download", "a", "-x", "b", "/Download", "c"}, {"a", "c"}, "", false, false, false, false, {"-x", "b"},
       {"-x", "b"}},
      {{"--PATH", "D:\\x"}, {}, "D:\\x", false, false, false, false, {}, {"--PATH", "D:\\x"}},
      {{"--PATH=D:\\x"}, {}, "", false, false, false, false, {"--PATH=D:\\x"}, {"--PATH=D:\\x"}},
      {{"--path=D:\\x"}, {}, "D:\\x", false, false, false, false, {}, {"--path=D:\\x"}},
      {{"--path="}, {}, "", false, false, false, false, {}, {"--path="}},
      {{"--path"}, {}, "", false, false, false, false, {"--path"}, {"--path"}},
      // The folder after --path is taken whatever it looks like; a later one wins.
      {{"--path", "/update", "--path", "/b"}, {}, "/b", false, false, false, false, {}, {"--path", "/update", "--path", "/b"}},
      {{"/relaunched"}, {}, "", false, false, false, true, {}, {}},
      {{"/NoTemp", "/LAUNCHER", "x"}, {}, "", false, true, true, false, {"x"}, {"/NoTemp", "/LAUNCHER", "x"}},
  };
  // EXPECT rather than ASSERT lets the remaining fields and rows run after a mismatch, and the
  // printed input tells which row failed.
  for (const Case& c : cases) {
    cliArgs a = parseArgs(c.in);
    std::string in = ::testing::PrintToString(c.in);
    EXPECT_EQ(a.ids, c.ids) << in;
    EXPECT_EQ(a.path, c.path) << in;
    EXPECT_EQ(a.update, c.update) << in;
    EXPECT_EQ(a.launcher, c.launcher) << in;
    EXPECT_EQ(a.notemp, c.notemp) << in;
    EXPECT_EQ(a.relaunch, c.relaunch) << in;
    EXPECT_EQ(a.ignored, c.ignored) << in;
    EXPECT_EQ(a.restart, c.restart) << in;
  }
}

// ---- Callbacks -----------------------------------------------------------------

struct Started {
  std::string program;
  Strings args;
  std::string dir;
};

// The order of members matters: dir takes its list URL from srv, so srv must be built first. Only
// start is faked here; startLauncher and deleteAfterExit still are the real functions, so a test
// that reaches them has to replace them first.
struct Fixture {
  Server srv;
  Folder dir{srv.URL(kListPath)};
  manager m;
  std::vector<Started> started;
  base::Error startErr;

  // With m.dir set to the manager folder, the folder above it is dir.root, which openLauncher and
  // canUninstall work out for themselves. The fake start captures this, so a Fixture must stay
  // where it was built and not be copied or moved.
  Fixture() {
    std::vector<Comp> comps{{.cat = "extras", .id = "notes"}};
    srv.Set(kListPath, buildList(comps, srv.URL("/files/")));
    m.exe = (dir.manager / "manager").string();
    m.dir = dir.manager.string();
    m.start = [this](const std::string& p, const Strings& a, const std::string& d) {
      started.push_back({p, a, d});
      // Empty by default, which means success; a test sets startErr to make the next start fail.
      return startErr;
    };
  }
};

TEST(Callbacks, OpenMovesTheLogIntoTheFolderAndRemembersIt) {
  Fixture f;
  // The sink has no file yet and holds this line in memory; open then gives it one, so the line
  // must turn up in the file below.
  f.m.log.Info("before the folder is known");
  auto e = f.m.open("");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ((*e)->Root(), f.dir.root.string());
  EXPECT_EQ(f.m.root, f.dir.root.string());
  std::string log = f.dir.read("Logs/manager.log");
  EXPECT_THAT(log, HasSubstr("msg=\"before the folder is known\""));
  EXPECT_THAT(log, HasSubstr("level=INFO msg=opened root=" + f.dir.root.string() + " source=" +
                             f.srv.URL(kListPath) + " channel=stable"));

  // --path is the folder when the window names none; a failure is logged.
  f.m.args.path = (f.dir.tmp.path() / "nothing").string();
  // The empty folder falls back to args.path, which does not exist. Engine::Open fails before the
  // sink is reopened or root is stored, so the error lands in the first folder's log and root
  // keeps its value.
  auto bad = f.m.open("");
  ASSERT_FALSE(bad);
  EXPECT_THAT(f.dir.read("Logs/manager.log"), HasSubstr("level=ERROR msg=\"cannot open the Marblewick folder\""));
  EXPECT_EQ(f.m.root, f.dir.root.string());  // unchanged
}

TEST(Callbacks, RestartHandsOnTheArgumentsAndMarksItself) {
  Fixture f;
  f.m.args = parseArgs({"/download", "a", "--path", "/x y", "/relaunched", "/junk"});
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that the restart
  // succeeded.
  ASSERT_FALSE(f.m.restart());
  ASSERT_EQ(f.started.size(), 1u);
  EXPECT_EQ(f.started[0].program, f.m.exe);
  // parseArgs drops /download, a and /relaunched and keeps the unknown /junk; restart then appends
  // its own /relaunched, which is why it comes last and appears once.
  EXPECT_THAT(f.started[0].args, ElementsAre("--path", "/x y", "/junk", "/relaunched"));
  EXPECT_EQ(f.started[0].dir, "");
  EXPECT_TRUE(f.m.restarted);

  // This manager keeps the real start function, which fails on an empty program name. The
  // restarted mark is set after a successful start, so it stays false and a later exit may still
  // start the launcher.
  manager other;
  other.exe = "";  // the program file was not found
  base::Error e = other.restart();
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Text(), ::testing::StartsWith("restart the manager: "));
  EXPECT_FALSE(other.restarted);
}

TEST(Callbacks, LogsFolderGoesToTheFileBrowser) {
  Fixture f;
  // No folder is open yet, so root is empty and the relative name "Logs" is passed; after open the
  // same call passes the full path.
  ASSERT_FALSE(f.m.openLogs());
  ASSERT_TRUE(f.m.open(""));
  ASSERT_FALSE(f.m.openLogs());
  ASSERT_EQ(f.started.size(), 2u);
  EXPECT_EQ(f.started[0].program, "xdg-open");
  EXPECT_THAT(f.started[0].args, ElementsAre("Logs"));
  EXPECT_THAT(f.started[1].args, ElementsAre(f.dir.root.string() + "/Logs"));
  // openLogs returns the error of start unchanged, whereas restart puts its own text in front.
  f.startErr = base::Error::New("start xdg-open: file does not exist");
  EXPECT_EQ(f.m.openLogs().Text(), "start xdg-open: file does not exist");
}

TEST(Callbacks, LauncherOfTheOpenFolderOrOfTheFolderAboveTheProgram) {
  Fixture f;
  Strings folders;
  f.m.startLauncher = [&](const std::string& folder) -> base::Result<std::string> {
    folders.push_back(folder);
    // The folder is recorded before this test, so the third call is the one that fails; the first
    // two succeed.
    if (folders.size() == 3) return base::Fail(base::Error::New("start the launcher: busy"));
    return folder + "/Launcher/Marblewick.exe";
  };
  // With root still empty, openLauncher takes the folder above m.dir. Once root is set, that
  // folder wins even though the program lies elsewhere.
  ASSERT_FALSE(f.m.openLauncher());
  EXPECT_TRUE(f.m.launched);
  f.m.root = "/elsewhere";
  ASSERT_FALSE(f.m.openLauncher());
  EXPECT_THAT(folders, ElementsAre(f.dir.root.string(), "/elsewhere"));
  EXPECT_EQ(f.m.openLauncher().Text(), "start the launcher: busy");
}

TEST(Callbacks, OnlyTheFolderAboveTheProgramMayBeUninstalled) {
  Fixture f;
  std::string own = f.dir.root.string();
  // Another letter case: AFolderInAnotherLetterCaseMustBeTheOwnFolder.
  for (const std::string& same : {own, own + "/", own + "/./Manager/.."}) {
    // All three spellings clean to the same path, so the call goes on to install::CheckUninstall.
    // Its verdict is not tested here, just that the refusal about the wrong folder is absent.
    base::Error e = f.m.canUninstall(same);
    EXPECT_THAT(e.Text(), ::testing::Not(HasSubstr("This manager is in"))) << same;
  }
  // This name differs by more than letter case, so the comparison of the texts settles it and the
  // folder need not exist.
  std::string other = (f.dir.tmp.path() / "other").string();
  EXPECT_EQ(f.m.canUninstall(other).Text(), "This manager is in " + own + " but manages " + other +
                                                ". Uninstall Marblewick with the manager in its own folder.");
}

// Letter case makes another folder here: a Marblewick folder whose name
// differs from the program's own only in case is not its to uninstall, while
// the own folder reached under another case is still the own folder.
TEST(Callbacks, AFolderInAnotherLetterCaseMustBeTheOwnFolder) {
  // Needs a file system that tells case apart. "MW" passes the comparison that ignores case but is
  // a separate folder, so std::filesystem::equivalent has to reject it.
  Fixture f;
  const std::string own = f.dir.root.string();
  const std::string other = (f.dir.tmp.path() / "MW").string();
  for (const char* sub : {"Launcher", "Data", "Components"}) fs::create_directories(fs::path(other) / sub);
  EXPECT_EQ(f.m.canUninstall(other).Text(), "This manager is in " + own + " but manages " + other +
                                                ". Uninstall Marblewick with the manager in its own folder.");
  // "Mw" also differs in case, but as a link it leads to the own folder, so equivalent accepts it.
  // The slash added below is removed when the path is cleaned.
  const std::string alias = (f.dir.tmp.path() / "Mw").string();
  fs::create_directory_symlink(own, alias);
  EXPECT_THAT(f.m.canUninstall(alias + "/").Text(), ::testing::Not(HasSubstr("This manager is in")));
}

// ---- The way out -----------------------------------------------------------------

// exit ends the process, so each case runs in a child; the fakes leave marks
// in files that the parent reads afterwards (the child is a plain fork).
TEST(Exit, StartsTheLauncherOnlyWhenAskedAndNothingElseEnded) {
  // The first four flags are the state before exit, the last two what it should do. In
  // "uninstalled" the launcher flag is set, yet the non-empty uninstalled folder blocks the
  // launcher and leads to deleteAfterExit instead.
  struct Case {
    std::string name;
    bool launcherFlag, launched, restarted, uninstalled;
    bool wantLauncher, wantDelete;
  } cases[] = {
      {"plain", false, false, false, false, false, false},
      {"launcher", true, false, false, false, true, false},
      {"already", true, true, false, false, false, false},
      {"restarted", true, false, true, false, false, false},
      {"uninstalled", true, false, false, true, false, true},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::string marks = (tmp.path() / "marks").string();
    // Reads the file and writes it back with one more line, so that several marks from one child
    // would all be kept. It holds the path by value.
    auto mark = [marks](const std::string& what) {
      std::string prev = readFile(marks);
      writeFile(marks, prev + what + "\n");
    };
    manager m;
    m.exe = (tmp.path() / "Manager/manager").string();
    m.dir = (tmp.path() / "Manager").string();
    m.args.launcher = c.launcherFlag;
    m.launched = c.launched;
    m.restarted = c.restarted;
    if (c.uninstalled) m.uninstalled = tmp.path().string();
    m.startLauncher = [mark](const std::string&) -> base::Result<std::string> {
      mark("launcher");
      return std::string("/x/Launcher/Marblewick.exe");
    };
    m.deleteAfterExit = [mark](const std::string& exe, const std::string& root) {
      mark("delete " + exe + " " + root);
      return base::Error();
    };
    // The unusual code 7 shows that exit passes its argument through; the empty pattern accepts
    // whatever is on standard error.
    EXPECT_EXIT(m.exit(7), ::testing::ExitedWithCode(7), "") << c.name;
    std::string got = readFile(marks);
    EXPECT_EQ(got.find("launcher") != std::string::npos, c.wantLauncher) << c.name << ": " << got;
    if (c.wantDelete)
      EXPECT_THAT(got, HasSubstr("delete " + m.exe + " " + tmp.path().string())) << c.name;
    else
      EXPECT_THAT(got, ::testing::Not(HasSubstr("delete"))) << c.name;
  }
}

// Writes every log line to standard error, where EXPECT_EXIT reads it.
struct StderrWriter : base::Writer {
  // The view need not end in a null byte, so its length is passed to fwrite.
  void Write(std::string_view b) override { std::fwrite(b.data(), 1, b.size(), stderr); }
};

// The program deletes itself only after an uninstallation without error: a
// failed one leaves what is left of the folder with its manager, so the user
// can try again.
TEST(Exit, DeletesItselfOnlyAfterAnUninstallWithoutError) {
  struct Case {
    std::string name;
    bool marblewick;  // the folder still is a Marblewick folder when Uninstall runs
    bool wantDelete;
    std::string wantLine;
  } cases[] = {
      {"uninstalled", true, true, "level=INFO msg=\"manager exited\" code=0"},
      {"failed", false, false, "level=INFO msg=\"kept the manager after an incomplete uninstall\" root="},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Without its Launcher folder this is no longer a Marblewick folder, which makes the real
    // install::Uninstall return an error.
    if (!c.marblewick) fs::remove_all(f.dir.root / "Launcher");
    std::string marks = (f.dir.tmp.path() / "marks").string();
    f.m.log = base::Logger(std::make_shared<StderrWriter>(), base::Level::Info);
    // The flag asks for the launcher, so its absence from the marks shows that the attempted
    // uninstallation held it back.
    f.m.args.launcher = true;
    f.m.startLauncher = [marks](const std::string&) -> base::Result<std::string> {
      writeFile(marks, readFile(marks) + "launcher\n");
      return std::string("/x/Launcher/Marblewick.exe");
    };
    f.m.deleteAfterExit = [marks](const std::string& exe, const std::string& root) {
      writeFile(marks, readFile(marks) + "delete " + exe + " " + root + "\n");
      return base::Error();
    };
    // Runs in the parent, so the child forked below inherits the fields it sets. A failure leaves
    // uninstalling set and uninstalled empty, which makes exit log "kept the manager". The marks
    // file lies beside the root and outlives the removal.
    auto [kept, err] = f.m.uninstall(f.dir.root.string());
    EXPECT_EQ(static_cast<bool>(err), !c.marblewick) << c.name << ": " << err.Text();
    EXPECT_EXIT(f.m.exit(0), ::testing::ExitedWithCode(0), c.wantLine) << c.name;
    std::string got = readFile(marks);
    // Either way the launcher is not started: it was part of the folder.
    EXPECT_THAT(got, ::testing::Not(HasSubstr("launcher"))) << c.name;
    if (c.wantDelete)
      EXPECT_THAT(got, HasSubstr("delete " + f.m.exe + " " + f.dir.root.string())) << c.name;
    else
      EXPECT_THAT(got, ::testing::Not(HasSubstr("delete"))) << c.name;
  }
}

TEST(Exit, WindowOptionsCarryTheCommandLine) {
  manager m;
  m.args = parseArgs({"/update", "/download", "a"});
  gui::Options o = m.windowOptions();
  EXPECT_EQ(o.StartView, gui::ViewUpdates);
  EXPECT_THAT(o.DownloadIDs, ElementsAre("a"));
  EXPECT_EQ(o.Version, std::string(versionText()));
  // A std::function is true when it holds a target, so this finds a callback that windowOptions
  // left unset.
  EXPECT_TRUE(o.Open && o.SaveSettings && o.OpenLauncher && o.Restart && o.OpenLogs && o.CanUninstall &&
              o.Uninstall && o.Exit);
  // The options hold copies of the arguments, so a changed command line shows up in a new call of
  // windowOptions and not in o.
  m.args = parseArgs({});
  EXPECT_EQ(m.windowOptions().StartView, gui::ViewComponents);
  EXPECT_THAT(m.windowOptions().DownloadIDs, IsEmpty());
}

}  // namespace
}  // namespace mw::manager
