// Errors as values: an immutable node with a text, an optional kind and causes.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mw::base {

// A fixed error kind, tested by identity (its address). Define each kind once,
// as `inline constexpr ErrorKind ErrX{"text"};` in the owning package's header.
struct ErrorKind {
  std::string_view text;
  constexpr explicit ErrorKind(std::string_view t) : text(t) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
};

// Empty means success. Copies share one immutable node. A dropped error is a
// lost failure, so the compiler refuses one unless the drop says (void), and
// warns about a variable that holds one nobody looks at (warn_unused).
class [[nodiscard, gnu::warn_unused]] Error {
 public:
  Error() = default;
  // Kind-only error: text is the kind's text.
  Error(const ErrorKind& kind);  // NOLINT: a kind converts to its error on purpose

  // A plain error with a text and no kind.
  static Error New(std::string text);
  // An error with an explicit text, optional kind and causes.
  static Error Make(std::string text, const ErrorKind* kind, std::vector<Error> causes = {});

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The message; empty for success.
  const std::string& Text() const;
  const ErrorKind* Kind() const;
  std::span<const Error> Causes() const;

  // True when this error or any error in its chain of causes has the kind.
  bool Is(const ErrorKind& kind) const;
  // True when this very node (or a cause of it) is `target`'s node.
  bool Is(const Error& target) const;

  // Same text and causes, with the given kind added at the top.
  Error WithKind(const ErrorKind& kind) const;
  // Attach a typed payload, found again by As<T>() anywhere in the chain.
  template <class T>
  Error WithPayload(T value) const {
    return withPayload(std::any(std::move(value)));
  }
  template <class T>
  const T* As() const {
    for (const Error* e : chain()) {
      if (const T* p = std::any_cast<T>(&e->node_->payload)) return p;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    const ErrorKind* kind = nullptr;
    std::vector<Error> causes;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  Error withPayload(std::any payload) const;
  std::vector<const Error*> chain() const;
  std::shared_ptr<const Node> node_;
};

// Several independent failures as one error; empties are dropped. No failure
// gives success, a single failure is returned as it is. The text is the
// texts joined with "; ".
Error Join(std::span<const Error> errs);
Error Join(std::initializer_list<Error> errs);

// A value or the error that stands in its place. A class rather than an alias
// of std::expected so that it can be [[nodiscard]]: a dropped Result is a
// dropped error.
template <class T>
class [[nodiscard, gnu::warn_unused]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& b) : Base(b) {}        // NOLINT: a plain expected is a Result
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT
};

// Success for a Result<void>.
inline Result<void> Ok() { return {}; }

// Turn an Error into the failure of a Result.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

namespace detail {
inline Error tryError(const Error& e) { return e; }
template <class T>
Error tryError(const std::expected<T, Error>& r) {
  return r ? Error() : r.error();
}
template <class T>
T tryValue(std::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void tryValue(std::expected<void, Error>&&) {}
inline void tryValue(Error&&) {}
}  // namespace detail

}  // namespace mw::base

// TRY(expr): expr is a Result<T> or an Error. On failure, returns the error
// from the enclosing function (whose return type must accept an
// std::unexpected<Error> or an Error); otherwise yields the value.
#define TRY(...)                                                                        \
  ({                                                                                    \
    auto mw_try_r_ = (__VA_ARGS__);                                                     \
    if (::mw::base::Error mw_try_e_ = ::mw::base::detail::tryError(mw_try_r_); mw_try_e_) \
      return ::mw::base::detail::Propagate(std::move(mw_try_e_));                       \
    ::mw::base::detail::tryValue(std::move(mw_try_r_));                                 \
  })

namespace mw::base::detail {
// Converts to either an Error or any Result<T>'s failure.
struct Propagate {
  Error err;
  explicit Propagate(Error e) : err(std::move(e)) {}
  operator Error() const { return err; }  // NOLINT
  template <class T>
  operator Result<T>() const {  // NOLINT
    return std::unexpected<Error>(err);
  }
};
}  // namespace mw::base::detail
