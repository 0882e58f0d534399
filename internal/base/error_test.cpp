/*
 * Checks that errors are matched by identity through wrapping and joining, that payloads are found
 * below the top node, and that TRY either yields a value or leaves the function. Most cases build
 * their trees with Errorf, so they also depend on %w recording its argument as a cause.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include "base/format.hpp"

namespace mw::base {
namespace {

constexpr ErrorKind ErrAlpha{"alpha failed"};
constexpr ErrorKind ErrBeta{"beta failed"};
// Shares its text with ErrAlpha but has its own address, which is what Is() compares.
constexpr ErrorKind ErrSameText{"alpha failed"};

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "");
  EXPECT_FALSE(e.Is(ErrAlpha));
}

TEST(Error, KindIdentityNotText) {
  Error e = ErrAlpha;
  EXPECT_EQ(e.Text(), "alpha failed");
  EXPECT_TRUE(e.Is(ErrAlpha));
  // Same text, different kind: callers test identity, never texts.
  EXPECT_FALSE(e.Is(ErrSameText));
}

TEST(Error, IdentityThroughWrapDoubleWrapAndJoin) {
  Error wrapped = Errorf("read %s: %w", "x", ErrAlpha);
  EXPECT_EQ(wrapped.Text(), "read x: alpha failed");
  EXPECT_TRUE(wrapped.Is(ErrAlpha));
  EXPECT_FALSE(wrapped.Is(ErrBeta));

  Error outer = Errorf("outer: %w", wrapped);
  EXPECT_TRUE(outer.Is(ErrAlpha));

  Error two = Errorf("%w; %w", Error(ErrAlpha), Errorf("ctx: %w", ErrBeta));
  EXPECT_EQ(two.Text(), "alpha failed; ctx: beta failed");
  EXPECT_TRUE(two.Is(ErrAlpha));
  EXPECT_TRUE(two.Is(ErrBeta));
  EXPECT_EQ(two.Causes().size(), 2u);

  // The empty entry leaves no text or separator behind. ErrAlpha is found through outer and then
  // wrapped, ErrBeta through two nested Errorf calls.
  Error joined = Join({Error(), outer, Error::New("plain"), Errorf("deep: %w", Errorf("deeper: %w", ErrBeta))});
  EXPECT_TRUE(joined.Is(ErrAlpha));
  EXPECT_TRUE(joined.Is(ErrBeta));
  EXPECT_EQ(joined.Text(), "outer: read x: alpha failed; plain; deep: deeper: beta failed");
  EXPECT_TRUE(joined.Is(wrapped));
}

TEST(Error, JoinOfNothingIsSuccessAndOfOneIsThatOne) {
  EXPECT_FALSE(Join({Error(), Error()}));
  Error a = Error::New("a");
  // Is(a) compares node pointers, so this holds only if Join returns the same node.
  EXPECT_TRUE(Join({Error(), a}).Is(a));
  EXPECT_EQ(Join({a}).Causes().size(), 0u);
}

TEST(Error, WithKindKeepsTextAndCauses) {
  Error e = Errorf("server said 404: %w", ErrBeta).WithKind(ErrAlpha);
  EXPECT_EQ(e.Text(), "server said 404: beta failed");
  EXPECT_TRUE(e.Is(ErrAlpha));
  // WithKind sets the kind of the top node only; ErrBeta is still found because it belongs to the
  // cause.
  EXPECT_TRUE(e.Is(ErrBeta));
}

struct Detail {
  int code;
};

TEST(Error, PayloadFoundThroughChain) {
  Error inner = Error::New("inner").WithPayload(Detail{42});
  Error outer = Errorf("outer: %w", inner);
  ASSERT_NE(outer.As<Detail>(), nullptr);
  EXPECT_EQ(outer.As<Detail>()->code, 42);
  EXPECT_EQ(Error::New("x").As<Detail>(), nullptr);
}

Result<int> half(int v) {
  if (v % 2) return Fail(Errorf("%d is odd: %w", v, ErrAlpha));
  return v / 2;
}

Result<int> quarter(int v) {
  // For 6 the first call yields 3, and the second fails with "3 is odd"; for 8 the steps are 4 and
  // 2.
  int h = TRY(half(v));
  return TRY(half(h));
}

Error check(int v) {
  // The value is discarded here; TRY serves only for its early return, which converts to Error.
  TRY(half(v));
  return {};
}

Result<void> checkVoid(int v) {
  TRY(check(v));
  return Ok();
}

TEST(Error, TryPropagatesAndYields) {
  EXPECT_EQ(quarter(8).value(), 2);
  Result<int> r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "3 is odd: alpha failed");
  EXPECT_FALSE(check(4));
  EXPECT_TRUE(check(5).Is(ErrAlpha));
  EXPECT_TRUE(checkVoid(4));
  EXPECT_TRUE(checkVoid(7).error().Is(ErrAlpha));
}

}  // namespace
}  // namespace mw::base
