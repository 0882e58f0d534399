// Starting the window program's child processes, and the facts about its own
// process that its start-up needs.
//
// On Linux a child is started detached: in a session of its own (so the
// terminal's signals do not reach it), its standard input from /dev/null, and
// every descriptor of ours closed (they are all close-on-exec), so a restarted
// instance never inherits the folder lock. Job objects do not exist here.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace mw::launch {

// Starts a program (a path, or a name looked up in PATH) with each argument
// as one argument, in the working folder dir (empty: ours). Does not wait: a
// thread of its own reaps the child when it ends.
base::Error Start(const std::string& program, const std::vector<std::string>& args, const std::string& dir);

// What a program that ran to its end wrote to its standard output, and how it
// ended.
struct Output {
  std::string out;
  int exitCode = -1;  // -1: ended by a signal
};

// Runs a program as Start does (a detached child, each argument whole) and
// waits for it, collecting its standard output. The context's end stops it
// and whatever it started (its session's process group gets SIGTERM), and is
// reported as the context's error.
base::Result<Output> runForOutput(const base::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args);

// The running program file, links resolved.
base::Result<std::string> programFile();

// Whether the process runs inside a job object that would end its children
// with it. Never on Linux.
bool inJob();

// Waits until the process that started this one has ended, for at most max.
// Returns at once when that process is already gone.
void waitParent(std::chrono::milliseconds max);

// Starts the program file outside the job object; where that is not possible,
// as Start does.
base::Error startOutsideJob(const std::string& exe, const std::vector<std::string>& args);

// Starts a hidden shell that, about two seconds later, deletes the program
// file and then removes the program's folder and the uninstalled Marblewick
// folder when they are empty. The paths reach the shell as arguments, never
// inside its command text.
base::Error deleteAfterExit(const std::string& exe, const std::string& root);

}  // namespace mw::launch
