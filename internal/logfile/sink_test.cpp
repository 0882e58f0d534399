/*
 * Drives a Sink through real files in a temporary folder and compares what ends up on disk with
 * what was written. The tests follow a line along its path: held in memory while no file is open,
 * put at the front of the file by a successful Open, then written straight through until Close
 * starts the holding again. Others cover rotation, failed opens, links, file modes and concurrent
 * writers. An Error is true when it holds a fault, so ASSERT_FALSE(sink.Open(...)) demands
 * success.
 */
#include "logfile/sink.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "base/logger.hpp"
#include "platform/fs.hpp"
#include "testsupport/files.hpp"

namespace mw::logfile {
namespace {

namespace fs = std::filesystem;
using mw::testing::OpenFiles;
using mw::testing::ReadFileRaw;
using mw::testing::TempDir;
using mw::testing::WriteFileRaw;

// A line of exactly n bytes (n >= 2) that names its number.
std::string lineOf(size_t n, int number) {
  std::string s = "line " + std::to_string(number) + " ";
  s.resize(n - 1, 'x');
  s += '\n';
  return s;
}

TEST(SinkTest, EarlyBufferKeepsTheFirst256KiB) {
  TempDir tmp;
  Sink sink;
  std::string kept;
  for (int i = 0; i < 300; ++i) {  // 300 KiB in lines of 1 KiB
    const std::string line = lineOf(1024, i);
    sink.Write(line);
    if (i < 256) kept += line;
  }
  ASSERT_EQ(kept.size(), kEarlyLimit);
  const std::string path = tmp / "Logs/mwcm.log";
  ASSERT_FALSE(sink.Open(path));
  EXPECT_EQ(ReadFileRaw(path), kept);
}

// A dropped line must leave the buffer as it was. The fill leaves 10 bytes free: the 100-byte line
// is refused, yet the 10-byte line after it still goes in and brings the total to exactly
// kEarlyLimit.
TEST(SinkTest, ALineThatDoesNotFitDoesNotKeepShorterOnesOut) {
  TempDir tmp;
  Sink sink;
  const std::string fill(kEarlyLimit - 10, 'f');
  sink.Write(fill);
  sink.Write(lineOf(100, 1));   // does not fit: dropped whole
  sink.Write(lineOf(10, 2));    // fits exactly
  sink.Write("z");              // the buffer is full now
  const std::string path = tmp / "a.log";
  ASSERT_FALSE(sink.Open(path));
  EXPECT_EQ(ReadFileRaw(path), fill + lineOf(10, 2));
}

// The limit itself already rotates; one byte less does not. Held lines belong in the new file,
// never in the one moved aside.
TEST(SinkTest, RotatesAtFiveMiB) {
  struct Case {
    uint64_t size;
    bool rotates;
  } cases[] = {{kRotateSize, true}, {kRotateSize + 1, true}, {kRotateSize - 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir tmp;
    const std::string path = tmp / "manager.log";
    const std::string old(c.size, 'o');
    WriteFileRaw(path, old);
    // An earlier ".1" is there in each case: rotation has to replace it, and an open without
    // rotation has to leave it alone.
    WriteFileRaw(path + ".1", "older generation");
    Sink sink;
    sink.Write("held\n");
    ASSERT_FALSE(sink.Open(path));
    sink.Write("after\n");
    if (c.rotates) {
      EXPECT_EQ(ReadFileRaw(path), "held\nafter\n");
      EXPECT_EQ(fs::file_size(path + ".1"), c.size);
    } else {
      // "held\n" and "after\n" add 5 + 6 = 11 bytes behind the old contents.
      EXPECT_EQ(fs::file_size(path), c.size + 11);
      EXPECT_EQ(ReadFileRaw(path).substr(c.size), "held\nafter\n");
      EXPECT_EQ(ReadFileRaw(path + ".1"), "older generation");
    }
  }
}

// The size is looked at only when a file is really opened. A second Open of the current path must
// not rotate, although the file holds 5 + 5242880 bytes by then.
TEST(SinkTest, OpeningTheOpenPathAgainChangesNothing) {
  TempDir tmp;
  const std::string path = tmp / "x.log";
  Sink sink;
  sink.Write("held\n");
  ASSERT_FALSE(sink.Open(path));
  sink.Write(std::string(kRotateSize, 'a'));  // now large enough to rotate
  ASSERT_FALSE(sink.Open(path));
  sink.Write("more\n");
  EXPECT_FALSE(fs::exists(path + ".1"));
  const std::string got = ReadFileRaw(path);
  EXPECT_EQ(got.size(), 5 + kRotateSize + 5);
  EXPECT_EQ(got.substr(0, 5), "held\n");
  EXPECT_EQ(got.substr(got.size() - 5), "more\n");
}

// Held lines may be let go only once a file has taken them. Two opens fail in different ways, a
// line is added in between, and the third open must still deliver both in order.
TEST(SinkTest, FailedOpenKeepsTheHeldLines) {
  TempDir tmp;
  WriteFileRaw(tmp / "file", "");
  Sink sink;
  sink.Write("one\n");
  base::Error err = sink.Open(tmp / "file/Logs/mwcm.log");  // a file stands where the folder would go
  ASSERT_TRUE(err);
  // The message names the path component that is in the way, not the whole folder asked for.
  EXPECT_EQ(err.Text(), "mkdir " + (tmp / "file") + ": Not a directory");
  fs::create_directory(tmp / "dir.log");
  EXPECT_TRUE(sink.Open(tmp / "dir.log"));  // the file itself cannot be opened
  sink.Write("two\n");
  const std::string path = tmp / "ok/mwcm.log";
  ASSERT_FALSE(sink.Open(path));
  EXPECT_EQ(ReadFileRaw(path), "one\ntwo\n");
}

// The current file must stay in use until the new one is open, or a mistaken path would end
// logging to a file that works.
TEST(SinkTest, FailedOpenKeepsThePreviousFile) {
  TempDir tmp;
  const std::string path = tmp / "a.log";
  Sink sink;
  ASSERT_FALSE(sink.Open(path));
  WriteFileRaw(tmp / "file", "");
  EXPECT_TRUE(sink.Open(tmp / "file/b.log"));
  sink.Write("still here\n");
  EXPECT_EQ(ReadFileRaw(path), "still here\n");
}

TEST(SinkTest, CloseThenOpenAppendsToTheSameFile) {
  TempDir tmp;
  const std::string path = tmp / "Logs/mwcm.log";
  Sink sink;
  EXPECT_FALSE(sink.Close());  // nothing open
  sink.Write("held\n");
  ASSERT_FALSE(sink.Open(path));
  sink.Write("first\n");
  EXPECT_FALSE(sink.Close());
  sink.Write("while closed\n");
  // The line written while closed is not in the file yet; the next Open puts it between "first"
  // and "second".
  EXPECT_EQ(ReadFileRaw(path), "held\nfirst\n");
  ASSERT_FALSE(sink.Open(path));
  sink.Write("second\n");
  EXPECT_EQ(ReadFileRaw(path), "held\nfirst\nwhile closed\nsecond\n");
}

TEST(SinkTest, SwitchingFilesClosesTheOldOne) {
  TempDir tmp;
  const std::string a = tmp / "a.log", b = tmp / "b.log";
  Sink sink;
  ASSERT_FALSE(sink.Open(a));
  EXPECT_EQ(OpenFiles().count(a), 1u);
  ASSERT_FALSE(sink.Open(b));
  sink.Write("to b\n");
  // The contents alone could not show that the old file is still held open.
  EXPECT_EQ(OpenFiles().count(a), 0u);
  EXPECT_EQ(OpenFiles().count(b), 1u);
  EXPECT_EQ(ReadFileRaw(a), "");
  EXPECT_EQ(ReadFileRaw(b), "to b\n");
  EXPECT_FALSE(sink.Close());
  EXPECT_EQ(OpenFiles().count(b), 0u);
}

TEST(SinkTest, WritesAfterCloseAreBoundedAgain) {
  TempDir tmp;
  const std::string path = tmp / "a.log";
  Sink sink;
  ASSERT_FALSE(sink.Open(path));
  ASSERT_FALSE(sink.Close());
  // One byte more than an empty buffer takes, so it is dropped whole and the short line after it
  // is kept.
  sink.Write(std::string(kEarlyLimit + 1, 'x'));
  sink.Write("fits\n");
  ASSERT_FALSE(sink.Open(path));
  EXPECT_EQ(ReadFileRaw(path), "fits\n");
}

TEST(SinkTest, CreatesFoldersAndFileWithTheirModes) {
  TempDir tmp;
  // The umask belongs to the whole process and affects the modes checked below. It is put back
  // before the first ASSERT, which could leave the test early.
  const mode_t old = ::umask(022);
  const std::string path = tmp / "a/b/Logs/mwcm.log";
  Sink sink;
  base::Error err = sink.Open(path);
  ::umask(old);
  ASSERT_FALSE(err) << err.Text();
  struct stat st{};
  ASSERT_EQ(::stat((tmp / "a/b").c_str(), &st), 0);
  // The mask removes the file type bits and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((tmp / "a/b/Logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Open must fail rather than append to the link's target, and the held line must survive for the
// next file.
TEST(SinkTest, ALinkInPlaceOfTheLogFileIsNotFollowed) {
  TempDir tmp;
  WriteFileRaw(tmp / "other.txt", "keep");
  fs::create_directory(tmp / "Logs");
  fs::create_symlink(tmp / "other.txt", tmp / "Logs/mwcm.log");
  Sink sink;
  sink.Write("held\n");
  EXPECT_TRUE(sink.Open(tmp / "Logs/mwcm.log"));
  EXPECT_EQ(ReadFileRaw(tmp / "other.txt"), "keep");
  ASSERT_FALSE(sink.Open(tmp / "Logs/other.log"));
  EXPECT_EQ(ReadFileRaw(tmp / "Logs/other.log"), "held\n");
}

TEST(SinkTest, BelowARootNoLinkIsFollowed) {
  TempDir tmp;
  const std::string root = tmp / "Marblewick";
  fs::create_directories(tmp / "outside");
  fs::create_directories(root);
  fs::create_directory_symlink(tmp / "outside", root + "/Logs");  // a planted Logs folder
  Sink sink;
  sink.Write("held\n");
  EXPECT_TRUE(sink.Open(root, "Logs/mwcm.log"));
  // An empty folder shows that the refused Open did not even create a file behind the link.
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));

  // Without the link: the folder is made, held lines land, rotation works.
  fs::remove(root + "/Logs");
  ASSERT_FALSE(sink.Open(root, "Logs/mwcm.log"));
  sink.Write("after\n");
  EXPECT_EQ(ReadFileRaw(root + "/Logs/mwcm.log"), "held\nafter\n");
  ASSERT_FALSE(sink.Open(root, "Logs/mwcm.log"));  // the open path again: nothing happens
  // Needed before the file is replaced: with the path still open, the next Open would do nothing
  // and not rotate.
  ASSERT_FALSE(sink.Close());
  WriteFileRaw(root + "/Logs/mwcm.log", std::string(kRotateSize, 'o'));
  ASSERT_FALSE(sink.Open(root, "Logs/mwcm.log"));
  sink.Write("new\n");
  EXPECT_EQ(ReadFileRaw(root + "/Logs/mwcm.log"), "new\n");
  EXPECT_EQ(fs::file_size(root + "/Logs/mwcm.log.1"), kRotateSize);
}

// Open runs while four threads write, so some lines may pass through memory and others go directly
// to the file. Together they take under 13 KB, far below kEarlyLimit, so none may be missing
// however the threads are timed.
TEST(SinkTest, LinesFromManyTasksStayWholeAndHeldOnesComeFirst) {
  TempDir tmp;
  const std::string path = tmp / "a.log";
  Sink sink;
  constexpr int kTasks = 4, kLines = 200;
  for (int i = 0; i < 10; ++i) sink.Write("early " + std::to_string(i) + "\n");
  // Declared after sink, so a failed ASSERT still joins the threads before the sink they use is
  // destroyed.
  std::vector<std::jthread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&sink, t] {
      for (int i = 0; i < kLines; ++i) sink.Write("task " + std::to_string(t) + " line " + std::to_string(i) + "\n");
    });
  }
  ASSERT_FALSE(sink.Open(path));
  tasks.clear();  // joins
  const std::string got = ReadFileRaw(path);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(got.substr(start, nl - start));
  }
  // Equal only when the file ends with a line break, so no partial line is left over.
  EXPECT_EQ(start, got.size());
  ASSERT_EQ(lines.size(), 10u + kTasks * kLines);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(lines[i], "early " + std::to_string(i));
  std::set<std::string> seen(lines.begin(), lines.end());
  // With the count of 810 lines above, this rules out duplicates; the look-ups below then show
  // that each expected line is there unbroken.
  EXPECT_EQ(seen.size(), lines.size());
  for (int t = 0; t < kTasks; ++t) {
    for (int i = 0; i < kLines; ++i) EXPECT_TRUE(seen.count("task " + std::to_string(t) + " line " + std::to_string(i)));
  }
}

TEST(SinkTest, LoggedValuesAreQuotedOnlyWhenNeeded) {
  TempDir tmp;
  auto sink = std::make_shared<Sink>();
  base::Logger log(sink, base::Level::Info);
  log.Info("folder opened", {{"path", R"(C:\Games\Marblewick)"},
                             {"dir", R"(C:\Program Files\Marblewick)"},
                             {"plain", "value"}});
  const std::string path = tmp / "m.log";
  ASSERT_FALSE(sink->Open(path));
  const std::string got = ReadFileRaw(path);
  // MatchesRegex has to match the whole text, so exactly one line may be there. In the pattern
  // "\\" stands for one backslash: the unquoted path keeps single ones, the quoted dir has them
  // doubled.
  EXPECT_THAT(got, ::testing::MatchesRegex(
                       R"(time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2}))"
                       R"( level=INFO msg="folder opened" path=C:\\Games\\Marblewick)"
                       R"( dir="C:\\\\Program Files\\\\Marblewick" plain=value)"
                       "\n"));

  // A space, "=", a quote, a control character or an empty value calls for quotes; a backslash or
  // a non-ASCII letter alone does not. Backslashes are doubled only inside quotes.
  struct {
    const char *in, *want;
  } values[] = {
      {"folder opened", R"("folder opened")"},
      {R"(C:\Games\Marblewick)", R"(C:\Games\Marblewick)"},
      {R"(C:\Program Files\Marblewick)", R"("C:\\Program Files\\Marblewick")"},
      {"", R"("")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"tab\there", R"("tab\there")"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& v : values) EXPECT_EQ(base::Logger::FormatValue(v.in), v.want) << v.in;
}

}  // namespace
}  // namespace mw::logfile
