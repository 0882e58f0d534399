/*
 * Asks the system afresh on each call and keeps nothing between calls; a failed query gives a
 * fixed fallback instead of an error.
 */
#include "platform/sysinfo.hpp"

#include <sched.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include <cmath>

#include <string_view>

#include "base/format.hpp"

namespace mw::platform {

std::string OSName() {
  struct utsname u {};
  if (::uname(&u) != 0) return "linux";
  return base::ToLowerASCII(u.sysname);
}

std::string ArchName() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  std::string_view m = u.machine;
  if (m == "x86_64" || m == "amd64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return "386";
  if (m.starts_with("armv")) return "arm";
  return std::string(m);
}

int SpareProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  double load = 0;
  if (::getloadavg(&load, 1) != 1) return 0;
  // Rounding the load up counts a partly busy processor as taken: 8 allowed processors at load 2.3
  // leave 5, while 2 at load 3.5 give -2, returned as 0.
  const double spare = CPU_COUNT(&set) - std::ceil(load);
  return spare > 0 ? static_cast<int>(spare) : 0;
}

}  // namespace mw::platform
