/*
 * Turns byte counts, item counts and time points into short display strings, keeping no state
 * between calls. signedSize adds only a plus sign to what size returns, so both round and pick
 * units alike.
 */
#include "gui/texts.hpp"

#include "base/format.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace mw::gui {

std::string size(int64_t bytes) {
  char buf[64];
  if (bytes >= -1023 && bytes <= 1023) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
    return buf;
  }
  static constexpr const char* kUnits[] = {"KB", "MB", "GB"};
  // Going to double first lets std::abs take INT64_MIN, whose magnitude does not fit in int64_t.
  double v = static_cast<double>(bytes) / 1024;
  int unit = 0;
  // The unit is chosen before rounding and stops at the last entry of kUnits: 5242880 bytes start
  // as 5120 KB, and one division gives 5.0 MB.
  while (unit < 2 && std::abs(v) >= 1024) {
    v /= 1024;
    ++unit;
  }
  // printf rounds the exact binary value to the nearest tenth, halves to even.
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

std::string signedSize(int64_t bytes) { return bytes > 0 ? "+" + size(bytes) : size(bytes); }

std::string plural(int64_t count, std::string_view noun) {
  std::string n(noun);
  if (count == 1) return "1 " + n;
  std::string c = std::to_string(count);
  if (!n.empty() && n.back() == 'y') return c + " " + n.substr(0, n.size() - 1) + "ies";
  return c + " " + n + "s";
}

std::string date(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return "";
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // A null result means the local year does not fit in tm; the text is then empty.
  if (!localtime_r(&tt, &tm)) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d %s %04d", tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900);
  return buf;
}

std::string winPath(std::string_view path) { return std::string(path); }

}  // namespace mw::gui
