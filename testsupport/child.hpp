// Running a benchmark's work in a child process of its own, so each run starts
// from a fresh heap and its peak memory can be read.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace mw::testing {

struct ChildRun {
  double seconds = -1;  // wall time; -1 when the child failed
  long maxRssKiB = 0;   // the child's peak resident size
};

// Runs fn (returning an exit code) in a child process.
template <class F>
ChildRun RunInChild(F fn) {
  ::sync();  // earlier runs' dirty pages are not this run's to flush
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  struct rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  ChildRun r;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  r.maxRssKiB = ru.ru_maxrss;
  return r;
}

}  // namespace mw::testing
