// Cancellation contexts: cancel with a cause, deadlines, children, wake-up callbacks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace mw::base {

inline constexpr ErrorKind ErrCanceled{"context canceled"};
inline constexpr ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};

using Clock = std::chrono::steady_clock;

class Context;
// Cancels its context; the cause is optional (empty means ErrCanceled).
// Calling it again does nothing. Copyable; safe from any thread.
using CancelFunc = std::function<void(Error cause)>;

class Context {
 public:
  // A context that is never done.
  static Context Background();

  // A child that ends when the parent ends or when its cancel is called.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends at the deadline (ErrDeadlineExceeded).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);

  Context();  // same as Background()

  // Empty while running; then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // The cause given to cancel (or Err() when none was given); empty while running.
  Error Cause() const;
  bool Done() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps until the context ends or `d` has passed; true when it ended.
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs fn once when the context ends (at once, on this thread, when it already
  // has). The callback must not block. Returns a handle for Remove.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t handle) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Removes an OnDone callback when it goes out of scope.
class OnDoneGuard {
 public:
  OnDoneGuard(const Context& ctx, std::function<void()> fn) : ctx_(ctx), h_(ctx.OnDone(std::move(fn))) {}
  ~OnDoneGuard() { ctx_.RemoveOnDone(h_); }
  OnDoneGuard(const OnDoneGuard&) = delete;
  OnDoneGuard& operator=(const OnDoneGuard&) = delete;

 private:
  Context ctx_;
  uint64_t h_;
};

// A restartable one-shot timer: fn runs on a timer thread once `d` has passed
// after the last Reset, unless Stop came first. fn must not block for long.
class Timer {
 public:
  explicit Timer(std::function<void()> fn);
  ~Timer();  // stops; waits for a running fn to finish
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  void Reset(Clock::duration d);
  // True when the timer was pending and is now stopped.
  bool Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mw::base
