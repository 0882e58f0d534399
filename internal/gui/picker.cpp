#include "gui/picker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.hpp"

extern char** environ;

namespace mw::gui {

namespace {

// zenity's folder dialog, started without a shell; its standard output
// carries the chosen folder and a line feed.
class zenityPicker : public FolderPicker {
 public:
  base::Result<std::string> Choose(const base::Context& ctx) override {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Errorf("pipe: %s", std::strerror(errno)));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args = {"zenity", "--file-selection", "--directory"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A process group of its own, so that closing it reaches whatever it started.
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setpgroup(&at, 0);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, "zenity", &fa, &at, argv.data(), environ);
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      if (rc == ENOENT) return base::Fail(base::Error::New("zenity is not installed"));
      return base::Fail(base::Errorf("start zenity: %s", std::strerror(rc)));
    }
    std::string out;
    {
      // Closing the window ends the dialog with it. Only while the child is
      // surely not yet reaped, so the signal never reaches a reused ID.
      base::OnDoneGuard g(ctx, [pid] { ::kill(-pid, SIGTERM); });
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
          out.append(buf, size_t(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (!WIFEXITED(status)) return base::Fail(base::Error::New("zenity ended abnormally"));
    int code = WEXITSTATUS(status);
    if (code == 1) return base::Fail(base::Error(ErrPickerClosed));
    if (code != 0) return base::Fail(base::Errorf("zenity failed with exit status %d", code));
    if (out.ends_with('\n')) out.pop_back();
    if (out.empty()) return base::Fail(base::Error(ErrPickerClosed));
    return out;
  }
};

}  // namespace

std::shared_ptr<FolderPicker> newFolderPicker() { return std::make_shared<zenityPicker>(); }

}  // namespace mw::gui
