// The built program end to end in download mode, under Xvfb: it opens the
// folder beside it, installs what the command line names, closes by itself
// and exits with 0; run again it finds nothing to do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "engine/testutil_test.hpp"

namespace mw::manager {
namespace {

using namespace engine::test;
using ::testing::HasSubstr;

int runManager(const fs::path& exe, const std::string& args) {
  std::string cmd = "timeout 60 xvfb-run -a '" + exe.string() + "' " + args + " >/dev/null 2>&1";
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Program, DownloadModeInstallsAndExits) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) {
    FAIL() << "xvfb-run is missing: install xvfb and xauth (scripts/setup)";
  }
  Server srv;
  Folder dir(srv.URL(kListPath));
  std::vector<Comp> comps{
      {.cat = "games", .id = "arcade", .path = "Data/Games", .files = {{"arcade.dat", "arcade"}}},
      {.cat = "extras", .id = "notes"},
  };
  srv.Set(kListPath, buildList(comps, srv.URL("/files/")));
  for (const Comp& c : comps)
    if (!c.zip.empty()) srv.Set("/files/" + c.full() + ".zip", c.zip);
  fs::path exe = dir.manager / "manager";
  fs::copy_file(fs::path(MW_BINARY_DIR) / "cmd/manager/manager", exe);

  EXPECT_EQ(runManager(exe, "/download GAMES-arcade /bogus"), 0);
  EXPECT_EQ(dir.read("Data/Games/arcade.dat"), "arcade");
  EXPECT_TRUE(dir.exists("Components/games-arcade"));
  std::string log = dir.read("Logs/manager.log");
  EXPECT_THAT(log, HasSubstr("msg=\"manager started\""));
  EXPECT_THAT(log, HasSubstr("level=WARN msg=\"ignoring unknown argument\" arg=/bogus"));
  EXPECT_THAT(log, HasSubstr("msg=opened root=" + dir.root.string()));
  EXPECT_THAT(log, HasSubstr("msg=\"manager exited\" code=0"));

  int hits = srv.Hits("/files/games-arcade.zip");
  EXPECT_EQ(runManager(exe, "/download games-arcade"), 0);
  EXPECT_EQ(srv.Hits("/files/games-arcade.zip"), hits);  // up to date: nothing downloaded
}

}  // namespace
}  // namespace mw::manager
