// The transaction folder, the journal, Begin, Abort and recovery of leftovers.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include "txn/internal.hpp"
#include "txn/testutil_test.hpp"
#include "txn/txn.hpp"

namespace mw::txn {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Runs the folder and journal functions on a real temporary folder and checks what remains on
// disk, the error texts and the log lines. The fixture opens a Root on a new folder, and
// leftover() builds the transaction folder an interrupted run would leave behind. Tests then let
// Begin or Recover find it, or call writeJournal, discardTxn and prune directly. Encoding and
// decoding are tested on plain text. Functions returning a base::Error are checked with
// EXPECT_FALSE for success, since an error converts to true.
class TxnFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = platform::Root::Open(folder.path());
    ASSERT_TRUE(r);
    root = std::move(*r);
  }
  std::string txnDir(const std::string& name) const { return std::string(TxnRoot) + "/" + name; }
  // A leftover transaction folder with the given journal text (none when empty).
  std::string leftover(const std::string& name, const std::string& journalText) {
    const std::string d = txnDir(name);
    fs::create_directories(folder / (d + "/new"));
    fs::create_directories(folder / (d + "/backup"));
    if (!journalText.empty()) WriteFileRaw(folder / (d + "/journal.json"), journalText);
    // Relative to the Marblewick folder, as journals and Root calls need it. Tests put folder / in
    // front for direct file access.
    return d;
  }

  // Declared before root, so it is destroyed after it: the Root is gone before the temporary
  // folder is.
  TempDir folder;
  platform::Root root;
  TestLog tlog;
};

TEST_F(TxnFolderTest, BeginCreatesTheFolders) {
  auto t = Begin(folder.path(), tlog.log, true);
  ASSERT_TRUE(t) << t.error().Text();
  const std::string dir = (*t)->Dir();
  // The time to the second, a dash and four random bytes as eight hex digits.
  EXPECT_TRUE(std::regex_match(dir, std::regex("Components/\\.mwcm/txn/\\d{8}T\\d{6}-[0-9a-f]{8}"))) << dir;
  EXPECT_TRUE(fs::is_directory(folder / (dir + "/new")));
  EXPECT_TRUE(fs::is_directory(folder / (dir + "/backup")));
  (*t)->Abort();
  EXPECT_FALSE(fs::exists(folder / dir));
  // Abort deletes its own transaction folder and leaves the shared parent. The second call that
  // follows must do nothing.
  EXPECT_TRUE(fs::is_directory(folder / std::string(TxnRoot)));
  (*t)->Abort();
}

TEST_F(TxnFolderTest, NamesSortByStartTime) {
  std::vector<std::string> names;
  // Each transaction ends before the next begins, because Begin would refuse an open one with
  // ErrNeedsRecovery.
  for (int i = 0; i < 2; ++i) {
    auto t = Begin(folder.path(), tlog.log, true);
    ASSERT_TRUE(t) << t.error().Text();
    names.push_back((*t)->Dir());
    (*t)->Abort();
  }
  // Same second (most likely) or a later one: the time part never goes back.
  EXPECT_LE(names[0].substr(0, names[0].size() - 8), names[1].substr(0, names[1].size() - 8));
  // The time parts may be equal, so it is the random part that has to make the names differ.
  EXPECT_NE(names[0], names[1]);
}

TEST_F(TxnFolderTest, DestroyingAnOpenTxAbortsIt) {
  std::string dir;
  {
    auto t = Begin(folder.path(), tlog.log, true);
    ASSERT_TRUE(t);
    dir = (*t)->Dir();
    // Gives the transaction a staged file, so the destructor has to delete a folder that is not
    // empty.
    ASSERT_FALSE((*t)->StageFile("a", "b"));
  }
  EXPECT_FALSE(fs::exists(folder / dir));
}

TEST_F(TxnFolderTest, BeginFinishesACommittedLeftover) {
  MakeFile(folder / "Games/old/gone.dat", "x");
  // Deleting the file again leaves its empty parent folders, the state after a commit has moved
  // the file away.
  fs::remove(folder / "Games/old/gone.dat");
  const std::string d = leftover("20240101T000000-00000000", "");
  // This backup is what makes finishCommitted prune above the removed file. Without it, Games/old
  // would stay.
  MakeFile(folder / (d + "/backup/000001"), "old content");
  MakeFile(folder / (d + "/new/000002"), "unused copy");
  // Written last because the backup path has to contain the folder's own name d and the number
  // 000001 of the first operation, or decoding would fail and Begin would refuse.
  WriteFileRaw(folder / (d + "/journal.json"),
               R"({"state":"committed","ops":[{"kind":"remove","rel":"Games/old/gone.dat","backup":")" + d +
                   R"(/backup/000001"}]})");
  auto t = Begin(folder.path(), tlog.log, true);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_FALSE(fs::exists(folder / d));
  EXPECT_FALSE(fs::exists(folder / "Games/old"));  // emptied by the removal: pruned
  EXPECT_FALSE(fs::exists(folder / "Games"));
}

TEST_F(TxnFolderTest, BeginRefusesInterruptedLeftovers) {
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"folder without journal", [&] { leftover("20240101T000000-00000001", ""); }},
      {"journal committing",
       [&] { leftover("20240101T000000-00000002", R"({"state":"committing","ops":[]})"); }},
      {"unreadable journal", [&] { leftover("20240101T000000-00000003", "{not json"); }},
      {"loose file", [&] { MakeFile(folder / txnDir("stray.txt"), "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's leftover, so that each refusal comes from the one being tested.
    fs::remove_all(folder / "Components");
    c.make();
    const auto before = Snapshot(folder.path());
    // A new log for each case, so a message from an earlier one cannot satisfy the check.
    TestLog l;
    auto t = Begin(folder.path(), l.log, true);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Is(ErrNeedsRecovery));
    EXPECT_EQ(t.error().Text(), "an interrupted update needs to be recovered first");
    EXPECT_NE(l.Lines().find("found an interrupted transaction"), std::string::npos) << l.Lines();
    // A refusal must leave everything for Recover, so the whole tree is compared, contents
    // included.
    EXPECT_EQ(Snapshot(folder.path()), before);
  }
}

// Begin opens the folder and does not create it, so a missing one is an error.
TEST_F(TxnFolderTest, BeginOnMissingFolder) {
  auto t = Begin(folder / "nope", tlog.log, true);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Text().starts_with("open Marblewick folder: ")) << t.error().Text();
}

TEST_F(TxnFolderTest, JournalEncoding) {
  // Need not exist: encoding and decoding work on text only, and d merely has to match the paths
  // inside.
  const std::string d = "Components/.mwcm/txn/x";
  journal j;
  j.State = "committing";
  j.Ops.push_back(journalOp{opKind::Remove, "Games/a b.dat", "", d + "/backup/000001", false, {}, false});
  // Second in the list, so its backup is 000002, while the staged copy may carry any serial, here
  // 000003.
  j.Ops.push_back(journalOp{opKind::Place, "Games/N/\xc3\xa9.dat", d + "/new/000003", d + "/backup/000002", true,
                            {"Games/N"}, true});
  auto text = encodeJournal(j);
  ASSERT_TRUE(text);
  // Compared byte for byte: the order of keys is fixed, the remove operation has no "staged",
  // "existed" or "created", and the non-ASCII letter stays as UTF-8 without an escape.
  EXPECT_EQ(*text,
            R"({"state":"committing","ops":[{"kind":"remove","rel":"Games/a b.dat","backup":"Components/.mwcm/txn/x/backup/000001"},)"
            R"({"kind":"place","rel":"Games/N/)"
            "\xc3\xa9"
            R"(.dat","staged":"Components/.mwcm/txn/x/new/000003","backup":"Components/.mwcm/txn/x/backup/000002","existed":true,"created":["Games/N"]}]})");
  auto back = decodeJournal(d, *text);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->Ops.size(), 2u);
  EXPECT_EQ(back->State, "committing");
  EXPECT_EQ(back->Ops[0].Staged, "");
  EXPECT_FALSE(back->Ops[0].Existed);
  // The remove operation was written without "created", so the flag must come back false and not
  // merely the list empty.
  EXPECT_FALSE(back->Ops[0].HasCreated);
  EXPECT_EQ(back->Ops[1].Created, std::vector<std::string>{"Games/N"});
  EXPECT_TRUE(back->Ops[1].Existed);

  // Other keys are ignored; a place operation without "created" reads as an
  // older journal.
  auto older = decodeJournal(
      d, R"({"state":"committed","extra":1,"ops":[{"kind":"place","rel":"a","staged":"Components/.mwcm/txn/x/new/000001","backup":"Components/.mwcm/txn/x/backup/000001","x":[]}]})");
  ASSERT_TRUE(older) << older.error().Text();
  // Only the flag tells such a journal from one that lists no folders, as the list is empty in
  // both.
  EXPECT_FALSE(older->Ops[0].HasCreated);
}

TEST_F(TxnFolderTest, JournalPathsAreChecked) {
  const std::string d = "Components/.mwcm/txn/x";
  // Builds a journal with a single operation. An empty staged or created leaves its key out, and
  // values are pasted without escaping, so they must not hold quotes or backslashes.
  auto op = [&](const std::string& kind, const std::string& rel, const std::string& staged, const std::string& backup,
                const std::string& created = "") {
    std::string s = R"({"state":"committing","ops":[{"kind":")" + kind + R"(","rel":")" + rel + R"(")";
    if (!staged.empty()) s += R"(,"staged":")" + staged + R"(")";
    s += R"(,"backup":")" + backup + R"(")";
    if (!created.empty()) s += R"(,"created":[")" + created + R"("])";
    return s + "}]}";
  };
  // The backup path is the only one valid for a first operation, and the staged one is a valid
  // serial. The cases build on them, so that the part named by the label causes the refusal.
  const std::string b1 = d + "/backup/000001", n1 = d + "/new/000001";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"rel escapes", op("remove", "../x", "", b1)},
      {"rel absolute", op("remove", "/etc/passwd", "", b1)},
      {"rel not clean", op("remove", "a//b", "", b1)},
      {"rel empty", op("remove", "", "", b1)},
      {"rel in private folder", op("remove", "components/.MWCM/lock", "", b1)},
      {"backup elsewhere", op("remove", "a", "", "Data/x")},
      {"backup at the wrong position", op("remove", "a", "", d + "/backup/000002")},
      {"backup of another transaction", op("remove", "a", "", "Components/.mwcm/txn/y/backup/000001")},
      {"staged elsewhere", op("place", "a", "Data/x", b1)},
      {"staged not a serial", op("place", "a", d + "/new/../../../../x", b1)},
      {"place without staged", op("place", "a", "", b1)},
      {"unknown kind", op("delete", "a", "", b1)},
      {"created not above rel", op("place", "a/b", n1, b1, "c")},
      {"created escapes", op("place", "a/b", n1, b1, "..")},
      {"wrong type", R"({"state":"committing","ops":[{"kind":"remove","rel":5}]})"},
      {"not an object", "[]"},
      {"truncated", R"({"state":"comm)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto j = decodeJournal(d, c.text);
    ASSERT_FALSE(j);
    // The cause after this prefix varies by case, but the folder is named in the same way for
    // syntax, type and path errors.
    EXPECT_TRUE(j.error().Text().starts_with("corrupt journal in Components/.mwcm/txn/x: ")) << j.error().Text();
  }
  // The counterpart to the refused cases: the same operation passes once the created folder "a"
  // really is above "a/b".
  EXPECT_TRUE(decodeJournal(d, op("place", "a/b", n1, b1, "a")));
  // A kind the decoder does not know is named as written, also a missing one.
  EXPECT_EQ(decodeJournal(d, op("Place", "a", n1, b1)).error().Text(),
            "corrupt journal in Components/.mwcm/txn/x: operation 1 has kind \"Place\"");
  EXPECT_EQ(decodeJournal(d, R"({"state":"committing","ops":[{"rel":"a","backup":")" + b1 + R"("}]})").error().Text(),
            "corrupt journal in Components/.mwcm/txn/x: operation 1 has kind \"\"");
}

TEST_F(TxnFolderTest, WriteAndReadJournal) {
  const std::string d = leftover("20240101T000000-0000000a", "");
  // The backup follows d and position 1, as readJournal checks the operations again when it loads
  // them.
  journal j{"committed", {journalOp{opKind::Remove, "x", "", d + "/backup/000001", false, {}, false}}};
  ASSERT_FALSE(writeJournal(root, {}, d, j));
  // The temporary file was renamed into place, so none may be left.
  EXPECT_FALSE(fs::exists(folder / (d + "/journal.json.tmp")));
  auto back = readJournal(root, d);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->State, "committed");
  // No such folder exists, and the error must still be recognisable as ErrNotExist, which sets "no
  // journal" apart from a corrupt one.
  auto missing = readJournal(root, txnDir("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(platform::ErrNotExist));
  // A failed rename keeps the old journal.
  platform::Seams broken;
  // Fails before the real rename runs, so the new text has been written to the temporary file but
  // journal.json is untouched.
  broken.Rename = [](std::string_view, std::string_view) { return platform::SysError("rename", "x", EIO); };
  j.State = "committing";
  base::Error e = writeJournal(root, broken, d, j);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("write transaction journal: ")) << e.Text();
  // Still the state from the first write, though j says "committing" by now.
  EXPECT_EQ(readJournal(root, d)->State, "committed");
}

TEST_F(TxnFolderTest, DiscardTxn) {
  const std::string a = leftover("20240101T000000-000000a1", "");
  MakeFile(folder / (a + "/new/000001"), "x");
  EXPECT_FALSE(discardTxn(root, {}, a));
  EXPECT_FALSE(fs::exists(folder / a));
  // A journal that cannot be deleted (here: a folder with something in it)
  // keeps the whole folder.
  const std::string b = leftover("20240101T000000-000000b1", "");
  // Creating a file below journal.json makes it a non-empty folder, which a plain remove refuses.
  MakeFile(folder / (b + "/journal.json/inside"), "x");
  MakeFile(folder / (b + "/new/000001"), "x");
  EXPECT_TRUE(discardTxn(root, {}, b));
  // The error has to stop discardTxn before it deletes the rest. A folder that kept its journal
  // but lost its files could no longer be finished or rolled back.
  EXPECT_TRUE(fs::exists(folder / (b + "/new/000001")));
}

TEST_F(TxnFolderTest, Prune) {
  MakeFile(folder / "Launcher/old/lib/a.dll", "x");
  MakeFile(folder / "Keep/sub/other.txt", "x");
  fs::create_directories(folder / "Components/sub");
  // Leaves the chain Launcher/old/lib empty, as after a removal.
  fs::remove(folder / "Launcher/old/lib/a.dll");
  prune(root, {}, "Launcher/old/lib/a.dll");
  EXPECT_FALSE(fs::exists(folder / "Launcher/old"));
  EXPECT_TRUE(fs::exists(folder / "Launcher")) << "the folder's own folders stay";
  // The named file never existed, which does not matter: prune looks only at the parents, and
  // other.txt keeps the first of them in place.
  prune(root, {}, "Keep/sub/gone.txt");  // not empty: stays
  EXPECT_TRUE(fs::exists(folder / "Keep/sub"));
  prune(root, {}, "Components/rec");  // a record: nothing
  prune(root, {}, "top.txt");         // directly in the folder: nothing
  // Empty folders below Components may go, but the walk ends at Components itself.
  prune(root, {}, "Components/sub/x");  // stops at Components; sub is deleted
  EXPECT_FALSE(fs::exists(folder / "Components/sub"));
  EXPECT_TRUE(fs::exists(folder / "Components"));
  fs::create_directories(folder / "a/components/b");
  // The name counts at any depth and in any case, so the walk removes b and ends at a/components,
  // although that folder is empty by then.
  prune(root, {}, "a/components/b/x");
  EXPECT_TRUE(fs::exists(folder / "a/components"));
  EXPECT_FALSE(fs::exists(folder / "a/components/b"));
}

TEST_F(TxnFolderTest, PruneKeepsTheFoldersOwnFolders) {
  // Whatever their case; a folder of the same name further down goes.
  for (const char* top : {"Launcher", "Data", "Components", "Manager", "Logs", "Temp", "DATA", "temp", "lOgS"}) {
    SCOPED_TRACE(top);
    const std::string t = top;
    // The inner Data bears one of the kept names but is not at the top, so it has to go together
    // with x.
    fs::create_directories(folder / (t + "/x/Data"));
    prune(root, {}, t + "/x/Data/gone.dat");
    EXPECT_TRUE(fs::exists(folder / t));
    EXPECT_FALSE(fs::exists(folder / (t + "/x")));
    // "Data" and "DATA" can be the same folder on a file system that ignores case, so each round
    // starts without the last one's.
    fs::remove_all(folder / t);
  }
  fs::create_directories(folder / "Other/x");
  // The control for the loop: a top folder with another name goes once it is empty.
  prune(root, {}, "Other/x/gone.dat");
  EXPECT_FALSE(fs::exists(folder / "Other")) << "any other top folder is pruned as before";
}

TEST_F(TxnFolderTest, RecoverLeftovers) {
  // Oldest first: a finished one, one without journal, a loose file.
  const std::string done = leftover("20240101T000000-00000001", "");
  // Committed with no operations, so only the transaction folder itself is left to delete.
  WriteFileRaw(folder / (done + "/journal.json"), R"({"state":"committed","ops":[]})");
  const std::string staging = leftover("20240101T000000-00000002", "");
  // A staged copy without journal or backup: no original was moved, so the folder can be deleted
  // without undoing anything.
  MakeFile(folder / (staging + "/new/000001"), "x");
  MakeFile(folder / txnDir("loose"), "x");
  auto r = Recover(folder.path(), tlog.log);
  EXPECT_FALSE(r.err) << r.err.Text();
  // Deleting unfinished staging does not count as a rollback.
  EXPECT_FALSE(r.rolledBack);
  EXPECT_EQ(ListDir(folder / std::string(TxnRoot)), std::vector<std::string>{});
  EXPECT_NE(tlog.Lines().find("finishing cleanup of a completed update"), std::string::npos);
  EXPECT_NE(tlog.Lines().find("deleting unfinished staging of an interrupted update"), std::string::npos);
  EXPECT_EQ(tlog.Lines().find("loose"), std::string::npos);  // deleted without a message
}

TEST_F(TxnFolderTest, RecoverKeepsBackupsWithoutUsableJournal) {
  struct Case {
    const char* what;
    std::string journal;  // empty: none
  } cases[] = {{"no journal", ""}, {"corrupt journal", "{\"state\":"}, {"journal pointing outside",
      R"({"state":"committing","ops":[{"kind":"remove","rel":"../x","backup":"Components/.mwcm/txn/20240101T000000-0000000c/backup/000001"}]})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case uses the same folder name, so the one before has to be cleared away.
    fs::remove_all(folder / "Components");
    const std::string d = leftover("20240101T000000-0000000c", c.journal);
    // Stands for an original moved aside by a commit. With no usable journal nothing tells where
    // it belongs, so it must be neither moved nor deleted.
    MakeFile(folder / (d + "/backup/000001"), "the only copy");
    for (int i = 0; i < 2; ++i) {  // and again at the next start
      auto r = Recover(folder.path(), tlog.log);
      ASSERT_TRUE(r.err);
      EXPECT_TRUE(r.err.Is(ErrUndoFailed));
      // Stays false because no rollback was started: the journal could not be used.
      EXPECT_FALSE(r.rolledBack);
      EXPECT_NE(r.err.Text().find("; the original files are kept in " + d + "/backup"), std::string::npos)
          << r.err.Text();
      EXPECT_EQ(ReadFileRaw(folder / (d + "/backup/000001")), "the only copy");
    }
  }
  // A missing journal is named by its cause alone, without the native path.
  {
    fs::remove_all(folder / "Components");
    const std::string d = leftover("20240101T000000-0000000e", "");
    MakeFile(folder / (d + "/backup/000001"), "the only copy");
    auto r = Recover(folder.path(), tlog.log);
    // The whole text is compared, so a native path anywhere in it would fail the test. The cause
    // is the plain strerror text that reduce produces.
    EXPECT_EQ(r.err.Text(), "could not undo the partial update: " + std::string(std::strerror(ENOENT)) +
                                "; the original files are kept in " + d + "/backup");
    // The kind has to survive both the shortening of the text and the wrapping in ErrUndoFailed.
    EXPECT_TRUE(r.err.Is(platform::ErrNotExist));
  }
  // Without backups, an unreadable journal's folder is deleted.
  fs::remove_all(folder / "Components");
  // Here the backup folder is empty, so no original can be lost with the folder, and Recover
  // deletes it without an error.
  const std::string d = leftover("20240101T000000-0000000d", "garbage");
  auto r = Recover(folder.path(), tlog.log);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(fs::exists(folder / d));
  EXPECT_NE(tlog.Lines().find("deleting transaction dir with unreadable journal (no backups in it)"),
            std::string::npos);
}

TEST_F(TxnFolderTest, RecoverWithoutTxnFolder) {
  // The folder exists but holds no transactions, which is the normal start and must succeed.
  auto r = Recover(folder.path(), tlog.log);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.rolledBack);
  // A missing Marblewick folder, in contrast, is an error with the same opening words as Begin's.
  r = Recover(folder / "missing", tlog.log);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Text().starts_with("open Marblewick folder: "));
}

}  // namespace
}  // namespace mw::txn
