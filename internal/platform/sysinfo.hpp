// The running platform's names, as version lines and User-Agents show them.
#pragma once

#include <string>

namespace mw::platform {

// "linux" here.
std::string OSName();
// "amd64", "arm64", "386", "arm", or the machine name as the kernel gives it.
std::string ArchName();

}  // namespace mw::platform
