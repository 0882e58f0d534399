/*
 * Runs the process and launcher functions against real child processes, mostly short sh scripts,
 * and judges them by the files, output and exit codes these leave behind. A child of Start is
 * detached, so those tests poll with waitFor for a file the child writes before they read it.
 * runForOutput waits by itself and is checked through its result. waitParent needs a parent that
 * ends on cue, so grandchildWait forks twice and times the call in the grandchild.
 */
#include "launch/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "launch/launcher.hpp"
#include "platform/fs.hpp"
#include "testsupport/files.hpp"

namespace mw::launch {
namespace {

using mw::testing::ReadFileRaw;
using mw::testing::TempDir;
using mw::testing::WriteFileRaw;
using ::testing::EndsWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits until the file exists and is not empty.
bool waitFor(const std::string& path, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (fs::exists(path, ec) && fs::file_size(path, ec) > 0) {
      std::this_thread::sleep_for(20ms);  // let the writer finish its line
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Start, EachArgumentArrivesWholeInTheWorkingFolderAndItsOwnSession) {
  TempDir tmp;
  // Each result is written under a .tmp name and then renamed, so waitFor cannot see a
  // half-written file. The session ID is the sixth field of /proc/PID/stat, hence five skipped
  // fields before sid.
  std::string script = "printf '%s|' \"$@\" > args.tmp && mv args.tmp args; "
                       "read -r _ _ _ _ _ sid _ < /proc/$$/stat; echo $sid > sid.tmp && mv sid.tmp sid";
  // The "sh" after the script becomes $0; the four words after it are "$@".
  ASSERT_FALSE(Start("sh", {"-c", script, "sh", "a b", "c\"d", "$HOME", "x;y&z"}, tmp.path()));
  ASSERT_TRUE(waitFor(tmp / "args"));
  EXPECT_EQ(ReadFileRaw(tmp / "args"), "a b|c\"d|$HOME|x;y&z|");
  ASSERT_TRUE(waitFor(tmp / "sid"));
  pid_t sid = std::stoi(ReadFileRaw(tmp / "sid"));
  EXPECT_NE(sid, ::getsid(0));  // detached from our session and its terminal
}

TEST(Start, FailuresAreReportedNotHidden) {
  // A path with a slash goes through posix_spawn, a bare name through posix_spawnp; both must
  // report the failed start themselves.
  EXPECT_TRUE(Start("/nonexistent/program", {}, "").Is(platform::ErrNotExist));
  EXPECT_TRUE(Start("no-such-program-of-marblewick", {}, ""));
  base::Error empty = Start("", {}, "");
  EXPECT_TRUE(empty);
  TempDir tmp;
  // The program exists here, but changing to the working folder fails in the child before it is
  // executed.
  EXPECT_TRUE(Start("sh", {"-c", "true"}, tmp / "missing-folder"));
}

TEST(RunForOutput, CollectsTheOutputAndHowTheProgramEnded) {
  struct {
    const char* script;
    std::string out;
    int exitCode;
  } cases[] = {
      {"printf 'a b\\n'", "a b\n", 0},
      {"head -c 100000 /dev/zero | tr '\\0' x; exit 3", std::string(100000, 'x'), 3},
      {"kill -KILL $$", "", -1},
  };
  // The 100000 bytes take many reads of the 4096-byte buffer and exceed a default Linux pipe, so
  // the output must be drained before the child is waited for. The killed shell has no exit
  // status, which leaves exitCode at its initial -1.
  for (const auto& c : cases) {
    auto r = runForOutput(base::Context::Background(), "sh", {"-c", c.script});
    ASSERT_TRUE(r) << c.script << ": " << r.error().Text();
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->exitCode, c.exitCode) << c.script;
  }
  auto missing = runForOutput(base::Context::Background(), "no-such-program-of-marblewick", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(platform::ErrNotExist));
}

TEST(RunForOutput, TheContextsEndStopsWhatTheProgramStarted) {
  TempDir tmp;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelling only after the file appears means the background sleep has already been launched.
  // Should it never appear, waitFor gives up after 5 s and the cancel still comes.
  std::thread t([&, c = cancel] {
    waitFor(tmp / "started");
    c(base::Error());
  });
  // The grandchild holds the output open: only a signal to the whole group ends the read.
  auto t0 = std::chrono::steady_clock::now();
  auto r = runForOutput(ctx, "sh", {"-c", "sleep 30 & echo x > \"$1\"; wait", "sh", tmp / "started"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
}

TEST(ProgramFile, IsThisTestWithLinksResolved) {
  auto p = programFile();
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_THAT(*p, EndsWith("/launch_test"));
  EXPECT_EQ(fs::canonical(*p).string(), *p);
  EXPECT_FALSE(inJob());
}

// ---- waitParent --------------------------------------------------------------

// Runs fn in a grandchild whose parent exits after parentLife; returns the
// milliseconds fn took, written by the grandchild through a pipe.
long grandchildWait(std::chrono::milliseconds parentLife, std::chrono::milliseconds before) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  fflush(nullptr);
  pid_t a = ::fork();
  if (a == 0) {
    pid_t b = ::fork();
    if (b == 0) {
      ::close(fds[0]);
      // Lets the parent exit first when the test wants it already gone.
      std::this_thread::sleep_for(before);
      auto t0 = std::chrono::steady_clock::now();
      waitParent(3000ms);
      long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
      (void)!::write(fds[1], &ms, sizeof ms);
      // _exit skips the exit handlers and stdio flushing inherited from the test process.
      _exit(0);
    }
    std::this_thread::sleep_for(parentLife);
    _exit(0);
  }
  ::close(fds[1]);
  long ms = -1;
  // A short read or end of file becomes -1, which fails the lower bound of every caller.
  if (::read(fds[0], &ms, sizeof ms) != sizeof ms) ms = -1;
  ::close(fds[0]);
  ::kill(a, SIGKILL);  // its work is done once the grandchild has reported
  int st = 0;
  ::waitpid(a, &st, 0);
  return ms;
}

TEST(WaitParent, EndsWhenTheParentEnds) {
  // The parent ends after 400 ms: 250 leaves room for a late start of the grandchild, and 2500
  // stays below the 3000 ms limit, so the limit cannot pass for the parent's end.
  long ms = grandchildWait(400ms, 0ms);
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 2500);
}

TEST(WaitParent, ParentAlreadyGoneMeansNoWait) {
  // After 300 ms the grandchild has been handed to a reaper that runs another program, so
  // waitParent returns without polling.
  long ms = grandchildWait(0ms, 300ms);
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 500);
}

TEST(WaitParent, GivesUpAfterTheLongestTime) {
  // The parent would live 6000 ms, so a result near 3000 can only come from the limit.
  long ms = grandchildWait(6000ms, 0ms);
  EXPECT_GE(ms, 2900);
  EXPECT_LT(ms, 4500);
}

// ---- deleteAfterExit ---------------------------------------------------------

TEST(DeleteAfterExit, RemovesTheProgramAndEmptyFoldersWhateverTheirNames) {
  for (bool keepSomething : {false, true}) {
    TempDir tmp;
    // The deleting shell works in the folder above root, here tmp, so an expanded touch would
    // leave its file where the checks below look.
    std::string root = tmp / "mw &%PATH% \"q\" $(touch pwned) `touch pwned2` 'x' ;";
    std::string manager = root + "/Manager";
    fs::create_directories(manager);
    std::string exe = manager + "/manager";
    WriteFileRaw(exe, "program");
    ::chmod(exe.c_str(), 0444);  // read-only: still deleted
    if (keepSomething) WriteFileRaw(root + "/Music.txt", "mine");
    ASSERT_FALSE(deleteAfterExit(exe, root));
    EXPECT_TRUE(fs::exists(exe));  // nothing happens before the pause
    auto until = std::chrono::steady_clock::now() + 8s;
    while (fs::exists(manager) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    // The root folder is removed after Manager, whose disappearance ended the loop, so the shell
    // gets a moment to finish.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(exe));
    EXPECT_FALSE(fs::exists(manager));
    EXPECT_EQ(fs::exists(root), keepSomething);
    EXPECT_TRUE(fs::exists(tmp.path()));
    EXPECT_FALSE(fs::exists(tmp / "pwned"));
    EXPECT_FALSE(fs::exists(tmp / "pwned2"));
  }
}

// ---- The launcher --------------------------------------------------------------

TEST(Launcher, MissingFolderOrLinkIsNotFound) {
  TempDir tmp;
  std::string want = "the Marblewick launcher was not found in " + tmp.path() + "/Launcher";
  auto r = StartLauncher(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), want);
  // A folder under the launcher's name exists but is not a regular file.
  fs::create_directories(tmp / "Launcher/Marblewick.exe");
  r = StartLauncher(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), want);
  fs::remove(tmp / "Launcher/Marblewick.exe");
  WriteFileRaw(tmp / "elsewhere.sh", "#!/bin/sh\ntouch started\n");
  ::chmod((tmp / "elsewhere.sh").c_str(), 0755);
  // The link's target is executable and would run if the link were followed.
  fs::create_symlink(tmp / "elsewhere.sh", tmp / "Launcher/Marblewick.exe");
  r = StartLauncher(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), want);
}

TEST(Launcher, StartsInItsFolderWithoutArguments) {
  TempDir tmp;
  fs::create_directories(tmp / "Launcher");
  std::string exe = tmp / "Launcher/Marblewick.exe";
  // The kernel goes by the #! line, not the .exe name, so a script can stand in for the launcher.
  WriteFileRaw(exe, "#!/bin/sh\necho \"$#:$(pwd)\" > where.tmp && mv where.tmp where\n");
  ::chmod(exe.c_str(), 0755);
  auto r = StartLauncher(tmp.path());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, exe);
  ASSERT_TRUE(waitFor(tmp / "Launcher/where"));
  EXPECT_EQ(ReadFileRaw(tmp / "Launcher/where"), "0:" + tmp.path() + "/Launcher\n");

  ::chmod(exe.c_str(), 0644);  // not executable: the start fails
  // The file is still regular, so findLauncher accepts it and the error comes from Start, with the
  // prefix StartLauncher adds.
  r = StartLauncher(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("start the launcher: "));
}

}  // namespace
}  // namespace mw::launch
