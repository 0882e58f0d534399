/*
 * Tests how a transaction stages archives and whole files, and what a commit then leaves in the
 * user's folder. The fixture opens a transaction on a temporary folder and records the rest of
 * that folder. A typical test builds a zip, passes it to StageArchive and looks at the returned
 * paths, the error, or the numbered copies in the transaction's "new" folder; some go on to Commit
 * and read the final files. Only one transaction can be open on a folder, so tests that need a
 * fresh one abort the fixture's first.
 */
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/context.hpp"
#include "base/format.hpp"
#include "manifest/manifest.hpp"
#include "testsupport/env.hpp"
#include "txn/testutil_test.hpp"
#include "txn/txn.hpp"

namespace mw::txn {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Opens the transaction with the third argument of Begin set to true, which lets a later archive
// replace a file from an earlier one. SameFileWithoutReplace covers false. GoogleTest builds a new
// fixture for each test, so staged files and serial numbers do not carry over between tests.
class TxnStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder.path() + "/Components/.mwcm");
    MakeFile(folder / "Data/keep.txt", "user data");
    auto tx = Begin(folder.path(), tlog.log, true);
    ASSERT_TRUE(tx) << tx.error().Text();
    t = std::move(*tx);
    // Has to follow Begin, because the transaction's own folder must be known before it can be
    // left out of the comparison. Files put in the folder after this point count as changes in
    // expectOutsideUnchanged.
    before = Snapshot(folder.path(), t->Dir());
  }

  // Returns the full path, so a call can stand directly as the StageArchive argument. Error
  // messages quote only the file name, which is why tests that check text choose the name with
  // care. Reusing a name replaces the earlier archive, as the hostile loop does on each round.
  std::string zipFile(const std::string& name, const std::vector<ZEntry>& entries) {
    const std::string p = archives / name;
    WriteFileRaw(p, BuildZip(entries));
    return p;
  }
  // Dir() is relative to the managed folder. The path is worked out on each call, so it follows t
  // when a test replaces the transaction.
  std::string newDir() const { return folder / (t->Dir() + "/new"); }
  // The modification time of staged copy n (1 to 9).
  time_t mtime(int n) const {
    // Names have six digits, so five zeros fit one digit only: 3 gives 000003, but 10 would give
    // the seven-digit 0000010. If stat fails, the check is recorded, the test goes on, and the
    // zeroed struct makes the result 0.
    struct stat st{};
    EXPECT_EQ(::stat((newDir() + "/00000" + std::to_string(n)).c_str(), &st), 0);
    return st.st_mtime;
  }
  // Nothing outside the transaction folder changed.
  void expectOutsideUnchanged() { EXPECT_EQ(Snapshot(folder.path(), t->Dir()), before); }

  // Members are destroyed in reverse order, so the transaction goes away while its log and the
  // folder it works in still exist. Keep t declared after both.
  TempDir folder, archives;
  TestLog tlog;
  std::unique_ptr<Tx> t;
  std::map<std::string, std::string> before;
};

TEST_F(TxnStageTest, CheckPath) {
  // A base::Error converts to true when it holds an error, so EXPECT_FALSE here means the path was
  // accepted. The same reading applies to StageFile and Commit below, while StageArchive and Begin
  // return a result that is true on success.
  EXPECT_FALSE(CheckPath("Games/x.dat"));
  for (const char* p : {"", "Games//x", "./x", "x/", "Games\\x"}) {
    base::Error e = CheckPath(p);
    ASSERT_TRUE(e) << p;
    EXPECT_EQ(e.Text(), base::Sprintf("%q is not a clean slash-separated path", p)) << p;
    // The two refusals stay distinct: a badly written path is not reported as an unsafe one. Only
    // the climb out of the folder in "../x" carries ErrUnsafePath.
    EXPECT_FALSE(e.Is(manifest::ErrUnsafePath));
  }
  base::Error e = CheckPath("../x");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(manifest::ErrUnsafePath));
}

TEST_F(TxnStageTest, ExtractsFilesInEntryOrderWithTimes) {
  // 700000 bytes are two full blocks of 262144 and a rest of 175712, so both the block loop and a
  // short last block are exercised.
  const std::string big(700000, 'q');  // several 256 KiB blocks
  const std::string a = zipFile("pack.zip", {Dir("Games/"), File("Games/b.dat", "bee"), File("Games/a.dat", big),
                                              File("Games/empty.dat", "")});
  // The destination is given with a backslash and comes back with slashes. The "Games/" entry
  // yields no path and takes no number, so b.dat is 000001. Results keep the archive's order, not
  // the alphabetical one.
  auto got = t->StageArchive(base::Context::Background(), a, "Base\\Dir", 0);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{"Base/Dir/Games/b.dat", "Base/Dir/Games/a.dat", "Base/Dir/Games/empty.dat"}));
  EXPECT_EQ(ListDir(newDir()), (std::vector<std::string>{"000001", "000002", "000003"}));
  // DOS time 2024-03-15 12:34:56 as local time, also for the empty file
  // (looked at before reading, which may move the access time).
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024. With tm_isdst at -1,
  // mktime decides itself whether summer time applied, which keeps the expected value right in any
  // time zone.
  tm.tm_year = 124, tm.tm_mon = 2, tm.tm_mday = 15, tm.tm_hour = 12, tm.tm_min = 34, tm.tm_sec = 56, tm.tm_isdst = -1;
  const std::time_t want = std::mktime(&tm);
  struct stat st{};
  ASSERT_EQ(::stat((newDir() + "/000003").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, want);
  EXPECT_EQ(st.st_atime, want);
  EXPECT_EQ(ReadFileRaw(newDir() + "/000001"), "bee");
  EXPECT_EQ(ReadFileRaw(newDir() + "/000002"), big);
  EXPECT_EQ(ReadFileRaw(newDir() + "/000003"), "");
  expectOutsideUnchanged();
}

TEST_F(TxnStageTest, EntryTimes) {
  // TZ without a zoneinfo file: five hours behind UTC, no summer time.
  mw::testing::EnvVar tz("TZ", "EST5");
  const uint32_t ext = 1700000000;  // 2023-11-14 22:13:20 UTC
  ZEntry dosOnly = File("dos", "x");
  ZEntry both = File("both", "x");
  both.extra = ExtTime(ext);
  ZEntry extOnly = File("ext", "x");
  extOnly.extra = ExtTime(ext);
  // Zero DOS fields mean no DOS time is present, so only the extended timestamp is left to use.
  // The last entry has neither, and its file keeps the time at which it was written.
  extOnly.dosDate = extOnly.dosTime = 0;
  ZEntry none = File("none", "x");
  none.dosDate = none.dosTime = 0;
  // The five seconds of slack allow for file times that are coarser than, or slightly behind, the
  // system clock.
  const auto start = std::chrono::system_clock::now() - std::chrono::seconds(5);
  auto got = t->StageArchive(base::Context::Background(), zipFile("t.zip", {dosOnly, both, extOnly, none}), "", 0);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(mtime(1), 1710506096 + 5 * 3600);  // 2024-03-15 12:34:56 read in UTC-5
  EXPECT_EQ(mtime(2), ext);                    // exact point in time
  // 22:13:20 is the UTC reading of the timestamp. Taken as a local time five hours behind UTC, it
  // becomes 03:13:20 UTC on the next day, which is 18000 seconds later. The entry that also has a
  // DOS time gets no such shift.
  EXPECT_EQ(mtime(3), ext + 5 * 3600);         // UTC calendar reading taken as local
  EXPECT_GE(mtime(4), std::chrono::system_clock::to_time_t(start));  // left as written
}

// An NTFS extra field whose modification time is `ticks` (100 ns since 1601).
std::string ntfsTime(uint64_t ticks) {
  std::string x;
  put16(x, 0x000a);
  // Length of what follows the field's four-byte header: 4 reserved bytes, 2 for the tag, 2 for
  // its size and 24 for three times of 8 bytes each. Both lengths must change if the layout does.
  put16(x, 32);
  put32(x, 0);  // reserved
  put16(x, 1);  // tag 1: the three times
  put16(x, 24);
  // The 64-bit time goes in as two halves, low half first, because zip fields are little-endian.
  put32(x, static_cast<uint32_t>(ticks));
  put32(x, static_cast<uint32_t>(ticks >> 32));
  x.append(16, '\0');  // access and creation times
  return x;
}

// Found by fuzzing: an NTFS time before 1678 or after 2262 overflowed the
// conversion to a file time (undefined behaviour). Such a time is ignored.
TEST_F(TxnStageTest, NTFSTimesOutOfRangeAreIgnored) {
  constexpr uint64_t unixEpoch = 116444736000000000ull;  // 1970 in NTFS ticks
  ZEntry inRange = File("in-range", "x");
  // At 10 million ticks per second, 17000000000000000 ticks are 1700000000 seconds, the value
  // expected for the first copy.
  inRange.extra = ntfsTime(unixEpoch + 17000000000000000ull);  // 2023-11-14 22:13:20 UTC
  // Serves as the yardstick: the two out-of-range entries must end up with the same time as this
  // one. Comparing them this way avoids any dependence on the local time zone.
  ZEntry dosOnly = File("dos", "x");
  ZEntry early = File("early", "x");
  early.extra = ntfsTime(0);  // 1601
  ZEntry late = File("late", "x");
  late.extra = ntfsTime(uint64_t{1} << 62);  // in the year 16 000
  auto got = t->StageArchive(base::Context::Background(), zipFile("t.zip", {inRange, dosOnly, early, late}), "", 0);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(mtime(1), 1700000000);
  EXPECT_EQ(mtime(3), mtime(2));  // the DOS time instead
  EXPECT_EQ(mtime(4), mtime(2));
}

// One refused archive and the error it must give. An empty text matches any message, so such a row
// checks the kind alone. The limit comes last with a default of 0, meaning no limit, so most rows
// can leave it out.
struct Hostile {
  const char* what;
  std::vector<ZEntry> entries;
  const base::ErrorKind* kind;
  const char* text;  // part of the message
  int64_t limit = 0;
};

// Builds the broken entries first, then the table. Where a good entry comes before the bad one, as
// in the symlink row, the test also shows that the good one is not left staged.
std::vector<Hostile> hostileCorpus() {
  ZEntry link = File("Games/link", "/etc/passwd");
  // The upper 16 bits of the external attributes hold the Unix mode. 0120000 is the file type for
  // a symbolic link and 0777 its permissions.
  link.external = 0120777u << 16;
  ZEntry winLink = File("Games/link", "target");
  winLink.madeBy = madeByFAT;
  // The entry claims to come from a FAT system, yet its mode bits still describe a link, and it
  // must be refused all the same. The low byte holds the DOS attributes, here the archive bit.
  winLink.external = (0120777u << 16) | 0x20;
  ZEntry fifo = File("Games/pipe", "");
  // 010000 is the file type for a named pipe, with permissions 0644.
  fifo.external = 010644u << 16;
  ZEntry bomb0 = File("a.dat", std::string(100000, 'z'));
  ZEntry bomb1 = File("b.dat", "");
  // Points the second entry at the data of entry 0, so two entries claim the same bytes. The row
  // must therefore keep bomb0 first in its list.
  bomb1.sameDataAs = 0;
  ZEntry longer = File("big.dat", std::string(5000, 'L'));
  longer.size = 100;  // declares less than it holds
  ZEntry shorter = File("small.dat", std::string(100, 's'));
  shorter.size = 5000;
  ZEntry badCRC = File("x.dat", "some content");
  badCRC.crc = 0x12345678;
  // The byte 0xff never occurs in valid UTF-8. A hex escape takes in every hex digit that follows
  // it, so the dot right after it matters: a letter such as "a" there would become part of the
  // escape.
  ZEntry badName = File("Games/\xff.dat", "x");
  badName.flags = 0;  // not marked as UTF-8
  ZEntry badCRCStored = badCRC;
  // The same wrong checksum on data stored without compression, so the check is also covered where
  // nothing has to be inflated.
  badCRCStored.method = 0;
  // The limit applies to the archive's running total, not to single entries. In the last row a.dat
  // brings it to 600 of 1000 and is accepted, b.dat would bring it to 1200, and so the message
  // names b.dat.
  return {
      {"dot-dot slash", {File("../evil", "x")}, &ErrUnsafeEntry, "entry \"../evil\": unsafe path"},
      {"dot-dot backslash", {File("..\\evil", "x")}, &ErrUnsafeEntry, "unsafe path"},
      {"deep dot-dot", {File("Games/../../evil", "x")}, &ErrUnsafeEntry, "unsafe path"},
      {"absolute", {File("/etc/evil", "x")}, &ErrUnsafeEntry, "is absolute"},
      {"drive letter", {File("C:/evil", "x")}, &ErrUnsafeEntry, "unsafe path"},
      {"device name", {File("Games/con.txt", "x")}, &ErrUnsafeEntry, "reserved Windows device name"},
      {"device name dir", {Dir("NUL/")}, &ErrUnsafeEntry, "reserved Windows device name"},
      {"not cleaned", {File("Games//x.dat", "x")}, &ErrUnsafeEntry, "is not a clean slash-separated path"},
      {"dot segment", {File("./x.dat", "x")}, &ErrUnsafeEntry, "is not a clean slash-separated path"},
      {"invalid utf-8", {badName}, &ErrUnsafeEntry, "is not valid UTF-8"},
      {"dot-dot dir", {Dir("../x/")}, &ErrUnsafeEntry, "unsafe path"},
      {"symlink", {File("ok.dat", "fine"), link}, &ErrUnsafeEntry, "symbolic links are not allowed"},
      {"symlink made on windows", {winLink}, &ErrUnsafeEntry, "symbolic links are not allowed"},
      {"named pipe", {fifo}, &ErrUnsafeEntry, "not a regular file"},
      {"into Components", {File("Components/evil-record", "x")}, &ErrUnsafeEntry, "reserved for component records"},
      {"into private folder", {File("components/.mwcm/txn/x", "x")}, &ErrUnsafeEntry, "reserved"},
      {"case twins",
       {File("Data/Readme.txt", "1"), File("data/README.TXT", "2")},
       &ErrPathConflict,
       "contains \"data/README.TXT\" twice (names differing only in case are the same file on Windows)"},
      {"exact twins", {File("a.dat", "1"), File("a.dat", "2")}, &ErrPathConflict, "twice"},
      {"overlapping entries", {bomb0, bomb1}, &ErrZipFormat, "overlap"},
      {"larger than declared", {longer}, &ErrZipFormat, ""},
      {"shorter than declared", {shorter}, &ErrZipFormat, ""},
      {"crc mismatch", {badCRC}, &ErrZipChecksum, "extract x.dat from hostile.zip: zip: checksum error"},
      {"crc mismatch stored", {badCRCStored}, &ErrZipChecksum, "checksum"},
      {"over the limit", {File("a.dat", std::string(600, 'a')), File("b.dat", std::string(600, 'b'))}, &ErrTooLarge,
       "extract b.dat from hostile.zip: archive exceeds size limits: it unpacks to more than its size in the manifest allows",
       1000},
  };
}

TEST_F(TxnStageTest, HostileArchivesAreRefused) {
  // All rows share one transaction without an abort in between, so anything a refused archive left
  // behind would also show up in later rows. This is also what gives the commit after the loop its
  // meaning.
  for (const Hostile& h : hostileCorpus()) {
    SCOPED_TRACE(h.what);
    const std::string a = zipFile("hostile.zip", h.entries);
    auto got = t->StageArchive(base::Context::Background(), a, "", h.limit);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(*h.kind)) << got.error().Text();
    EXPECT_NE(got.error().Text().find(h.text), std::string::npos) << got.error().Text();
    EXPECT_EQ(ListDir(newDir()), std::vector<std::string>{});
    expectOutsideUnchanged();
  }
  // Needs its own check, because the snapshot covers the managed folder and this path lies beside
  // it.
  EXPECT_FALSE(fs::exists(folder.path() + "/../evil"));
  // The Tx is still usable and commits only what was staged since.
  ASSERT_FALSE(t->StageFile("Data/ok.txt", "ok"));
  ASSERT_FALSE(t->Commit(base::Context::Background(), nullptr));
  EXPECT_EQ(ReadFileRaw(folder / "Data/ok.txt"), "ok");
}

TEST_F(TxnStageTest, DamagedArchivesAreFormatErrors) {
  // The intact archive from which the damaged ones are cut, so each case differs from a
  // well-formed file only by its damage.
  const std::string good = BuildZip({File("a.dat", std::string(3000, 'a')), File("b.dat", "bbb")});
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"cut before the end record", good.substr(0, good.size() - 10)},
      {"not a zip", std::string(500, 'x')},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileRaw(archives / "bad.zip", c.bytes);
    auto got = t->StageArchive(base::Context::Background(), archives / "bad.zip", "", 0);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrZipFormat)) << got.error().Text();
    EXPECT_TRUE(got.error().Text().starts_with("open archive bad.zip: ")) << got.error().Text();
  }
  // Data that runs past the central directory's start: bytes cut from the middle.
  std::string holed = good;
  // Removes bytes 40 to 59. Everything behind them moves 20 bytes towards the start, while the
  // offsets recorded in the archive keep their old values and no longer match.
  holed.erase(40, 20);
  WriteFileRaw(archives / "holed.zip", holed);
  auto got = t->StageArchive(base::Context::Background(), archives / "holed.zip", "", 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrZipFormat)) << got.error().Text();
  EXPECT_EQ(ListDir(newDir()), std::vector<std::string>{});
}

TEST_F(TxnStageTest, MissingArchive) {
  auto got = t->StageArchive(base::Context::Background(), archives / "none.zip", "", 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("open archive none.zip: ")) << got.error().Text();
  // A file that cannot be opened is kept apart from one with bad contents, so callers can tell a
  // missing archive from a damaged one.
  EXPECT_FALSE(got.error().Is(ErrZipFormat));
}

TEST_F(TxnStageTest, UnreadableArchiveNamesTheCauseOnly) {
  // A folder where the archive should be: opening works, reading does not.
  fs::create_directories(archives / "folder.zip");
  auto got = t->StageArchive(base::Context::Background(), archives / "folder.zip", "", 0);
  ASSERT_FALSE(got);
  // Compares the whole text, so the folder path must not appear in it and the system's reason must
  // appear just once.
  EXPECT_EQ(got.error().Text(), std::string("open archive folder.zip: ") + std::strerror(EISDIR));
}

TEST_F(TxnStageTest, RealZipToolArchive) {
  MakeFile(archives / "src/Games/Sub/x.dat", "from zip");
  MakeFile(archives / "src/top.txt", "top");
  // The slash operator binds tighter than plus, so the path is joined first and then placed in the
  // command. The archive is written one level up, outside the folder being packed.
  ASSERT_EQ(std::system(("cd " + archives / "src" + " && zip -qr ../real.zip Games top.txt").c_str()), 0)
      << "the zip tool is needed (scripts/setup installs it)";
  auto got = t->StageArchive(base::Context::Background(), archives / "real.zip", "Web", 0);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{"Web/Games/Sub/x.dat", "Web/top.txt"}));
  ASSERT_FALSE(t->Commit(base::Context::Background(), nullptr));
  EXPECT_EQ(ReadFileRaw(folder / "Web/Games/Sub/x.dat"), "from zip");
  // zip writes an extended timestamp: the file keeps the source's time.
  using std::chrono::seconds;
  // Both sides are cut to whole seconds because the zip timestamp holds no fractions, while the
  // source file's time may. Reading the time after Commit shows that it survives the move into
  // place.
  EXPECT_EQ(std::chrono::floor<seconds>(fs::last_write_time(folder / "Web/top.txt")),
            std::chrono::floor<seconds>(fs::last_write_time(archives / "src/top.txt")));
}

TEST_F(TxnStageTest, RealZipToolVariants) {
  // Streamed (data descriptors after each entry), zip64 records, and an
  // archive comment: all read by our own directory reader as well.
  MakeFile(archives / "src/a.txt", std::string(100000, 'a'));
  const std::string src = archives / "src";
  struct Case {
    const char* what;
    std::string cmd;
    std::vector<std::string> want;
  } cases[] = {
      {"streamed", "cd " + src + " && zip -q - a.txt | cat > ../streamed.zip", {"s/a.txt"}},
      {"zip64", "cd " + src + " && zip -q -fz ../z64.zip a.txt", {"s/a.txt"}},
      {"comment", "cd " + src + " && zip -q ../comment.zip a.txt && echo 'a comment' | zip -q -z ../comment.zip",
       {"s/a.txt"}},
  };
  // Paired with cases by index, and the loop bound is a literal 3, so a new variant needs a change
  // in all three places.
  const char* files[] = {"streamed.zip", "z64.zip", "comment.zip"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].what);
    // The open transaction has to end before Begin can succeed. A new one also starts numbering
    // again, which is why each variant finds its copy under 000001.
    t->Abort();
    auto tx = Begin(folder.path(), tlog.log, true);
    ASSERT_TRUE(tx);
    t = std::move(*tx);
    ASSERT_EQ(std::system(cases[i].cmd.c_str()), 0) << "the zip tool is needed (scripts/setup installs it)";
    auto got = t->StageArchive(base::Context::Background(), archives / files[i], "s", 0);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, cases[i].want);
    EXPECT_EQ(ReadFileRaw(newDir() + "/000001"), std::string(100000, 'a'));
  }
}

TEST_F(TxnStageTest, DirectoryEntriesAreSkipped) {
  // A folder as Windows tools may write it: the name ends in a backslash and attribute bit 0x10
  // marks a directory. Only the real file is reported, with its separators turned into slashes.
  ZEntry winDir = File("Games\\Sub\\", "");
  winDir.method = 0;
  winDir.madeBy = madeByFAT;
  winDir.external = 0x10;
  auto got = t->StageArchive(base::Context::Background(),
                             zipFile("d.zip", {winDir, Dir("Other/"), File("Games\\Sub\\f.dat", "f")}), "", 0);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, std::vector<std::string>{"Games/Sub/f.dat"});
}

TEST_F(TxnStageTest, Destination) {
  const std::string a = zipFile("a.zip", {File("x", "1")});
  // The archive does not exist on purpose. Getting the destination error rather than an open error
  // shows that the destination is checked before the archive is opened.
  auto bad = t->StageArchive(base::Context::Background(), archives / "does-not-exist.zip", "Games/../x", 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrUnsafeEntry));
  EXPECT_TRUE(bad.error().Text().starts_with("unsafe archive entry: destination folder \"Games/../x\": "))
      << bad.error().Text();
  // Archives are kept out of Components through the destination as well, not just through entry
  // names as in the hostile table.
  auto comp = t->StageArchive(base::Context::Background(), a, "Components", 0);
  ASSERT_FALSE(comp);
  EXPECT_TRUE(comp.error().Is(ErrUnsafeEntry));
  auto ok = t->StageArchive(base::Context::Background(), a, "Games\\Web", 0);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, std::vector<std::string>{"Games/Web/x"});
}

// The limit is inclusive and counts unpacked bytes over all entries: 400 + 600 passes at 1000, 400
// + 601 does not. Zero and negative values switch it off.
TEST_F(TxnStageTest, SizeLimit) {
  struct Case {
    const char* what;
    std::vector<ZEntry> entries;
    int64_t limit;
    bool ok;
  } cases[] = {
      {"one entry at the limit", {File("a", std::string(1000, 'a'))}, 1000, true},
      {"one entry over", {File("a", std::string(1001, 'a'))}, 1000, false},
      {"spread at the limit", {File("a", std::string(400, 'a')), File("b", std::string(600, 'b'))}, 1000, true},
      {"spread over", {File("a", std::string(400, 'a')), File("b", std::string(601, 'b'))}, 1000, false},
      {"no limit", {File("a", std::string(5000, 'a'))}, 0, true},
      {"negative is no limit", {File("a", std::string(5000, 'a'))}, -1, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = t->StageArchive(base::Context::Background(), zipFile("l" + std::to_string(n) + ".zip", c.entries),
                               "L" + std::to_string(n), c.limit);
    ++n;
    EXPECT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(got.error().Is(ErrTooLarge)) << got.error().Text();
    }
  }
}

TEST_F(TxnStageTest, TwoArchivesWithTheSameFile) {
  const std::string a = zipFile("first.zip", {File("Shared/x.dat", "first"), File("Shared/only1", "1")});
  // Differs from the first archive's path only in case, which counts as the same file. Each result
  // list still keeps its own archive's spelling.
  const std::string b = zipFile("second.zip", {File("shared/X.DAT", "second")});
  auto ga = t->StageArchive(base::Context::Background(), a, "", 0);
  ASSERT_TRUE(ga);
  auto gb = t->StageArchive(base::Context::Background(), b, "", 0);
  ASSERT_TRUE(gb) << gb.error().Text();
  EXPECT_EQ((*ga)[0], "Shared/x.dat");
  EXPECT_EQ((*gb)[0], "shared/X.DAT");
  EXPECT_NE(tlog.Lines().find("file provided by two archives; the later one wins"), std::string::npos);
  EXPECT_NE(tlog.Lines().find("earlier=first.zip later=second.zip"), std::string::npos) << tlog.Lines();
  // The first archive took 000001 and 000002, the second 000003. Replacing Shared/x.dat deletes
  // 000001, while only1 stays staged.
  EXPECT_EQ(ListDir(newDir()), (std::vector<std::string>{"000002", "000003"}));  // the earlier copy is gone
  ASSERT_FALSE(t->Commit(base::Context::Background(), nullptr));
  EXPECT_EQ(ReadFileRaw(folder / "shared/X.DAT"), "second");
  // The later spelling is the one written. This check relies on a case-sensitive file system,
  // where the two names are different files.
  EXPECT_FALSE(fs::exists(folder / "Shared/x.dat"));
}

TEST_F(TxnStageTest, SameFileWithoutReplace) {
  auto tx = Begin(folder.path(), tlog.log, false);
  ASSERT_FALSE(tx);  // one transaction at a time: the fixture's is open
  t->Abort();
  tx = Begin(folder.path(), tlog.log, false);
  ASSERT_TRUE(tx) << tx.error().Text();
  // Only a reference: tx still owns the transaction and must outlive u. The fixture's t stays
  // behind in its aborted state.
  Tx& u = **tx;
  ASSERT_TRUE(u.StageArchive(base::Context::Background(), zipFile("first.zip", {File("x.dat", "1")}), "", 0));
  auto got = u.StageArchive(base::Context::Background(), zipFile("second.zip", {File("X.dat", "2")}), "", 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrPathConflict));
  EXPECT_EQ(got.error().Text(), "path conflict: X.dat (in second.zip) is also provided by first.zip");
}

TEST_F(TxnStageTest, StagedWholeFileWinsOverArchives) {
  // Whole files may go into Components, where archives may not. This is the way component records
  // are staged.
  ASSERT_FALSE(t->StageFile("Components/rec", "record"));
  // An archive may not touch Components/ at all; a staged whole file in
  // another place fails an archive too, with or without replace.
  ASSERT_FALSE(t->StageFile("Data/meta.txt", "meta"));
  auto got = t->StageArchive(base::Context::Background(), zipFile("a.zip", {File("data/META.txt", "x")}), "", 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrPathConflict));
  // Replacing works between archives only. The fixture allows it, yet a file from StageFile is
  // never overridden, and the message names StageFile where an archive name would otherwise stand.
  EXPECT_EQ(got.error().Text(), "path conflict: data/META.txt (in a.zip) is also provided by StageFile");
  base::Error twice = t->StageFile("DATA/meta.txt", "again");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice.Text(), "path conflict: DATA/meta.txt is staged twice (also by StageFile)");
}

TEST_F(TxnStageTest, Unstage) {
  ASSERT_FALSE(t->StageFile("Components/rec", "record"));
  auto got = t->StageArchive(base::Context::Background(), zipFile("a.zip", {File("a", "1"), File("b", "2")}), "", 0);
  ASSERT_TRUE(got);
  // Unstage returns true only if it dropped a file that came from an archive. Whole files and
  // unknown paths give false and stay as they were, which the commit below confirms for the
  // record.
  EXPECT_FALSE(t->Unstage("Components/rec"));
  EXPECT_FALSE(t->Unstage("unknown"));
  // Lookup ignores case, so "A" finds the entry staged as "a". The second call then returns false
  // because nothing is left to drop.
  EXPECT_TRUE(t->Unstage("A"));
  EXPECT_FALSE(t->Unstage("a"));
  // The record took 000001, a took 000002 and b took 000003, so exactly the middle copy is gone.
  EXPECT_EQ(ListDir(newDir()), (std::vector<std::string>{"000001", "000003"}));
  ASSERT_FALSE(t->Commit(base::Context::Background(), nullptr));
  EXPECT_FALSE(fs::exists(folder / "a"));
  EXPECT_EQ(ReadFileRaw(folder / "b"), "2");
  EXPECT_EQ(ReadFileRaw(folder / "Components/rec"), "record");
}

TEST_F(TxnStageTest, SerialNumbersAreNotReused) {
  auto bad = t->StageArchive(base::Context::Background(),
                             zipFile("bad.zip", {File("a", "1"), File("b", "2"), File("../c", "3")}), "", 0);
  ASSERT_FALSE(bad);
  auto ok = t->StageArchive(base::Context::Background(), zipFile("ok.zip", {File("a", "1")}), "", 0);
  ASSERT_TRUE(ok);
  // The refused archive had used 000001 and 000002 for a and b before "../c" failed it. Those
  // copies are deleted but their numbers stay spent, so the next file gets 000003. Whole files
  // draw from the same counter.
  EXPECT_EQ(ListDir(newDir()), std::vector<std::string>{"000003"});
  ASSERT_FALSE(t->StageFile("Components/r", "r"));
  EXPECT_EQ(ListDir(newDir()), (std::vector<std::string>{"000003", "000004"}));
}

TEST_F(TxnStageTest, CancelledContextStopsExtraction) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before staging starts, so the outcome does not depend on timing. The error names the
  // entry, which shows that the archive itself was opened first, and no partial copy may remain.
  cancel({});
  auto got = t->StageArchive(ctx, zipFile("c.zip", {File("a", std::string(600000, 'a'))}), "", 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled));
  EXPECT_EQ(got.error().Text(), "extract a from c.zip: context canceled");
  EXPECT_EQ(ListDir(newDir()), std::vector<std::string>{});
}

TEST_F(TxnStageTest, DoneTx) {
  t->Abort();
  // Dir() can still be asked after Abort, and the folder it names has been deleted.
  EXPECT_FALSE(fs::exists(folder / t->Dir()));
  auto got = t->StageArchive(base::Context::Background(), zipFile("a.zip", {File("a", "1")}), "", 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrDone));
  EXPECT_TRUE(t->StageFile("x", "y").Is(ErrDone));
  EXPECT_TRUE(t->Remove("x").Is(ErrDone));
  // Unstage has no error to return, so on a finished transaction it answers false, just as for an
  // unknown path.
  EXPECT_FALSE(t->Unstage("a"));
  EXPECT_TRUE(t->Commit(base::Context::Background(), nullptr).Is(ErrDone));
  t->Abort();  // nothing the second time
}

}  // namespace
}  // namespace mw::txn
