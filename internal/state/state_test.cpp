/*
 * Runs the state functions against real files and compares exact bytes, error texts and the names
 * left on disk. The disk tests build a small folder tree under the fixture's temporary directory,
 * while record parsing, marshalling and path resolving are checked on plain strings. Most variants
 * sit in tables whose case name or input is printed on failure. Where the moment between writing
 * and renaming matters, a Rename seam fails the write or holds it there. ASSERT guards any step
 * whose result is used afterwards, since reading the value of a failed result, or the error of a
 * good one, would be meaningless.
 */
#include "state/state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/format.hpp"
#include "testsupport/files.hpp"

namespace mw::state {
namespace {

namespace fs = std::filesystem;

// Gives the file's contents to compare with literals that spell out CR LF, so the line ends are
// part of what is tested.
std::string readFile(const fs::path& p) { return mw::testing::ReadFileRaw(p); }
// Tests count on the parent folders being made too: many write "Components/..." before that folder
// exists.
void writeFile(const fs::path& p, std::string_view s) { mw::testing::WriteFileMkdirs(p, s); }

// A file of n bytes without writing them (sparse).
void sizedFile(const fs::path& p, uintmax_t n) {
  // resize_file needs an existing file, so an empty one is made first. The added bytes read as
  // zeros, so such a file holds no blank and no line end.
  writeFile(p, "");
  fs::resize_file(p, n);
}

// The order matters to callers: the killed-write test takes element 0 as the temporary file, whose
// leading "." sorts before "mwcm.cfg".
std::vector<std::string> names(const fs::path& dir) { return mw::testing::ListDir(dir); }

// gtest builds a new fixture object for each TEST_F, so the tests share no state through it.
class StateTest : public ::testing::Test {
 protected:
  // Must stay declared before dir_, which is initialised from it; members are initialised in
  // declaration order.
  mw::testing::FsTempDir tmp_;
  fs::path dir_ = tmp_.path();
};

// ---- mwcm.cfg ----------------------------------------------------------------

TEST_F(StateTest, LoadConfigLines) {
  const std::string def(DefaultSource);
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no mwcm.cfg
    std::string root, source;
  } cases[] = {
      {"missing", std::nullopt, "..", def},
      {"empty", "", "..", def},
      {"only line 1", "..\\Games\r\n", "..\\Games", def},
      {"only line 1 without eol", "/srv/mw", "/srv/mw", def},
      {"blank line 1", "   \t\r\nhttps://x.example/l.xml\r\n", "..", "https://x.example/l.xml"},
      {"trailing blank kept", "/srv/mw \nhttps://a\n", "/srv/mw ", "https://a"},
      {"line 2 trimmed, more ignored", "\xEF\xBB\xBF" "a\r\n  https://b  \r\nignored\r\n", "a", "https://b"},
      {"blank line 2", "a\n \r\n", "a", def},
      {"one CR removed", "x\r\r\n", "x\r", def},
  };
  for (const auto& c : cases) {
    // A folder per case, so the "missing" case cannot pick up a file that another case wrote.
    fs::path prog = dir_ / c.name;
    fs::create_directories(prog);
    // No value and "" are different inputs, no file against an empty file, though both must load
    // as the defaults.
    if (c.file) writeFile(prog / "mwcm.cfg", *c.file);
    auto cfg = LoadConfig(prog);
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->RootRaw, c.root) << c.name;
    EXPECT_EQ(cfg->Source, c.source) << c.name;
  }
}

// A missing folder above the file counts like a missing file: the result is the defaults and not
// an error.
TEST_F(StateTest, LoadConfigMissingProgramFolderGivesDefaults) {
  auto cfg = LoadConfig(dir_ / "no" / "such");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(*cfg, Config{});
  // Spelled out so that a change to DefaultSource is noticed; the comparison with Config{} would
  // follow the constant and still pass.
  EXPECT_EQ(cfg->Source, "https://repo1.marblewick.example/repository/stable/components.xml");
}

TEST_F(StateTest, LoadConfigLimit) {
  const std::string path = (dir_ / "mwcm.cfg").string();
  // The limit is inclusive: 1048576 bytes still load, and one byte more is refused below.
  sizedFile(path, ConfigLimit);
  EXPECT_TRUE(LoadConfig(dir_).has_value());

  sizedFile(path, ConfigLimit + 1);
  auto cfg = LoadConfig(dir_);
  ASSERT_FALSE(cfg.has_value());
  // The path appears twice because LoadConfig puts "reading <path>: " before the text of the
  // limited read, which names the file itself.
  EXPECT_EQ(cfg.error().Text(), "reading " + path + ": " + path + " is larger than 1048576 bytes");
}

TEST_F(StateTest, LimitedReadOfAFileWithoutSizeStopsPastTheLimit) {
  // The device reports no useful size and never ends, so a check of the file size alone would not
  // stop here; the bytes have to be counted while reading.
  auto endless = readLimited("/dev/zero", 10);
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().Text(), "/dev/zero is larger than 10 bytes");
}

TEST_F(StateTest, LoadConfigUnreadableFails) {
  // A folder under the file's name exists but cannot be read as a file. Only a missing file may
  // turn into defaults; any other failure must surface, or a later save could replace settings
  // that were never seen.
  fs::create_directories(dir_ / "mwcm.cfg");
  auto cfg = LoadConfig(dir_);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(cfg.error().Text().starts_with("reading " + (dir_ / "mwcm.cfg").string() + ": "))
      << cfg.error().Text();
}

TEST_F(StateTest, SaveConfigExactBytesAndRoundTrip) {
  Config in{.RootRaw = "..\\", .Source = "https://s.example/repository/dev/components.xml"};
  ASSERT_FALSE(SaveConfig(dir_, in));
  EXPECT_EQ(readFile(dir_ / "mwcm.cfg"), "..\\\r\nhttps://s.example/repository/dev/components.xml\r\n");
  // Mode 0644, compared as a whole, so extra permission bits fail the test as well as missing
  // ones.
  EXPECT_EQ(fs::status(dir_ / "mwcm.cfg").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto back = LoadConfig(dir_);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, in);
  // "Manager" is not created here: the path is resolved from its text alone. "..\" under
  // dir_/Manager gives dir_, without a trailing slash.
  EXPECT_EQ(ResolveRoot(dir_ / "Manager", back->RootRaw), dir_.string());
  // The temporary file of the atomic write must be gone after success.
  EXPECT_EQ(names(dir_), std::vector<std::string>{"mwcm.cfg"});
}

// Found by fuzzing: a folder line that itself begins with a byte order mark
// (the file began with two) lost it when saved, since loading drops one.
TEST_F(StateTest, SaveConfigKeepsALeadingByteOrderMark) {
  writeFile(dir_ / "mwcm.cfg", "\xEF\xBB\xBF\xEF\xBB\xBF");
  auto cfg = LoadConfig(dir_);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->RootRaw, "\xEF\xBB\xBF");
  ASSERT_FALSE(SaveConfig(dir_, *cfg));
  auto back = LoadConfig(dir_);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->RootRaw, cfg->RootRaw);
}

TEST_F(StateTest, SaveConfigRefusesLineBreaks) {
  writeFile(dir_ / "mwcm.cfg", "old\r\nhttps://old\r\n");
  // An LF inside a value would move the lines: "a\nb" would load as folder "a" with "b" as the
  // source. A lone CR is refused too, and both fields are checked.
  for (Config c : {Config{.RootRaw = "a\nb"}, Config{.RootRaw = "a\r"}, Config{.Source = "https://x\r\ny"}}) {
    base::Error err = SaveConfig(dir_, c);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "mwcm.cfg values must not contain line breaks");
  }
  // The check comes before anything is written, so the earlier file keeps its bytes and no
  // temporary file appears.
  EXPECT_EQ(readFile(dir_ / "mwcm.cfg"), "old\r\nhttps://old\r\n");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"mwcm.cfg"});
}

TEST_F(StateTest, SaveConfigIntoMissingFolderFails) {
  const fs::path prog = dir_ / "gone";
  base::Error err = SaveConfig(prog, Config{});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("writing " + (prog / "mwcm.cfg").string() + ": ")) << err.Text();
  // The added "writing <path>: " text must keep the cause, so that callers can still ask for the
  // kind of error.
  EXPECT_TRUE(err.Is(platform::ErrNotExist));
  // Saving does not create the program folder, unlike the writes into Components, which make their
  // folder when needed.
  EXPECT_FALSE(fs::exists(prog));
}

// ---- Locating the folder -----------------------------------------------------

TEST(ResolveRootTest, Table) {
  // All cases use the program folder /M/Manager. A blank line counts as "..", and blanks around
  // the text are dropped here, though loading kept them. Steps above the top stay at "/":
  // "\Games\..\..\.." cleans to "/". "..\..\Other" climbs from /M/Manager to "/" and gives
  // "/Other".
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"", "/M"},
      {"  \t", "/M"},
      {"..", "/M"},
      {"..\\", "/M"},
      {"../", "/M"},
      {" .. ", "/M"},
      {"/Games/M", "/Games/M"},
      {"/Games//M/./", "/Games/M"},
      {"\\Games", "/Games"},
      {"\\Games\\..\\..\\..", "/"},
      {"Sub/Dir", "/M/Manager/Sub/Dir"},
      {"Sub\\Dir", "/M/Manager/Sub/Dir"},
      {".\\x\\..\\y", "/M/Manager/y"},
      {"..\\..\\Other", "/Other"},
      // No drive letters here: such a text is just a relative name.
      {"D:/Games/M", "/M/Manager/D:/Games/M"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveRoot("/M/Manager", c.raw), c.want) << base::Quote(c.raw);
  // A trailing slash on the program folder must not count as one more level, or ".." would give
  // "/M/Manager" instead of "/M".
  EXPECT_EQ(ResolveRoot("/M/Manager/", ".."), "/M");
}

TEST_F(StateTest, IsRootFolderShapes) {
  // Two shapes qualify: a regular file in Components with a lower-case record name, or Launcher
  // and Data both present as folders. Links are treated differently in the two: a linked record
  // does not count, while a link to a folder does for Launcher.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool want;
  } cases[] = {
      {"record core-launcher", [](const fs::path& d) { writeFile(d / "Components/core-launcher", "h 0\r\n"); },
       true},
      {"only components.bak", [](const fs::path& d) { writeFile(d / "Components/components.bak", "<list/>"); },
       false},
      {"upper-case file", [](const fs::path& d) { writeFile(d / "Components/Core", "h 0\r\n"); }, false},
      {"folder named core", [](const fs::path& d) { fs::create_directories(d / "Components/core"); }, false},
      {"link named core",
       [](const fs::path& d) {
         // The target has the contents of a good record, so the link is the one reason for the
         // false result.
         writeFile(d / "elsewhere", "h 0\r\n");
         fs::create_directories(d / "Components");
         fs::create_symlink(d / "elsewhere", d / "Components/core");
       },
       false},
      {"empty Launcher and Data",
       [](const fs::path& d) {
         fs::create_directories(d / "Launcher");
         fs::create_directories(d / "Data");
       },
       true},
      {"Launcher only", [](const fs::path& d) { fs::create_directories(d / "Launcher"); }, false},
      {"Launcher a file",
       [](const fs::path& d) {
         writeFile(d / "Launcher", "");
         fs::create_directories(d / "Data");
       },
       false},
      {"Launcher a link to a folder",
       [](const fs::path& d) {
         fs::create_directories(d / "real");
         fs::create_symlink(d / "real", d / "Launcher");
         fs::create_directories(d / "Data");
       },
       true},
      {"empty", [](const fs::path&) {}, false},
  };
  for (const auto& c : cases) {
    fs::path d = dir_ / c.name;
    fs::create_directories(d);
    // The folder already exists and is empty when make runs, so the "empty" case has nothing to
    // do.
    c.make(d);
    EXPECT_EQ(IsRoot(d), c.want) << c.name;
  }
  // A folder that does not exist is simply no Marblewick folder; there is no error to handle.
  EXPECT_FALSE(IsRoot(dir_ / "missing"));
}

TEST_F(StateTest, FindRoot) {
  const fs::path m = dir_ / "M";
  const fs::path prog = m / "Manager";
  fs::create_directories(prog);
  const std::string notFound = "Marblewick folder not found: checked " + base::Quote(m.string()) + " and " +
                               base::Quote(m.string()) +
                               " (neither contains Components/ records, or Launcher/ and Data/)";

  auto none = FindRoot(prog, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrRootNotFound));
  EXPECT_EQ(none.error().Text(), notFound);

  // Line 1 names a folder that is no Marblewick folder, and neither is the parent.
  auto other = FindRoot(prog, Config{.RootRaw = "..\\Other"});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(), "Marblewick folder not found: checked " + base::Quote((m / "Other").string()) +
                                      " and " + base::Quote(m.string()) +
                                      " (neither contains Components/ records, or Launcher/ and Data/)");

  // One record is enough to make M a Marblewick folder for the checks that follow.
  writeFile(m / "Components/core-base", "h 0\r\n");
  auto byDefault = FindRoot(prog, std::nullopt);
  ASSERT_TRUE(byDefault.has_value()) << byDefault.error().Text();
  EXPECT_EQ(byDefault->Dir, m.string());
  EXPECT_FALSE(byDefault->Fallback);

  auto fallback = FindRoot(prog, Config{.RootRaw = "..\\Other"});
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->Dir, m.string());
  EXPECT_TRUE(fallback->Fallback);

  fs::create_directories(m / "Other/Launcher");
  fs::create_directories(m / "Other/Data");
  auto named = FindRoot(prog, Config{.RootRaw = "..\\Other"});
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->Dir, (m / "Other").string());
  EXPECT_FALSE(named->Fallback);

  auto absolute = FindRoot(prog, Config{.RootRaw = (m / "Other").string()});
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(absolute->Dir, (m / "Other").string());
}

// ---- Records -------------------------------------------------------------------

TEST(ParseRecordTest, HeaderErrors) {
  // In the first two cases the header is good and the ID alone is refused. Sizes are plain decimal
  // digits: a plus sign, a point, a hex prefix and an underscore all fail, and 9223372036854775808
  // is one more than an int64_t can hold. The quoted header is trimmed, so "  abc " is reported as
  // "abc".
  struct Case {
    std::string id, bytes, detail;
  } cases[] = {
      {"Core", "h 0\r\n", "\"Core\" is not a valid component ID"},
      {"a.b", "h 0\r\n", "\"a.b\" is not a valid component ID"},
      {"core-x", "", "header \"\" is not \"<hash> <size> [deps...]\""},
      {"core-x", "  abc \r\nData\\a\r\n", "header \"abc\" is not \"<hash> <size> [deps...]\""},
      {"core-x", "h +5\r\n", "install size \"+5\" in header is not a number"},
      {"core-x", "h -1\r\n", "install size \"-1\" in header is not a number"},
      {"core-x", "h 1.0\r\n", "install size \"1.0\" in header is not a number"},
      {"core-x", "h 0x10\r\n", "install size \"0x10\" in header is not a number"},
      {"core-x", "h 9223372036854775808\r\n", "install size \"9223372036854775808\" in header is not a number"},
      {"core-x", "h 1_000\r\n", "install size \"1_000\" in header is not a number"},
      {"core-x", "ab\xC3\xA9 5\r\n", "hash \"ab\xC3\xA9\" in header is not printable ASCII"},
      {"core-x", "a\x7F" " 5\r\n", "hash \"a\\x7f\" in header is not printable ASCII"},
  };
  for (const auto& c : cases) {
    auto r = ParseRecord(c.id, c.bytes);
    ASSERT_FALSE(r.has_value()) << c.detail;
    EXPECT_TRUE(r.error().Is(ErrCorruptRecord));
    // The whole text is compared, so the quoting of odd bytes is checked too: byte 0x7F shows up
    // as the four characters \x7f.
    EXPECT_EQ(r.error().Text(), "corrupt component record: " + c.detail);
  }
}

TEST(ParseRecordTest, Sizes) {
  // "-0" is accepted because its value is 0, while "-1" fails in the table above. Leading zeros
  // are allowed, and the largest int64_t must still fit.
  struct Case {
    std::string size;
    int64_t want;
  } cases[] = {{"0", 0}, {"-0", 0}, {"007", 7}, {"9223372036854775807", INT64_MAX}};
  for (const auto& c : cases) {
    auto r = ParseRecord("core-x", "h " + c.size + "\r\n");
    ASSERT_TRUE(r.has_value()) << c.size << ": " << r.error().Text();
    EXPECT_EQ(r->InstallSize, c.want);
  }
}

TEST(ParseRecordTest, FileLinesAndWarnings) {
  auto r = ParseRecord("core-x",
                       "0a1B2c3D 1024 core-base dep_b\tNot-Checked\r\n"
                       "Data\\Games\\a.dat\r\n"
                       "\r\n"
                       "..\\evil\r\n"
                       "Data/b.txt \t\r\n"
                       ".\r\n"
                       "   \r\n"
                       "Data/b.txt\n");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->ID, "core-x");
  EXPECT_EQ(r->Hash, "0a1B2c3D");
  EXPECT_EQ(r->InstallSize, 1024);
  // A TAB separates words as well as a blank. Dependencies are stored unchecked: "Not-Checked" is
  // kept, although an upper-case letter makes a record's own ID invalid.
  EXPECT_EQ(r->Depends, (std::vector<std::string>{"core-base", "dep_b", "Not-Checked"}));
  // Duplicates stay and the order is that of the file; separators are turned into "/".
  EXPECT_EQ(r->Files, (std::vector<std::string>{"Data/Games/a.dat", "Data/b.txt", "Data/b.txt"}));
  // A bad path costs only its own line; the record stays usable. Line numbers include the header
  // and blank lines, which gives 4 and 6.
  ASSERT_EQ(r->Warnings.size(), 2u);
  EXPECT_TRUE(r->Warnings[0].starts_with("component record \"core-x\": skipped line 4: unsafe path: "))
      << r->Warnings[0];
  EXPECT_EQ(r->Warnings[1], "component record \"core-x\": skipped line 6: \".\" does not name a file");
}

TEST(ParseRecordTest, ByteOrderMarkAndCRLFReadLikePlain) {
  auto plain = ParseRecord("core-x", "h 5 a\nData/x\nData/y\n");
  // Same content with a byte-order mark, CR LF and "\" separators. Were the mark not dropped, it
  // would become part of the hash, and the record would be refused as not printable ASCII.
  auto dressed = ParseRecord("core-x", "\xEF\xBB\xBFh 5 a\r\nData\\x\r\nData\\y\r\n");
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(dressed.has_value());
  EXPECT_EQ(dressed->Hash, plain->Hash);
  EXPECT_EQ(dressed->InstallSize, plain->InstallSize);
  EXPECT_EQ(dressed->Depends, plain->Depends);
  EXPECT_EQ(dressed->Files, plain->Files);
  EXPECT_TRUE(dressed->Warnings.empty());
}

TEST(MarshalLegacyTest, ExactBytesAndRoundTrip) {
  Record r;
  r.ID = "core-x";
  // Mixed case must come back unchanged, and the size below needs more than 32 bits.
  r.Hash = "DEADbeef";
  r.InstallSize = 123456789012;
  r.Depends = {"core-base", "extra-a"};
  r.Files = {"Data/Games/a.dat", "Launcher/Marblewick.exe"};
  const std::string bytes = MarshalLegacy(r);
  // Paths are written with "\" although Files holds "/"; ParseRecord turns them back, which the
  // round trip below relies on.
  EXPECT_EQ(bytes, "DEADbeef 123456789012 core-base extra-a\r\nData\\Games\\a.dat\r\nLauncher\\Marblewick.exe\r\n");
  auto back = ParseRecord("core-x", bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Hash, r.Hash);
  EXPECT_EQ(back->InstallSize, r.InstallSize);
  EXPECT_EQ(back->Depends, r.Depends);
  EXPECT_EQ(back->Files, r.Files);
  EXPECT_TRUE(back->Warnings.empty());

  Record bare;
  bare.ID = "core-y";
  bare.Hash = "h";
  // With no dependencies there must be no blank after the size, and with no files the header line
  // is the whole record.
  EXPECT_EQ(MarshalLegacy(bare), "h 0\r\n");
}

TEST_F(StateTest, ReadRecordsSkipsAndReports) {
  // Names with a leading dot or a non-empty extension, folders and links are passed over silently.
  // Every other file is read as a record, and a bad ID or header puts it in Errors.
  const fs::path c = dir_ / "Components";
  writeFile(c / "core-a", "h1 10 core-b\r\nData\\a\r\n");
  writeFile(c / "core-b", "h2 0\r\n");
  // A valid name with a header of one word, so it is the contents that fail here.
  writeFile(c / "bad", "onlyhash\r\n");
  writeFile(c / "README", "hello\r\n");
  writeFile(c / "components.bak", "<list/>");
  writeFile(c / ".core-a.tmp-123", "h 0\r\n");
  writeFile(c / "core-c.old", "h 0\r\n");
  writeFile(c / "trailing.", "h 0\r\n");  // the extension is empty: still a record name, and not a valid ID
  fs::create_directories(c / ".mwcm/txn");
  fs::create_directories(c / "core-dir");
  // The link points at a good record and still yields neither a record nor an error.
  fs::create_symlink(c / "core-b", c / "core-link");

  RecordSet rs = ReadRecords(dir_.string());
  std::vector<std::string> ids;
  for (const auto& [id, r] : rs.Records) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"core-a", "core-b"}));
  EXPECT_EQ(rs.Records["core-a"].Files, std::vector<std::string>{"Data/a"});

  // Byte order puts upper case first: "README" comes before "bad".
  ASSERT_EQ(rs.Errors.size(), 3u);
  EXPECT_EQ(rs.Errors[0].ID, "README");
  EXPECT_EQ(rs.Errors[1].ID, "bad");
  EXPECT_EQ(rs.Errors[2].ID, "trailing.");
  const RecordError& readme = rs.Errors[0];
  EXPECT_EQ(readme.Path, (c / "README").string());
  EXPECT_EQ(readme.String(), "component record \"README\" (" + (c / "README").string() +
                                 "): corrupt component record: \"README\" is not a valid component ID");
  EXPECT_TRUE(readme.AsError().Is(ErrCorruptRecord));
  // The error form must keep Err as its cause, so both the kind and this very error can be found
  // in it.
  EXPECT_TRUE(readme.AsError().Is(readme.Err));
  EXPECT_TRUE(rs.Errors[1].Err.Is(ErrCorruptRecord));
}

TEST_F(StateTest, ReadRecordsOnlyNonRecordsGivesOneError) {
  const fs::path c = dir_ / "Components";
  writeFile(c / "components.bak", "<list/>");
  fs::create_directories(c / ".mwcm");
  fs::create_directories(c / "folder");
  writeFile(c / "README", "x");
  RecordSet rs = ReadRecords(dir_.string());
  EXPECT_TRUE(rs.Records.empty());
  // The backup, the private folder and the plain folder add nothing; a folder without one good
  // record is not itself an error.
  ASSERT_EQ(rs.Errors.size(), 1u);
  EXPECT_EQ(rs.Errors[0].ID, "README");
}

TEST_F(StateTest, ReadRecordsMissingOrUnlistable) {
  // The folder exists but has no Components: nothing is installed, which is a normal state and not
  // a failure.
  RecordSet none = ReadRecords(dir_.string());
  EXPECT_TRUE(none.Records.empty());
  EXPECT_TRUE(none.Errors.empty());

  // A missing root folder gives no error entry either.
  RecordSet noFolder = ReadRecords((dir_ / "missing").string());
  EXPECT_TRUE(noFolder.Records.empty());
  EXPECT_TRUE(noFolder.Errors.empty());

  // Now Components exists but cannot be listed. That must not look like an empty folder, so it
  // gives one entry whose ID is empty because it belongs to no single record.
  writeFile(dir_ / "Components", "not a folder");
  RecordSet bad = ReadRecords(dir_.string());
  EXPECT_TRUE(bad.Records.empty());
  ASSERT_EQ(bad.Errors.size(), 1u);
  EXPECT_EQ(bad.Errors[0].ID, "");
  EXPECT_TRUE(bad.Errors[0].Err.Text().starts_with("listing component records: ")) << bad.Errors[0].Err.Text();
}

TEST_F(StateTest, ReadRecordsDoesNotFollowALinkedComponentsFolder) {
  // The linked folder holds a good record, so following the link would show up as one entry in
  // Records.
  writeFile(dir_ / "outside/Components/core-a", "h 0\r\n");
  fs::create_directories(dir_ / "root");
  fs::create_symlink(dir_ / "outside/Components", dir_ / "root/Components");
  RecordSet rs = ReadRecords((dir_ / "root").string());
  EXPECT_TRUE(rs.Records.empty());
  // The refused link is reported and not mistaken for a missing folder.
  EXPECT_EQ(rs.Errors.size(), 1u);
}

TEST_F(StateTest, ReadRecordsSizeLimit) {
  const fs::path c = dir_ / "Components";
  // One byte past the limit, 67108865 bytes. The refusal concerns this record only; core-ok is
  // still read.
  sizedFile(c / "core-big", RecordLimit + 1);
  writeFile(c / "core-ok", "h 0\r\n");
  RecordSet rs = ReadRecords(dir_.string());
  EXPECT_EQ(rs.Records.size(), 1u);
  ASSERT_EQ(rs.Errors.size(), 1u);
  EXPECT_EQ(rs.Errors[0].ID, "core-big");
  EXPECT_EQ(rs.Errors[0].Err.Text(), (c / "core-big").string() + " is larger than 67108864 bytes");
}

TEST_F(StateTest, ReadRecordsListsEveryName) {
  const fs::path c = dir_ / "Components";
  writeFile(c / "core-a", "h 0\r\n");
  writeFile(c / "README", "x");
  fs::create_directories(c / ".mwcm");
  RecordSet rs = ReadRecords(dir_.string());
  ASSERT_TRUE(rs.Listing.has_value());
  // In byte order "." comes before "R" and "R" before "c". The folder and the broken README are
  // listed as well.
  EXPECT_EQ(*rs.Listing, (std::vector<std::string>{".mwcm", "README", "core-a"}));

  // No listing and an empty listing mean opposite things to RecordFinder: without one every ID may
  // exist, with an empty one none does. A root that cannot be opened gives the first, an opened
  // root without Components the second.
  RecordSet none = ReadRecords((dir_ / "Launcher").string());
  EXPECT_FALSE(none.Listing.has_value()) << "a folder that cannot be opened has no listing";
  fs::remove_all(c);
  RecordSet missing = ReadRecords(dir_.string());
  ASSERT_TRUE(missing.Listing.has_value());
  EXPECT_TRUE(missing.Listing->empty());
}

// What a listing says about opening Components/<id>: an ID may have a record
// when a listed name is the ID or differs from it in letter case only, and
// every ID may when a name is outside ASCII or the folder cannot be searched.
TEST_F(StateTest, RecordFinderFromListing) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // in Components
    std::vector<std::string> present, absent;
  };
  // The "probe" case takes the names .absent and .absent-. RecordFinder has to look up a name that
  // is not listed, because finding a file there would make every ID count as possible, and core-a
  // would no longer be ruled out.
  const std::vector<Case> cases = {
      {"exact names", {"core-a", "components.bak", "pkg-b.old"}, {"core-a"}, {"core-b", "components", "pkg-b", "pkg"}},
      {"other case", {"Core-B", "README", "PKG-x1"}, {"core-b", "readme", "pkg-x1"}, {"core-a", "pkg-x", "core-bb"}},
      {"prefix is not a match", {"core-ab"}, {"core-ab"}, {"core-a", "core-abc", "core"}},
      // Longer than the eight bytes folded together; the neighbours of the
      // letters in ASCII (@ [ ` {) are no letters.
      {"long names in other case",
       {"Core-Games-ARCADE_9", "ABCDEFG@", "ABCDEFGHIJ[", "zyxwvuts"},
       {"core-games-arcade_9", "CORE-GAMES-arcade_9", "abcdefg@", "abcdefghij[", "ZYXWVUTS"},
       {"core-games-arcade_8", "abcdefg`", "abcdefghij{", "core-games-arcade_9x"}},
      {"a name outside ASCII", {"core-a", "\xE2\x84\xAA"}, {"core-a", "k", "pkg-z"}, {}},
      {"a file named like the probe", {".absent", ".absent-"}, {}, {"core-a"}},
      {"nothing listed", {}, {}, {"core-a"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Names left from the case before would be listed again and spoil the absent checks.
    fs::remove_all(dir_ / "Components");
    fs::create_directories(dir_ / "Components");
    for (const std::string& f : tc.files) writeFile(dir_ / "Components" / f, "h 0\r\n");
    auto root = platform::Root::Open(dir_.string());
    ASSERT_TRUE(root);
    // The listing and the finder use the same opened root, so both speak of the same folder.
    const RecordFinder finder(*root, ReadRecords(*root).Listing);
    for (const std::string& id : tc.present) EXPECT_TRUE(finder.MayExist(id)) << id;
    for (const std::string& id : tc.absent) EXPECT_FALSE(finder.MayExist(id)) << id;
  }
}

TEST_F(StateTest, RecordFinderWithoutUsableListingOpensEveryRecord) {
  // The root stays open while its contents change: Components is missing for the first two checks
  // and a plain file for the third.
  auto root = platform::Root::Open(dir_.string());
  ASSERT_TRUE(root);
  // No listing at all.
  EXPECT_TRUE(RecordFinder(*root, std::nullopt).MayExist("core-a"));
  // No Components folder: nothing can be opened there.
  EXPECT_FALSE(RecordFinder(*root, std::vector<std::string>{}).MayExist("core-a"));
  // Listed, but by now no longer a folder: opening fails otherwise than with
  // "does not exist", so each record is opened as before.
  writeFile(dir_ / "Components", "a file");
  EXPECT_TRUE(RecordFinder(*root, std::vector<std::string>{"core-b"}).MayExist("core-a"));
}

// A head that never ends within the size limit is refused, while one whose
// blank comes early is read however large the rest of the file is.
TEST_F(StateTest, ReadRecordHeadStopsAtTheSizeLimit) {
  const fs::path c = dir_ / "Components";
  // Only zeros, so neither a blank nor a line end comes before the limit is passed.
  sizedFile(c / "core-big", RecordLimit + 1);
  writeFile(c / "core-long", "abcdefgh 1\r\n");
  // The file grows to the same size, but its first blank stays at byte 9, so reading can stop
  // there.
  fs::resize_file(c / "core-long", RecordLimit + 1);
  auto root = platform::Root::Open(dir_.string());
  ASSERT_TRUE(root);

  auto big = ReadRecordHead(*root, "core-big", 8);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(platform::ErrTooLarge));

  // keep limits what is stored and not how far is read: the word has eight bytes, four are
  // returned, and the blank after the eighth is still seen.
  auto head = ReadRecordHead(*root, "core-long", 4);
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->Word, "abcd");
  EXPECT_TRUE(head->Blank);

  auto missing = ReadRecordHead(*root, "core-none", 4);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(platform::ErrNotExist));
}

// ReadRecords keeps each record's head, so that its status needs no second
// read: it must be what ReadRecordHead finds in the file, broken records too.
TEST_F(StateTest, ReadRecordsKeepsTheHeadThatReadRecordHeadFinds) {
  // The entries are chosen for the ways a first word can end or be missing. Nothing here states
  // the expected head; the test only demands that both ways of getting it agree.
  const std::vector<std::string> files = {
      "abcdef01 10\r\nData\\a\r\n",  // a record
      "\xEF\xBB\xBF" "abcdef01 10\r\n",  // after a byte-order mark
      "\xEF\xBB",                     // only part of a mark
      "ab",
      "",
      "abcdef01\r\n x\r\n",           // no blank on the first line
      "abcdef01",                     // nor a line end
      "\n abc",
      " abc 1\r\n",
      "abc\tdef 1\r\n",               // a TAB is no blank here
      "not a record at all",          // broken, still read
  };
  fs::create_directories(dir_ / "Components");
  // The names core-f0 to core-f10 have no extension, so each file is taken for a record and read,
  // whatever it contains.
  for (size_t i = 0; i < files.size(); ++i) writeFile(dir_ / "Components" / ("core-f" + std::to_string(i)), files[i]);
  auto root = platform::Root::Open(dir_.string());
  ASSERT_TRUE(root);
  const RecordSet rs = ReadRecords(*root);
  ASSERT_EQ(rs.Heads.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string id = "core-f" + std::to_string(i);
    SCOPED_TRACE(base::Quote(files[i]));
    auto it = rs.Heads.find(id);
    ASSERT_NE(it, rs.Heads.end());
    // 64 is more than the longest first word above. A smaller keep could cut the word, while Heads
    // holds the whole of it, and the two would differ for that reason alone.
    auto read = ReadRecordHead(*root, id, 64);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(it->second.Word, read->Word);
    EXPECT_EQ(it->second.Blank, read->Blank);
  }
}

// ---- Private folder and offline copy -----------------------------------------

TEST_F(StateTest, PrivateDir) {
  // dir_ starts empty, so Components has to be created along with .mwcm.
  auto p = PrivateDir(dir_.string());
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(*p, (dir_ / "Components/.mwcm").string());
  EXPECT_TRUE(fs::is_directory(*p));
  // A folder that is already there counts as success, so callers may ask for it each time.
  auto again = PrivateDir(dir_.string());
  ASSERT_TRUE(again.has_value());

  const fs::path other = dir_ / "other";
  // A file in the place of Components blocks the folder below it, and the error names the full
  // path that was to be created.
  writeFile(other / "Components", "file");
  auto bad = PrivateDir(other.string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("creating " + (other / "Components/.mwcm").string() + ": "))
      << bad.error().Text();
}

TEST_F(StateTest, BackupManifest) {
  auto missing = ReadBackupManifest(dir_.string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(platform::ErrNotExist));

  // Components does not exist yet; the write creates it.
  ASSERT_FALSE(WriteBackupManifest(dir_.string(), "<list url=\"x\"/>\r\n"));
  EXPECT_EQ(readFile(dir_ / "Components/components.bak"), "<list url=\"x\"/>\r\n");
  auto back = ReadBackupManifest(dir_.string());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "<list url=\"x\"/>\r\n");
  EXPECT_EQ(names(dir_ / "Components"), std::vector<std::string>{"components.bak"});

  // As with the settings file, the limit itself is allowed: 4194304 bytes are read and 4194305
  // refused.
  sizedFile(dir_ / "Components/components.bak", BackupManifestLimit);
  EXPECT_TRUE(ReadBackupManifest(dir_.string()).has_value());
  sizedFile(dir_ / "Components/components.bak", BackupManifestLimit + 1);
  auto big = ReadBackupManifest(dir_.string());
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), (dir_ / "Components/components.bak").string() + " is larger than 4194304 bytes");
}

TEST_F(StateTest, BackupManifestNeverWritesThroughALink) {
  fs::create_directories(dir_ / "outside");
  fs::create_directories(dir_ / "root");
  // The link leads to a real, writable folder, so a write by plain path would succeed there and
  // leave a file behind.
  fs::create_symlink(dir_ / "outside", dir_ / "root/Components");
  // An Error converts to true when it holds a failure, so this expects the write to be refused.
  EXPECT_TRUE(WriteBackupManifest((dir_ / "root").string(), "<list/>"));
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  EXPECT_FALSE(ReadBackupManifest((dir_ / "root").string()).has_value());
}

// ---- Atomic write ------------------------------------------------------------

TEST_F(StateTest, WriteFileAtomicReplaces) {
  const fs::path target = dir_ / "f.txt";
  writeFile(target, "old contents");
  // The old mode differs from the one requested, so the check below shows that the new file gets
  // the argument's mode and does not inherit that of the file it replaces.
  chmod(target.c_str(), 0600);
  ASSERT_FALSE(WriteFileAtomic(target.string(), "new", 0644));
  EXPECT_EQ(readFile(target), "new");
  struct stat st{};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"f.txt"});

  // The target need not exist, and empty contents still create a file.
  ASSERT_FALSE(WriteFileAtomic((dir_ / "fresh").string(), "", 0644));
  EXPECT_EQ(readFile(dir_ / "fresh"), "");
}

TEST_F(StateTest, WriteFileAtomicIntoMissingFolder) {
  base::Error err = WriteFileAtomic((dir_ / "nope/f.txt").string(), "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(platform::ErrNotExist)) << err.Text();
  // The missing folder is not created for the caller, and nothing is left beside it.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(StateTest, WriteFileAtomicFailedRenameKeepsTarget) {
  // A non-empty folder cannot be replaced by a file.
  writeFile(dir_ / "t/inner", "keep");
  base::Error err = WriteFileAtomic((dir_ / "t").string(), "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(readFile(dir_ / "t/inner"), "keep");
  // The temporary file was made beside the target, so its removal after the failed rename shows in
  // this listing.
  EXPECT_EQ(names(dir_), std::vector<std::string>{"t"});
}

TEST_F(StateTest, WriteFileAtomicCleansUpBeforeRenameFailure) {
  writeFile(dir_ / "Components/components.bak", "old");
  std::string seen;
  platform::Seams seams;
  // Called once the temporary file is complete; the returned error stops the write before the
  // target is touched. The other arguments of the test stay real, so the cleanup seen below is the
  // ordinary one.
  seams.Rename = [&](std::string_view tmp, std::string_view to) {
    // Copied into a string because the view need not outlive the call, and it is checked after the
    // write has returned.
    seen = tmp;
    EXPECT_EQ(to, "Components/components.bak");
    // The name is relative to the root, so dir_ goes in front. The new bytes must already be
    // readable before the rename.
    EXPECT_EQ(readFile(dir_ / tmp), "new");
    return base::Error::New("injected");
  };
  auto root = platform::Root::Open(dir_.string());
  ASSERT_TRUE(root.has_value());
  base::Error err = WriteFileAtomic(*root, "Components/components.bak", "new", 0644, seams);
  ASSERT_TRUE(err);
  // The seam's error comes back as it is, with no text added.
  EXPECT_EQ(err.Text(), "injected");
  ASSERT_TRUE(seen.starts_with("Components/.components.bak.tmp-")) << seen;
  const std::string suffix = seen.substr(std::string("Components/.components.bak.tmp-").size());
  ASSERT_FALSE(suffix.empty());
  // The random part is decimal digits only.
  EXPECT_TRUE(std::all_of(suffix.begin(), suffix.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) << seen;
  EXPECT_EQ(readFile(dir_ / "Components/components.bak"), "old");
  EXPECT_EQ(names(dir_ / "Components"), std::vector<std::string>{"components.bak"});
}

TEST_F(StateTest, WriteFileAtomicKilledBeforeRenameLeavesOldFile) {
  const fs::path target = dir_ / "mwcm.cfg";
  writeFile(target, "old\r\nhttps://old\r\n");
  // The child reports through this pipe that it has reached the rename, so the parent needs no
  // guess at the timing.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    platform::Seams seams;
    // Sends one byte and then waits for good, which holds the child after the write and before the
    // rename.
    seams.Rename = [&](std::string_view, std::string_view) {
      (void)!write(ready[1], "x", 1);
      // pause returns after a handled signal, hence the loop. The return below is not reached but
      // gives the lambda its result type.
      for (;;) pause();
      return base::Error();
    };
    (void)SaveConfig(dir_.string(), Config{.RootRaw = "new", .Source = "https://new"}, seams);
    // Reached only when the save returns without stopping in the seam. _exit skips destructors and
    // gtest's own exit work, so the child cannot remove the directory that the parent still uses.
    _exit(0);
  }
  // With the parent's write end closed, a child that exits early makes the read below return 0 and
  // fail the test; otherwise the read would wait forever.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);  // the child is between write and rename
  close(ready[0]);
  // The new bytes are complete in the temporary file before the target changes.
  std::vector<std::string> during = names(dir_);
  // The old target and the temporary file exist side by side at this moment.
  ASSERT_EQ(during.size(), 2u);
  EXPECT_TRUE(during[0].starts_with(".mwcm.cfg.tmp-")) << during[0];
  EXPECT_EQ(readFile(dir_ / during[0]), "new\r\nhttps://new\r\n");

  // SIGKILL cannot be caught, so none of the child's cleanup runs, much as in a sudden crash of
  // the program.
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(readFile(target), "old\r\nhttps://old\r\n");
  // Loading goes by the exact file name, so the leftover temporary file has no effect and the old
  // settings are read.
  auto cfg = LoadConfig(dir_);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->RootRaw, "old");
}

}  // namespace
}  // namespace mw::state
