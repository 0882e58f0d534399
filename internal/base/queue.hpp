// A bounded blocking queue: the window's inbox, reply queues.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.hpp"

namespace mw::base {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity ? capacity : 1) {}

  // Waits while full. False when the queue was closed (the value is dropped).
  bool Push(T v) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  // Like Push, but gives up (false) when ctx ends first.
  bool Push(const Context& ctx, T v) {
    // Registered before taking mu_: an ended context runs the callback at once.
    OnDoneGuard g(ctx, [this] {
      std::lock_guard l(mu_);
      notFull_.notify_all();
    });
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || ctx.Done() || q_.size() < cap_; });
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  bool TryPush(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  // Waits for a value; none once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return takeLocked();
  }
  // Waits for a value until ctx ends.
  std::optional<T> Pop(const Context& ctx) {
    // Registered before taking mu_: an ended context runs the callback at once.
    OnDoneGuard g(ctx, [this] {
      std::lock_guard l(mu_);
      notEmpty_.notify_all();
    });
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || ctx.Done() || !q_.empty(); });
    return takeLocked();
  }
  std::optional<T> PopFor(Clock::duration d) {
    std::unique_lock lk(mu_);
    notEmpty_.wait_for(lk, d, [&] { return closed_ || !q_.empty(); });
    return takeLocked();
  }
  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    return takeLocked();
  }
  // Wakes every waiter; later pushes fail, pops drain what is left.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  std::optional<T> takeLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }
  const size_t cap_;
  mutable std::mutex mu_;  // guards q_ and closed_
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace mw::base
