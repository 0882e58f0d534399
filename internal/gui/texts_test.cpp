/*
 * Pins the exact text of the formatters, mostly at their edges: unit boundaries, signs, the
 * singular, and a day that shifts with the time zone. The size and plural tests loop over tables,
 * while the date test sets TZ before formatting a real date, so the expected day does not hang on
 * the machine's own zone.
 */
#include "gui/texts.hpp"

#include <gtest/gtest.h>

#include "testsupport/env.hpp"

namespace mw::gui {
namespace {

TEST(Size, Table) {
  // As doubles both int64_t limits have magnitude 2^63, the maximum being rounded up by one;
  // divided by 2^30 that leaves 2^33, or 8589934592 GB.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // exactly 1.25: the half goes to the even tenth
      {1536, "1.5 KB"},
      {1792, "1.8 KB"},  // exactly 1.75
      {-1023, "-1023 B"},
      {-1024, "-1.0 KB"},
      {-2048, "-2.0 KB"},
      {5242880, "5.0 MB"},
      {1048575, "1024.0 KB"},  // below 1024 KB, so no further step
      {1099511627776LL, "1024.0 GB"},  // GB is the largest unit
      {INT64_MAX, "8589934592.0 GB"},
      {INT64_MIN, "-8589934592.0 GB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(size(n), want) << n;
}

TEST(SignedSize, Table) {
  EXPECT_EQ(signedSize(1), "+1 B");
  EXPECT_EQ(signedSize(0), "0 B");
  EXPECT_EQ(signedSize(-1536), "-1.5 KB");
  EXPECT_EQ(signedSize(2048), "+2.0 KB");
}

TEST(Plural, Table) {
  // The -1 row is plural because only a count of exactly 1 takes the singular.
  const std::vector<std::tuple<int64_t, std::string, std::string>> cases = {
      {1, "dependency", "1 dependency"},
      {2, "dependency", "2 dependencies"},
      {0, "component", "0 components"},
      {-1, "component", "-1 components"},
      {3, "installed component", "3 installed components"},
      {1, "missing file", "1 missing file"},
      {5, "dependent", "5 dependents"},
  };
  for (const auto& [n, noun, want] : cases) EXPECT_EQ(plural(n, noun), want);
}

TEST(Date, Table) {
  using namespace std::chrono;
  // The zero time point returns before any zone is consulted, so this check needs no TZ.
  EXPECT_EQ(date(system_clock::time_point{}), "");
  // 2024-03-05 00:30 UTC.
  const auto t = sys_days{2024y / March / 5} + 30min;
  {
    mw::testing::EnvVar tz("TZ", "UTC0");
    EXPECT_EQ(date(t), "5 Mar 2024");
    EXPECT_EQ(date(sys_days{2023y / December / 31} + 12h), "31 Dec 2023");
  }
  {
    mw::testing::EnvVar tz("TZ", "XST5");  // five hours west of UTC: still the 4th there
    EXPECT_EQ(date(t), "4 Mar 2024");
  }
  {
    // TZ offsets count hours west as positive, so -9 lies east: 00:30 UTC is 09:30 on the same
    // day.
    mw::testing::EnvVar tz("TZ", "JST-9");
    EXPECT_EQ(date(t), "5 Mar 2024");
  }
}

TEST(WinPath, ShowsNativePaths) {
  EXPECT_EQ(winPath("Data/Games/x.dat"), "Data/Games/x.dat");
  EXPECT_EQ(winPath("plain"), "plain");
  EXPECT_EQ(winPath(""), "");
}

}  // namespace
}  // namespace mw::gui
