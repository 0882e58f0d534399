#include "platform/memory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace mw::platform {
namespace {

// Faulting in never changes a byte: not those written before, nor those the
// writer puts there meanwhile, at the range's unaligned ends included.
TEST(Prefault, LeavesEveryByteAsWritten) {
  constexpr size_t n = 8 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(n + 2);
  char* p = buf.get() + 1;  // not on a page boundary
  std::memset(p, 'a', 4096 * 3 + 5);
  {
    Prefault ahead(p, n);
    for (size_t i = 4096 * 3 + 5; i < n; ++i) p[i] = static_cast<char>('0' + i % 61);
  }
  for (size_t i = 0; i < 4096 * 3 + 5; ++i) ASSERT_EQ(p[i], 'a') << i;
  for (size_t i = 4096 * 3 + 5; i < n; ++i) ASSERT_EQ(p[i], static_cast<char>('0' + i % 61)) << i;
}

TEST(Prefault, RangesWithoutAWholePage) {
  char small[100] = {'x'};
  { Prefault none(small, 0); }
  { Prefault part(small + 1, sizeof small - 1); }
  EXPECT_EQ(small[0], 'x');
}

}  // namespace
}  // namespace mw::platform
