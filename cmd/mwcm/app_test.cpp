// The frame of mwcm driven in-process: arguments, help and version bytes,
// usage errors, failures and their exit codes, the settings commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app.hpp"
#include "testsupport/files.hpp"
#include "state/state.hpp"
#include "platform/sysinfo.hpp"

namespace mw::mwcm {
namespace {

using ::testing::HasSubstr;

struct runResult {
  int code;
  std::string out;
  std::string err;
};

// Drives `run` with a background context, so nothing here cancels a command. With the default
// empty `input`, a command that asks a question meets the end of input at once. The stream texts
// are copied out after `run` has returned, so the result does not depend on the local streams.
runResult runWith(const std::vector<std::string>& args, const std::string& managerDir = "",
                  const std::string& input = "", bool tty = false, const platform::Seams& seams = {}) {
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = run(base::Context::Background(), args, in, out, err, tty, managerDir, seams);
  return {code, out.str(), err.str()};
}

// ---- parseArgs --------------------------------------------------------------

// The set options as one text: "yes verbose help version path=<..> source=<..>".
std::string describe(const options& o) {
  std::string s;
  // The separator goes in only once `s` holds something. With `yes` and path `a` set, the first
  // call gives "yes" and a later one appends " path=<a>"; with nothing set the text stays empty.
  auto add = [&](bool on, std::string_view name) {
    if (on) s += std::string(s.empty() ? "" : " ") + std::string(name);
  };
  add(o.yes, "yes");
  add(o.verbose, "verbose");
  add(o.help, "help");
  add(o.version, "version");
  // An empty value counts as not set, so `--path=` and no path option at all read the same here.
  // The angle brackets show where a value begins and ends, as in `path=<a=b>`.
  add(!o.path.empty(), "path=<" + o.path + ">");
  add(!o.source.empty(), "source=<" + o.source + ">");
  return s;
}

struct parseCase {
  std::vector<std::string> args;
  std::string opts;  // as describe() writes them
  std::vector<std::string> words;
  // When this is set, the loop compares only the error, so such rows leave `opts` and `words`
  // empty.
  std::string err;  // expected usage error text, or empty
};

TEST(MwcmParseArgs, Table) {
  // Rules the rows pin down: a flag ignores a value (`--yes=no` still sets yes); `--path` takes
  // the next argument even if it looks like an option (`-y`); a value is cut at the first equals
  // sign, so `--path=a=b` gives `a=b`; `--` turns the rest into words; a lone `-` and an empty
  // argument are words; short options cannot be joined, and an unknown option is reported with its
  // value attached.
  const std::vector<parseCase> cases = {
      {{}, "", {}, ""},
      {{"list", "-y"}, "yes", {"list"}, ""},
      {{"-y", "list"}, "yes", {"list"}, ""},
      {{"--yes=no", "list"}, "yes", {"list"}, ""},
      {{"-v", "--verbose", "-h", "--help", "--version"}, "verbose help version", {}, ""},
      {{"--", "-y", "--path"}, "", {"-y", "--path"}, ""},
      {{"-", ""}, "", {"-", ""}, ""},
      {{"--path", "-y", "list"}, "path=<-y>", {"list"}, ""},
      {{"--path=", "list"}, "", {"list"}, ""},
      {{"--path=a=b", "--source", "http://x/l.xml"}, "path=<a=b> source=<http://x/l.xml>", {}, ""},
      {{"info", "core", "--source=", "x"}, "", {"info", "core", "x"}, ""},
      {{"-yv", "list"}, "", {}, "unknown option -yv"},
      {{"--color=auto", "list"}, "", {}, "unknown option --color=auto"},
      {{"--YES"}, "", {}, "unknown option --YES"},
      {{"--=x"}, "", {}, "unknown option --=x"},
      {{"list", "--path"}, "", {}, "option --path needs a value"},
      {{"--source"}, "", {}, "option --source needs a value"},
      // Arguments after the failing one are not looked at.
      {{"-x", "--path"}, "", {}, "unknown option -x"},
  };
  for (const parseCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    parsedArgs p = parseArgs(c.args);
    // What the parser leaves in `opts` and `words` beside an error is not part of the tested
    // contract, so failing rows stop here.
    if (!c.err.empty()) {
      ASSERT_TRUE(p.err);
      EXPECT_EQ(p.err.Text(), c.err);
      EXPECT_TRUE(isUsageError(p.err));
      continue;
    }
    ASSERT_FALSE(p.err) << p.err.Text();
    EXPECT_EQ(describe(p.opts), c.opts);
    EXPECT_EQ(p.words, c.words);
  }
}

TEST(MwcmUsageError, FoundThroughWrapping) {
  // Wrapping with `%w` keeps the inner error in the chain, so its usage payload is found although
  // the outer text differs. An empty error must answer false as well.
  base::Error wrapped = base::Errorf("outer: %w", usageError{"inner"}.err());
  EXPECT_TRUE(isUsageError(wrapped));
  EXPECT_EQ(wrapped.Text(), "outer: inner");
  EXPECT_FALSE(isUsageError(base::Error::New("plain")));
  EXPECT_FALSE(isUsageError(base::Error()));
}

// ---- help, version, usage errors -----------------------------------------------

TEST(MwcmRun, HelpText) {
  const std::string want = std::string(helpText());
  // Fixed points of the text: first and last line, the native log path, CR LF everywhere.
  EXPECT_TRUE(want.starts_with("NAME:\r\n    mwcm - Marblewick Component Manager\r\n\r\nUSAGE:\r\n"));
  EXPECT_TRUE(want.ends_with("EXIT CODES:\r\n    0 success, 1 error, 2 usage error, 3 some components were skipped,\r\n"
                             "    4 cancelled.\r\n"));
  EXPECT_THAT(want, HasSubstr("messages go to stderr and Logs/mwcm.log.\r\n"));
  EXPECT_THAT(want, HasSubstr("    -y, --yes           Do not ask \"Is this OK?\" (also the default when input\r\n"
                              "                        is not a terminal).\r\n"));
  size_t lines = 0;
  // A line feed counts as correct only with a carriage return right before it. The test for `i >
  // 0` comes first, so a text that starts with a line feed is reported without reading before the
  // string.
  for (size_t i = 0; i < want.size(); i++) {
    if (want[i] == '\n') {
      lines++;
      EXPECT_TRUE(i > 0 && want[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  // Adding or removing a line of the help text means changing this number too.
  EXPECT_EQ(lines, 44u);

  // Help is a success on stdout in all these forms. A missing command counts as a request for
  // help, and `--help` is answered before the command word is checked, so `bogus` brings no usage
  // error.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"-h"}, {"--help"}, {"help"}, {"help", "list"}, {"list", "--help"}, {"--help", "bogus"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    runResult r = runWith(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
}

TEST(MwcmRun, VersionLine) {
  const std::string want =
      "mwcm " + std::string(versionText()) + " (" + platform::OSName() + "/" + platform::ArchName() + ", ";
  // Version wins over a command and over `--help`, and extra words after `version` are ignored.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"--version"}, {"--version", "list"}, {"--help", "--version"}, {"version", "x", "y"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    runResult r = runWith(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.starts_with(want)) << r.out;
    EXPECT_TRUE(r.out.ends_with(")\r\n")) << r.out;
    // The first line feed is also the last character, so the output is exactly one line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    EXPECT_EQ(r.err, "");
  }
  // Pins the platform name the agent pattern below relies on, so this test passes only on Linux.
  // `MatchesRegex` must match the whole string, so extra text at either end fails.
  EXPECT_EQ(platform::OSName(), "linux");
  EXPECT_THAT(userAgent(), ::testing::MatchesRegex("MarblewickManager/[^ ]+ \\(mwcm; linux/[a-z0-9]+\\)"));
}

TEST(MwcmRun, UsageErrors) {
  struct usageCase {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string hint = "(run \"mwcm help\" for usage)\r\n";
  // Two layouts are expected. A bad option puts the hint on a line of its own, while an unknown
  // command carries it on the same line. The command name is quoted with escapes, so the byte 0x01
  // appears as the four characters `\x01` instead of reaching the terminal raw. Command names are
  // case-sensitive, hence `List` is unknown.
  const std::vector<usageCase> cases = {
      {{"-yv", "list"}, "mwcm: unknown option -yv\r\n" + hint},
      {{"--color=auto", "list"}, "mwcm: unknown option --color=auto\r\n" + hint},
      {{"--path"}, "mwcm: option --path needs a value\r\n" + hint},
      {{"list", "--source"}, "mwcm: option --source needs a value\r\n" + hint},
      {{"--", "-y"}, "mwcm: unknown command \"-y\" (run \"mwcm help\" for usage)\r\n"},
      {{"-"}, "mwcm: unknown command \"-\" (run \"mwcm help\" for usage)\r\n"},
      {{"List"}, "mwcm: unknown command \"List\" (run \"mwcm help\" for usage)\r\n"},
      {{"a\"b\\c\x01"}, "mwcm: unknown command \"a\\\"b\\\\c\\x01\" (run \"mwcm help\" for usage)\r\n"},
      // Found by the command before anything is opened (no program folder here).
      {{"info"}, "info: At least one argument is required\r\n"},
      {{"remove"}, "remove: At least one argument is required\r\n"},
      {{"remove", " \t"}, "remove: At least one argument is required\r\n"},
  };
  for (const usageCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    runResult r = runWith(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(MwcmRun, NoProgramFolderFailsTheFolderCommands) {
  for (const std::string cmd : {"list", "verify", "recover", "download", "update", "path", "source"}) {
    SCOPED_TRACE(cmd);
    // The manager folder defaults to empty, so these commands cannot locate their folder. That is
    // an ordinary failure with code 1, not a usage error, and the message is prefixed with the
    // command's name instead of `mwcm`.
    runResult r = runWith({cmd});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(cmd + ": ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\r\n")) << r.err;
  }
}

TEST(MwcmRun, VerboseCopiesLogLinesToStderr) {
  runResult r = runWith({"-v", "list"});
  EXPECT_EQ(r.code, 1);
  // The failure message, then its ERROR log line ending in LF.
  EXPECT_THAT(r.err, ::testing::StartsWith("list: "));
  // The pattern has to cover the whole text, so the leading group takes up the message lines that
  // come before the log line.
  EXPECT_THAT(r.err, ::testing::MatchesRegex("(.|\r|\n)*level=ERROR msg=\"command failed\" cmd=list err=.*\n"));
  runResult quiet = runWith({"list"});
  EXPECT_THAT(quiet.err, ::testing::Not(HasSubstr("level=")));
}

// ---- fail --------------------------------------------------------------------------

struct harness {
  // The order of the members matters: `a` keeps pointers to the streams and to `errW`, so these
  // are declared first, which builds them earlier and destroys them later than `a`.
  std::istringstream in;
  std::ostringstream out, err;
  lockedWriter errW{err};
  std::shared_ptr<base::StringWriter> logs = std::make_shared<base::StringWriter>();
  app a;
  explicit harness(const std::string& input = "", bool tty = false, std::string managerDir = "")
      : in(input), a(env{.stdIn = &in, .stdOut = &out, .stdErr = &errW, .stdinTTY = tty, .managerDir = managerDir}) {
    // Logging at Debug level into memory lets a test with an empty log show that not even a debug
    // line was written.
    a.log = base::Logger(logs, base::Level::Debug);
  }
};

// A kind that is neither a usage error nor a cancellation, used to reach the general failure path
// with code 1.
constexpr base::ErrorKind errOther{"other"};

TEST(MwcmFail, Mapping) {
  struct failCase {
    base::Error err;
    int code;
    std::string stderrText;
    bool logged;
  };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The rows below read `ctx.Err()` while the table is being built, so the cancel has to come
  // first.
  cancel(base::Error());
  // Usage errors and cancellations are user outcomes and leave the log empty; code 1 failures are
  // logged. A wrapped usage error prints its whole chain (`load: bad`), but a wrapped cancellation
  // loses its outer text to the fixed sentence.
  const std::vector<failCase> cases = {
      {usageError{"At least one argument is required"}.err(), 2, "list: At least one argument is required\r\n", false},
      {base::Errorf("load: %w", usageError{"bad"}.err()), 2, "list: load: bad\r\n", false},
      {ctx.Err(), 4, "list: cancelled; nothing was changed\r\n", false},
      {base::Errorf("could not download the component list: %w", ctx.Err()), 4,
       "list: cancelled; nothing was changed\r\n", false},
      {base::Errorf("read: %w", base::Error(errOther)), 1, "list: read: other\r\n", true},
      // A deadline is no interrupt.
      {base::Error(base::ErrDeadlineExceeded), 1, "list: context deadline exceeded\r\n", true},
  };
  for (const failCase& c : cases) {
    SCOPED_TRACE(c.err.Text());
    // A new harness for each row keeps the output and log of one row out of the next.
    harness h;
    h.a.cmd = "list";
    EXPECT_EQ(h.a.fail(c.err), c.code);
    EXPECT_EQ(h.err.str(), c.stderrText);
    EXPECT_EQ(h.out.str(), "");
    const std::string logs = h.logs->Contents();
    if (c.logged) {
      EXPECT_THAT(logs, HasSubstr("level=ERROR msg=\"command failed\" cmd=list err="));
    } else {
      EXPECT_EQ(logs, "");
    }
  }
}

// ---- Output operations --------------------------------------------------------------

TEST(MwcmOutput, LinesAndPrompts) {
  harness h;
  h.a.cmd = "download";
  // Results go to stdout without the command prefix; `msg` adds it, `line` does not, and `prompt`
  // also leaves the line open for the answer.
  EXPECT_TRUE(h.a.out("%s: %d%%", "x", 5));
  h.a.msg("Component %s %s and will be skipped", "a", "is not downloaded");
  h.a.line("Downloading %s...", "a");
  h.a.prompt("Question? ");
  EXPECT_EQ(h.out.str(), "x: 5%\r\n");
  EXPECT_EQ(h.err.str(),
            "download: Component a is not downloaded and will be skipped\r\nDownloading a...\r\nQuestion? ");
}

TEST(MwcmOutput, FailedWriteIsReported) {
  std::ofstream full("/dev/full");
  ASSERT_TRUE(full.is_open()) << "/dev/full is needed for this test";
  std::istringstream in;
  std::ostringstream err;
  lockedWriter errW(err);
  app a(env{.stdIn = &in, .stdOut = &full, .stdErr = &errW, .stdinTTY = false, .managerDir = ""});
  // Writes to `/dev/full` fail for lack of space. The 70000 bytes are meant to exceed a usual
  // stream buffer, so the failure shows during the write.
  EXPECT_FALSE(a.writeOut(std::string(70000, 'x')));
}

TEST(MwcmOutput, LockedBufForwardsWholeWrites) {
  std::ostringstream sink;
  lockedWriter w(sink);
  lockedBuf buf(w);
  std::ostream os(&buf);
  // `os` is not flushed before the check: the buffer holds nothing back, so strings, single
  // characters and raw writes arrive in the sink in call order.
  os << "ab" << 'c';
  os.write("def\r\n", 5);
  EXPECT_EQ(sink.str(), "abcdef\r\n");
}

TEST(MwcmText, WholeSeconds) {
  using namespace std::chrono;
  // Halves round up (1500 ms gives 2s), and a duration below half a second still prints `0s`.
  // Smaller units stay visible after a larger one, as in `1m0s`.
  EXPECT_EQ(wholeSeconds(milliseconds(1400)), "1s");
  EXPECT_EQ(wholeSeconds(milliseconds(1600)), "2s");
  EXPECT_EQ(wholeSeconds(milliseconds(1500)), "2s");
  EXPECT_EQ(wholeSeconds(milliseconds(400)), "0s");
  EXPECT_EQ(wholeSeconds(seconds(90)), "1m30s");
  EXPECT_EQ(wholeSeconds(seconds(60)), "1m0s");
  EXPECT_EQ(wholeSeconds(hours(1)), "1h0m0s");
}

TEST(MwcmText, Fields) {
  // Empty arguments and white space at the edges yield no words, while repeated words are kept;
  // removing duplicates is not this function's job.
  EXPECT_EQ(splitFields({"a  b", "", "\tc\n", "d"}), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(splitFields({"a a"}), (std::vector<std::string>{"a", "a"}));
}

// ---- path and source --------------------------------------------------------------

class MwcmConfigCmd : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(manager); }
  std::string cfg() { return mw::testing::ReadFileRaw(manager + "/mwcm.cfg"); }
  void writeCfg(const std::string& s) { mw::testing::WriteFileRaw(manager + "/mwcm.cfg", s); }
  // `tmp` must stay ahead of `dir` and `manager`, whose initialisers read its path. The program
  // folder sits one level below `dir`, which makes `dir` the default Marblewick folder in these
  // tests.
  mw::testing::FsTempDir tmp;
  std::string dir = tmp.path().string(), manager = dir + "/Manager";
};

TEST_F(MwcmConfigCmd, ShowWithoutFile) {
  runResult p = runWith({"path"}, manager);
  EXPECT_EQ(p.code, 0);
  EXPECT_EQ(p.out, dir + "\r\n");
  runResult s = runWith({"source"}, manager);
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(s.out, std::string(state::DefaultSource) + "\r\n");
  // Showing a setting must leave the disk as it was: no settings file and no log folder.
  EXPECT_FALSE(std::filesystem::exists(manager + "/mwcm.cfg"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/Logs"));
}

TEST_F(MwcmConfigCmd, ShowStoredValues) {
  // Line one of the file is the folder and line two the list URL. A stored folder is shown as
  // written, so `..\` is not resolved, unlike the default in the test above.
  writeCfg("..\\\r\nhttp://example.test/l.xml\r\n");
  EXPECT_EQ(runWith({"path"}, manager).out, "..\\\r\n");
  EXPECT_EQ(runWith({"source"}, manager).out, "http://example.test/l.xml\r\n");
}

TEST_F(MwcmConfigCmd, SourceWithoutFileWritesParentLine) {
  runResult r = runWith({"source", "http://example.test/x/components.xml"}, manager);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The file needs a folder line before the URL, so with none stored the parent folder is written
  // in its relative form.
  EXPECT_EQ(cfg(), "..\\\r\nhttp://example.test/x/components.xml\r\n");
}

TEST_F(MwcmConfigCmd, SourceKeepsFolderLine) {
  writeCfg("/some/where\r\nhttps://a.test/l.xml\r\n");
  // The scheme is accepted in upper case and the URL is stored as typed; the folder line stays
  // untouched.
  EXPECT_EQ(runWith({"source", "HTTPS://b.test/l.xml"}, manager).code, 0);
  EXPECT_EQ(cfg(), "/some/where\r\nHTTPS://b.test/l.xml\r\n");
}

TEST_F(MwcmConfigCmd, InvalidSourceSavesNothing) {
  // The last value starts as a valid URL, but its line break would put a third line into the
  // line-based settings file.
  for (const std::string bad : {"ftp://a.test/l.xml", "not a url", "https://a.test/l.xml\r\nx"}) {
    SCOPED_TRACE(bad);
    runResult r = runWith({"source", bad}, manager);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "source: The specified URL is invalid\r\n");
    EXPECT_FALSE(std::filesystem::exists(manager + "/mwcm.cfg"));
  }
}

TEST_F(MwcmConfigCmd, PathSetsAbsoluteFolder) {
  // Not a Marblewick folder: saved after the warning.
  std::filesystem::create_directories(dir + "/Other");
  // The trailing `/.` is removed before both the warning and the save. The warning does not block
  // the change, so the code is 0.
  runResult r = runWith({"path", dir + "/Other/."}, manager);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "path: warning: " + dir +
                       "/Other does not look like a Marblewick folder (no Components records, or Launcher and "
                       "Data folders)\r\n");
  EXPECT_EQ(cfg(), dir + "/Other\r\n" + std::string(state::DefaultSource) + "\r\n");

  // A Marblewick folder given relative to the working folder: no warning.
  std::filesystem::create_directories(dir + "/Launcher");
  std::filesystem::create_directories(dir + "/Data");
  // The working folder belongs to the whole process, so it is put back right after the run, before
  // the checks. From `Manager`, `..` resolves to `dir`, which now holds both folders the warning
  // asks for.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(manager);
  r = runWith({"path", ".."}, manager);
  std::filesystem::current_path(old);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(cfg(), dir + "\r\n" + std::string(state::DefaultSource) + "\r\n");
}

TEST_F(MwcmConfigCmd, PathWithLineBreakIsInvalid) {
  runResult r = runWith({"path", "/tmp/a\nb"}, manager);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "path: The specified path is invalid\r\n");
  EXPECT_FALSE(std::filesystem::exists(manager + "/mwcm.cfg"));
}

TEST_F(MwcmConfigCmd, FailedSave) {
  writeCfg("..\\\r\nhttps://a.test/l.xml\r\n");
  platform::Seams fullDisk;
  // Only the rename is made to fail, so the save breaks at that step; the old file must then still
  // hold both lines unchanged.
  fullDisk.Rename = [](std::string_view, std::string_view) { return base::Error::New("disk full"); };
  runResult r = runWith({"source", "https://b.test/l.xml"}, manager, "", false, fullDisk);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("source: Could not write to mwcm.cfg (is it open in another program?): "));
  EXPECT_THAT(r.err, HasSubstr("disk full"));
  EXPECT_EQ(cfg(), "..\\\r\nhttps://a.test/l.xml\r\n");
}

}  // namespace
}  // namespace mw::mwcm
