/*
 * Checks FileLock from both sides of a fork: the parent takes, releases or drops the lock, and a
 * child or a second open in the same process tries for it. tryInChild runs one attempt in a child
 * and sends the outcome back as an exit code, which waitChild collects within a time limit. The
 * test of a dying holder forks its own child instead, because that child must keep the lock until
 * it is killed.
 */
#include "platform/lock.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/root_fixture_test.hpp"
#include "testsupport/files.hpp"

namespace mw::platform {
namespace {

using mw::testing::TempDir;

constexpr const char* kLock = "lock";

bool heldError(const base::Result<FileLock>& r) { return !r && r.error().Is(ErrLockHeld); }

// Exit codes of a child that tries the lock once.
enum ChildResult { kTookIt = 10, kHeld = 11, kOtherError = 12 };

// Waits for a child; a child still running after 30 s was blocked on the lock
// (which must never wait) and is killed.
int waitChild(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // The negative results cannot be mistaken for a ChildResult: -1 means a signal ended the
    // child, -2 that waitpid failed, -3 that time ran out.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -2;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Forks a child that opens the folder anew and tries the lock once.
int tryInChild(const std::string& dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // A new open is needed here, since a descriptor inherited through fork shares the parent's
    // open file and so its lock. Each path ends in _exit, so the child never runs on into the rest
    // of the test.
    auto root = Root::Open(dir);
    if (!root) ::_exit(kOtherError);
    auto lock = FileLock::Acquire(*root, kLock);
    if (lock) ::_exit(kTookIt);
    ::_exit(lock.error().Is(ErrLockHeld) ? kHeld : kOtherError);
  }
  return waitChild(pid);
}

class LockTest : public mw::testing::RootFixture {};

TEST_F(LockTest, SecondOpenInSameProcessFailsAtOnce) {
  auto first = FileLock::Acquire(root, kLock);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Held());

  auto second = FileLock::Acquire(root, kLock);
  ASSERT_FALSE(second);
  EXPECT_TRUE(heldError(second));
  EXPECT_EQ(second.error().Text(), "lock " + (tmp / kLock) + ": lock is held by another process");

  EXPECT_FALSE(first->Release());
  EXPECT_FALSE(first->Held());
  auto third = FileLock::Acquire(root, kLock);
  EXPECT_TRUE(third) << third.error().Text();
}

TEST_F(LockTest, ClosingAnotherDescriptorOfTheFileKeepsTheLock) {
  auto held = FileLock::Acquire(root, kLock);
  ASSERT_TRUE(held);
  {
    // Classic POSIX record locks would be lost here, as closing any descriptor of the file drops
    // the process's locks on it.
    auto other = root.OpenRead(kLock);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->Close());
  }
  EXPECT_TRUE(heldError(FileLock::Acquire(root, kLock)));
  EXPECT_EQ(tryInChild(tmp.path()), kHeld);
}

TEST_F(LockTest, FreeAfterHolderGoesOutOfScope) {
  {
    auto held = FileLock::Acquire(root, kLock);
    ASSERT_TRUE(held);
    EXPECT_EQ(tryInChild(tmp.path()), kHeld);
  }
  EXPECT_EQ(tryInChild(tmp.path()), kTookIt);
  // The child's own lock ended with its exit, which tryInChild waited for.
  EXPECT_TRUE(FileLock::Acquire(root, kLock));
}

TEST_F(LockTest, OtherProcessFailsAtOnceAndTakesItAfterRelease) {
  auto held = FileLock::Acquire(root, kLock);
  ASSERT_TRUE(held);
  EXPECT_EQ(tryInChild(tmp.path()), kHeld);
  EXPECT_FALSE(held->Release());
  EXPECT_EQ(tryInChild(tmp.path()), kTookIt);
}

TEST_F(LockTest, FreeAgainWhenTheHoldingProcessDies) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto r = Root::Open(tmp.path());
    auto lock = r ? FileLock::Acquire(*r, kLock) : base::Result<FileLock>(base::Fail(r.error()));
    const char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();  // hold the lock until killed
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  pollfd pfd{ready[0], POLLIN, 0};
  // The byte arrives once the child has tried the lock; the limit of 30000 ms keeps a stuck child
  // from hanging the test.
  ASSERT_EQ(::poll(&pfd, 1, 30000), 1);
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  EXPECT_TRUE(heldError(FileLock::Acquire(root, kLock)));
  ::kill(pid, SIGKILL);
  int status = 0;
  // kill only sends the signal. Reaping the child first makes sure its descriptors are closed, and
  // the lock gone, before the next attempt.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  auto after = FileLock::Acquire(root, kLock);
  EXPECT_TRUE(after) << after.error().Text();
}

TEST_F(LockTest, MissingFolderIsAnErrorNotHeld) {
  auto r = FileLock::Acquire(root, "no/such/lock");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrLockHeld));
  EXPECT_TRUE(r.error().Is(ErrNotExist));
}

}  // namespace
}  // namespace mw::platform
