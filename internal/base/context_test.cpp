/*
 * Pins down how cancellation contexts and the restartable timer behave, running them against the
 * real steady clock. The context tests build small trees of parents and children, end one node by
 * cancel or by deadline, and read Done, Err and Cause on it and its neighbours. The timer tests
 * count firings in an atomic, poll for the first one with a limit far above the delay, then sleep
 * a little longer to catch a second.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace mw::base {
namespace {

using namespace std::chrono_literals;

// Kinds compare by address, so this one can't be mistaken for ErrCanceled when a test asks which
// cause came through.
constexpr ErrorKind ErrStalled{"stalled"};

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(bg.Deadline());
}

TEST(Context, CancelWithAndWithoutCause) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Done());
  cancel(Error(ErrStalled));
  EXPECT_TRUE(ctx.Done());
  // Err keeps saying that the context was cancelled; the caller's own reason shows up in Cause.
  EXPECT_TRUE(ctx.Err().Is(ErrCanceled));
  EXPECT_TRUE(ctx.Cause().Is(ErrStalled));
  cancel(Error());  // a second cancel changes nothing
  EXPECT_TRUE(ctx.Cause().Is(ErrStalled));

  auto [c2, cancel2] = Context::WithCancel(Context::Background());
  cancel2(Error());
  EXPECT_TRUE(c2.Cause().Is(ErrCanceled));
  EXPECT_EQ(c2.Err().Text(), "context canceled");
}

TEST(Context, ParentCancelsChildrenNotTheOtherWay) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto [grand, cancelGrand] = Context::WithTimeout(child, 1h);
  auto [sibling, cancelSibling] = Context::WithCancel(parent);
  // Ending the middle node must reach the grandchild, whose own timeout is an hour away, and leave
  // the parent and the sibling running.
  cancelChild(Error());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grand.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  cancelParent(Error(ErrStalled));
  EXPECT_TRUE(sibling.Cause().Is(ErrStalled));
  // A child of an ended context is born ended.
  auto [late, cancelLate] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
  (void)cancelGrand;
  (void)cancelSibling;
  (void)cancelLate;
}

TEST(Context, DeadlineFiresCallbacksAndWakesWaiters) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline());
  // Atomic because the deadline may run the callback on another thread.
  std::atomic<int> fired{0};
  std::promise<void> ran;
  ctx.OnDone([&] {
    fired++;
    ran.set_value();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  // Waiters wake before the callbacks have run, so wait for the callback itself.
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fired.load(), 1);
  // Registering after the end runs at once.
  ctx.OnDone([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
  (void)cancel;
}

TEST(Context, ChildDeadlineNotLaterThanParent) {
  auto [parent, cp] = Context::WithTimeout(Context::Background(), 1s);
  auto [child, cc] = Context::WithTimeout(parent, 1h);
  // The child asked for an hour but gets the parent's one second.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [expired, ce] = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(expired.Err().Is(ErrDeadlineExceeded));
  (void)cp;
  (void)cc;
  (void)ce;
}

TEST(Context, RemovedCallbackNeverRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool ran = false;
  {
    // The inner scope destroys the guard, which removes the callback, before cancel is called.
    OnDoneGuard g(ctx, [&] { ran = true; });
  }
  cancel(Error());
  EXPECT_FALSE(ran);
}

TEST(Context, CancelFromAnotherThreadWakesWait) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Declared after the context, so the thread is joined before the context goes away.
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c(Error());
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
}

TEST(Timer, ResetRestartsAndStopPrevents) {
  // The counter is declared before the timer: the timer's destructor waits for a running callback,
  // which still needs the counter.
  std::atomic<int> n{0};
  Timer t([&] { n++; });
  t.Reset(1h);
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  t.Reset(10ms);
  t.Reset(20ms);  // restarts: fires once
  for (int i = 0; i < 200 && n.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(n.load(), 1);
}

TEST(Timer, ManyResetsFireOnceAtTheLastTime) {
  std::atomic<int> n{0};
  Timer t([&] { n++; });
  const auto start = Clock::now();
  // Longer than any pause a loaded machine (or ThreadSanitizer) puts between
  // two resets, which would rightly let the timer fire in the middle.
  for (int i = 0; i < 100000; ++i) t.Reset(200ms);
  for (int i = 0; i < 2000 && n.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  // The last Reset came after start, so a firing counted from any earlier Reset could show up here
  // as too short a time.
  EXPECT_GE(Clock::now() - start, 200ms);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(n.load(), 1);
}

}  // namespace
}  // namespace mw::base
