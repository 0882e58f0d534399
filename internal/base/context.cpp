/*
 * Runs one-shot timers on a single detached thread and builds cancellable contexts on top of them.
 * A context is a handle to a shared State, which ends through its cancel function, its timer or a
 * callback registered with its parent. The first of these to arrive marks the State done under its
 * mutex; waiters are then woken and callbacks run with the mutex released. A child that ends first
 * takes its callback out of the parent again.
 */
#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <unordered_map>
#include <mutex>
#include <thread>

namespace mw::base {

// ---- timers -----------------------------------------------------------------

struct Timer::Impl {
  std::function<void()> fn;
  std::mutex mu;  // guards gen, pending, running
  std::condition_variable cv;
  // Raised by each Reset and Stop. A queue entry carries the number it was made with and fires
  // only while the two still match.
  uint64_t gen = 0;
  bool pending = false;
  bool running = false;
};

namespace {

// One thread runs every timer's function at its time.
class TimerService {
 public:
  static TimerService& get() {
    static TimerService* s = new TimerService();  // never destroyed: timers may fire during exit
    return *s;
  }
  // Replaces the timer's pending entry, so a timer reset on every read keeps
  // one entry, not one per reset.
  void schedule(Clock::time_point at, const std::shared_ptr<Timer::Impl>& t, uint64_t gen) {
    std::lock_guard lk(mu_);
    // The old entry must go first: overwriting its index slot would leave it in the queue with
    // nothing pointing to it.
    dropLocked(t.get());
    index_[t.get()] = q_.emplace(at, Entry{t, t.get(), gen});
    // The new entry may be due before the one the thread is sleeping for, so the thread has to
    // look again.
    cv_.notify_one();
  }
  void cancel(const Timer::Impl* t) {
    std::lock_guard lk(mu_);
    // No wake-up is needed here. At worst the thread wakes at the dropped entry's time and looks
    // at the queue afresh.
    dropLocked(t);
  }
  bool onServiceThread() const { return std::this_thread::get_id() == id_; }

 private:
  struct Entry {
    // Weak, so a queued entry does not keep a destroyed timer alive. The raw key beside it is only
    // looked up in the index, never dereferenced.
    std::weak_ptr<Timer::Impl> t;
    const Timer::Impl* key;
    uint64_t gen;
  };
  using Queue = std::multimap<Clock::time_point, Entry>;
  void dropLocked(const Timer::Impl* t) {
    if (auto it = index_.find(t); it != index_.end()) {
      q_.erase(it->second);
      index_.erase(it);
    }
  }
  TimerService() {
    std::thread th([this] { loop(); });
    // Must be read before detach, after which the thread object no longer has an ID.
    id_ = th.get_id();
    th.detach();
  }
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = q_.begin();
      if (Clock::now() < it->first) {
        const Clock::time_point at = it->first;  // the entry may be erased while we wait
        cv_.wait_until(lk, at);
        continue;
      }
      // The entry is taken out of both containers before the mutex is released, so fn runs without
      // it and may call Reset or Stop on any timer.
      Entry e = std::move(it->second);
      index_.erase(e.key);
      q_.erase(it);
      lk.unlock();
      fire(e);
      lk.lock();
    }
  }
  static void fire(const Entry& e) {
    // This reference keeps the Impl alive until the end of fire, even if fn destroys its own
    // Timer.
    std::shared_ptr<Timer::Impl> t = e.t.lock();
    if (!t) return;
    {
      std::lock_guard lk(t->mu);
      // A Reset or Stop can slip in after the loop released its mutex. If an entry with gen 1 was
      // taken out and Reset then made it 2, this one is dropped and the new entry fires later.
      if (!t->pending || t->gen != e.gen) return;
      t->pending = false;
      t->running = true;
    }
    t->fn();
    {
      std::lock_guard lk(t->mu);
      t->running = false;
    }
    t->cv.notify_all();
  }
  std::mutex mu_;  // guards q_ and index_
  std::condition_variable cv_;
  Queue q_;
  std::unordered_map<const Timer::Impl*, Queue::iterator> index_;  // each timer's one pending entry
  std::thread::id id_;
};

}  // namespace

Timer::Timer(std::function<void()> fn) : impl_(std::make_shared<Impl>()) {
  impl_->fn = std::move(fn);
  TimerService::get();
}

Timer::~Timer() {
  Stop();
  if (TimerService::get().onServiceThread()) return;  // called from fn itself: cannot wait for it
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return !impl_->running; });
}

void Timer::Reset(Clock::duration d) {
  uint64_t gen;
  {
    std::lock_guard lk(impl_->mu);
    gen = ++impl_->gen;
    impl_->pending = true;
  }
  // Called after the timer's own mutex is released; the timer's mutex and the service's are never
  // held together, so their order cannot deadlock.
  TimerService::get().schedule(Clock::now() + d, impl_, gen);
}

bool Timer::Stop() {
  bool was;
  {
    std::lock_guard lk(impl_->mu);
    was = impl_->pending;
    impl_->pending = false;
    ++impl_->gen;
  }
  TimerService::get().cancel(impl_.get());
  return was;
}

// ---- contexts ---------------------------------------------------------------

struct Context::State {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool done = false;
  Error err, cause;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Starts at 1 because handle 0 means that nothing was registered.
  uint64_t nextID = 1;
  std::weak_ptr<State> parent;
  uint64_t parentHandle = 0;
  std::unique_ptr<Timer> timer;

  void cancel(Error e, Error c) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::shared_ptr<State> par;
    uint64_t ph = 0;
    {
      std::lock_guard lk(mu);
      // The first cancel wins; later ones leave err and cause as they are.
      if (done) return;
      done = true;
      err = std::move(e);
      // Falls back to err and not to e, which has already been moved from.
      cause = c ? std::move(c) : err;
      // Taking the callbacks out lets them run without the mutex, so they may query this context.
      // They run in order of registration, since the IDs grow.
      cbs.swap(callbacks);
      par = parent.lock();
      ph = parentHandle;
      // Stop does not wait for a running fn, so this also works when the deadline timer itself is
      // what called cancel.
      if (timer) timer->Stop();
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    if (par) {
      std::lock_guard lk(par->mu);
      // When the parent is the one cancelling, its map was already swapped out and this erases
      // nothing.
      par->callbacks.erase(ph);
    }
  }
};

Context::Context() = default;

Context Context::Background() { return Context(); }

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  if (parent.s_) {
    {
      std::lock_guard lk(parent.s_->mu);
      s->deadline = parent.s_->deadline;
    }
    std::weak_ptr<State> weak = s;
    std::weak_ptr<State> pweak = parent.s_;
    // If the parent has already ended, the callback runs right here and the child is done before
    // it is returned. The test of done below then skips the link to the parent.
    const uint64_t h = parent.OnDone([weak, pweak] {
      auto child = weak.lock();
      auto par = pweak.lock();
      if (child && par) {
        Error e, c;
        {
          // Copied and released before the child is cancelled, because that cancel may lock the
          // parent's mutex again.
          std::lock_guard lk(par->mu);
          e = par->err;
          c = par->cause;
        }
        child->cancel(e, c);
      }
    });
    std::lock_guard lk(s->mu);
    if (!s->done) {
      s->parent = parent.s_;
      s->parentHandle = h;
    }
  }
  std::weak_ptr<State> weak = s;
  CancelFunc cancel = [weak](Error cause) {
    if (auto st = weak.lock()) st->cancel(Error(ErrCanceled), std::move(cause));
  };
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point at) {
  auto [ctx, cancel] = WithCancel(parent);
  std::shared_ptr<State> s = ctx.s_;
  std::weak_ptr<State> weak = s;
  bool expired = false;
  {
    std::lock_guard lk(s->mu);
    if (!s->deadline || at < *s->deadline) s->deadline = at;
    if (!s->done) {
      if (Clock::now() >= at) {
        expired = true;
      } else {
        // The State owns the timer, so a strong reference in its function would form a cycle and
        // neither would be freed.
        s->timer = std::make_unique<Timer>([weak] {
          if (auto st = weak.lock()) st->cancel(Error(ErrDeadlineExceeded), Error());
        });
        s->timer->Reset(at - Clock::now());
      }
    }
  }
  // Done only after the block above, because cancel locks the same mutex.
  if (expired) s->cancel(Error(ErrDeadlineExceeded), Error());
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

Error Context::Err() const {
  if (!s_) return {};
  std::lock_guard lk(s_->mu);
  return s_->done ? s_->err : Error();
}

Error Context::Cause() const {
  if (!s_) return {};
  std::lock_guard lk(s_->mu);
  return s_->done ? s_->cause : Error();
}

bool Context::Done() const {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  return s_->done;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  if (!s_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return s_->done; });
}

void Context::Wait() const {
  if (!s_) {
    // A context without state never ends, so this never returns.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!s_) return 0;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      const uint64_t id = s_->nextID++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Runs outside the lock, so fn may call back into this context.
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t handle) const {
  if (!s_ || handle == 0) return;
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(handle);
}

}  // namespace mw::base
