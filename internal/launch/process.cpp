#include "launch/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/format.hpp"
#include "platform/fs.hpp"

extern char** environ;

namespace mw::launch {

namespace {

struct spawnOpts {
  std::string dir;
  bool quiet = false;  // standard output and error to /dev/null too
  int out = -1;        // a descriptor for standard output, when not quiet
};

// posix_spawn reports a program that cannot be executed as its own result,
// so a failed start is an error here and not a child that exits with 127.
base::Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, const spawnOpts& o) {
  if (program.empty()) return base::Fail(base::Error::New("start: no program file"));
  std::vector<std::string> argv0 = {program};
  argv0.insert(argv0.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv0) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (o.quiet) {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else if (o.out >= 0) {
    posix_spawn_file_actions_adddup2(&fa, o.out, STDOUT_FILENO);
  }
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.dir.c_str());
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  sigaddset(&dflt, SIGINT);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &dflt);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), &fa, &at, argv.data(), environ)
               : ::posix_spawn(&pid, program.c_str(), &fa, &at, argv.data(), environ);
  posix_spawnattr_destroy(&at);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Fail(platform::SysError("start", program, rc));
  return pid;
}

std::string readLink(const std::string& path) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(path.c_str(), buf, PATH_MAX);
  if (n <= 0) return "";
  std::string s(buf, size_t(n));
  // A program file replaced while it runs (an update of the manager itself).
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return s;
}

}  // namespace

base::Error Start(const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
  auto pid = spawn(program, args, {.dir = dir});
  if (!pid) return pid.error();
  std::thread([p = *pid] {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

base::Result<Output> runForOutput(const base::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(platform::SysError("pipe", "", errno));
  platform::UniqueFd in(fds[0]);
  platform::UniqueFd out(fds[1]);
  spawnOpts opts;
  opts.out = out.get();
  auto pid = spawn(program, args, opts);
  out.reset();  // the child's copy alone keeps the pipe open
  if (!pid) return base::Fail(pid.error());
  Output o;
  {
    // Only while the child is surely not yet reaped, so the signal never
    // reaches a reused ID.
    base::OnDoneGuard g(ctx, [p = *pid] { ::kill(-p, SIGTERM); });
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n > 0) {
        o.out.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  in.reset();
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (WIFEXITED(status)) o.exitCode = WEXITSTATUS(status);
  return o;
}

base::Result<std::string> programFile() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return base::Fail(platform::SysError("readlink", "/proc/self/exe", errno));
  std::string path(buf, size_t(n));
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return base::Fail(platform::SysError("realpath", path, errno));
  std::string out(real);
  std::free(real);
  return out;
}

bool inJob() { return false; }

void waitParent(std::chrono::milliseconds max) {
  pid_t ppid = ::getppid();
  const platform::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, ppid, 0)));
  if (fd.get() < 0) return;
  // The instance that started us runs our own program. Once it has ended we
  // have been handed to a reaper, which runs something else: no wait then.
  // Checked after opening, so the descriptor cannot belong to the reaper of
  // a parent that ended in between without the check seeing it.
  if (::getppid() != ppid || readLink("/proc/" + std::to_string(ppid) + "/exe") != readLink("/proc/self/exe")) return;
  pollfd p{fd.get(), POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + max;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    break;
  }
}

base::Error startOutsideJob(const std::string& exe, const std::vector<std::string>& args) {
  // Without job objects there is nothing to break away from.
  return Start(exe, args, "");
}

base::Error deleteAfterExit(const std::string& exe, const std::string& root) {
  // The paths are positional parameters, expanded only after the shell has
  // parsed this fixed text, so no character in them can change what it does.
  static const std::string kScript =
      "sleep 2\n"
      "rm -f -- \"$1\"\n"
      "rmdir -- \"$2\" 2>/dev/null\n"
      "rmdir -- \"$3\" 2>/dev/null\n"
      "exit 0\n";
  std::string file = platform::AbsPath(exe);
  std::string folder = platform::AbsPath(root);
  auto pid = spawn("/bin/sh", {"-c", kScript, "sh", file, platform::DirName(file), folder},
                   {.dir = platform::DirName(folder), .quiet = true});
  if (!pid) return pid.error();
  return {};
}

}  // namespace mw::launch
