/*
 * Exercises the confined root, its kept-folder cache, the descriptor owners and the native-path
 * helpers against real temporary folders. Mind the two opposite truth values in the assertions: a
 * base::Error is true when it holds a failure, a base::Result is true when it holds a value, so
 * EXPECT_FALSE(root.Remove(x)) expects success. Most tests act through Root and then check the
 * disk with std::filesystem or raw reads, which do not depend on the code under test. The
 * kept-folder tests also change the tree directly with std::filesystem, which the cache cannot
 * notice until ForgetDirs or the end of the last scope.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "platform/root_fixture_test.hpp"
#include "testsupport/files.hpp"

namespace mw::platform {
namespace {

namespace fs = std::filesystem;
using mw::testing::ReadFileRaw;
using mw::testing::TempDir;
using mw::testing::WriteFileRaw;

// Everything about a folder tree that a stray write could change.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // The map is keyed by path, so an added, removed or renamed entry makes two snapshots differ
  // just as a changed one does. Access times are left out, since merely reading a file may move
  // them.
  std::map<std::string, std::string> out;
  // The iterator does not descend into linked folders by default, and lstat describes a link
  // itself, so the snapshot stays within dir. The folder dir itself gets no entry.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st{};
    ::lstat(e.path().c_str(), &st);
    // The nanoseconds matter: a rewrite with the same bytes within the same second would otherwise
    // look like no change.
    std::string v = std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) v += ":" + ReadFileRaw(e.path());
    out[e.path().string()] = v;
  }
  return out;
}

// A root folder with links planted in it that point outside: to a folder
// (absolute and relative), to a file, and a dangling one.
class ConfinedRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    outside = tmp / "outside";
    rootDir = tmp / "root";
    fs::create_directories(outside + "/dir");
    fs::create_directories(rootDir + "/sub");
    WriteFileRaw(outside + "/secret.txt", "secret");
    WriteFileRaw(outside + "/dir/inner.txt", "inner");
    WriteFileRaw(rootDir + "/inside.txt", "inside");
    fs::create_directory_symlink(outside, rootDir + "/lnkdir");
    // A relative target is resolved from the folder that holds the link: root/sub, up two levels
    // to tmp, then outside.
    fs::create_directory_symlink("../../outside", rootDir + "/sub/rellnk");
    fs::create_symlink(outside + "/secret.txt", rootDir + "/lnkfile");
    fs::create_symlink(outside + "/planted.txt", rootDir + "/dangling");
    auto r = Root::Open(rootDir);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
    // unopened root.
    ASSERT_TRUE(r) << r.error().Text();
    root = std::move(*r);
    // Taken last, once everything outside is in place; a later write by SetUp would show up as a
    // change in every test.
    before = snapshot(outside);
  }

  // Compares the whole tree with the state at the end of SetUp, so it can be called repeatedly,
  // after each step if need be.
  void ExpectOutsideUnchanged() { EXPECT_EQ(snapshot(outside), before); }

  // Declared before root and so destroyed after it: the root has closed its descriptor by the time
  // the temporary folder goes.
  TempDir tmp;
  std::string outside, rootDir;
  Root root;
  std::map<std::string, std::string> before;
};

// One call that must be refused; what names it in failure messages. Calls that return a Result are
// reduced to their Error so that one table holds both sorts.
struct Refusal {
  const char* what;
  std::function<base::Error(const Root&)> op;
};

// Turns a Result into its Error, with an empty Error for success. The truth value flips on the
// way: errOf(r) is true exactly when r failed.
template <class T>
base::Error errOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

TEST_F(ConfinedRoot, LinksOutsideAreNeverFollowed) {
  const auto t0 = FileTime(std::chrono::seconds(1000));
  // Where the link is the last name, the call is one that would have to go through it: open, list,
  // chmod, sync. Renaming, removing or stamping such a link acts on the link itself and belongs to
  // the next test.
  const Refusal cases[] = {
      {"read file link", [](const Root& r) { return errOf(r.OpenRead("lnkfile")); }},
      {"read through folder link", [](const Root& r) { return errOf(r.OpenRead("lnkdir/secret.txt")); }},
      {"read through relative link", [](const Root& r) { return errOf(r.OpenRead("sub/rellnk/secret.txt")); }},
      {"read whole file", [](const Root& r) { auto x = r.ReadFile("lnkfile", 100); return x ? base::Error() : x.error(); }},
      {"list folder link", [](const Root& r) { auto x = r.List("lnkdir"); return x ? base::Error() : x.error(); }},
      {"lstat through link", [](const Root& r) { auto x = r.Lstat("lnkdir/secret.txt"); return x ? base::Error() : x.error(); }},
      {"create over file link", [](const Root& r) { return errOf(r.Create("lnkfile")); }},
      {"create through folder link", [](const Root& r) { return errOf(r.Create("lnkdir/new.txt")); }},
      {"create dangling link", [](const Root& r) { return errOf(r.Create("dangling")); }},
      {"exclusive through link", [](const Root& r) { return errOf(r.CreateExclusive("lnkdir/new.txt")); }},
      {"append to file link", [](const Root& r) { return errOf(r.OpenAppend("lnkfile")); }},
      {"append to dangling link", [](const Root& r) { return errOf(r.OpenAppend("dangling")); }},
      {"read-write through link", [](const Root& r) { return errOf(r.OpenReadWrite("lnkdir/secret.txt")); }},
      {"mkdir through link", [](const Root& r) { return r.Mkdir("lnkdir/newdir"); }},
      {"mkdirall through link", [](const Root& r) { return r.MkdirAll("lnkdir/a/b"); }},
      {"mkdirall through relative link", [](const Root& r) { return r.MkdirAll("sub/rellnk/a"); }},
      {"rename out of link", [](const Root& r) { return r.Rename("lnkdir/secret.txt", "stolen.txt"); }},
      {"rename into link", [](const Root& r) { return r.Rename("inside.txt", "lnkdir/planted.txt"); }},
      {"rename over through link", [](const Root& r) { return r.Rename("inside.txt", "lnkdir/secret.txt"); }},
      {"rename new into link", [](const Root& r) { return r.RenameNoReplace("inside.txt", "lnkdir/planted.txt"); }},
      {"rename new out of link", [](const Root& r) { return r.RenameNoReplace("lnkdir/secret.txt", "stolen.txt"); }},
      {"remove through link", [](const Root& r) { return r.Remove("lnkdir/secret.txt"); }},
      {"removeall through link", [](const Root& r) { return r.RemoveAll("lnkdir/dir"); }},
      {"set times through link", [t0](const Root& r) { return r.SetTimes("lnkdir/secret.txt", t0, t0); }},
      {"chmod file link", [](const Root& r) { return r.Chmod("lnkfile", 0600); }},
      {"chmod through link", [](const Root& r) { return r.Chmod("lnkdir/secret.txt", 0600); }},
      {"sync folder link", [](const Root& r) { return r.SyncDir("lnkdir"); }},
  };
  // The whole table runs twice because a kept folder gives look-ups a different starting point:
  // with "sub" already open, "sub/rellnk/a" must still be refused at the link.
  for (const bool kept : {false, true}) {
    // Declared inside the loop, so the scope ends with its pass; in the first pass it stays empty
    // and keeps nothing.
    Root::KeptDirs scope;
    if (kept) {
      scope = root.KeepDirs();
      ASSERT_TRUE(root.Lstat("sub/rellnk"));  // keeps "sub" open
    }
    for (const Refusal& c : cases) {
      base::Error err = c.op(root);
      // Fatal, because a call that got through, such as a rename, would have altered the tree that
      // the later cases rely on.
      ASSERT_TRUE(err) << c.what << (kept ? " (kept folders)" : "") << ": succeeded";
      EXPECT_TRUE(err.Is(ErrOutsideRoot)) << c.what << ": " << err.Text();
      // Checked after each case, so that a stray write is pinned on the call that made it.
      ExpectOutsideUnchanged();
    }
  }
  // This is where the dangling link points. An open with O_CREAT that followed the link would have
  // made the file.
  EXPECT_FALSE(fs::exists(outside + "/planted.txt"));
  // inside.txt is the source of several refused renames, so it must still have its name and
  // content.
  EXPECT_EQ(ReadFileRaw(rootDir + "/inside.txt"), "inside");
}

TEST_F(ConfinedRoot, LinkAsLastNameIsActedOnAsLink) {
  // Removing, renaming, stamping a link touches the link, never its target.
  auto info = root.Lstat("lnkdir");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->type, FileType::Symlink);

  // Renaming needs the link's own folder only, so it works although the target lies outside. The
  // link is "moved" from here on, which is the name removed below.
  EXPECT_FALSE(root.Rename("lnkdir", "moved"));
  EXPECT_EQ(root.Lstat("moved")->type, FileType::Symlink);
  EXPECT_FALSE(root.Remove("lnkfile"));
  EXPECT_FALSE(root.RemoveAll("moved"));
  const auto t0 = FileTime(std::chrono::seconds(1000));
  // The target does not exist, so a call that followed the link could only fail; success shows
  // that the link itself was stamped.
  EXPECT_FALSE(root.SetTimes("dangling", t0, t0));
  EXPECT_EQ(root.Lstat("dangling")->mtime, t0);
  // mkdir over a link reports it as existing instead of creating the target.
  EXPECT_TRUE(root.Mkdir("dangling").Is(ErrExist));
  // Unlike Mkdir, MkdirAll takes an existing folder as success. A link to a folder must not pass
  // as one, or the caller would go on to use a path that leads out.
  EXPECT_TRUE(root.MkdirAll("sub/rellnk").Is(ErrOutsideRoot));

  EXPECT_TRUE(root.NotExist("lnkfile"));
  EXPECT_TRUE(root.NotExist("lnkdir"));
  ExpectOutsideUnchanged();
  EXPECT_FALSE(fs::exists(outside + "/planted.txt"));
}

// The rule is "no links", not "no links that leave": both targets here are inside the root, and
// the answer is still ErrOutsideRoot.
TEST_F(ConfinedRoot, LinksThatStayInsideAreNotFollowedEither) {
  fs::create_symlink("inside.txt", rootDir + "/alias");
  fs::create_directory_symlink("sub", rootDir + "/subalias");
  EXPECT_TRUE(errOf(root.OpenRead("alias")).Is(ErrOutsideRoot));
  EXPECT_TRUE(errOf(root.Create("alias")).Is(ErrOutsideRoot));
  EXPECT_TRUE(errOf(root.Create("subalias/new.txt")).Is(ErrOutsideRoot));
  EXPECT_TRUE(root.MkdirAll("subalias/x").Is(ErrOutsideRoot));
  EXPECT_TRUE(errOf(root.List("subalias")).Is(ErrOutsideRoot));
  EXPECT_EQ(ReadFileRaw(rootDir + "/inside.txt"), "inside");
  EXPECT_FALSE(fs::exists(rootDir + "/sub/new.txt"));
  EXPECT_FALSE(fs::exists(rootDir + "/sub/x"));
}

// Links sit at three depths of the tree, two to folders and one to a file. A removal that
// descended into either folder link would empty parts of outside.
TEST_F(ConfinedRoot, RemoveAllRemovesLinksInsideATreeAsLinks) {
  fs::create_directories(rootDir + "/tree/a/b");
  WriteFileRaw(rootDir + "/tree/f.txt", "f");
  WriteFileRaw(rootDir + "/tree/a/b/g.txt", "g");
  fs::create_directory_symlink(outside, rootDir + "/tree/a/out");
  fs::create_directory_symlink(outside + "/dir", rootDir + "/tree/a/b/outdir");
  fs::create_symlink(outside + "/secret.txt", rootDir + "/tree/secret");

  EXPECT_FALSE(root.RemoveAll("tree"));
  EXPECT_TRUE(root.NotExist("tree"));
  ExpectOutsideUnchanged();
  EXPECT_EQ(ReadFileRaw(outside + "/dir/inner.txt"), "inner");
}

// Any ".." segment is refused, even where the path would end up inside: "sub/.." is the root
// itself. For "a/../b" the folder "a" does not exist, yet the answer must be ErrOutsideRoot and
// not ErrNotExist.
TEST_F(ConfinedRoot, DotDotAndAbsoluteNamesAreRefused) {
  const std::string abs = outside + "/secret.txt";
  for (std::string name : {std::string(".."), std::string("../outside/secret.txt"),
                           std::string("sub/../../outside/secret.txt"), std::string("sub/.."), std::string("a/../b"),
                           std::string("/etc/passwd"), std::string("/"), abs}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(errOf(root.OpenRead(name)).Is(ErrOutsideRoot));
    EXPECT_TRUE(errOf(root.Create(name)).Is(ErrOutsideRoot));
    EXPECT_TRUE(errOf(root.CreateExclusive(name)).Is(ErrOutsideRoot));
    EXPECT_TRUE(root.Mkdir(name).Is(ErrOutsideRoot));
    EXPECT_TRUE(root.MkdirAll(name).Is(ErrOutsideRoot));
    EXPECT_TRUE(root.Remove(name).Is(ErrOutsideRoot));
    EXPECT_TRUE(root.RemoveAll(name).Is(ErrOutsideRoot));
    // Rename has two names to check, so the bad one is tried on each side.
    EXPECT_TRUE(root.Rename(name, "x").Is(ErrOutsideRoot));
    EXPECT_TRUE(root.Rename("inside.txt", name).Is(ErrOutsideRoot));
    EXPECT_TRUE(errOf(root.Lstat(name)).Is(ErrOutsideRoot));
    EXPECT_TRUE(errOf(root.List(name)).Is(ErrOutsideRoot));
    EXPECT_TRUE(root.SetTimes(name, FileTime(), FileTime()).Is(ErrOutsideRoot));
    EXPECT_TRUE(root.Chmod(name, 0600).Is(ErrOutsideRoot));
    // A refusal is not a "does not exist". A caller that treats NotExist as "free to use" must not
    // get true for a name outside.
    EXPECT_FALSE(root.NotExist(name));
  }
  EXPECT_EQ(ReadFileRaw(rootDir + "/inside.txt"), "inside");
  ExpectOutsideUnchanged();
}

TEST_F(ConfinedRoot, EmptyNameIsNotAFile) {
  // "" is the root itself: no file operation and no removal may act on it.
  EXPECT_TRUE(errOf(root.OpenRead("")));
  // Only failure is asked for here, not a particular kind, as the refusals of "" need not share
  // one.
  EXPECT_TRUE(errOf(root.Create("")));
  EXPECT_TRUE(root.Remove(""));
  EXPECT_TRUE(root.RemoveAll(""));
  EXPECT_TRUE(root.Rename("", "x"));
  EXPECT_TRUE(root.Rename("inside.txt", ""));
  EXPECT_TRUE(fs::exists(rootDir + "/inside.txt"));
  // Looking at the root is fine.
  EXPECT_TRUE(root.Lstat("")->IsDir());
  EXPECT_TRUE(root.List(""));
  EXPECT_FALSE(root.SyncDir(""));
  // The root exists already, so creating it is the "existing folder is fine" case and succeeds,
  // unlike Mkdir of an existing name.
  EXPECT_FALSE(root.MkdirAll(""));
}

TEST_F(ConfinedRoot, KeptFolderSwappedForALinkNeverLeadsOut) {
  // The scope must be held in a named variable; a discarded return value would end it at once and
  // keep nothing.
  const auto kept = root.KeepDirs();
  // Creating the file looks up its parent, which is what puts "sub" among the kept folders.
  ASSERT_TRUE(root.Create("sub/before.txt"));
  // Behind the root's back: the kept folder moves and a link to the outside
  // takes its name.
  fs::rename(rootDir + "/sub", rootDir + "/sub-old");
  // From here the name "sub" leads outside while the kept descriptor still refers to the real
  // folder, now sub-old.
  fs::create_directory_symlink(outside, rootDir + "/sub");
  // Until told, the kept descriptor is the real folder, now under its new
  // name, still inside.
  ASSERT_TRUE(root.Create("sub/during.txt"));
  EXPECT_TRUE(fs::exists(rootDir + "/sub-old/during.txt"));
  // Drops the kept descriptor, so the next look-up of "sub" goes by name again, meets the link and
  // is refused.
  root.ForgetDirs("sub");
  EXPECT_TRUE(errOf(root.Create("sub/after.txt")).Is(ErrOutsideRoot));
  EXPECT_TRUE(root.MkdirAll("sub/deeper").Is(ErrOutsideRoot));
  ExpectOutsideUnchanged();
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class RootTest : public mw::testing::RootFixture {};

// Kept folders: Create must land in the folder that has the name now.
class KeptDirsTest : public mw::testing::RootFixture {
 protected:
  // Creates an empty file and closes it again on return. While a scope lives it also leaves the
  // parent folder kept, which many tests use it for. A failed ASSERT here leaves only this helper;
  // the calling test goes on.
  void put(const std::string& rel) {
    auto f = root.Create(rel);
    ASSERT_TRUE(f) << f.error().Text();
  }
  // Moves a folder away and puts a fresh one in its place, as another
  // program could.
  void swapBehindItsBack(const std::string& rel) {
    // Afterwards both folders exist, which tells the two outcomes apart: a file put in rel lands
    // in rel.old if the old descriptor is still used, and in rel if the name was looked up afresh.
    fs::rename(tmp / rel, tmp / (rel + ".old"));
    fs::create_directories(tmp / rel);
  }
};

TEST_F(KeptDirsTest, OwnMovesAndRemovalsAreSeen) {
  const auto kept = root.KeepDirs();
  ASSERT_FALSE(root.MkdirAll("a/b"));
  put("a/b/1");
  // A kept folder renamed away: its name is looked up afresh.
  ASSERT_FALSE(root.Rename("a", "moved"));
  // Had the entry for "a/b" outlived the rename of its parent, this call would do nothing and file
  // 2 would land in moved/b.
  ASSERT_FALSE(root.MkdirAll("a/b"));
  put("a/b/2");
  EXPECT_TRUE(fs::exists(tmp / "a/b/2"));
  EXPECT_TRUE(fs::exists(tmp / "moved/b/1"));
  EXPECT_FALSE(fs::exists(tmp / "moved/b/2"));
  // Removed trees and folders are made again, not taken as still there.
  ASSERT_FALSE(root.RemoveAll("a"));
  // A stale entry is worse after a removal: MkdirAll would report success without making the
  // folder, and the next put would have nowhere to go.
  ASSERT_FALSE(root.MkdirAll("a/b"));
  put("a/b/3");
  ASSERT_FALSE(root.Remove("a/b/3"));
  // Remove must drop a kept folder as RemoveAll does; this step covers the single-folder call.
  ASSERT_FALSE(root.Remove("a/b"));
  ASSERT_FALSE(root.MkdirAll("a/b"));
  put("a/b/4");
  EXPECT_TRUE(fs::exists(tmp / "a/b/4"));
  // A folder moved over an empty kept one replaces it.
  ASSERT_FALSE(root.MkdirAll("c/empty"));
  put("c/x");  // keeps "c"
  ASSERT_FALSE(root.MkdirAll("d"));
  put("d/inner");
  // Both names change meaning here: "d" is gone, and "c/empty" is now the folder that holds inner.
  // An entry left for the target would send file 5 to the replaced folder.
  ASSERT_FALSE(root.Rename("d", "c/empty"));
  put("c/empty/5");
  EXPECT_TRUE(fs::exists(tmp / "c/empty/inner"));
  EXPECT_TRUE(fs::exists(tmp / "c/empty/5"));
}

TEST_F(KeptDirsTest, ForgetMatchesNamesAsACaseBlindSystemWould) {
  // A name drops the kept folders at or below it: "DATA" covers "Data/Games", while
  // "Data/Games/file.dat" lies below and leaves it kept. The Kelvin sign takes three bytes and "K"
  // one, so the names match although their byte lengths differ.
  struct Case {
    const char* kept;    // the folder kept and then swapped
    const char* forget;  // the name forgotten
    bool dropped;
  } cases[] = {
      {"Data/Games", "Data/Games", true},
      {"Data/Games", "data/GAMES", true},
      {"Data/Games", "DATA", true},
      {"Data/Games", "", true},
      {"Data/Games", "Data/Games/file.dat", false},  // below it: a file, or a folder it holds
      {"Data/Games", "Data/Gamez", false},
      {"Data/Games", "Other", false},
      {"Kit/Games", "\xe2\x84\xaait", true},     // the Kelvin sign folds to "k"
      {"Data/\xc3\x84pfel", "Data/\xc3\xa4pfel", true},  // Ä and ä
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kept) + " / " + c.forget);
    // Only the contents are removed. The folder itself must stay, as the root holds it open.
    for (const auto& e : fs::directory_iterator(tmp.path())) fs::remove_all(e.path());
    fs::create_directories(tmp / c.kept);
    // A new scope for each case, ended before the next clean-up, so no kept folder carries over.
    const auto kept = root.KeepDirs();
    put(std::string(c.kept) + "/before");
    swapBehindItsBack(c.kept);
    root.ForgetDirs(c.forget);
    put(std::string(c.kept) + "/after");
    // Exactly one of the two places may hold the file: the new folder if the entry was dropped,
    // the moved one if it was still kept.
    EXPECT_EQ(fs::exists(tmp / (std::string(c.kept) + "/after")), c.dropped);
    EXPECT_EQ(fs::exists(tmp / (std::string(c.kept) + ".old/after")), !c.dropped);
  }
}

TEST_F(KeptDirsTest, EndOfTheLastScopeDropsThem) {
  ASSERT_FALSE(root.MkdirAll("a"));
  {
    const auto outer = root.KeepDirs();
    {
      // Scopes of one root share their kept folders. "a" is first looked up under the inner scope,
      // and that scope's end must not close it while the outer one lives.
      const auto inner = root.KeepDirs();
      put("a/1");
    }
    swapBehindItsBack("a");
    put("a/2");  // the outer scope still keeps it
    EXPECT_TRUE(fs::exists(tmp / "a.old/2"));
  }
  // No scope is left, so "a" is looked up by name and the file lands in the new folder.
  put("a/3");
  EXPECT_TRUE(fs::exists(tmp / "a/3"));
}

TEST_F(KeptDirsTest, ErrorsReadTheSame) {
  ASSERT_FALSE(root.MkdirAll("x"));
  // Recorded before any scope exists, as the reference for the same calls with kept folders.
  const std::string plain = errOf(root.OpenRead("nope/x.txt")).Text();
  const std::string plainLstat = errOf(root.Lstat("x/nope")).Text();
  const auto kept = root.KeepDirs();
  put("x/warm");
  // With kept folders the parent "nope" is looked up on its own, and it is that step that fails;
  // the text must still be the one for the whole name the caller gave.
  EXPECT_EQ(errOf(root.OpenRead("nope/x.txt")).Text(), plain);
  EXPECT_EQ(errOf(root.Lstat("x/nope")).Text(), plainLstat);
  EXPECT_TRUE(errOf(root.CreateExclusive("x/warm")).Is(ErrExist));
  // "x/warm" is the file that put made, so no folder can be created below it.
  EXPECT_TRUE(root.MkdirAll("x/warm/sub"));  // a file on the way
}

TEST_F(KeptDirsTest, ManyFoldersStayWithinFewDescriptors) {
  const size_t before = mw::testing::OpenFiles().size();
  {
    const auto kept = root.KeepDirs();
    // The second round comes back to folders whose descriptors may have been closed to make room,
    // so it checks that they are opened again correctly.
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 600; ++i) {
        // Spreads the folders over three parents: i = 4 gives "f1/4". That makes 600 folders plus
        // 3 parents, 603 in all, well past the 300 extra descriptors allowed below.
        const std::string dir = "f" + std::to_string(i % 3) + "/" + std::to_string(i);
        ASSERT_FALSE(root.MkdirAll(dir));
        put(dir + "/" + std::to_string(round));
      }
    }
    EXPECT_LE(mw::testing::OpenFiles().size(), before + 300);
  }
  // Exact equality: ending the scope must close every folder it kept, not merely most of them.
  EXPECT_EQ(mw::testing::OpenFiles().size(), before);
  for (int i = 0; i < 600; ++i) {
    const std::string dir = "f" + std::to_string(i % 3) + "/" + std::to_string(i);
    // Each folder must hold the files of both rounds; a descriptor mixed up with another folder's
    // would leave a gap here.
    ASSERT_TRUE(fs::exists(tmp / (dir + "/0")) && fs::exists(tmp / (dir + "/1"))) << dir;
  }
}

TEST_F(RootTest, ListIsInByteOrderWithTypes) {
  for (const char* n : {"b", "a", "B", "\xc3\xa9", "a0", "_", "~"}) WriteFileRaw(tmp / n, "");
  fs::create_directory(tmp / "z");
  fs::create_symlink("a", tmp / "A");
  auto list = root.List("");
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> names;
  for (const DirEntry& e : *list) names.push_back(e.name);
  // Byte order puts capitals (0x41) before "_" (0x5f), small letters, "~" (0x7e) and then the
  // two-byte name that starts with 0xc3. Comparing bytes as signed would wrongly move that last
  // one to the front.
  EXPECT_THAT(names, ::testing::ElementsAre("A", "B", "_", "a", "a0", "b", "z", "~", "\xc3\xa9"));
  // "A" links to the regular file "a", but the entry is reported as the link it is.
  EXPECT_EQ((*list)[0].type, FileType::Symlink);
  EXPECT_EQ((*list)[1].type, FileType::Regular);
  EXPECT_EQ((*list)[6].type, FileType::Directory);
}

TEST_F(RootTest, FilesRoundTrip) {
  {
    auto f = root.Create("a.txt");
    ASSERT_TRUE(f) << f.error().Text();
    // A file carries the native path, not the name relative to the root; error texts such as the
    // one below are built with it.
    EXPECT_EQ(f->Name(), tmp / "a.txt");
    EXPECT_FALSE(f->Write("hello "));
    EXPECT_FALSE(f->Sync());
    EXPECT_FALSE(f->Close());
  }
  {
    auto f = root.OpenAppend("a.txt");
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->Write("world"));
  }
  // The limit is inclusive: "hello " and "world" make 11 bytes, so a limit of 11 succeeds and 10
  // fails.
  EXPECT_EQ(*root.ReadFile("a.txt", 11), "hello world");
  auto big = root.ReadFile("a.txt", 10);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrTooLarge));
  EXPECT_EQ(big.error().Text(), "read " + (tmp / "a.txt") + ": file too large");

  auto f = root.OpenRead("a.txt");
  ASSERT_TRUE(f);
  char buf[5];
  // Offset 6 is the first byte after "hello ".
  EXPECT_EQ(*f->ReadAt(buf, 5, 6), 5u);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(f->Stat()->size, 11u);

  auto again = root.CreateExclusive("a.txt");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrExist));
  EXPECT_EQ(ErrnoOf(again.error()), EEXIST);

  // Create truncates; rename replaces the target file.
  ASSERT_TRUE(root.Create("b.txt"));
  EXPECT_EQ(*root.ReadFile("b.txt", 10), "");
  // The File is a temporary that lives to the end of this statement, so it is closed before the
  // rename.
  ASSERT_TRUE(root.Create("b.txt")->Write("bbb").ok());
  EXPECT_FALSE(root.Rename("b.txt", "a.txt"));
  EXPECT_EQ(*root.ReadFile("a.txt", 10), "bbb");
  EXPECT_TRUE(root.NotExist("b.txt"));
}

TEST_F(RootTest, RenameNoReplaceLeavesWhatIsThere) {
  WriteFileRaw(tmp / "new.txt", "new");
  WriteFileRaw(tmp / "file.txt", "theirs");
  fs::create_directory(tmp / "dir");
  fs::create_directory(tmp / "empty");
  fs::create_symlink("nowhere", tmp / "dangling");
  // The targets cover the ways a check could go wrong: an empty folder that a folder rename could
  // replace, and a dangling link that a look-up following links would report as missing.
  for (const char* target : {"file.txt", "dir", "empty", "dangling"}) {
    SCOPED_TRACE(target);
    base::Error err = root.RenameNoReplace("new.txt", target);
    EXPECT_TRUE(err.Is(ErrExist)) << err.Text();
    // A refused rename must leave the source too, and each further round needs it.
    EXPECT_EQ(ReadFileRaw(tmp / "new.txt"), "new");
  }
  EXPECT_EQ(ReadFileRaw(tmp / "file.txt"), "theirs");
  EXPECT_TRUE(fs::is_directory(tmp / "empty"));
  EXPECT_TRUE(fs::is_symlink(tmp / "dangling"));
  EXPECT_FALSE(root.RenameNoReplace("new.txt", "dir/new.txt"));
  EXPECT_EQ(ReadFileRaw(tmp / "dir/new.txt"), "new");
  EXPECT_TRUE(root.RenameNoReplace("gone.txt", "x").Is(ErrNotExist));
}

TEST_F(RootTest, MissingNamesReportNotExist) {
  auto r = root.OpenRead("nope/x.txt");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotExist));
  EXPECT_EQ(ErrnoOf(r.error()), ENOENT);
  EXPECT_EQ(r.error().Text(), "open " + (tmp / "nope/x.txt") + ": No such file or directory");
  EXPECT_TRUE(root.NotExist("nope"));
  EXPECT_TRUE(root.NotExist("nope/x.txt"));
  EXPECT_TRUE(root.Remove("nope").Is(ErrNotExist));
  // Unlike Remove just above, RemoveAll asks only that the name be gone afterwards, so a missing
  // one counts as success, even when its parents are missing as well.
  EXPECT_FALSE(root.RemoveAll("nope"));
  EXPECT_FALSE(root.RemoveAll("nope/deeper/still"));
  EXPECT_TRUE(root.Rename("nope", "x").Is(ErrNotExist));
}

TEST_F(RootTest, FoldersAndTimes) {
  EXPECT_FALSE(root.MkdirAll("a/b/c", 0750));
  // The default mode differs from the 0750 used before; an existing folder is accepted whatever
  // mode is asked for.
  EXPECT_FALSE(root.MkdirAll("a/b/c"));
  EXPECT_TRUE(root.Lstat("a/b/c")->IsDir());
  EXPECT_TRUE(root.Mkdir("a/b").Is(ErrExist));
  EXPECT_TRUE(root.Mkdir("x/y").Is(ErrNotExist));
  ASSERT_TRUE(root.Create("a/file"));
  // "a/file" is a regular file, so it cannot serve as a parent folder.
  EXPECT_TRUE(root.MkdirAll("a/file/sub"));
  EXPECT_TRUE(root.Remove("a/b"));  // not empty
  EXPECT_FALSE(root.Remove("a/b/c"));
  EXPECT_FALSE(root.SyncDir("a"));

  // The 250 microseconds would be lost if times were stored in whole seconds, and the comparison
  // below would fail.
  const auto t = FileTime(std::chrono::seconds(1700000000) + std::chrono::microseconds(250));
  EXPECT_FALSE(root.SetTimes("a/file", t, t));
  EXPECT_EQ(root.Lstat("a/file")->mtime, t);
  EXPECT_FALSE(root.Chmod("a/file", 0600));
  // mode holds the permission bits alone; with the file type bits of st_mode mixed in, it would
  // not equal 0600.
  EXPECT_EQ(root.Lstat("a/file")->mode, 0600u);

  EXPECT_FALSE(root.RemoveAll("a"));
  EXPECT_TRUE(root.NotExist("a"));
}

TEST_F(RootTest, DescriptorsAreCloseOnExec) {
  auto f = root.Create("x");
  ASSERT_TRUE(f);
  EXPECT_TRUE(::fcntl(f->Fd(), F_GETFD) & FD_CLOEXEC);
  auto g = root.OpenRead("x");
  ASSERT_TRUE(g);
  EXPECT_TRUE(::fcntl(g->Fd(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(RootTest, SameFileTellsOneFileFromAnother) {
  // The same content on purpose: identity rests on device and inode, so an equal copy must still
  // count as another file.
  WriteFileRaw(tmp / "a", "same bytes");
  WriteFileRaw(tmp / "other", "same bytes");
  fs::create_hard_link(tmp / "a", tmp / "hardlink");
  fs::create_directory(tmp / "dir");
  fs::create_directory_symlink(tmp / "dir", tmp / "dirlink");
  auto a = root.OpenRead("a");
  auto again = root.OpenRead("a");
  ASSERT_TRUE(a && again);
  const FileInfo opened = *a->Stat();
  struct {
    FileInfo x, y;
    bool same;
    const char* what;
  } cases[] = {
      {opened, *again->Stat(), true, "two descriptors of one file"},
      {opened, *root.Lstat("hardlink"), true, "a hard link"},
      {opened, *root.Lstat("other"), false, "a copy"},
      {*StatPath(tmp / "dir"), *StatPath(tmp / "dirlink"), true, "a folder through a link"},
      {*StatPath(tmp / "dir"), *StatPath(tmp.path()), false, "a folder and its parent"},
  };
  for (const auto& c : cases) EXPECT_EQ(SameFile(c.x, c.y), c.same) << c.what;
}

TEST_F(RootTest, DescriptorsCloseOnceWhateverTheirOwnerDoes) {
  WriteFileRaw(tmp / "f", "abcdef");
  const std::string path = fs::canonical(tmp / "f").string();
  // A lambda rather than a value, since the number of descriptors open on the file is taken again
  // after every step.
  auto opened = [&] { return mw::testing::OpenFiles().count(path); };
  auto f = root.OpenRead("f");
  ASSERT_TRUE(f);
  {
    auto d = f->Dup();
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_TRUE(::fcntl(d->get(), F_GETFD) & FD_CLOEXEC);
    // One open file: the offset is shared.
    char two[2];
    // The first descriptor reads "ab" and moves the shared offset to 2, so the duplicate reads
    // "cd" next.
    ASSERT_EQ(*f->Read(two, 2), 2u);
    ASSERT_EQ(::read(d->get(), two, 2), 2);
    EXPECT_EQ(std::string(two, 2), "cd");
    UniqueFd moved = std::move(*d);
    EXPECT_EQ(d->get(), -1);
    // One descriptor is f's, the other went from d to moved; moving must not add or close any.
    EXPECT_EQ(opened(), 2u);
    // For a moment three are open; the assignment closes the one moved held, which brings the
    // count back to 2.
    moved = std::move(*f->Dup());  // the one held before is closed
    EXPECT_EQ(opened(), 2u);
  }
  EXPECT_EQ(opened(), 1u);
  // release leaves -1 in the temporary owner, so its destructor closes nothing and raw has to be
  // closed by hand.
  const int raw = f->Dup()->release();  // not closed by its owner's end
  EXPECT_EQ(opened(), 2u);
  ::close(raw);

  // A file and a root close theirs when moved over or ended.
  File g = std::move(*root.OpenRead("f"));
  EXPECT_EQ(opened(), 2u);
  // The descriptor g held is closed and f's takes its place: from 2 down to 1, with f left empty.
  g = std::move(*f);
  EXPECT_EQ(opened(), 1u);
  EXPECT_FALSE(f->IsOpen());
  ASSERT_FALSE(g.Close());
  EXPECT_EQ(opened(), 0u);
  const auto roots = [&] { return mw::testing::OpenFiles().count(fs::canonical(tmp.path()).string()); };
  // The fixture's own root may be open on the same folder, so the checks below count relative to
  // this number.
  const size_t before = roots();
  {
    Root r = std::move(*Root::Open(tmp.path()));
    // Assigning over an open root must close its first descriptor, so only one more than before
    // remains.
    r = std::move(*Root::Open(tmp.path()));
    EXPECT_EQ(roots(), before + 1);
  }
  EXPECT_EQ(roots(), before);
}

TEST_F(RootTest, FlushesAndWriteBack) {
  auto f = root.Create("x");
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Write("data"));
  f->StartWriteBack();
  // A part of the four bytes written: two bytes from offset 1. Neither call returns anything to
  // check; the test shows that the file can still be flushed and closed afterwards.
  f->StartWriteBack(1, 2);
  EXPECT_FALSE(f->SyncFileSystem());
  ASSERT_FALSE(f->Close());
  EXPECT_TRUE(f->SyncFileSystem());  // nothing open to flush through
}

TEST(SysErrorTest, KindsAndText) {
  // kind is the one kind the code must map to. A null pointer, as for EIO, means that none of the
  // three kinds may match, while text and errno are still kept.
  struct Case {
    int code;
    const base::ErrorKind* kind;
  } cases[] = {{ENOENT, &ErrNotExist}, {EEXIST, &ErrExist}, {EACCES, &ErrPermission}, {EPERM, &ErrPermission},
               {EIO, nullptr}};
  for (const Case& c : cases) {
    base::Error e = SysError("open", "/x/y", c.code);
    EXPECT_EQ(e.Text(), std::string("open /x/y: ") + std::strerror(c.code));
    EXPECT_EQ(ErrnoOf(e), c.code);
    for (const base::ErrorKind* k : {&ErrNotExist, &ErrExist, &ErrPermission}) {
      // Checks the mapping in both directions: the expected kind matches and the other two do not.
      EXPECT_EQ(e.Is(*k), k == c.kind) << c.code << " " << k->text;
    }
  }
  // An error without a SysErrno payload in its chain gives 0.
  EXPECT_EQ(ErrnoOf(base::Error::New("plain")), 0);
}

TEST(SysErrorTest, InUse) {
  for (int code : {EBUSY, ETXTBSY, EACCES}) EXPECT_TRUE(IsInUseErrno(code)) << code;
  // EPERM is not "in use" although EACCES is, and both map to ErrPermission. The in-use test must
  // therefore go by errno and not by kind.
  for (int code : {0, ENOENT, EPERM, EEXIST}) EXPECT_FALSE(IsInUseErrno(code)) << code;
  EXPECT_TRUE(IsInUse(SysError("rename", "a", ETXTBSY)));
  EXPECT_FALSE(IsInUse(SysError("rename", "a", ENOENT)));
}

TEST(NativePathTest, Helpers) {
  struct {
    // The joined path is cleaned as a whole, so "/a" with "../b" gives "/b", and an empty part
    // adds no slash.
    const char *dir, *name, *want;
  } joins[] = {{"/a", "b", "/a/b"},     {"/a/", "b", "/a/b"}, {"a", "", "a"},         {"", "b", "b"},
               {"/a", "../b", "/b"},   {"/", "x", "/x"},     {"a/./b", "c//d", "a/b/c/d"}};
  for (const auto& c : joins) EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  struct {
    // A trailing slash is treated differently by the two: for "/a/b/" DirName gives "/a/b" and
    // BaseName gives "b", so joining them again does not return the input.
    const char *in, *dir, *base;
  } splits[] = {{"/a/b/c", "/a/b", "c"}, {"/a", "/", "a"}, {"a", ".", "a"},
                {"/a/b/", "/a/b", "b"},  {"/", "/", "/"},  {"", ".", "."}};
  for (const auto& c : splits) {
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
  }
  EXPECT_EQ(AbsPath("/a/b/../c/"), "/a/c");
  // Given a null buffer, getcwd allocates one of the size needed here, hence the free at the end.
  char* cwd = ::getcwd(nullptr, 0);
  EXPECT_EQ(AbsPath("x/y"), std::string(cwd) + "/x/y");
  EXPECT_EQ(*WorkingDir(), cwd);
  std::free(cwd);
}

TEST(NativePathTest, MkdirAllPath) {
  TempDir tmp;
  EXPECT_FALSE(MkdirAllPath(tmp / "a/b/c", 0750));
  EXPECT_TRUE(IsDir(tmp / "a/b/c"));
  // "a/b" is a parent made on the way, so this shows that the mode applies to parents too. The
  // common umask of 022 takes no bit away from 0750.
  EXPECT_EQ(StatPath(tmp / "a/b")->mode, 0750u);
  EXPECT_FALSE(MkdirAllPath(tmp / "a/b/c"));  // already there
  WriteFileRaw(tmp / "file", "");
  base::Error err = MkdirAllPath(tmp / "file/sub");
  // The error names the part of the path that is in the way, "file", and not the whole path asked
  // for.
  EXPECT_EQ(err.Text(), "mkdir " + (tmp / "file") + ": " + std::strerror(ENOTDIR));
}

TEST(NativePathTest, ProgramDirHoldsThisTest) {
  auto dir = ProgramDir();
  ASSERT_TRUE(dir) << dir.error().Text();
  // ProgramDir resolves links, so the expected folder must be made canonical as well, or a build
  // folder reached through a link would fail the comparison.
  EXPECT_EQ(*dir, fs::canonical(fs::path(MW_BINARY_DIR) / "internal/platform").string());
  EXPECT_TRUE(StatPath(*dir + "/platform_test")->IsRegular());
  EXPECT_TRUE(IsDir(*dir));
  EXPECT_FALSE(IsDir(*dir + "/platform_test"));
}

TEST(NativePathTest, ReadFileLimitedAndFreeSpace) {
  TempDir tmp;
  WriteFileRaw(tmp / "cfg", "12345");
  EXPECT_EQ(*ReadFileLimited(tmp / "cfg", 5), "12345");
  EXPECT_TRUE(errOf(ReadFileLimited(tmp / "cfg", 4)).Is(ErrTooLarge));
  EXPECT_TRUE(errOf(ReadFileLimited(tmp / "none", 4)).Is(ErrNotExist));
  auto free = FreeSpace(tmp.path());
  ASSERT_TRUE(free) << free.error().Text();
  EXPECT_GT(*free, 0u);
  EXPECT_TRUE(errOf(FreeSpace(tmp / "none")).Is(ErrNotExist));
}

TEST(NativePathTest, ALimitedReadStopsPastTheLimit) {
  // A file without a size (here: endless) is read no further than one byte
  // past the limit.
  auto endless = ReadFileLimited("/dev/zero", 10);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().Text(), "read /dev/zero: file too large");
  // The same must hold for a much larger limit, not just for one that a few bytes exceed.
  EXPECT_TRUE(errOf(ReadFileLimited("/dev/zero", 70000)).Is(ErrTooLarge));
  // What is left after the current position counts.
  TempDir tmp;
  WriteFileRaw(tmp / "f", "abc12345");
  auto root = Root::Open(tmp.path());
  ASSERT_TRUE(root);
  auto f = root->OpenRead("f");
  ASSERT_TRUE(f);
  char head[3];
  ASSERT_EQ(*f->Read(head, 3), 3u);
  // The file has 8 bytes, but 3 have been read; the 5 left just fit the limit.
  EXPECT_EQ(*f->ReadAll(5), "12345");
  // The largest possible limit: computing limit + 1 to detect excess would wrap to 0 here, and the
  // read must still return the whole file.
  EXPECT_EQ(*ReadFileLimited(tmp / "f", UINT64_MAX), "abc12345");
}

TEST(RandomTest, BytesDiffer) {
  std::array<uint8_t, 32> a{}, b{}, zero{};
  EXPECT_FALSE(RandomBytes(a.data(), a.size()));
  EXPECT_FALSE(RandomBytes(b.data(), b.size()));
  // Two honest draws of 32 bytes agree with a chance of 1 in 2^256, so equality means a broken
  // source. The comparison with zeros catches a buffer that was not filled.
  EXPECT_NE(a, b);
  EXPECT_NE(a, zero);
}

}  // namespace
}  // namespace mw::platform
