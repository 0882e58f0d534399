/*
 * Runs ScaleForDpi over a table: 110 dpi is 1.146 times 96 and gives 1.25. Quarters are exact in
 * binary floats, so plain equality is enough.
 */
#include "ui/window.hpp"

#include <gtest/gtest.h>

namespace mw::ui {
namespace {

TEST(ScaleForDpi, QuartersWithinOneToFour) {
  struct Case {
    float dpi, scale;
  } cases[] = {
      {96, 1},    {144, 1.5f}, {120, 1.25f}, {192, 2},   {110, 1.25f}, {100, 1},  // 1.04 rounds down
      {72, 1},    {384, 4},    {400, 4},     {71, 0},    {401, 0},     {0, 0},    // no screen has these
      {-96, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ScaleForDpi(c.dpi), c.scale) << c.dpi;
}

}  // namespace
}  // namespace mw::ui
