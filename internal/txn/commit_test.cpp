// Commit, rollback and recovery of a failed commit.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/context.hpp"
#include "txn/internal.hpp"
#include "txn/testutil_test.hpp"
#include "txn/txn.hpp"

namespace mw::txn {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The same text as inUseAdvice in commit.cpp, which sits in an unnamed namespace and cannot be
// reached from here. StaysInUseAsksGiveUp compares the whole message, so both copies must change
// together.
constexpr const char* advice =
    "Close Marblewick and any program using it; if Marblewick is installed under Program Files, run the manager as "
    "administrator.";

// Gives each test a small installed folder and an open transaction t on it. The seams passed to
// Begin count every rename, let inject make one fail and report each step to onStep, so a test can
// stop Commit at an exact point and then compare state() with what it was before.
class TxnCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder.path() + "/Components/.mwcm");
    MakeFile(folder / "Data/Games/a.dat", "old a");
    MakeFile(folder / "Data/Games/b.dat", "old b");
    // The one file below Launcher/old: removing it empties both folders above it, which
    // AppliesTheChange expects to disappear with it.
    MakeFile(folder / "Launcher/old/lib/gone.dll", "old dll");
    MakeFile(folder / "Components/game", "old record");
    auto r = platform::Root::Open(folder.path());
    ASSERT_TRUE(r);
    root = std::move(*r);
    begin();
  }
  // Also called in the middle of a test to start over. The transaction before must have been
  // aborted or committed by then, because the assignment to t destroys it.
  void begin(bool fast = true) {
    platform::Seams seams;
    // Looks at onStep when a step happens, not when the transaction begins, so a test may set or
    // change it at any time. The same goes for inject below.
    seams.Step = [this](std::string_view s) {
      if (onStep) onStep(s);
    };
    seams.Rename = [this](std::string_view from, std::string_view to) {
      // Counts before inject is asked, so refused attempts count too. The key is the source path:
      // moving a file to its backup counts under its own name, placing its new copy under the
      // staged name.
      ++renames[std::string(from)];
      return inject ? inject(from, to) : base::Error();
    };
    // Retries without waiting unless a test wants the real delays.
    if (fast) seams.Wait = [](const base::Context& ctx, milliseconds) { return ctx.Done(); };
    auto tx = Begin(folder.path(), tlog.log, true, std::move(seams));
    ASSERT_TRUE(tx) << tx.error().Text();
    t = std::move(*tx);
  }
  // The archives lie outside the installed folder, so they do not show up in state(). Their
  // numbering starts at a1.zip in each test, and error messages name the archive a copy came from.
  // A failed ASSERT ends this helper alone, not the test that called it.
  void stage(const std::vector<ZEntry>& entries, const std::string& dest = "") {
    const std::string p = archives / ("a" + std::to_string(++n) + ".zip");
    WriteFileRaw(p, BuildZip(entries));
    auto got = t->StageArchive(base::Context::Background(), p, dest, 0);
    ASSERT_TRUE(got) << got.error().Text();
  }
  // The usual change: two replaced files, one new in a new folder, a record,
  // one removal.
  void stageUsual() {
    // The staging order fixes the numbers of the staged copies: a.dat is new/000001, b.dat 000002,
    // c.dat 000003 and the record below 000004. Tests rely on these numbers.
    stage({File("Data/Games/a.dat", "new a"), File("Data/Games/b.dat", "new b"), File("Data/New/c.dat", "new c")});
    // A base::Error is true when it holds an error, so ASSERT_FALSE means "succeeded" here and
    // throughout these tests.
    ASSERT_FALSE(t->StageFile("Components/game", "new record"));
    ASSERT_FALSE(t->Remove("Launcher/old/lib/gone.dll"));
  }
  // Leaves the transaction folder out, so that a snapshot taken after staging equals one taken
  // after a rollback has deleted the staged copies.
  std::map<std::string, std::string> state() { return Snapshot(folder.path(), std::string(TxnRoot)); }
  std::vector<std::string> txns() { return ListDir(folder / std::string(TxnRoot)); }
  // EBUSY counts as "in use": renameQuick retries it and move then asks giveUp. EIO from broken()
  // does not, so the operation fails at the first attempt and the rollback starts without any
  // question.
  static base::Error busy(std::string_view p) { return platform::SysError("rename", p, EBUSY); }
  static base::Error broken(std::string_view p) { return platform::SysError("rename", p, EIO); }

  // Members are destroyed in reverse order: the folder is declared first so that it outlives root
  // and t, which work in it.
  TempDir folder, archives;
  platform::Root root;
  TestLog tlog;
  // What the seams of t report to and ask; declared before t, which uses
  // them up to its end.
  std::map<std::string, int> renames;
  // An error returned here becomes the result of the rename; an empty one lets the rename go
  // ahead. Renames of the journal and those of a rollback come through here as well.
  std::function<base::Error(std::string_view from, std::string_view to)> inject;
  // Called just before the action that the text names, so a test can also use it to change the
  // folder at that very moment.
  std::function<void(std::string_view step)> onStep;
  std::unique_ptr<Tx> t;
  int n = 0;
};

// Without operations Commit discards the transaction before it flushes or writes anything, so not
// even a journal may appear among the steps.
TEST_F(TxnCommitTest, NothingToCommit) {
  std::vector<std::string> steps;
  onStep = [&](std::string_view s) { steps.emplace_back(s); };
  const auto before = state();
  EXPECT_FALSE(t->Commit(base::Context::Background(), nullptr));
  for (const auto& s : steps) EXPECT_EQ(s.find("journal.json.tmp"), std::string::npos) << s;
  EXPECT_EQ(renames.size(), 0u);
  EXPECT_EQ(txns(), std::vector<std::string>{});
  EXPECT_EQ(state(), before);
  t->Abort();  // nothing after a commit
}

TEST_F(TxnCommitTest, AppliesTheChange) {
  stageUsual();
  ASSERT_FALSE(t->Commit(base::Context::Background(), nullptr));
  EXPECT_EQ(ReadFileRaw(folder / "Data/Games/a.dat"), "new a");
  EXPECT_EQ(ReadFileRaw(folder / "Data/Games/b.dat"), "new b");
  EXPECT_EQ(ReadFileRaw(folder / "Data/New/c.dat"), "new c");
  EXPECT_EQ(ReadFileRaw(folder / "Components/game"), "new record");
  EXPECT_FALSE(fs::exists(folder / "Launcher/old"));  // emptied by the removal
  EXPECT_TRUE(fs::exists(folder / "Launcher"));       // one of the folder's own
  EXPECT_EQ(txns(), std::vector<std::string>{});
  // Commit marks the transaction as done before it does anything else, whatever the outcome; a new
  // change needs a new Begin.
  EXPECT_TRUE(t->StageFile("x", "y").Is(ErrDone));
}

TEST_F(TxnCommitTest, JournalOrderAndFlushes) {
  stageUsual();
  std::vector<std::string> steps;
  std::vector<std::string> journals;
  onStep = [&](std::string_view s) { steps.emplace_back(s); };
  inject = [&](std::string_view from, std::string_view) {
    // The rename that puts the journal in place is the moment to read it: the temporary file is
    // complete and still has its temporary name.
    if (from.ends_with("journal.json.tmp")) journals.push_back(ReadFileRaw(folder / std::string(from)));
    return base::Error();
  };
  ASSERT_FALSE(t->Commit(base::Context::Background(), nullptr));
  // One journal says "committing" before the first move, the other "committed" after the last. A
  // third is written only when the second got into place but reported an error.
  ASSERT_EQ(journals.size(), 2u);
  auto j = decodeJournal(t->Dir(), journals[0]);
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_EQ(j->State, "committing");
  std::vector<std::string> ops;
  for (const auto& op : j->Ops) ops.push_back(std::string(opKindText(op.Kind)) + " " + op.Rel + (op.Existed ? " existed" : ""));
  // Removals come first, because they may clear the way for a new file or folder. Then follow the
  // ordinary files in staging order, and last the ones marked meta.
  EXPECT_EQ(ops, (std::vector<std::string>{"remove Launcher/old/lib/gone.dll", "place Data/Games/a.dat existed",
                                           "place Data/Games/b.dat existed", "place Data/New/c.dat",
                                           "place Components/game existed"}));
  // Data is not listed because it was there already: the walk up from Data/New stops at the first
  // folder that exists. A rollback may take away only what is listed.
  EXPECT_EQ(j->Ops[3].Created, std::vector<std::string>{"Data/New"});
  // Backups are numbered by operation, staged copies by staging. The record is the fifth
  // operation, but its copy is 000004, since the removal before it has no staged copy.
  EXPECT_EQ(j->Ops[0].Backup, t->Dir() + "/backup/000001");
  EXPECT_EQ(j->Ops[4].Staged, t->Dir() + "/new/000004");
  EXPECT_EQ(decodeJournal(t->Dir(), journals[1])->State, "committed");

  // Staged copies flushed before the first journal; the journal's folder
  // flushed after each journal write; the moves flushed before "committed".
  auto at = [&](const std::string& s, size_t from = 0) {
    for (size_t i = from; i < steps.size(); ++i) {
      if (steps[i] == s) return i;
    }
    // ASSERT cannot be used in a lambda that returns a value. This records the failure and goes on
    // with an index past the end.
    ADD_FAILURE() << "no step " << s;
    return steps.size();
  };
  const std::string d = t->Dir();
  const size_t flushNew = at("flush file system of " + d + "/new");
  const size_t j1 = at("write " + d + "/journal.json.tmp");
  // The same step text occurs once per journal write, so each search starts from a step already
  // found; otherwise j2 would be j1 again and the comparisons would prove nothing.
  const size_t j1done = at("flush " + d, j1);
  const size_t firstMove = at("rename Launcher/old/lib/gone.dll " + d + "/backup/000001");
  const size_t flushMoves = at("flush file system of " + d, firstMove);
  const size_t j2 = at("write " + d + "/journal.json.tmp", j1 + 1);
  const size_t j2done = at("flush " + d, j2);
  const size_t cleanup = at("remove " + d + "/backup");
  EXPECT_LT(flushNew, j1);
  // Were a file moved before the journal is on disk, a crash could leave a backup that no journal
  // explains, and recovery could not put it back.
  EXPECT_LT(j1done, firstMove);
  EXPECT_LT(flushMoves, j2);
  // The backups are the way back. They may go only once "committed" is on disk, for a journal
  // still saying "committing" would make recovery look for them.
  EXPECT_LT(j2done, cleanup);
}

TEST_F(TxnCommitTest, RemovalOfAPlacedPathIsOnlyAPlace) {
  stage({File("Data/Games/a.dat", "new a")});
  // Paths are compared in lower case, so this names the same file as the staged Data/Games/a.dat.
  // prepare drops the removal, as the placement already moves the old file to its backup.
  ASSERT_FALSE(t->Remove("data/games/A.DAT"));
  std::string text;
  inject = [&](std::string_view from, std::string_view) {
    // Keeps the first journal and ignores the "committed" one that follows.
    if (text.empty() && from.ends_with("journal.json.tmp")) text = ReadFileRaw(folder / std::string(from));
    return base::Error();
  };
  ASSERT_FALSE(t->Commit(base::Context::Background(), nullptr));
  auto j = decodeJournal(t->Dir(), text);
  ASSERT_TRUE(j);
  ASSERT_EQ(j->Ops.size(), 1u);
  EXPECT_EQ(j->Ops[0].Kind, opKind::Place);
  EXPECT_EQ(ReadFileRaw(folder / "Data/Games/a.dat"), "new a");
  EXPECT_EQ(txns(), std::vector<std::string>{});
}

TEST_F(TxnCommitTest, RemovalsOfMissingPathsAndFolders) {
  ASSERT_FALSE(t->Remove("Data/none.dat"));
  // Removals are meant for files. When apply finds a folder it logs a warning and carries on, and
  // a path that is not there counts as removed; neither fails the commit.
  ASSERT_FALSE(t->Remove("Data/Games"));
  ASSERT_FALSE(t->Remove("Data/Games/a.dat"));
  ASSERT_FALSE(t->Commit(base::Context::Background(), nullptr));
  EXPECT_TRUE(fs::is_directory(folder / "Data/Games"));
  EXPECT_FALSE(fs::exists(folder / "Data/Games/a.dat"));
  EXPECT_TRUE(fs::exists(folder / "Data/Games/b.dat"));
  EXPECT_NE(tlog.Lines().find("not removing a folder listed as a file"), std::string::npos);
  EXPECT_NE(tlog.Lines().find("path=Data/Games"), std::string::npos);
}

TEST_F(TxnCommitTest, InUseBrieflySucceedsAfterQuickRetries) {
  stageUsual();
  int left = 5;
  inject = [&](std::string_view from, std::string_view) {
    // left goes down only for b.dat, since && stops at the first false operand. Five attempts fail
    // and the sixth succeeds, within the nine of one series, so giveUp is not asked.
    return from == "Data/Games/b.dat" && left-- > 0 ? busy(from) : base::Error();
  };
  int asked = 0;
  ASSERT_FALSE(t->Commit(base::Context::Background(), [&](const std::string&, const base::Error&) {
    ++asked;
    return true;
  }));
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(renames["Data/Games/b.dat"], 6);
  EXPECT_EQ(ReadFileRaw(folder / "Data/Games/b.dat"), "new b");
}

TEST_F(TxnCommitTest, StaysInUseAsksGiveUp) {
  stageUsual();
  const auto before = state();
  inject = [&](std::string_view from, std::string_view) {
    return from == "Data/Games/b.dat" ? busy(from) : base::Error();
  };
  std::vector<std::string> asked;
  base::Error err = t->Commit(base::Context::Background(), [&](const std::string& path, const base::Error& cause) {
    EXPECT_TRUE(platform::IsInUse(cause));
    asked.push_back(path);
    // false means "wait and try again". giveUp is asked once per series of attempts, not once per
    // attempt.
    return asked.size() == 3;  // wait twice, then give up
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(asked, std::vector<std::string>(3, "Data/Games/b.dat"));
  // The rollback adds nothing to this count: b.dat was not replaced, its staged copy is still
  // there and it has no backup, so undoOp leaves it alone.
  EXPECT_EQ(renames["Data/Games/b.dat"], 27);  // three series of nine attempts
  EXPECT_TRUE(err.Is(ErrInUse));
  EXPECT_FALSE(err.Is(ErrUndoFailed));
  // The message is built in layers: move gives the path, the reason and the advice, and fail adds
  // the ending once the rollback has succeeded.
  EXPECT_EQ(err.Text(), std::string("cannot replace Data/Games/b.dat: file is in use or not writable (") +
                            std::strerror(EBUSY) + "). " + advice + " (no changes were made)");
  EXPECT_EQ(state(), before);
  EXPECT_EQ(txns(), std::vector<std::string>{});
}

TEST_F(TxnCommitTest, NoGiveUpGivesUpAtOnce) {
  stageUsual();
  inject = [&](std::string_view from, std::string_view to) {
    return to == "Data/New/c.dat" ? busy(from) : base::Error();  // the placing move this time
  };
  // Without a giveUp function move returns after its first series of attempts instead of waiting
  // for someone to close the program.
  base::Error err = t->Commit(base::Context::Background(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("cannot replace Data/New/c.dat: ")) << err.Text();
  // The folder had been made for c.dat before the move failed. The rollback removes it because the
  // journal lists it as created.
  EXPECT_FALSE(fs::exists(folder / "Data/New"));
  EXPECT_EQ(ReadFileRaw(folder / "Data/Games/a.dat"), "old a");
}

TEST_F(TxnCommitTest, RealRetryDelays) {
  // A fresh Tx: quick attempts 50..500 ms apart (nine over 2.75 s) before
  // giveUp is asked, then 1 s before the next series.
  t->Abort();
  begin(false);
  stageUsual();
  inject = [&](std::string_view from, std::string_view) {
    return from == "Data/Games/a.dat" ? busy(from) : base::Error();
  };
  std::vector<std::chrono::steady_clock::time_point> asked;
  const auto start = std::chrono::steady_clock::now();
  base::Error err = t->Commit(base::Context::Background(), [&](const std::string&, const base::Error&) {
    asked.push_back(std::chrono::steady_clock::now());
    return asked.size() == 2;
  });
  ASSERT_TRUE(err);
  ASSERT_EQ(asked.size(), 2u);
  // Only lower bounds are checked, as a slow machine can stretch the waits but not shorten them.
  EXPECT_GE(asked[0] - start, milliseconds(2750));
  EXPECT_GE(asked[1] - asked[0], milliseconds(1000 + 2750));
  EXPECT_EQ(renames["Data/Games/a.dat"], 18);
}

TEST_F(TxnCommitTest, CancelDuringTheWaitEndsIt) {
  stageUsual();
  inject = [&](std::string_view from, std::string_view) {
    return from == "Data/Games/a.dat" ? busy(from) : base::Error();
  };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Error err = t->Commit(ctx, [&, c = cancel](const std::string&, const base::Error&) {
    c({});
    // Asks to go on waiting, but the context is cancelled by now, so the wait before the next
    // series ends at once and move returns both errors. The rollback still runs in full: undoOp
    // uses a background context of its own.
    return false;
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrInUse));
  EXPECT_TRUE(err.Is(base::ErrCanceled));
  EXPECT_TRUE(err.Text().ends_with(": context canceled (no changes were made)")) << err.Text();
  EXPECT_EQ(ReadFileRaw(folder / "Data/Games/a.dat"), "old a");
}

TEST_F(TxnCommitTest, CancelledBeforeTheJournal) {
  stageUsual();
  const auto before = state();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel({});
  // Commit looks at the context after prepare and before the first journal. Nothing has been moved
  // by then, so the staged files are discarded and the plain context error comes back.
  base::Error err = t->Commit(ctx, nullptr);
  EXPECT_TRUE(err.Is(base::ErrCanceled));
  EXPECT_EQ(state(), before);
  EXPECT_EQ(txns(), std::vector<std::string>{});
}

TEST_F(TxnCommitTest, StagedCopyDisappeared) {
  stageUsual();
  // Copy 000002 belongs to b.dat, the second file that stageUsual stages.
  fs::remove(folder / (t->Dir() + "/new/000002"));
  const auto before = state();
  base::Error err = t->Commit(base::Context::Background(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with(
      "the prepared copy of Data/Games/b.dat (from a1.zip) has disappeared, perhaps quarantined by an antivirus "
      "program; nothing was changed, try again: "))
      << err.Text();
  // Errors from prepare do not pass through fail, which adds this ending, because there is nothing
  // to undo yet. This message says so in its own words.
  EXPECT_EQ(err.Text().find("(no changes were made)"), std::string::npos);
  EXPECT_EQ(state(), before);
  EXPECT_EQ(txns(), std::vector<std::string>{});
}

TEST_F(TxnCommitTest, SomethingInTheWay) {
  MakeFile(folder / "Games", "a file");
  // Even an empty folder is in the way: prepare lets a file take the place of a folder only if it
  // holds at least one file, and just files that this change removes.
  fs::create_directories(folder / "Data/Folder");
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"Games/x.dat",
       "path conflict: cannot install Games/x.dat because Games is a file; move it away and try again"},
      {"Data/Folder",
       "path conflict: cannot install file Data/Folder because a folder with that name exists; move it away and try "
       "again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    t->Abort();
    begin();
    // ok.dat could be installed, but prepare checks every target before the first move, so it must
    // not appear either.
    stage({File("ok.dat", "ok"), File(c.target, "x")});
    const auto before = state();
    base::Error err = t->Commit(base::Context::Background(), nullptr);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ErrPathConflict));
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(state(), before);
    EXPECT_EQ(txns(), std::vector<std::string>{});
  }
}

TEST_F(TxnCommitTest, FileAndFolderOfTheSameNameInOneChange) {
  // a, then a/b: placing a/b cannot make its folder. In the other order the
  // folder that a/b made must not be backed up as "a" (and lost with a/b).
  const std::vector<std::vector<ZEntry>> orders = {{File("x/a", "file a"), File("x/a/b", "file b")},
                                                   {File("x/a/b", "file b"), File("x/a", "file a")}};
  for (const auto& entries : orders) {
    SCOPED_TRACE(entries[0].name);
    t->Abort();
    begin();
    stage(entries);
    const auto before = state();
    base::Error err = t->Commit(base::Context::Background(), nullptr);
    ASSERT_TRUE(err);
    // Neither x nor x/a exists when prepare looks, so the clash shows up only while the operations
    // are applied. That is why a rollback runs and the ending is there.
    EXPECT_TRUE(err.Text().ends_with(" (no changes were made)")) << err.Text();
    EXPECT_FALSE(err.Is(ErrUndoFailed));
    EXPECT_EQ(state(), before);
    EXPECT_FALSE(fs::exists(folder / "x"));
    EXPECT_EQ(txns(), std::vector<std::string>{});
  }
}

TEST_F(TxnCommitTest, AFolderOfRemovedFilesThatTheChangeFillsStays) {
  // x/a holds only a removed file, so a new file x/a may take its place; but
  // x/a/b, placed first, fills it again: moving it aside would lose x/a/b.
  MakeFile(folder / "x/a/old", "old");
  // prepare counts one removed file in x/a and nothing else, so it accepts the folder as one to
  // move aside. By the time x/a is placed, x/a/b is in it; apply looks again, this time accepting
  // no files at all, and refuses.
  stage({File("x/a/b", "file b"), File("x/a", "file a")});
  ASSERT_FALSE(t->Remove("x/a/old"));
  const auto before = state();
  base::Error err = t->Commit(base::Context::Background(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "path conflict: cannot install file x/a because a folder with that name exists; move it away and try "
            "again (no changes were made)");
  EXPECT_EQ(state(), before);
  EXPECT_EQ(txns(), std::vector<std::string>{});
}

TEST_F(TxnCommitTest, SomethingArrivesWhereANewFileGoes) {
  // After the journal, another program puts a file where a new one goes,
  // and a folder where a later one goes: the file is backed up (and restored
  // when that later one fails), never replaced unseen.
  stage({File("Data/New/c.dat", "new c"), File("Data/New/d.dat", "new d"), File("Data/New/e.dat", "new e")});
  bool arrived = false;
  onStep = [&](std::string_view s) {
    // The space before the path makes this match c.dat as the target of a rename, not as its
    // source. Its folder has been made by then, so the foreign files can be put beside it.
    if (arrived || !s.starts_with("rename ") || !s.ends_with(" Data/New/c.dat")) return;
    arrived = true;
    MakeFile(folder / "Data/New/d.dat", "theirs");
    fs::create_directories(folder / "Data/New/e.dat");
  };
  base::Error err = t->Commit(base::Context::Background(), nullptr);
  ASSERT_TRUE(arrived);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrPathConflict)) << err.Text();
  EXPECT_TRUE(err.Text().ends_with(" (no changes were made)")) << err.Text();
  // Their file had been moved to the backup and replaced by the new d.dat. When e.dat fails, the
  // rollback takes the new file out and moves theirs back.
  EXPECT_EQ(ReadFileRaw(folder / "Data/New/d.dat"), "theirs");
  EXPECT_FALSE(fs::exists(folder / "Data/New/c.dat"));
  // The rollback tries to remove Data/New, which this change made, but that fails while something
  // is in it, so what others put there stays.
  EXPECT_TRUE(fs::is_directory(folder / "Data/New/e.dat"));
  EXPECT_EQ(txns(), std::vector<std::string>{});

  // Without the folder in the way the change goes through over their file.
  fs::remove(folder / "Data/New/e.dat");
  begin();
  stage({File("Data/New/d.dat", "new d"), File("Data/New/f.dat", "new f")});
  onStep = [&](std::string_view s) {
    // d.dat exists this time and is moved to its backup first. f.dat is absent when the journal is
    // built and appears before its turn, so the move that never replaces fails and f.dat is backed
    // up too.
    if (s.starts_with("rename ") && s.ends_with(" Data/New/d.dat")) MakeFile(folder / "Data/New/f.dat", "theirs");
  };
  ASSERT_FALSE(t->Commit(base::Context::Background(), nullptr));
  EXPECT_EQ(ReadFileRaw(folder / "Data/New/d.dat"), "new d");
  EXPECT_EQ(ReadFileRaw(folder / "Data/New/f.dat"), "new f");
  EXPECT_EQ(txns(), std::vector<std::string>{});
}

TEST_F(TxnCommitTest, RollbackKeepsFoldersThatWereThere) {
  // A first installation: the empty Launcher and Data folders mark the
  // Marblewick folder and must survive a rolled-back change.
  fs::remove_all(folder / "Launcher");
  fs::remove_all(folder / "Data");
  fs::create_directories(folder / "Launcher");
  fs::create_directories(folder / "Data");
  // The journal lists Data/Games as created for g.dat and Data/Games/Deep for h.dat, but neither
  // Launcher nor Data. Undoing backwards removes Deep first, which leaves Data/Games empty once
  // g.dat is out.
  stage({File("Launcher/Marblewick.exe", "exe"), File("Data/Games/g.dat", "g"), File("Data/Games/Deep/h.dat", "h")});
  const auto before = state();
  inject = [&](std::string_view from, std::string_view to) {
    return to == "Data/Games/Deep/h.dat" ? broken(from) : base::Error();
  };
  base::Error err = t->Commit(base::Context::Background(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("move Data/Games/Deep/h.dat: ")) << err.Text();
  EXPECT_TRUE(err.Text().ends_with(" (no changes were made)")) << err.Text();
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(fs::is_directory(folder / "Launcher"));
  EXPECT_TRUE(fs::is_directory(folder / "Data"));
  EXPECT_FALSE(fs::exists(folder / "Data/Games"));
}

TEST_F(TxnCommitTest, RollbackRemovesFoldersThatDifferOnlyInCase) {
  // Names are compared without case, but here the file system keeps "Data"
  // and "data" apart: a change that placed files into both must take away
  // every folder it made when it is rolled back.
  struct Case {
    // In the second case New and new are both recorded as created, because prepare remembers these
    // folders in their exact spelling. Compared in lower case, new would pass for one already seen
    // and stay behind after the rollback.
    const char* what;
    std::vector<ZEntry> entries;
  } cases[] = {
      {"beside an existing folder", {File("Data/one.dat", "1"), File("data/two.dat", "2"), File("z.dat", "z")}},
      {"two new folders", {File("New/one.dat", "1"), File("new/Sub/two.dat", "2"), File("z.dat", "z")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t->Abort();
    begin();
    stage(c.entries);
    const auto before = state();
    // z.dat is the last operation, so the files in both folders are in place when the rollback
    // begins.
    inject = [&](std::string_view from, std::string_view to) { return to == "z.dat" ? broken(from) : base::Error(); };
    base::Error err = t->Commit(base::Context::Background(), nullptr);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().ends_with(" (no changes were made)")) << err.Text();
    EXPECT_EQ(state(), before);
    inject = nullptr;
    // And without the failure the change goes in.
    begin();
    stage(c.entries);
    err = t->Commit(base::Context::Background(), nullptr);
    ASSERT_FALSE(err) << err.Text();
    for (const ZEntry& e : c.entries) EXPECT_EQ(ReadFileRaw(folder / e.name), e.data) << e.name;
    // Clears up for the next case file by file, because Data also holds files of the fixture and
    // must stay.
    for (const ZEntry& e : c.entries) fs::remove(folder / e.name);
    fs::remove_all(folder / "New");
    fs::remove_all(folder / "new");
    fs::remove_all(folder / "data");
  }
}

TEST_F(TxnCommitTest, UndoRenamesRetryWhileInUse) {
  stageUsual();
  const auto before = state();
  bool placed = false;
  int undoBusy = 2;
  // The failure at c.dat starts the rollback. A target with "/new/" in it marks an undo, since the
  // move to the backup goes to "/backup/". Two undo attempts are refused and the third succeeds,
  // within one quick series.
  inject = [&](std::string_view from, std::string_view to) {
    if (to == "Data/New/c.dat") return broken(from);
    // Undoing the placed a.dat finds it in use for a moment.
    if (from == "Data/Games/a.dat" && to.find("/new/") != std::string_view::npos) {
      placed = true;
      if (undoBusy-- > 0) return busy(from);
    }
    return base::Error();
  };
  base::Error err = t->Commit(base::Context::Background(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(placed);
  EXPECT_FALSE(err.Is(ErrUndoFailed)) << err.Text();
  EXPECT_TRUE(err.Text().ends_with(" (no changes were made)")) << err.Text();
  EXPECT_EQ(state(), before);
}

TEST_F(TxnCommitTest, FailedUndoIsFinishedByRecover) {
  stageUsual();
  const auto before = state();
  inject = [&](std::string_view from, std::string_view to) {
    if (to == "Data/New/c.dat") return broken(from);
    // The rollback notes this error and goes on with the earlier operations, so that one stuck
    // file does not keep the others from being restored.
    if (from == "Data/Games/b.dat" && to.find("/new/") != std::string_view::npos) return broken(from);
    return base::Error();
  };
  base::Error err = t->Commit(base::Context::Background(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrUndoFailed));
  EXPECT_TRUE(err.Text().starts_with("move Data/New/c.dat: ")) << err.Text();
  EXPECT_NE(err.Text().find("; could not undo the partial update: undo install of Data/Games/b.dat: "),
            std::string::npos)
      << err.Text();
  EXPECT_TRUE(err.Text().ends_with(" (it will be retried at next start)")) << err.Text();
  EXPECT_NE(tlog.Lines().find("level=ERROR msg=rollback path=Data/Games/b.dat"), std::string::npos) << tlog.Lines();
  // The transaction folder must stay: it holds the journal and the only copy of the old b.dat.
  ASSERT_EQ(txns().size(), 1u);
  // The other operations were undone.
  EXPECT_EQ(ReadFileRaw(folder / "Data/Games/a.dat"), "old a");
  EXPECT_EQ(ReadFileRaw(folder / "Data/Games/b.dat"), "new b");

  TestLog l;
  // Runs without the seams of t, so inject no longer interferes. Operations undone before are
  // passed over, as their staged copies are back and their backups gone; a rollback can therefore
  // be repeated until it succeeds.
  auto r = Recover(folder.path(), l.log);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.rolledBack);
  EXPECT_NE(l.Lines().find("rolling back an interrupted update"), std::string::npos);
  EXPECT_EQ(state(), before);
  EXPECT_EQ(txns(), std::vector<std::string>{});
}

TEST_F(TxnCommitTest, SomethingNewWhereTheOriginalBelongs) {
  stageUsual();
  inject = [&](std::string_view from, std::string_view to) {
    if (to == "Data/New/c.dat") {
      // gone.dll is in the backup by now. With a new file at its path, undoOp can neither
      // overwrite that file nor drop the backup, so it reports where the original is.
      MakeFile(folder / "Launcher/old/lib/gone.dll", "intruder");
      return broken(from);
    }
    return base::Error();
  };
  base::Error err = t->Commit(base::Context::Background(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrUndoFailed));
  const std::string want = "cannot restore Launcher/old/lib/gone.dll: something else was created there; the original is in " +
                           t->Dir() + "/backup/000001";
  EXPECT_NE(err.Text().find(want), std::string::npos) << err.Text();
  EXPECT_NE(tlog.Lines().find("level=ERROR msg=rollback"), std::string::npos);
  EXPECT_EQ(ReadFileRaw(folder / "Data/Games/a.dat"), "old a");  // the rest was undone
  EXPECT_EQ(ReadFileRaw(folder / "Components/game"), "old record");
  ASSERT_EQ(txns().size(), 1u);

  auto r = Recover(folder.path(), tlog.log);
  EXPECT_TRUE(r.err.Is(ErrUndoFailed));
  // rolledBack says that a rollback was run, not that it succeeded; r.err tells that.
  EXPECT_TRUE(r.rolledBack);
  ASSERT_EQ(txns().size(), 1u);
  // Once the path is free, the next recovery can restore the original from the backup that was
  // kept.
  fs::remove(folder / "Launcher/old/lib/gone.dll");
  r = Recover(folder.path(), tlog.log);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(ReadFileRaw(folder / "Launcher/old/lib/gone.dll"), "old dll");
  EXPECT_EQ(txns(), std::vector<std::string>{});
}

TEST_F(TxnCommitTest, FailedFinalJournalWriteRollsBack) {
  stageUsual();
  const auto before = state();
  int journalWrites = 0;
  inject = [&](std::string_view from, std::string_view) {
    // Refuses only the rename of the "committed" journal. The one saying "committing" stays in
    // place, so Commit can roll back under it straight away, although every operation had been
    // applied.
    if (from.ends_with("journal.json.tmp") && ++journalWrites == 2) return broken(from);
    return base::Error();
  };
  base::Error err = t->Commit(base::Context::Background(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("write transaction journal: ")) << err.Text();
  EXPECT_TRUE(err.Text().ends_with(" (no changes were made)")) << err.Text();
  EXPECT_EQ(state(), before);
  EXPECT_EQ(txns(), std::vector<std::string>{});
}

TEST_F(TxnCommitTest, RecoverOlderJournalPrunesEmptiedFolders) {
  // A journal without "created" (written by an older version): emptied
  // folders above an undone new file are pruned.
  t->Abort();
  const std::string d = std::string(TxnRoot) + "/20240101T000000-00000001";
  MakeFile(folder / "Fresh/Sub/new.dat", "placed");
  // Undoing the placement moves new.dat back to new/000001, so this folder has to exist. That the
  // copy is missing from it is how undoOp knows that the file was placed.
  fs::create_directories(folder / (d + "/new"));
  fs::create_directories(folder / (d + "/backup"));
  // With neither "created" nor "existed" the operation counts as a new file whose folders are
  // unknown. rollback then calls prune, which takes away Fresh/Sub and Fresh once they are empty.
  WriteFileRaw(folder / (d + "/journal.json"),
               R"({"state":"committing","ops":[{"kind":"place","rel":"Fresh/Sub/new.dat","staged":")" + d +
                   R"(/new/000001","backup":")" + d + R"(/backup/000001"}]})");
  auto r = Recover(folder.path(), tlog.log);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.rolledBack);
  EXPECT_FALSE(fs::exists(folder / "Fresh"));
  EXPECT_EQ(txns(), std::vector<std::string>{});
}

// Found by fuzzing recovery: where the journal says a file was placed, a
// folder now stands (the staged copy gone). Undoing the placement moved the
// folder into the transaction folder, and deleting that folder lost the
// user's files in it.
TEST_F(TxnCommitTest, RecoverNeverMovesAFolderWhereAFileWasPlaced) {
  t->Abort();
  const std::string d = std::string(TxnRoot) + "/20250114T093005-9f31a4d6";
  MakeFile(folder / "Data/sub/c.txt", "user c");
  // A backup exists, so something has to be restored to Data/sub. The folder there is not a
  // regular file, so undoOp does not take it for the placed one and reports a conflict instead.
  MakeFile(folder / (d + "/backup/000001"), "old a");
  fs::create_directories(folder / (d + "/new"));
  WriteFileRaw(folder / (d + "/journal.json"),
               R"({"state":"committing","ops":[{"kind":"place","rel":"Data/sub","staged":")" + d +
                   R"(/new/000009","backup":")" + d + R"(/backup/000001"}]})");
  auto r = Recover(folder.path(), tlog.log);
  EXPECT_TRUE(r.err.Is(ErrUndoFailed)) << r.err.Text();
  EXPECT_NE(r.err.Text().find("cannot restore Data/sub: something else was created there"), std::string::npos)
      << r.err.Text();
  EXPECT_EQ(ReadFileRaw(folder / "Data/sub/c.txt"), "user c");
  // The backup has to survive the failed recovery, as it is the only copy of the original file.
  EXPECT_EQ(ReadFileRaw(folder / (d + "/backup/000001")), "old a");
}

}  // namespace
}  // namespace mw::txn
