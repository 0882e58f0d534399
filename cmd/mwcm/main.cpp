// Process entry of mwcm: the interrupt watcher, the program folder, and run.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app.hpp"

namespace {

// The first Ctrl-C cancels the command; the second ends the process at once.
void watchInterrupts(sigset_t set, mw::mwcm::lockedWriter* errW, mw::base::CancelFunc cancel) {
  int seen = 0;
  for (;;) {
    siginfo_t info{};
    if (::sigwaitinfo(&set, &info) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (++seen == 1) {
      // Cancelled before the message shows, so whoever reads it (a person or a
      // script answering the question) finds the command already cancelled; the
      // lock keeps the command's own "cancelled" line after it.
      (void)errW->WriteAfter([&] { cancel(mw::base::Error()); },
                             "\r\nCancelling... (press Ctrl-C again to quit immediately)\r\n");
    } else {
      ::_exit(mw::mwcm::exitCancelled);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // One command, then the process ends: memory freed on the way stays with
  // the heap for the next allocation (it goes with the process) instead of
  // being handed back to the system and faulted in again page by page.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Blocked before any thread starts, so every thread inherits the mask and
  // only the watcher ever receives the signal.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A closed output pipe shows as a failed write (list then exits with 1)
  // instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);

  auto [ctx, cancel] = mw::base::Context::WithCancel(mw::base::Context::Background());
  // Lives until the process ends: the watcher may still write after run returned.
  static auto* errW = new mw::mwcm::lockedWriter(std::cerr);
  std::thread(watchInterrupts, set, errW, cancel).detach();

  std::string managerDir;
  if (auto dir = mw::platform::ProgramDir()) managerDir = *dir;
  const bool tty = ::isatty(STDIN_FILENO) == 1;

  mw::mwcm::lockedBuf errBuf(*errW);
  std::ostream errStream(&errBuf);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Never freed: it goes with the process.
  static auto* kept = new std::vector<std::shared_ptr<const void>>;
  const int code = mw::mwcm::run(ctx, args, std::cin, std::cout, errStream, tty, managerDir, {},
                                 [](std::shared_ptr<const void> p) { kept->push_back(std::move(p)); });
  std::cout.flush();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::exit(code);  // the sanitizers' last checks run among the exit handlers
#else
  // All is written and closed: what the libraries' exit handlers would still
  // tidy (OpenSSL's tables among them) goes with the process anyway.
  std::fflush(nullptr);
  std::_Exit(code);
#endif
}
