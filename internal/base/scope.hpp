// Runs a function when a scope ends, on every way out: a return, an early
// TRY, an exception.
#pragma once

#include <utility>

namespace mw::base {

// base::Defer closeLog([&] { (void)sink->Close(); });
template <class F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F fn_;
};

}  // namespace mw::base
