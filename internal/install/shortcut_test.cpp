/*
 * Checks how a shortcut's target is worked out, where shortcuts are looked for, and which of them
 * get deleted. The target cases work on text alone; the folder cases set environment variables,
 * and the deletion cases place real files in a temporary directory and go through withShell and
 * removeShortcuts as a caller would.
 */
#include "install/shortcut.hpp"

#include <gtest/gtest.h>

#include "install/testutil_test.hpp"

namespace mw::install {
namespace {

using testutil::EnvVar;
using testutil::exists;
using testutil::TempDir;
using testutil::writeFile;
namespace fs = std::filesystem;

// Two layers of escapes are undone in order, first those of the string value, then the quoting of
// Exec. In the quoted case the file holds \\" which becomes \" and then a plain quote. Likewise \s
// is already a blank when the program is cut off, so /m\sw/x.exe without quotes gives /m.
TEST(InstallDesktopEntryTarget, Table) {
  // The last text is written as two literals because the E of ELF would otherwise be read as
  // another hex digit of \x7f.
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"plain", "[Desktop Entry]\nExec=/mw/Launcher/Marblewick.exe\n", "/mw/Launcher/Marblewick.exe"},
      {"arguments and field codes", "[Desktop Entry]\nExec=/mw/Launcher/Marblewick.exe --x %U\n",
       "/mw/Launcher/Marblewick.exe"},
      {"quoted with escapes", "[Desktop Entry]\nExec=\"/m w/Marble\\\\\"wick.exe\" %f\n", "/m w/Marble\"wick.exe"},
      {"string escape for a blank, quoted", "[Desktop Entry]\nExec=\"/m\\sw/x.exe\"\n", "/m w/x.exe"},
      {"an unquoted blank ends the program", "[Desktop Entry]\nExec=/m\\sw/x.exe\n", "/m"},
      {"blanks around the equals sign, CR LF", "[Desktop Entry]\r\nExec = /mw/x.exe \r\n", "/mw/x.exe"},
      {"cleaned", "[Desktop Entry]\nExec=/mw/Launcher/../Launcher//x.exe\n", "/mw/Launcher/x.exe"},
      {"relative program from Path", "[Desktop Entry]\nExec=./Marblewick.exe\nPath=/mw/Launcher\n",
       "/mw/Launcher/Marblewick.exe"},
      {"program on PATH: the working folder counts", "[Desktop Entry]\nExec=wine Marblewick.exe\nPath=/mw/Launcher/\n",
       "/mw/Launcher"},
      {"program on PATH, no Path", "[Desktop Entry]\nExec=wine /mw/Launcher/Marblewick.exe\n", ""},
      {"relative Path counts for nothing", "[Desktop Entry]\nExec=./x\nPath=mw\n", ""},
      {"absolute program wins over Path", "[Desktop Entry]\nPath=/mw\nExec=/usr/bin/x\n", "/usr/bin/x"},
      {"first key wins", "[Desktop Entry]\nExec=/a/x\nExec=/mw/x\n", "/a/x"},
      {"other groups and comments are ignored",
       "Exec=/mw/0\n# Exec=/mw/1\n[Desktop Action go]\nExec=/mw/2\n[Desktop Entry]\nExec[de]=/mw/3\nName=x\n",
       ""},
      {"entry after another group", "[Other]\nExec=/a\n[Desktop Entry]\nExec=/mw/x\n", "/mw/x"},
      {"empty", "", ""},
      {"not a desktop entry", "\x7f" "ELF\x02\x01", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(desktopEntryTarget(c.text), c.want) << c.name;
}

// XDG variables win when absolute; otherwise HOME is used, and without an absolute HOME the lookup
// fails. Results are cleaned, so /d/ gives /d.
TEST(InstallKnownFolder, FromEnvironment) {
  struct Case {
    std::optional<std::string> home, desktopDir, dataHome;
    std::string desktop, programs;  // empty: fails
  } cases[] = {
      {"/h", std::nullopt, std::nullopt, "/h/Desktop", "/h/.local/share/applications"},
      {"/h/", "/d/", "/x", "/d", "/x/applications"},
      {"/h", "rel", "", "/h/Desktop", "/h/.local/share/applications"},  // relative and empty values ignored
      {std::nullopt, "/d", std::nullopt, "/d", ""},
      {"relative", std::nullopt, "/x", "", "/x/applications"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each round has its own settings for the three variables.
    EnvVar h("HOME", c.home), d("XDG_DESKTOP_DIR", c.desktopDir), x("XDG_DATA_HOME", c.dataHome);
    auto desk = knownFolder(KnownFolder::Desktop);
    auto progs = knownFolder(KnownFolder::Programs);
    auto menu = knownFolder(KnownFolder::StartMenu);
    EXPECT_EQ(desk ? *desk : "", c.desktop) << c.home.value_or("-");
    EXPECT_EQ(progs ? *progs : "", c.programs) << c.home.value_or("-");
    // The start menu shares the applications folder with Programs, hence the same expected value.
    EXPECT_EQ(menu ? *menu : "", c.programs) << c.home.value_or("-");
  }
}

class InstallShortcuts : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(t / "home"); }
  // The program is quoted because a path such as "My Games/MW" would otherwise end at its blank.
  std::string entry(const std::string& exe) { return "[Desktop Entry]\nType=Application\nExec=\"" + exe + "\"\n"; }
  base::Error remove(const std::string& folder) {
    return withShell([&](Shell& sh) { return removeShortcuts(sh, folder); });
  }
  TempDir t;
  EnvVar home{"HOME", t / "home"};
  // Set to a folder other than ~/Desktop, so a test can tell that the variable replaces the
  // default.
  EnvVar desk{"XDG_DESKTOP_DIR", t / "desk"};
  EnvVar data{"XDG_DATA_HOME", std::nullopt};
};

TEST_F(InstallShortcuts, DesktopAndApplications) {
  const std::string mw = t / "My Games/MW";
  writeFile(t / "desk/Marblewick.desktop", entry(mw + "/Launcher/Marblewick.exe"));
  // wine has no slash and says nothing about the folder, so the target is the Path value, which
  // lies within MW. Path is not split at blanks and needs no quotes.
  writeFile(t / "home/.local/share/applications/Marblewick.desktop",
            "[Desktop Entry]\nExec=wine Marblewick.exe\nPath=" + mw + "/Launcher\n");
  writeFile(t / "home/Desktop/Marblewick.desktop", entry(mw + "/Launcher/Marblewick.exe"));  // not the desktop here
  EXPECT_FALSE(remove(mw + "/"));
  EXPECT_FALSE(exists(t / "desk/Marblewick.desktop"));
  EXPECT_FALSE(exists(t / "home/.local/share/applications/Marblewick.desktop"));
  EXPECT_TRUE(exists(t / "home/Desktop/Marblewick.desktop"));
}

TEST_F(InstallShortcuts, OthersAreLeftAlone) {
  const std::string mw = t / "MW";
  // Points into the folder, so a file with this text survives only because of its name or because
  // it is reached through a link.
  const std::string mine = entry(mw + "/Launcher/Marblewick.exe");
  writeFile(t / "real.desktop", mine);
  struct Case {
    std::string name, desktop;  // the desktop shortcut's text
    bool link = false;          // the shortcut is a link to real.desktop
  } cases[] = {
      {"another folder one letter longer", entry(t / "MW2/Launcher/Marblewick.exe")},
      {"no target", "[Desktop Entry]\nName=Marblewick\n"},
      {"a link is not read through", "", true},
  };
  for (const Case& c : cases) {
    // Starts over for each case, since the link or file of the round before would be in the way.
    fs::remove_all(t / "desk");
    fs::create_directories(t / "desk");
    if (c.link) {
      // The reader does not follow links, so reading fails and the shortcut is skipped, although
      // its text would match.
      fs::create_symlink(t / "real.desktop", t / "desk/Marblewick.desktop");
    } else {
      writeFile(t / "desk/Marblewick.desktop", c.desktop);
    }
    writeFile(t / "desk/Marblewick Copy.desktop", mine);
    // A skipped shortcut is not a failure, so no error may come back.
    EXPECT_FALSE(remove(mw)) << c.name;
    EXPECT_TRUE(exists(t / "desk/Marblewick.desktop")) << c.name;
    EXPECT_TRUE(exists(t / "desk/Marblewick Copy.desktop")) << c.name;
  }
  EXPECT_TRUE(exists(t / "real.desktop"));
}

TEST_F(InstallShortcuts, NoFoldersNoError) {
  // These override the fixture's values for this test. With XDG_DATA_HOME unset as well, no kind
  // of folder can be found; each is passed over and the joined error is empty.
  EnvVar h("HOME", std::nullopt), d("XDG_DESKTOP_DIR", std::nullopt);
  EXPECT_FALSE(remove(t / "MW"));
}

}  // namespace
}  // namespace mw::install
