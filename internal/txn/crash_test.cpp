// A change is complete or absent, whatever happens: a child process runs one
// small change and dies at every step (and at random moments); Recover must
// then leave the folder exactly as it was before or exactly as it is after.
#include <signal.h>
#include <cerrno>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "base/context.hpp"
#include "platform/fs.hpp"
#include "txn/testutil_test.hpp"
#include "txn/txn.hpp"

namespace mw::txn {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

constexpr int exitAtStep = 42;

// Ends the child at once, as a crash would: no exit handlers, and no
// sanitizer finalization that reports the staging threads it leaves behind.
[[noreturn]] void dieNow(int code) {
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

// A folder on a memory file system when there is one: the flushes then cost
// nothing, and a dying process (unlike a power loss) keeps what it wrote.
std::string scratchParent() { return fs::is_directory("/dev/shm") ? "/dev/shm" : ""; }

class TxnCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string big;
    std::mt19937 rng(7);
    for (int i = 0; i < 300000; ++i) big.push_back(static_cast<char>('a' + rng() % 26));
    WriteFileRaw(archive(), BuildZip({File("Launcher/Marblewick.exe", "new exe"), File("Data/Games/a.dat", big),
                                      File("Data/Games/b.dat", "new b"), File("NewPack/c.dat", "new c"),
                                      File("Data/Games/levels/01.lvl", "level 1"),
                                      File("Data/Games/levels/deep/02.lvl", "level 2"),
                                      File("Data/Games/sound", "sound, now a file"),
                                      File("Data/Empty/Sub/d.dat", "new d")}));
    const std::string ref = fresh("reference");
    before = Snapshot(ref, std::string(TxnRoot));
    std::atomic<int> steps = 0;  // staging runs on several threads
    base::Error err = change(ref, [&](std::string_view) { ++steps; });
    ASSERT_FALSE(err) << err.Text();
    total = steps;
    after = Snapshot(ref, std::string(TxnRoot));
    ASSERT_NE(before, after);
  }

  std::string archive() const { return scratch.path() + "/pack.zip"; }

  // A new Marblewick folder in its state before the change.
  std::string fresh(const std::string& name) {
    const std::string d = scratch.path() + "/" + name;
    fs::remove_all(d);
    MakeFile(d + "/Launcher/Marblewick.exe", "old exe");
    MakeFile(d + "/Data/Games/a.dat", "old a");
    MakeFile(d + "/Data/Games/b.dat", "old b");
    MakeFile(d + "/Data/Games/gone.dat", "to be removed");
    MakeFile(d + "/Data/Saves/mine.sav", "user file");
    fs::create_directories(d + "/Data/Empty");
    MakeFile(d + "/Data/Games/levels", "levels, a file until now");
    MakeFile(d + "/Data/Games/sound/a.ogg", "old sound");
    MakeFile(d + "/Data/Games/sound/sub/b.ogg", "old sound b");
    fs::create_directories(d + "/Data/Games/sound/empty/inner");
    MakeFile(d + "/Components/game", "old record");
    fs::create_directories(d + "/Components/.mwcm");
    return d;
  }

  // The change: three files replaced, one removed, two added in new folders
  // (one below an existing empty folder), a file of the old version turned
  // into a folder and a folder of it into a file, the record rewritten.
  // Each step is told to onStep. With failLast, placing the last archive
  // file fails and the commit rolls back.
  base::Error change(const std::string& dir, std::function<void(std::string_view)> onStep = nullptr,
                     bool failLast = false) {
    platform::Seams seams;
    seams.Step = std::move(onStep);
    if (failLast) {
      seams.Rename = [](std::string_view from, std::string_view to) {
        return to == "Data/Empty/Sub/d.dat" ? platform::SysError("rename", from, EIO) : base::Error();
      };
    }
    auto tx = Begin(dir, base::Logger(), true, std::move(seams));
    if (!tx) return tx.error();
    auto staged = (*tx)->StageArchive(base::Context::Background(), archive(), "", 0);
    if (!staged) return staged.error();
    TRY((*tx)->StageFile("Components/game", "new record"));
    TRY((*tx)->Remove("Data/Games/gone.dat"));
    TRY((*tx)->Remove("Data/Games/levels"));
    TRY((*tx)->Remove("Data/Games/sound/a.ogg"));
    TRY((*tx)->Remove("Data/Games/sound/sub/b.ogg"));
    return (*tx)->Commit(base::Context::Background(), nullptr);
  }

  // Runs the change in a child; the child dies at step k (never
  // when k is 0). Returns the child's wait status.
  int runChild(const std::string& dir, int k, bool failLast = false) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::atomic<int> n = 0;
      std::function<void(std::string_view)> dieAtK;
      if (k > 0) {
        dieAtK = [&](std::string_view) {
          if (++n == k) dieNow(exitAtStep);
        };
      }
      ::_exit(change(dir, dieAtK, failLast) ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  // Recover in a child that dies at recovery step m.
  int recoverChild(const std::string& dir, int m) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int n = 0;
      platform::Seams seams;
      seams.Step = [&](std::string_view) {
        if (++n == m) dieNow(exitAtStep);
      };
      ::_exit(Recover(dir, base::Logger(), seams).err ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  enum class Outcome { Before, After, Neither };
  // Recovers and tells which state the folder is in.
  Outcome recoverAndCompare(const std::string& dir, bool* rolledBack = nullptr) {
    // A journal that says "committing" must be rolled back, and say so.
    bool committing = false;
    for (const std::string& name : ListDir(dir + "/" + std::string(TxnRoot))) {
      const std::string j = dir + "/" + std::string(TxnRoot) + "/" + name + "/journal.json";
      if (fs::exists(j) && ReadFileRaw(j).starts_with(R"({"state":"committing")")) committing = true;
    }
    RecoverResult r = Recover(dir, base::Logger());
    EXPECT_FALSE(r.err) << r.err.Text();
    if (committing) {
      EXPECT_TRUE(r.rolledBack);
    }
    if (rolledBack) *rolledBack = r.rolledBack;
    EXPECT_EQ(ListDir(dir + "/" + std::string(TxnRoot)), std::vector<std::string>{});
    const Tree now = Snapshot(dir, std::string(TxnRoot));
    if (now == before) return Outcome::Before;
    if (now == after) {
      EXPECT_FALSE(r.rolledBack);
      return Outcome::After;
    }
    ADD_FAILURE() << "neither before nor after";
    for (const auto& [k, v] : now) {
      auto b = before.find(k);
      auto a = after.find(k);
      if ((b == before.end() || b->second != v) && (a == after.end() || a->second != v)) {
        ADD_FAILURE() << "unexpected: " << k;
      }
    }
    return Outcome::Neither;
  }

  TempDir scratch{scratchParent(), "mwcrash"};
  Tree before, after;
  int total = 0;
};

TEST_F(TxnCrashTest, DiesAtEveryStep) {
  ASSERT_GT(total, 20);
  bool sawAfter = false;
  int befores = 0, afters = 0;
  for (int k = 1; k <= total; ++k) {
    SCOPED_TRACE("step " + std::to_string(k) + " of " + std::to_string(total));
    const std::string dir = fresh("k" + std::to_string(k));
    const int status = runChild(dir, k);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == exitAtStep) << status;
    const Outcome o = recoverAndCompare(dir);
    ASSERT_NE(o, Outcome::Neither);
    // Once the change has committed, every later crash keeps it.
    if (sawAfter) {
      EXPECT_EQ(o, Outcome::After);
    }
    sawAfter = sawAfter || o == Outcome::After;
    (o == Outcome::After ? afters : befores)++;
    fs::remove_all(dir);
  }
  EXPECT_GT(befores, 0);
  EXPECT_GT(afters, 0);
  // And a run without a crash finishes the change.
  const std::string dir = fresh("whole");
  const int status = runChild(dir, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(recoverAndCompare(dir), Outcome::After);
}

TEST_F(TxnCrashTest, DiesDuringARollback) {
  // A commit whose last move fails rolls back in the same process; dying
  // anywhere on the way, also in the middle of that rollback, must still
  // end in the state before.
  std::atomic<int> steps = 0;
  const std::string ref = fresh("rollback-reference");
  base::Error err = change(ref, [&](std::string_view) { ++steps; }, true);
  ASSERT_TRUE(err);
  ASSERT_TRUE(err.Text().ends_with(" (no changes were made)")) << err.Text();
  EXPECT_EQ(Snapshot(ref, std::string(TxnRoot)), before);
  ASSERT_GT(steps.load(), total / 2);
  for (int k = 1; k <= steps; ++k) {
    SCOPED_TRACE("step " + std::to_string(k) + " of " + std::to_string(steps.load()));
    const std::string dir = fresh("f" + std::to_string(k));
    const int status = runChild(dir, k, true);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == exitAtStep) << status;
    EXPECT_EQ(recoverAndCompare(dir), Outcome::Before);
    fs::remove_all(dir);
  }
}

TEST_F(TxnCrashTest, RecoveryThatDiesIsFinishedByTheNextOne) {
  // Crashes late in the commit (most renames done, or committed but not yet
  // cleaned up), then a recovery that itself dies at each of its steps.
  for (int k : {total * 2 / 3, total * 5 / 6, total - 2}) {
    const std::string probe = fresh("probe");
    ASSERT_EQ(WEXITSTATUS(runChild(probe, k)), exitAtStep);
    int steps = 0;
    platform::Seams counting;
    counting.Step = [&](std::string_view) { ++steps; };
    (void)Recover(probe, base::Logger(), counting);
    for (int m = 1; m <= steps; ++m) {
      SCOPED_TRACE("commit step " + std::to_string(k) + ", recovery step " + std::to_string(m));
      const std::string dir = fresh("r" + std::to_string(m));
      ASSERT_EQ(WEXITSTATUS(runChild(dir, k)), exitAtStep);
      const int status = recoverChild(dir, m);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == exitAtStep) << status;
      EXPECT_NE(recoverAndCompare(dir), Outcome::Neither);
      fs::remove_all(dir);
    }
  }
}

TEST_F(TxnCrashTest, KilledAtRandomMoments) {
  // How long one whole change takes here, to spread the kills over it.
  auto start = std::chrono::steady_clock::now();
  const std::string probe = fresh("timing");
  ASSERT_EQ(WEXITSTATUS(runChild(probe, 0)), 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> when(0, std::max<int64_t>(span.count() * 6 / 5, 1));
  int killed = 0;
  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string dir = fresh("kill" + std::to_string(run));
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(change(dir) ? 1 : 0);
    std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
      ++killed;
    } else {
      ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_NE(recoverAndCompare(dir), Outcome::Neither);
    fs::remove_all(dir);
  }
  EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace mw::txn
