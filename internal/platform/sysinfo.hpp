// The running platform's names, as version lines and User-Agents show them.
#pragma once

#include <string>

namespace mw::platform {

// "linux" here.
std::string OSName();
// "amd64", "arm64", "386", "arm", or the machine name as the kernel gives it.
std::string ArchName();

// Processors with nothing to run, as the system's load over the last minute
// tells: those this process may use less that load, at least 0 (0 when
// unknown). A guess, for how much work to share out among threads.
int SpareProcessors();

}  // namespace mw::platform
