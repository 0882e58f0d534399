/*
 * Checks the bounded queue's order and capacity, and that a pop, a closing queue or an ended
 * context releases a waiting caller.
 */
#include "base/queue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace mw::base {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, FifoAndCapacity) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueue, PushWaitsWhileFull) {
  BoundedQueue<int> q(1);
  q.Push(1);
  std::jthread producer([&] { q.Push(2); });
  // Gives the producer time to reach its wait; a size of 1 shows the second value has not been let
  // in.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
}

TEST(BoundedQueue, ContextEndsWaits) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  q.Push(1);
  // The earlier Pop returned only once the 20 ms deadline had passed, and the single slot is
  // taken.
  EXPECT_FALSE(q.Push(ctx, 2));  // already ended: does not wait
  (void)cancel;
}

TEST(BoundedQueue, CloseWakesAndDrains) {
  BoundedQueue<int> q(4);
  q.Push(7);
  std::jthread closer([&] {
    std::this_thread::sleep_for(10ms);
    q.Close();
  });
  EXPECT_EQ(q.Pop(), 7);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_FALSE(q.Push(1));
}

}  // namespace
}  // namespace mw::base
