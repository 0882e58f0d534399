// The console program mwcm: one command per process. `run` holds everything
// between the arguments and the exit code and takes its streams and
// surroundings as arguments, so tests drive it with string streams.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/format.hpp"
#include "base/logger.hpp"
#include "engine/engine.hpp"
#include "logfile/sink.hpp"
#include "manifest/manifest.hpp"
#include "plan/plan.hpp"
#include "platform/fs.hpp"
#include "platform/seams.hpp"

namespace mw::mwcm {

// Exit codes of the program.
inline constexpr int exitOK = 0;
inline constexpr int exitError = 1;
inline constexpr int exitUsage = 2;
inline constexpr int exitSkipped = 3;
inline constexpr int exitCancelled = 4;

// The program's version text, set at build time.
std::string_view versionText();
// The running platform's names as the version line and User-Agent show them.
// The version line without its line end.
std::string versionLine();
std::string userAgent();
// The help text, every line ending in CR LF.
std::string_view helpText();

// ---- Options --------------------------------------------------------------

struct options {
  bool yes = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
  std::string path;    // Marblewick folder override; empty means none
  std::string source;  // list URL override; empty means none
};

// A command-line mistake: exit code 2 wherever it sits in an error's chain.
struct usageError {
  std::string msg;
  const std::string& Error() const { return msg; }
  // As an error value (text msg, this record as its payload).
  base::Error err() const;
};
bool isUsageError(const base::Error& err);

struct [[nodiscard]] parsedArgs {
  options opts;
  std::vector<std::string> words;  // positional words, in order
  base::Error err;                 // a usageError, or empty
};
parsedArgs parseArgs(const std::vector<std::string>& args);

// ---- Streams --------------------------------------------------------------

// One writer that several tasks share: each Write goes out whole, so lines of
// the command, the download tasks and the interrupt watcher never interleave.
class lockedWriter {
 public:
  explicit lockedWriter(std::ostream& w) : w_(w) {}
  // Writes the whole buffer and flushes; false when the stream failed.
  bool Write(std::string_view b);
  // Runs first, then writes b, with no other write between them; first must not
  // write through this writer.
  bool WriteAfter(const std::function<void()>& first, std::string_view b);

 private:
  std::mutex mu_;  // guards w_
  std::ostream& w_;
};

// An unbuffered stream buffer that hands every write to a lockedWriter, so a
// lockedWriter can be passed on where a stream is expected.
class lockedBuf : public std::streambuf {
 public:
  explicit lockedBuf(lockedWriter& w) : w_(w) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  lockedWriter& w_;
};

// The process's surroundings.
struct env {
  std::istream* stdIn = nullptr;    // standard input
  std::ostream* stdOut = nullptr;   // results only
  lockedWriter* stdErr = nullptr;   // messages, prompts, progress, verbose log lines
  bool stdinTTY = false;            // standard input is a console
  std::string managerDir;           // folder of the program file, links resolved; may be empty
  platform::Seams seams{};          // tests only: for the engine and the mwcm.cfg writes
  // Set when the process ends right after the command: takes what a reading
  // command loaded (a large list's model takes a while to take apart), to
  // go with the process.
  std::function<void(std::shared_ptr<const void>)> keepToExit = nullptr;
};

// What `legacyStatus` works out for one component.
struct legacy {
  bool downloaded = false;
  bool outdated = false;
};
// Reads only the start of a record's first line, so a huge or damaged record
// cannot exhaust memory.
legacy legacyStatus(const std::string& rootDir, const manifest::Component& c);
legacy legacyStatus(const base::Result<platform::Root>& root, const manifest::Component& c);
// The same from the heads of the records read with the list (Snapshot::Heads),
// reading the file only for an ID that is no record name there.
legacy legacyStatus(const base::Result<platform::Root>& root, const manifest::Component& c,
                    const std::map<std::string, state::RecordHead, std::less<>>& heads);

// The "Last updated" value: 1/2/2006 3:04:05 PM in local time, or "" for no date.
std::string infoDate(std::chrono::sys_seconds t);

// The record that every command works on.
class app : public env {
 public:
  explicit app(env e);

  options opts;
  std::string cmd;
  std::istream* in = nullptr;
  base::Logger log;
  std::shared_ptr<logfile::Sink> logf;
  // The clock of the hooks (tests move it).
  std::function<base::Clock::time_point()> now = [] { return base::Clock::now(); };

  // stdout: the text and CR LF, in one write. False when the write failed.
  template <class... A>
  bool out(std::string_view fmt, const A&... args) {
    return writeOut(base::Sprintf(fmt, args...) + "\r\n");
  }
  // stderr: cmd, ": ", the text, CR LF.
  template <class... A>
  void msg(std::string_view fmt, const A&... args) {
    stdErr->Write(cmd + ": " + base::Sprintf(fmt, args...) + "\r\n");
  }
  // stderr: the text and CR LF (progress lines).
  template <class... A>
  void line(std::string_view fmt, const A&... args) {
    stdErr->Write(base::Sprintf(fmt, args...) + "\r\n");
  }
  // stderr: a question, no line break.
  void prompt(std::string_view text) { stdErr->Write(text); }
  bool writeOut(std::string_view bytes);

  // Prints the failure of the command and returns its exit code.
  int fail(const base::Error& err);
  // Opens the engine for the commands that need the folder; starts the log file.
  base::Result<std::unique_ptr<engine::Engine>> open(const base::Context& ctx);

  // Reading and settings commands.
  struct loaded {
    std::unique_ptr<engine::Engine> eng;
    std::shared_ptr<const engine::Snapshot> snap;
  };
  base::Result<loaded> loadForReading(const base::Context& ctx);
  int listCmd(const base::Context& ctx, const std::vector<std::string>& args);
  int infoCmd(const base::Context& ctx, const std::vector<std::string>& args);
  int verifyCmd(const base::Context& ctx, const std::vector<std::string>& args);
  int recoverCmd(const base::Context& ctx);
  int configCmd(const std::vector<std::string>& args, bool isPath);

  // Change commands.
  int changeCmd(const base::Context& ctx, const std::vector<std::string>& args);
  // changeCmd's steps: the names the list (or, for remove, a record) knows,
  // each other one reported; the request for the command; the report and
  // exit code of a failed Execute; the summary of a successful one.
  std::vector<std::string> knownNames(const engine::Snapshot& snap, const std::vector<std::string>& names);
  plan::Request changeRequest(const manifest::Manifest& m, const std::vector<std::string>& names,
                              const std::vector<std::string>& valid) const;
  int executeFailed(const base::Context& ctx, const base::Error& err);
  std::string doneText(const engine::Result& res) const;
  void printPlan(const plan::Plan& p);
  bool confirm();

  // Progress and questions during Execute.
  engine::Hooks hooks(const plan::Plan& p);
  // The next input line trimmed; false when the input ended (or failed)
  // before any character of a line was read.
  std::pair<std::string, bool> readLine();

 private:
  struct rawLine {
    std::string text;  // trimmed
    bool any = false;  // something was read, a line end included
    bool end = false;  // the read ended at the end of input (or an error)
  };
  rawLine readRaw();
};

// Everything between the arguments (without the program name) and the exit code.
int run(const base::Context& ctx, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err, bool stdinTTY, const std::string& managerDir, const platform::Seams& seams = {},
        std::function<void(std::shared_ptr<const void>)> keepToExit = nullptr);

// Words of every argument split at white space, in order.
std::vector<std::string> splitFields(const std::vector<std::string>& args);
// A duration rounded to whole seconds in the duration notation (2s, 1m30s).
std::string wholeSeconds(std::chrono::nanoseconds d);

}  // namespace mw::mwcm
