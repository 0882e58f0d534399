// Entry frame of mwcm: arguments, streams, logger, dispatch, help and version,
// failures and their exit codes, and opening the engine.
#include "app.hpp"


#include <cctype>

#include "base/scope.hpp"
#include "fetch/fetch.hpp"
#include "platform/sysinfo.hpp"

#ifndef MWCM_VERSION
// Used when the build defines no version; the text then appears in the version line, the user
// agent and the log.
#define MWCM_VERSION "dev"
#endif

namespace mw::mwcm {

using base::Error;

namespace {

// Its address goes into each usage error made by usageError::err, so it must live as long as the
// program.
inline constexpr base::ErrorKind errUsage{"usage error"};

// Clang also defines __GNUC__, so it has to be tested first, or a Clang build would call itself
// gcc.
std::string toolchain() {
#if defined(__clang__)
  return base::Sprintf("clang %d.%d.%d", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return std::string("gcc ") + __VERSION__;
#else
  return "unknown";
#endif
}

// Writes each log line to the log file first, then to the error stream.
class teeWriter : public base::Writer {
 public:
  // Shares ownership of the sink but only borrows err, which must outlive the writer. In run, errW
  // is declared before the app and so is destroyed after it.
  teeWriter(std::shared_ptr<logfile::Sink> sink, lockedWriter* err) : sink_(std::move(sink)), err_(err) {}
  void Write(std::string_view bytes) override {
    sink_->Write(bytes);
    // The result is dropped: an error stream that fails does not stop the command, and the sink
    // has had the line by then.
    err_->Write(bytes);
  }

 private:
  std::shared_ptr<logfile::Sink> sink_;
  lockedWriter* err_;
};

}  // namespace

// ---- Texts -----------------------------------------------------------------

std::string_view versionText() { return MWCM_VERSION; }


std::string versionLine() {
  return base::Sprintf("mwcm %s (%s/%s, %s)", versionText(), platform::OSName(), platform::ArchName(), toolchain());
}

// Same product name and version as the window program sends; the word mwcm in the brackets, where
// the other has gui, tells the two apart.
std::string userAgent() {
  return base::Sprintf("MarblewickManager/%s (mwcm; %s/%s)", versionText(), platform::OSName(), platform::ArchName());
}

// The view stays valid after the return because the text is static. The exit codes listed at its
// end must agree with what fail and the commands return.
std::string_view helpText() {
  static constexpr std::string_view text =
    "NAME:\r\n"
    "    mwcm - Marblewick Component Manager\r\n"
    "\r\n"
    "USAGE:\r\n"
    "    mwcm [options] <command> [<arguments>...]\r\n"
    "\r\n"
    "COMMANDS:\r\n"
    "    list [available|downloaded|updates] [verbose]\r\n"
    "        Lists all components: * downloaded and up-to-date, ! downloaded and\r\n"
    "        outdated. The filters show only components that are not downloaded,\r\n"
    "        downloaded, or outdated; verbose adds the component titles.\r\n"
    "    info <component>\r\n"
    "        Shows details of a component and whether it is downloaded.\r\n"
    "    download [component|category ...]\r\n"
    "        Downloads the components (default: all) and their dependencies.\r\n"
    "    remove <component|category ...>\r\n"
    "        Removes the components.\r\n"
    "    update [component|category ...]\r\n"
    "        Updates the components (default: all outdated ones) and downloads new\r\n"
    "        dependencies and missing core components.\r\n"
    "    path [folder]\r\n"
    "        Shows or sets the Marblewick folder in mwcm.cfg.\r\n"
    "    source [url]\r\n"
    "        Shows or sets the component list URL in mwcm.cfg.\r\n"
    "    verify [component ...]\r\n"
    "        Checks that every file of the (default: all downloaded) components exists.\r\n"
    "    recover\r\n"
    "        Finishes or undoes an interrupted update. This also happens\r\n"
    "        automatically before every download, remove or update.\r\n"
    "    version\r\n"
    "        Shows the version of mwcm.\r\n"
    "\r\n"
    "OPTIONS:\r\n"
    "    -y, --yes           Do not ask \"Is this OK?\" (also the default when input\r\n"
    "                        is not a terminal).\r\n"
    "    --path <folder>     Use this Marblewick folder instead of the one in mwcm.cfg.\r\n"
    "    --source <url>      Use this component list URL instead of the one in mwcm.cfg.\r\n"
    "    -v, --verbose       Show debug messages on stderr.\r\n"
    "\r\n"
    "    Only results go to stdout; messages go to stderr and Logs/mwcm.log.\r\n"
    "\r\n"
    "EXIT CODES:\r\n"
    "    0 success, 1 error, 2 usage error, 3 some components were skipped,\r\n"
    "    4 cancelled.\r\n";
  return text;
}

// ---- Options -----------------------------------------------------------------

Error usageError::err() const { return Error::Make(msg, &errUsage).WithPayload(*this); }

// Recognises a usage error by its payload, not by its kind or text, so errors meant to end with
// the usage exit code have to be built through usageError::err.
bool isUsageError(const Error& err) { return err && err.As<usageError>() != nullptr; }

// Sorts arguments into options and words, which may be mixed: {"list", "-v", "updates"} gives the
// words list and updates with verbose set. On the first bad option it returns at once with err set
// and whatever was collected so far, so callers check err before using the rest.
parsedArgs parseArgs(const std::vector<std::string>& args) {
  parsedArgs r;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      // Everything after "--" is a word even with a leading dash: {"remove", "--", "-x"} gives
      // remove and -x. The "--" itself is skipped by the + 1.
      r.words.insert(r.words.end(), args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.empty() || a == "-" || a[0] != '-') {
      r.words.push_back(a);
      continue;
    }
    const size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    const bool hasValue = eq != std::string::npos;
    if (name == "-h" || name == "--help") {
      r.opts.help = true;
    } else if (name == "-v" || name == "--verbose") {
      r.opts.verbose = true;
    } else if (name == "-y" || name == "--yes") {
      r.opts.yes = true;
    } else if (name == "--version") {
      r.opts.version = true;
    } else if (name == "--path" || name == "--source") {
      std::string& target = name == "--path" ? r.opts.path : r.opts.source;
      if (hasValue) {
        target = a.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        // Takes the next argument whatever it looks like and steps over it, so it is not read
        // again as an option or word. If an option is repeated, the last value wins.
        target = args[++i];
      } else {
        r.err = usageError{base::Sprintf("option %s needs a value", name)}.err();
        return r;
      }
    } else {
      r.err = usageError{base::Sprintf("unknown option %s", a)}.err();
      return r;
    }
  }
  return r;
}

// ---- Streams -------------------------------------------------------------------

bool lockedWriter::Write(std::string_view b) {
  // The lock covers both write and flush, so lines from several threads do not mix. The result is
  // the state of the stream, which stays false after an earlier failure until someone clears it.
  std::lock_guard lk(mu_);
  w_.write(b.data(), static_cast<std::streamsize>(b.size()));
  w_.flush();
  return static_cast<bool>(w_);
}

bool lockedWriter::WriteAfter(const std::function<void()>& first, std::string_view b) {
  std::lock_guard lk(mu_);
  // Runs with the lock held, so no other thread's output through this writer can come between what
  // first does and the bytes that follow.
  first();
  w_.write(b.data(), static_cast<std::streamsize>(b.size()));
  w_.flush();
  return static_cast<bool>(w_);
}

std::streamsize lockedBuf::xsputn(const char* s, std::streamsize n) {
  // Reports all or nothing: a count of 0 makes the ostream above set its bad bit, so a failed
  // write is seen by the code that prints.
  return w_.Write(std::string_view(s, static_cast<size_t>(n))) ? n : 0;
}

lockedBuf::int_type lockedBuf::overflow(int_type c) {
  // An eof argument carries no character to write; the answer must be something other than eof,
  // because eof would mean failure.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return w_.Write(std::string_view(&ch, 1)) ? c : traits_type::eof();
}

// ---- app -----------------------------------------------------------------------

app::app(env e) : env(std::move(e)), in(stdIn), logf(std::make_shared<logfile::Sink>()) {}

bool app::writeOut(std::string_view bytes) {
  stdOut->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  stdOut->flush();
  return static_cast<bool>(*stdOut);
}

// Turns an error into a message and an exit code. Usage errors are tested first, then
// cancellation; neither is logged as a failed command, unlike everything else.
int app::fail(const Error& err) {
  if (isUsageError(err)) {
    msg("%v", err);
    return exitUsage;
  }
  if (err.Is(base::ErrCanceled)) {
    msg("cancelled; nothing was changed");
    return exitCancelled;
  }
  msg("%v", err);
  log.Error("command failed", {{"cmd", cmd}, {"err", err}});
  return exitError;
}

// The engine comes first because it decides the root folder, and the log file lies below that. A
// log file that cannot be opened costs a warning and not the command.
base::Result<std::unique_ptr<engine::Engine>> app::open(const base::Context&) {
  engine::Options o;
  o.ManagerDir = managerDir;
  o.RootOverride = opts.path;
  o.SourceOverride = opts.source;
  o.Logger = log;
  o.UserAgent = userAgent();
  o.Seams = seams;
  auto eng = engine::Engine::Open(std::move(o));
  if (!eng) return base::Fail(eng.error());
  if (Error err = logf->Open((*eng)->Root(), "Logs/mwcm.log")) {
    log.Warn("cannot write the log file", {{"err", err}});
  }
  log.Info("mwcm started", {{"version", versionText()},
                            {"cmd", cmd},
                            {"root", (*eng)->Root()},
                            // A user name and password in the URL stay out of the log.
                            {"source", fetch::RedactURL((*eng)->Source())}});
  // The Result holds a unique_ptr, which cannot be copied, so it is moved out.
  return std::move(*eng);
}

// ---- run -----------------------------------------------------------------------

int run(const base::Context& ctx, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err, bool stdinTTY, const std::string& managerDir, const platform::Seams& seams,
        std::function<void(std::shared_ptr<const void>)> keepToExit) {
  // One writer serves both the messages and the verbose log, so the two share a lock and their
  // lines stay whole.
  lockedWriter errW(err);
  app a(env{.stdIn = &in,
            .stdOut = &out,
            .stdErr = &errW,
            .stdinTTY = stdinTTY,
            .managerDir = managerDir,
            .seams = seams,
            .keepToExit = std::move(keepToExit)});
  // However run ends, the exit code is settled by then and the log is the
  // last place to report to: its close error goes nowhere.
  base::Defer closeLog([sink = a.logf] { (void)sink->Close(); });

  parsedArgs p = parseArgs(args);
  if (p.err) {
    errW.Write(base::Sprintf("mwcm: %v\r\n(run \"mwcm help\" for usage)\r\n", p.err));
    return exitUsage;
  }
  a.opts = p.opts;

  std::string word;
  std::vector<std::string> rest;
  // The order decides between conflicting requests: --version beats --help, and either beats a
  // command, so "mwcm list --help" shows the help. No words at all also means help.
  if (a.opts.version) {
    word = "version";
  } else if (a.opts.help || p.words.empty()) {
    word = "help";
  } else {
    word = p.words.front();
    rest.assign(p.words.begin() + 1, p.words.end());
  }
  // Must be set before a command runs: open and fail write it to the log, and changeCmd is not
  // passed the word that chose it.
  a.cmd = word;

  if (a.opts.verbose) {
    // Replaced before the dispatch because open hands a.log to the engine. Verbose lowers the
    // level to Debug and copies each line to the error stream; otherwise log lines go to the sink
    // alone.
    a.log = base::Logger(std::make_shared<teeWriter>(a.logf, &errW), base::Level::Debug);
  } else {
    a.log = base::Logger(a.logf, base::Level::Info);
  }

  if (word == "list") return a.listCmd(ctx, rest);
  if (word == "info") return a.infoCmd(ctx, rest);
  if (word == "download" || word == "update" || word == "remove") return a.changeCmd(ctx, rest);
  // Both settings share one method; the flag is true for the folder and false for the list URL.
  if (word == "path") return a.configCmd(rest, true);
  if (word == "source") return a.configCmd(rest, false);
  if (word == "verify") return a.verifyCmd(ctx, rest);
  if (word == "recover") return a.recoverCmd(ctx);
  if (word == "help") {
    a.writeOut(helpText());
    return exitOK;
  }
  if (word == "version") {
    a.writeOut(versionLine() + "\r\n");
    return exitOK;
  }
  errW.Write(base::Sprintf("mwcm: unknown command %q (run \"mwcm help\" for usage)\r\n", word));
  return exitUsage;
}

// ---- Small texts -------------------------------------------------------------------

std::string wholeSeconds(std::chrono::nanoseconds d) {
  // Halves round away from zero.
  constexpr int64_t second = 1'000'000'000;
  // Division truncates towards zero, so the remainder has the sign of d. 2.5 s gives 2 and a
  // remainder of 500,000,000, which rounds to 3; -2.5 s gives -3, and 2.499999999 s stays at 2.
  int64_t secs = d.count() / second;
  const int64_t rem = d.count() % second;
  if (rem >= second / 2) secs++;
  if (rem <= -second / 2) secs--;
  return base::DurationText(std::chrono::seconds(secs));
}

}  // namespace mw::mwcm
