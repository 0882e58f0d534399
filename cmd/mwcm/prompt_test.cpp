// The console's hooks, questions and plan text, the record header reading of
// list and info, and the date of info, each driven in-process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app.hpp"
#include "testsupport/env.hpp"
#include "testsupport/files.hpp"

namespace mw::mwcm {
namespace {

using namespace std::chrono_literals;

// Builds an app on string streams and a clock set by hand. The streams and errW stand before a
// because its constructor takes their addresses. The clock's lambda holds this as well, so a
// harness must not be copied or moved.
struct harness {
  std::istringstream in;
  std::ostringstream out, err;
  lockedWriter errW{err};
  app a;
  // Time stands still until a test assigns t.
  base::Clock::time_point t = base::Clock::time_point() + 1000h;
  explicit harness(const std::string& input = "", bool tty = true)
      : in(input), a(env{.stdIn = &in, .stdOut = &out, .stdErr = &errW, .stdinTTY = tty, .managerDir = ""}) {
    a.cmd = "download";
    a.now = [this] { return t; };
  }
};

// id must outlive the component (the tests pass literals).
manifest::Component comp(std::string_view id, int64_t download, int64_t install) {
  manifest::Component c;
  c.ID = id;
  c.DownloadSize = download;
  c.InstallSize = install;
  return c;
}

engine::Event ev(engine::EventKind kind, std::string id = "") {
  engine::Event e;
  e.Kind = kind;
  e.ID = std::move(id);
  return e;
}

// ---- Progress -----------------------------------------------------------------

TEST(MwcmProgress, LinesAndThrottle) {
  harness h;
  // The total is 1000 + 3000 = 4000 bytes, shown as 3.9KB. The 500 of c are left out because it
  // has no archive; with them the lines would say 4.4KB.
  const auto a = comp("a", 1000, 10), b = comp("b", 3000, 10), noArchive = comp("c", 500, 0);
  plan::Plan p;
  p.Install = {&a, &noArchive};
  p.Update = {&b};
  // Creating the hooks starts the three-second interval, so the first "Downloaded" line is due at
  // t0 + 3 s and not at the first event.
  engine::Hooks hk = h.a.hooks(p);
  const auto t0 = h.t;
  // The time is counted from t0, not from the previous event.
  auto progress = [&](std::string id, int64_t done, std::chrono::milliseconds at) {
    h.t = t0 + at;
    engine::Event e = ev(engine::EventProgress, std::move(id));
    e.Done = done;
    hk.Progress(e);
  };
  hk.Progress(ev(engine::EventDownload, "a"));
  // No line appears, but the 100 bytes are remembered for the next sum.
  progress("a", 100, 1000ms);  // too soon after the hooks were made
  // Exactly three seconds is enough, as the hook compares with less-than. The sum is 100 + 200 =
  // 300.
  progress("b", 200, 3000ms);  // both downloads counted
  // 2999 ms after the last line, one short of the interval.
  progress("a", 500, 5999ms);  // too soon after the last line
  // Done is a running figure per download, so 600 replaces the earlier 100 and 500: 600 + 200 =
  // 800.
  progress("a", 600, 6000ms);
  engine::Event retry = ev(engine::EventRetry, "b");
  retry.Attempt = 2;
  // Waits are shown in whole seconds: 1.4 s reads as 1s, and 90.4 s below as 1m30s. Retry lines
  // are not held back by the interval.
  retry.Wait = 1400ms;
  retry.Err = base::Error::New("connection reset");
  hk.Progress(retry);
  retry.Attempt = 3;
  retry.Wait = 90s + 400ms;
  retry.Err = base::Error::New("timeout");
  hk.Progress(retry);
  hk.Progress(ev(engine::EventExtract, "a"));
  hk.Progress(ev(engine::EventApply));
  // A kind without a case of its own writes nothing.
  hk.Progress(ev(static_cast<engine::EventKind>(9), "z"));
  EXPECT_EQ(h.err.str(),
            "Downloading a...\r\n"
            "Downloaded 300.0B of 3.9KB\r\n"
            "Downloaded 800.0B of 3.9KB\r\n"
            "Retrying b in 1s (attempt 2 failed: connection reset)\r\n"
            "Retrying b in 1m30s (attempt 3 failed: timeout)\r\n"
            "Extracting a...\r\n"
            "Applying changes...\r\n");
  // Progress goes to the error stream, which leaves standard output to the plan and the result.
  EXPECT_EQ(h.out.str(), "");
}

// ---- After a failed download ------------------------------------------------------

TEST(MwcmOnError, Answers) {
  struct errCase {
    std::string input;
    engine::Decision want;
    // How often the question must appear; each unusable answer adds one.
    size_t prompts;
  };
  // Answers are trimmed and their letter case is ignored. Input that ends means abort, yet text on
  // a last line without a line end is still read: "x" is refused, the question returns, and the
  // second read finds the end, hence two prompts. In the last case "sk" is no short form of skip,
  // and the unfinished "retry" counts.
  const std::vector<errCase> cases = {
      {"r\n", engine::DecisionRetry, 1},      {"Retry\n", engine::DecisionRetry, 1},
      {"RETRY\n", engine::DecisionRetry, 1},  {"  s  \n", engine::DecisionSkip, 1},
      {"x\nskip\n", engine::DecisionSkip, 2}, {"\n\na\n", engine::DecisionAbort, 3},
      {"ABORT\n", engine::DecisionAbort, 1},  {"", engine::DecisionAbort, 1},
      {"x", engine::DecisionAbort, 2},        {"sk\nretry", engine::DecisionRetry, 2},
  };
  const std::string question = "[r]etry, [s]kip core-a, or [a]bort? ";
  for (const errCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    harness h(c.input);
    // A temporary plan is enough, because hooks reads it while it runs and its lambdas keep
    // nothing that points into it.
    engine::Hooks hk = h.a.hooks(plan::Plan{});
    EXPECT_EQ(hk.OnError(base::Context::Background(), "core-a", base::Error::New("download core-a: 404")), c.want);
    // The error is printed once, ahead of the loop; just the question repeats.
    std::string want = "download: download core-a: 404\r\n";
    for (size_t i = 0; i < c.prompts; i++) want += question;
    EXPECT_EQ(h.err.str(), want);
    EXPECT_EQ(h.out.str(), "");
  }
}

TEST(MwcmOnError, NoConsoleOrCancelledAbortsWithoutAsking) {
  // The waiting "r" would give retry if it were read, so an abort shows that the input was left
  // alone.
  harness noConsole("r\n", false);
  engine::Hooks hk = noConsole.a.hooks(plan::Plan{});
  EXPECT_EQ(hk.OnError(base::Context::Background(), "a", base::Error::New("boom")), engine::DecisionAbort);
  EXPECT_EQ(noConsole.err.str(), "download: boom\r\n");

  // Here there is a console, but the context is done before the loop begins. The error is still
  // printed, the question is not.
  harness cancelled("r\n", true);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel(base::Error());
  hk = cancelled.a.hooks(plan::Plan{});
  EXPECT_EQ(hk.OnError(ctx, "a", base::Error::New("boom")), engine::DecisionAbort);
  EXPECT_EQ(cancelled.err.str(), "download: boom\r\n");
}

// ---- A file in use -------------------------------------------------------------------

TEST(MwcmOnLocked, ConsoleAnswers) {
  struct lockedCase {
    std::string input;
    bool want;
  };
  // Unlike the question after a failed download, this one is asked once per call: whatever is not
  // "a" or "abort" means try again, even "ab" or "x". An empty input gives up, while "again"
  // without a line end is a normal answer.
  const std::vector<lockedCase> cases = {
      {"\n", true}, {"x\n", true}, {"ab\n", true}, {"a\n", false}, {"A\n", false},
      {" Abort \n", false}, {"", false}, {"again", true},
  };
  // The question carries no command name in front and no line end behind, so the answer is typed
  // on the same line.
  const std::string question =
      "Launcher/game.exe is in use or not writable. Close Marblewick and any program using it; if Marblewick is "
      "installed under Program Files, run the manager as administrator. Then press Enter to try again (or type a "
      "and Enter to abort): ";
  for (const lockedCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    harness h(c.input);
    engine::Hooks hk = h.a.hooks(plan::Plan{});
    EXPECT_EQ(hk.OnLocked(base::Context::Background(), "Launcher/game.exe"), c.want);
    EXPECT_EQ(h.err.str(), question);
  }
}

TEST(MwcmOnLocked, NoConsoleWaitsAMinutePerPath) {
  harness h("", false);
  // One set of hooks for the whole test: the time of a path's first report is kept in the state
  // these lambdas share, and new hooks would start the minute over.
  engine::Hooks hk = h.a.hooks(plan::Plan{});
  const auto t0 = h.t;
  const base::Context bg = base::Context::Background();
  // Stands for the engine asking again at a given second after t0.
  auto at = [&](std::chrono::seconds s, const std::string& path) {
    h.t = t0 + s;
    return hk.OnLocked(bg, path);
  };
  EXPECT_TRUE(at(0s, "a.dll"));
  EXPECT_TRUE(at(30s, "a.dll"));
  // The second path starts its own minute here, so its limit is at 100 s and not at 60 s.
  EXPECT_TRUE(at(40s, "b.dll"));
  EXPECT_TRUE(at(59s, "a.dll"));
  // The limit itself already counts as too long: 59 s still waits, 60 s gives up.
  EXPECT_FALSE(at(60s, "a.dll"));
  EXPECT_TRUE(at(99s, "b.dll"));
  EXPECT_FALSE(at(100s, "b.dll"));
  // Judged against the first report still.
  EXPECT_FALSE(at(200s, "a.dll"));
  // The calls in between, at 30, 59 and 99 seconds, write nothing. A path given up on reports that
  // again when asked about later.
  EXPECT_EQ(h.err.str(),
            "download: a.dll is in use; waiting up to 1m0s for Marblewick and any program using it to close\r\n"
            "download: b.dll is in use; waiting up to 1m0s for Marblewick and any program using it to close\r\n"
            "download: a.dll is still in use; giving up\r\n"
            "download: b.dll is still in use; giving up\r\n"
            "download: a.dll is still in use; giving up\r\n");
}

// ---- Reading lines ----------------------------------------------------------------------

TEST(MwcmReadLine, TrimsAndEnds) {
  // Covers a Windows line end, blanks around the text, an empty line and a last line without an
  // end.
  harness h("a\r\n  b \n\nlast");
  using R = std::pair<std::string, bool>;
  EXPECT_EQ(h.a.readLine(), (R{"a", true}));
  EXPECT_EQ(h.a.readLine(), (R{"b", true}));
  // An empty line is a real answer: the text is empty but the flag is true, which is how OnLocked
  // tells Enter from the end of input.
  EXPECT_EQ(h.a.readLine(), (R{"", true}));
  // The stream reaches its end during this read, yet it delivered text, so the line still counts.
  EXPECT_EQ(h.a.readLine(), (R{"last", true}));
  EXPECT_EQ(h.a.readLine(), (R{"", false}));
  // Reading past the end gives the same result again.
  EXPECT_EQ(h.a.readLine(), (R{"", false}));
}

// ---- Confirmation ------------------------------------------------------------------------

TEST(MwcmConfirm, Answers) {
  struct confirmCase {
    std::string input;
    bool want;
    size_t prompts;
    bool newline;  // an empty line after the question at the end of input
  };
  // Just a lower-case "y" or "n" ends the question, after trimming. "x" at the end of input is
  // asked once, not twice as after a failed download, because confirm looks for the end right
  // after judging the answer. "N" with a line end is refused first, and the second read then finds
  // the end, which gives two questions and the closing line end.
  const std::vector<confirmCase> cases = {
      {"y\n", true, 1, false},        {"n\n", false, 1, false},          {" n \r\n", false, 1, false},
      {"Y\nyes\nno\ny\n", true, 4, false}, {"", false, 1, true},         {"x", false, 1, true},
      {"y", true, 1, false},          {"\nn", false, 2, false},          {"N\n", false, 2, true},
  };
  const std::string question = "Is this OK? [y/n]: ";
  for (const confirmCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    harness h(c.input);
    EXPECT_EQ(h.a.confirm(), c.want);
    std::string want;
    for (size_t i = 0; i < c.prompts; i++) want += question;
    if (c.newline) want += "\r\n";
    EXPECT_EQ(h.out.str(), want);
    // This question belongs to standard output, unlike the ones the hooks ask.
    EXPECT_EQ(h.err.str(), "");
  }
}

TEST(MwcmConfirm, YesAndNoConsole) {
  // The waiting "n" would decline if it were read, so a true result shows that --yes and, further
  // down, the missing terminal both decide without looking at the input.
  harness yes("n\n");
  yes.a.opts.yes = true;
  EXPECT_TRUE(yes.a.confirm());
  EXPECT_EQ(yes.out.str() + yes.err.str(), "");

  harness noConsole("n\n", false);
  EXPECT_TRUE(noConsole.a.confirm());
  EXPECT_EQ(noConsole.out.str(), "");
  EXPECT_EQ(noConsole.err.str(),
            "download: input is not a terminal; continuing without asking (use --yes to hide this notice)\r\n");
}

// ---- The printed plan ---------------------------------------------------------------------

TEST(MwcmPrintPlan, Forms) {
  const auto coreA = comp("core-a", 1024, 2048), b = comp("b", 0, 1024), dep = comp("dep", 10, 10);
  // Plans hold pointers to the components and records, so these are declared ahead of them and
  // stay until the test ends; copying a plan into the table copies just the pointers.
  state::Record r1, r2;
  r1.ID = "r1";
  r1.InstallSize = 1024;
  r2.ID = "r2";
  r2.InstallSize = 512;
  struct planCase {
    std::string cmd;
    plan::Plan p;
    std::string want;
  };
  // Install sizes add up to 2048 + 1024 = 3072, the same as DiskDelta, so the download and the
  // update form of this plan differ in the label and not in the number. The download size of 1536
  // is 1.5KB.
  plan::Plan install;
  install.Install = {&coreA, &b};
  install.DownloadBytes = 1536;
  install.DiskDelta = 3072;
  plan::Plan update;
  update.Update = {&coreA};
  update.Install = {&dep};
  update.DownloadBytes = 2048;
  // An update can free space, and the sign has to survive the formatting: -1.0KB.
  update.DiskDelta = -1024;
  plan::Plan remove;
  remove.Remove = {&r1, &r2};
  // The command's name and the contents of the plan choose the size lines together, so the same
  // plan appears under two commands. The freed size of the remove case is 1024 + 512 = 1536 bytes,
  // taken from the records.
  const std::vector<planCase> cases = {
      {"download", install,
       "2 component(s) will be downloaded:\r\n  core-a\r\n  b\r\n\r\n"
       "Estimated download size: 1.5KB\r\nEstimated install size:  3.0KB\r\n\r\n"},
      {"update", update,
       "1 component(s) will be updated:\r\n  core-a\r\n\r\n1 component(s) will be downloaded:\r\n  dep\r\n\r\n"
       "Estimated download size: 2.0KB\r\nEstimated changed size:  -1.0KB\r\n\r\n"},
      // A download that also updates shows the changed size.
      {"download", update,
       "1 component(s) will be updated:\r\n  core-a\r\n\r\n1 component(s) will be downloaded:\r\n  dep\r\n\r\n"
       "Estimated download size: 2.0KB\r\nEstimated changed size:  -1.0KB\r\n\r\n"},
      {"update", install,
       "2 component(s) will be downloaded:\r\n  core-a\r\n  b\r\n\r\n"
       "Estimated download size: 1.5KB\r\nEstimated changed size:  3.0KB\r\n\r\n"},
      {"remove", remove,
       "2 component(s) will be removed:\r\n  r1\r\n  r2\r\n\r\nEstimated freed size: 1.5KB\r\n\r\n"},
  };
  for (const planCase& c : cases) {
    SCOPED_TRACE(c.cmd);
    harness h;
    h.a.cmd = c.cmd;
    h.a.printPlan(c.p);
    EXPECT_EQ(h.out.str(), c.want);
    EXPECT_EQ(h.err.str(), "");
  }
}

// ---- Record headers as list and info read them ----------------------------------------------

class MwcmLegacyStatus : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir + "/Components"); }
  // Writes the bytes unchanged, so line ends and byte order marks arrive as the table has them.
  void record(const std::string& id, const std::string& bytes) {
    mw::testing::WriteFileRaw(dir + "/Components/" + id, bytes);
  }
  mw::testing::TempDir tmp;
  // Taken from tmp, which therefore has to be declared first.
  std::string dir = tmp.path();
};

TEST_F(MwcmLegacyStatus, Table) {
  struct legacyCase {
    std::string bytes;  // "-" for no record file
    bool neverOutdate;
    bool downloaded;
    bool outdated;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // Downloaded means that a record exists, even an empty one. Outdated needs a blank on the first
  // line and a word before it that differs from the hash: "ffffffff" alone is not outdated,
  // "ffffffff 1" after a byte order mark is. The mark itself is not part of the word. A lone
  // carriage return does not end the line, so it belongs to the word and makes it differ. The two
  // 3 MiB lines show that the length of the first line changes none of this.
  const std::vector<legacyCase> cases = {
      {"-", false, false, false},
      {"", false, true, false},
      {"abcd1234 100\r\nData\\x.dat\r\n", false, true, false},
      {"abcd1234 100 dep\n", false, true, false},
      {"ABCD1234 100\r\n", false, true, true},  // letter case counts
      {"ABCD1234 100\r\n", true, true, false},
      {"ffffffff\r\n", false, true, false},  // one word
      {"ffffffff", false, true, false},
      {bom + "ffffffff 1\r\n", false, true, true},
      {bom + "abcd1234 1\r\n", false, true, false},
      {bom, false, true, false},
      {"\xEF\xBB", false, true, false},
      {" 1\r\n", false, true, true},  // an empty first word
      {"abcd1234  \r\n", false, true, false},
      {"abcd1234\r 1", false, true, true},
      {"abcd12345 1\r\n", false, true, true},
      {"abcd123 1\r\n", false, true, true},
      {"abcd1234\n 1\r\n", false, true, false},  // the blank is on line two
      {std::string(3 << 20, 'x') + "\r\nabcd1234 1\r\n", false, true, false},
      {std::string(3 << 20, 'x') + " 1\r\n", false, true, true},
  };
  int n = 0;
  for (const legacyCase& c : cases) {
    SCOPED_TRACE(n);
    manifest::Component m;
    // A new ID per case keeps the records apart, so the "-" case cannot meet a file left by
    // another one. It is a named string because the component merely refers to it.
    const std::string id = "comp" + std::to_string(n++);
    m.ID = id;
    m.Hash = "abcd1234";
    // With this flag a differing hash no longer makes the component outdated, as the two
    // "ABCD1234" rows show.
    m.NeverOutdate = c.neverOutdate;
    if (c.bytes != "-") record(id, c.bytes);
    const legacy s = legacyStatus(dir, m);
    EXPECT_EQ(s.downloaded, c.downloaded);
    EXPECT_EQ(s.outdated, c.outdated);
  }
}

TEST_F(MwcmLegacyStatus, UnreadableRecordsCountAsDownloaded) {
  manifest::Component m;
  m.ID = "adir";
  m.Hash = "abcd1234";
  // A folder where the record file should be: something with that name exists, so it counts as
  // downloaded, but there is no header that could differ from the hash.
  std::filesystem::create_directories(dir + "/Components/adir");
  legacy s = legacyStatus(dir, m);
  EXPECT_TRUE(s.downloaded);
  EXPECT_FALSE(s.outdated);

  // A link is never followed, also not to a record that would look outdated.
  std::ofstream(dir + "/outside", std::ios::binary) << "ffffffff 1\r\n";
  std::filesystem::create_symlink(dir + "/outside", dir + "/Components/alink");
  m.ID = "alink";
  s = legacyStatus(dir, m);
  EXPECT_TRUE(s.downloaded);
  EXPECT_FALSE(s.outdated);

  // No folder at all: nothing is downloaded.
  m.ID = "x";
  // The component is the same kind as before, and just the folder handed in does not exist.
  s = legacyStatus(dir + "/missing", m);
  EXPECT_FALSE(s.downloaded);
}

// ---- The date of info ------------------------------------------------------------------------

TEST(MwcmInfoDate, LocalTwelveHourClock) {
  mw::testing::EnvVar utc("TZ", "UTC");
  using std::chrono::sys_seconds;
  // Zero stands for "no date" and gives an empty text instead of a day in 1970.
  EXPECT_EQ(infoDate(sys_seconds{}), "");
  // Month, day and hour have no leading zero; minutes and seconds keep theirs.
  EXPECT_EQ(infoDate(sys_seconds{std::chrono::seconds(1136214245)}), "1/2/2006 3:04:05 PM");
  // Midnight and noon both read 12 on this clock, and AM or PM alone tells them apart.
  EXPECT_EQ(infoDate(sys_seconds{std::chrono::seconds(1136160000)}), "1/2/2006 12:00:00 AM");
  EXPECT_EQ(infoDate(sys_seconds{std::chrono::seconds(1136203200)}), "1/2/2006 12:00:00 PM");
  EXPECT_EQ(infoDate(sys_seconds{std::chrono::seconds(1703980799)}), "12/30/2023 11:59:59 PM");
  // The same second as above, now read in a zone five hours behind UTC in January: 15:04:05
  // becomes 10:04:05 AM. It also shows that a change of TZ takes effect between two calls.
  mw::testing::EnvVar newYork("TZ", "America/New_York");
  EXPECT_EQ(infoDate(sys_seconds{std::chrono::seconds(1136214245)}), "1/2/2006 10:04:05 AM");
}

}  // namespace
}  // namespace mw::mwcm
