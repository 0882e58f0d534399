/*
 * Checks, through letters appended to a shared string, that Defer runs its function on a normal
 * return, an early return and an exception.
 */
#include "base/scope.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace mw::base {
namespace {

std::string log;

int leaveEarly(bool early) {
  Defer a([] { log += "a"; });
  // Returning here leaves b unconstructed, so only a's function runs.
  if (early) return 1;
  Defer b([] { log += "b"; });
  return 2;
}

TEST(Defer, RunsOnceOnEveryWayOutInReverseOrder) {
  log.clear();
  EXPECT_EQ(leaveEarly(true), 1);
  EXPECT_EQ(log, "a");
  log.clear();
  EXPECT_EQ(leaveEarly(false), 2);
  EXPECT_EQ(log, "ba");

  log.clear();
  EXPECT_THROW(
      {
        Defer c([] { log += "c"; });
        throw std::runtime_error("x");
      },
      std::runtime_error);
  EXPECT_EQ(log, "c");
}

}  // namespace
}  // namespace mw::base
