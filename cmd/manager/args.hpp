// The window program's command line.
#pragma once

#include <string>
#include <vector>

namespace mw::manager {

struct cliArgs {
  bool update = false;            // /update: start on the Updates pane
  bool launcher = false;          // /launcher: start the launcher when the program exits
  std::vector<std::string> ids;   // after /download: lower case, each once; not empty means download mode
  std::string path;               // --path: the Marblewick folder as written; empty means none
  bool notemp = false;            // /notemp: never relaunch outside a job object
  bool relaunch = false;          // /relaunched: started by another instance
  std::vector<std::string> ignored;  // not recognised, as written
  std::vector<std::string> restart;  // for a restarted instance: all but /relaunched, /download and its IDs
};

// Takes the arguments without the program name. Switches are matched in any
// letter case, except the joined form --path=<folder>, which is lower case only.
cliArgs parseArgs(const std::vector<std::string>& args);

}  // namespace mw::manager
