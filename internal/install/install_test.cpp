/*
 * Runs the uninstaller on real folders in temporary directories and checks the kept names it
 * returns, its error text and the tree left on disk. InstallUninstall gives each test a fresh
 * Marblewick folder and an empty home, so shortcuts are sought only there. Failures are played in
 * through seams.Uninstall, which is asked with an operation and a path before an entry is listed
 * or removed: an error it returns takes the step's place, an empty one lets the step run for real.
 */
#include "install/install.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "install/shortcut.hpp"
#include "install/testutil_test.hpp"

namespace mw::install {
namespace {

using testutil::EnvVar;
using testutil::exists;
using testutil::readFile;
using testutil::TempDir;
using testutil::tree;
using testutil::writeFile;
namespace fs = std::filesystem;

using Strings = std::vector<std::string>;

// After cleaning, what follows folder in path must be empty or begin with a slash. "/d/MW2" fails
// because its character at index 5, the length of "/d/MW", is '2'. The folder "/" loses its slash
// and becomes empty, so every absolute path matches.
TEST(InstallWithin, Table) {
  const std::string here = fs::current_path().string();
  struct Case {
    std::string path, folder;
    bool want;
  } cases[] = {
      {"/d/MW/Manager", "/d/MW", true},
      {"/d/MW", "/d/MW", true},
      {"/D/mw", "/d/MW/", true},
      {"/d/MW/", "/d/MW", true},
      {"/d/MW", "/d/MW/", true},
      {"/d/mw/manager/manager", "/D/MW", true},  // letter case does not count
      {"/d/MW2", "/d/MW", false},
      {"/d/M", "/d/MW", false},
      {"/d", "/d/MW", false},
      {"/d/MW/../MW2/x", "/d/MW", false},  // cleaned before the comparison
      {"/d/MW2/../MW/x", "/d/MW", true},
      {"/anything/at/all", "/", true},
      {"Manager/manager", here, true},  // a relative path is taken from the working folder
      {"", here, false},                 // no program file: nothing to spare
  };
  for (const Case& c : cases) EXPECT_EQ(within(c.path, c.folder), c.want) << c.path << " in " << c.folder;
}

// A Marblewick folder with its usual parts; the record lists a top-level
// file of its own.
void makeFolder(const std::string& dir) {
  // After its first line a record lists one path per line, with backslashes. This one makes
  // readme.txt owned, a name that ownedNames lacks. The finished tree has eight entries, folders
  // included, a number that FolderThatCannotBeListed relies on.
  writeFile(dir + "/Components/core-a", "abc 10\r\nreadme.txt\r\nData\\Games\\a.dat\r\n");
  writeFile(dir + "/Data/Games/a.dat", "a");
  writeFile(dir + "/Launcher/Marblewick.exe", "exe");
  writeFile(dir + "/readme.txt", "r");
}

// The accepted cases show what is enough: a validly named record under Components, or Launcher and
// Data side by side. The whole-drive test runs before that one, so the top of the file system gets
// its own text whatever it contains.
TEST(InstallCheckUninstall, Refusals) {
  TempDir t;
  const std::string plain = t / "plain";
  fs::create_directories(plain + "/Launcher");  // Launcher alone is not enough
  const std::string records = t / "records";
  writeFile(records + "/Components/core-a", "abc 1\r\n");
  const std::string pair = t / "pair";
  fs::create_directories(pair + "/Launcher");
  fs::create_directories(pair + "/Data");
  const std::string top = t / "top";
  // Nothing in this path looks like the top of the file system; only resolving the link with
  // realpath shows that it is.
  fs::create_directory_symlink("/", top);
  const std::string badRecord = t / "bad";
  writeFile(badRecord + "/Components/Not An ID", "abc 1\r\n");

  struct Case {
    std::string folder;
    std::string want;  // empty: accepted
  } cases[] = {
      {"/", "Marblewick is installed in /, a whole drive, so the manager won't uninstall it. Delete its folders by hand."},
      {"/tmp/..", "Marblewick is installed in /, a whole drive, so the manager won't uninstall it. Delete its folders by hand."},
      {top, "Marblewick is installed in " + top +
                ", a whole drive, so the manager won't uninstall it. Delete its folders by hand."},
      {plain, plain + " is not a Marblewick folder."},
      {plain + "/./Launcher/..//", plain + " is not a Marblewick folder."},  // named as cleaned
      {badRecord, badRecord + " is not a Marblewick folder."},
      {t / "missing", t / "missing is not a Marblewick folder."},
      {"", ". is not a Marblewick folder."},
      {records, ""},
      {pair, ""},
      {pair + "/", ""},
  };
  for (const Case& c : cases) {
    base::Error e = CheckUninstall(c.folder);
    EXPECT_EQ(e.Text(), c.want) << c.folder;
  }
}

class InstallUninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = t / "MW";
    makeFolder(dir);
    // No shortcut of the machine's own user is ever looked at.
    fs::create_directories(t / "home");
  }
  // Declared first, because the initialiser of home uses it.
  TempDir t;
  platform::Seams seams;  // handed to every Uninstall
  std::string dir;
  EnvVar home{"HOME", t / "home"};
  // With no value for these two, the desktop and applications folders follow from HOME.
  EnvVar desk{"XDG_DESKTOP_DIR", std::nullopt};
  EnvVar data{"XDG_DATA_HOME", std::nullopt};
};

TEST_F(InstallUninstall, RemovesOwnedKeepsOthers) {
  const std::string prog = dir + "/Manager/manager";
  writeFile(prog, "running");
  // Manager holds the program, so it is listed and cleared entry by entry instead of being removed
  // whole: this file and lib go, manager stays.
  writeFile(dir + "/Manager/mwcm.cfg", "..\\\r\n");
  writeFile(dir + "/Manager/lib/x.so", "x");
  writeFile(dir + "/Music/song.ogg", "s");
  writeFile(dir + "/notes.txt", "n");
  writeFile(dir + "/COMPONENTS/x", "x");  // owned names in any letter case
  writeFile(dir + "/launcher/y", "y");
  writeFile(dir + "/preferences.json", "{}");
  writeFile(dir + "/Marblewick.lnk", "l");
  fs::create_directories(dir + "/Logs");
  fs::create_directories(dir + "/Temp/a/b");

  auto [kept, err] = Uninstall(dir, prog, seams);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(kept, (Strings{"Music", "notes.txt"}));  // byte order of the listing
  EXPECT_EQ(tree(dir), (Strings{"Manager", "Manager/manager", "Music", "Music/song.ogg", "notes.txt"}));
  EXPECT_EQ(readFile(prog), "running");
}

// removeAllBut goes down through Data, tools and bin because each contains the program, and stops
// at the program file itself. Games is not on that way and is removed in one call. The trailing
// slash given to Uninstall makes no difference, as paths are cleaned before they are compared.
TEST_F(InstallUninstall, SparesEveryFolderOnTheWayToTheProgram) {
  const std::string prog = dir + "/Data/tools/bin/manager";
  writeFile(prog, "p");
  writeFile(dir + "/Data/tools/bin/other", "o");
  writeFile(dir + "/Data/tools/readme", "r");
  writeFile(dir + "/Data/Games/b.dat", "b");

  auto [kept, err] = Uninstall(dir + "/", prog, seams);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(tree(dir), (Strings{"Data", "Data/tools", "Data/tools/bin", "Data/tools/bin/manager"}));
}

// Links are met in three ways: Temp and Logs are top-level entries, Data/link goes along with its
// folder, and Manager/linked is reached by the walk that spares the program. The tree of outside
// shows that none was followed.
TEST_F(InstallUninstall, LinksAreRemovedNotFollowed) {
  const std::string outside = t / "outside";
  writeFile(outside + "/keep.txt", "k");
  fs::create_directory_symlink(outside, dir + "/Temp");           // an owned name that is a link
  fs::create_directory_symlink(outside, dir + "/Data/link");      // a link inside an owned folder
  fs::create_symlink(outside + "/keep.txt", dir + "/Logs");       // a link to a file
  const std::string prog = dir + "/Manager/manager";
  writeFile(prog, "p");
  fs::create_directory_symlink(outside, dir + "/Manager/linked");  // beside the program

  auto [kept, err] = Uninstall(dir, prog, seams);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(tree(dir), (Strings{"Manager", "Manager/manager"}));
  EXPECT_EQ(tree(outside), (Strings{"keep.txt"}));
}

TEST_F(InstallUninstall, ARecordOwnsItsTopLevelNames) {
  // Ownership comes from the first part of each recorded path, lower-cased: "extras" and "music"
  // here, so Music on disk matches MUSIC. Records have to be read before the first removal, since
  // Components, which holds them, is deleted too.
  writeFile(dir + "/Components/extra", "abc 1\r\nExtras\\Maps\\m.bin\r\nMUSIC\\theme.ogg\r\n");
  writeFile(dir + "/Components/broken-b", "no size\r\nKeepMe\\x\r\n");  // unreadable: owns nothing
  writeFile(dir + "/Extras/Maps/m.bin", "m");
  writeFile(dir + "/Music/theme.ogg", "t");
  writeFile(dir + "/KeepMe/x", "x");

  auto [kept, err] = Uninstall(dir, t / "elsewhere/manager", seams);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(kept, (Strings{"KeepMe"}));
  EXPECT_EQ(tree(dir), (Strings{"KeepMe", "KeepMe/x"}));
}

TEST_F(InstallUninstall, RefusalTouchesNothing) {
  const std::string other = t / "other";
  writeFile(other + "/Data/x", "x");
  auto [kept, err] = Uninstall(other, t / "prog", seams);
  EXPECT_EQ(err.Text(), other + " is not a Marblewick folder.");
  EXPECT_TRUE(kept.empty());
  EXPECT_TRUE(exists(other + "/Data/x"));
}

TEST_F(InstallUninstall, FolderThatCannotBeListed) {
  // Only the listing of the folder itself, asked with an empty path, fails. The error names
  // /some/where, yet the message names the folder: just the reason is taken over.
  seams.Uninstall = [](std::string_view op, std::string_view rel) {
    return op == "list" && rel.empty() ? platform::SysError("open", "/some/where", EIO) : base::Error();
  };
  auto [kept, err] = Uninstall(dir, t / "prog", seams);
  EXPECT_EQ(err.Text(), "Could not read " + dir + ": Input/output error");
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(tree(dir).size(), 8u) << "nothing is removed";
}

TEST_F(InstallUninstall, FirstFailureNamesItsPathAndTheRestGoesOn) {
  writeFile(dir + "/Music/a", "a");
  writeFile(dir + "/Logs/manager.log", "l");
  // Removal of Data fails as the system would fail it (a real error of the
  // confined access: the folder is not empty), and then Logs with EBUSY.
  std::string dataPath;
  // Both errors take the place of the removal, so Data and Logs stay whole. Data comes before Logs
  // in the listing, and only the first failure is reported.
  seams.Uninstall = [&](std::string_view op, std::string_view rel) -> base::Error {
    if (op != "remove") return {};
    auto root = platform::Root::Open(dir);
    // Data still holds Games, so a plain Remove fails with a genuine ENOTEMPTY.
    if (rel == "Data") return root->Remove("Data");
    if (rel == "Logs") return platform::SysError("remove", root->Native("Logs/manager.log"), EBUSY);
    return {};
  };
  auto [kept, err] = Uninstall(dir, t / "prog", seams);
  EXPECT_EQ(err.Text(), "Could not delete " + dir + "/Data: Directory not empty");
  EXPECT_EQ(kept, (Strings{"Music"}));
  // Everything else owned is gone.
  EXPECT_EQ(tree(dir), (Strings{"Data", "Data/Games", "Data/Games/a.dat", "Logs", "Logs/manager.log", "Music",
                                "Music/a"}));
}

// The error text is split into operation, path and reason, so the message names core-a although
// the removal asked for was that of Components. The cause is rebuilt with its kind and errno,
// which lets callers still test for them through the wrapping message.
TEST_F(InstallUninstall, FailureKeepsItsKindAndErrno) {
  seams.Uninstall = [&](std::string_view op, std::string_view rel) -> base::Error {
    if (op == "remove" && rel == "Components") return platform::SysError("remove", dir + "/Components/core-a", EACCES);
    return {};
  };
  auto [kept, err] = Uninstall(dir, t / "prog", seams);
  EXPECT_EQ(err.Text(), "Could not delete " + dir + "/Components/core-a: Permission denied");
  EXPECT_TRUE(err.Is(platform::ErrPermission));
  EXPECT_TRUE(platform::IsInUse(err));
}

// A failed listing below the top level is reported like a failed removal; "Could not read" is kept
// for opening or listing the folder itself. Manager's content is then left alone, while the other
// owned entries still go.
TEST_F(InstallUninstall, ListingTowardsTheProgramFails) {
  const std::string prog = dir + "/Manager/manager";
  writeFile(prog, "p");
  seams.Uninstall = [&](std::string_view op, std::string_view rel) -> base::Error {
    if (op == "list" && rel == "Manager") return platform::SysError("open", dir + "/Manager", EIO);
    return {};
  };
  auto [kept, err] = Uninstall(dir, prog, seams);
  EXPECT_EQ(err.Text(), "Could not delete " + dir + "/Manager: Input/output error");
  EXPECT_EQ(tree(dir), (Strings{"Manager", "Manager/manager"}));
}

// A failure that is no file-system failure on a path comes back unchanged.
TEST_F(InstallUninstall, OtherFailureUnchanged) {
  // This error carries no errno and is not ErrOutsideRoot, so no path is drawn from it and no
  // "Could not delete" is put in front.
  seams.Uninstall = [&](std::string_view op, std::string_view rel) -> base::Error {
    if (op == "remove" && rel == "Data") return base::Error::New("the disk went away");
    return {};
  };
  auto [kept, err] = Uninstall(dir, t / "prog", seams);
  EXPECT_EQ(err.Text(), "the disk went away");
}

// Shortcuts are dealt with after the entries, when Launcher/Marblewick.exe is already gone, so the
// match has to work from the path in Exec without the target existing.
TEST_F(InstallUninstall, RemovesShortcutsIntoTheFolderOnly) {
  const std::string desktop = t / "home/Desktop/Marblewick.desktop";
  const std::string apps = t / "home/.local/share/applications/Marblewick.desktop";
  const std::string otherName = t / "home/Desktop/Other.desktop";
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Marblewick\nExec=" + dir + "/Launcher/Marblewick.exe\n";
  writeFile(desktop, entry);
  writeFile(otherName, entry);
  // MW2 begins with the folder's own name, MW, so a plain prefix comparison would delete this one
  // as well.
  writeFile(apps, "[Desktop Entry]\nExec=" + t.path() + "/MW2/Launcher/Marblewick.exe\n");

  auto [kept, err] = Uninstall(dir, t / "prog", seams);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(exists(desktop));
  EXPECT_TRUE(exists(apps)) << "points into another Marblewick folder";
  EXPECT_TRUE(exists(otherName)) << "other names are never looked at";
}

TEST_F(InstallUninstall, ShortcutFailureCountsOnlyWithoutAnEarlierOne) {
  const std::string desktop = t / "home/Desktop/Marblewick.desktop";
  for (bool removalFails : {false, true}) {
    // Built anew in each round, because the first round removes the entries and an emptied folder
    // would be refused.
    makeFolder(dir);
    writeFile(desktop, "[Desktop Entry]\nExec=" + dir + "/Launcher/Marblewick.exe\n");
    seams.Uninstall = [&](std::string_view op, std::string_view rel) -> base::Error {
      // For a shortcut the seam is given the shortcut's full path, which is how the expected
      // message comes to name it.
      if (op == "shortcut") return platform::SysError("remove", rel, EPERM);
      // In the second round both steps fail; Launcher's turn comes before the shortcuts, so its
      // error is the one returned.
      if (removalFails && op == "remove" && rel == "Launcher") return platform::SysError("remove", dir + "/Launcher", EIO);
      return {};
    };
    auto [kept, err] = Uninstall(dir, t / "prog", seams);
    EXPECT_EQ(err.Text(), removalFails ? "Could not delete " + dir + "/Launcher: Input/output error"
                                       : "Could not delete " + desktop + ": Operation not permitted");
  }
}

}  // namespace
}  // namespace mw::install
