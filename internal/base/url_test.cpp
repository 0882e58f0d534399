/*
 * Checks parsing, part lookup, reference resolution and host replacement on CurlURL, using
 * libcurl's real parser and no network. A parse result is asserted before it is dereferenced, so a
 * failed parse ends the test there.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

namespace mw::base {
namespace {

using Part = CurlURL::Part;

TEST(CurlURL, PartsOfAParsedURL) {
  auto u = CurlURL::Parse("HTTPS://user:pw@Example.org:8443/a%20b/c.xml", true);
  ASSERT_TRUE(u) << u.error().Text();
  // The scheme comes back in lower case, while the host below keeps its capitals.
  EXPECT_EQ(u->GetOr(Part::Scheme), "https");
  EXPECT_EQ(u->GetOr(Part::User), "user");
  EXPECT_EQ(u->GetOr(Part::Password), "pw");
  EXPECT_EQ(u->GetOr(Part::Host), "Example.org");
  EXPECT_EQ(u->GetOr(Part::Port), "8443");
  EXPECT_EQ(u->GetOr(Part::Path), "/a%20b/c.xml");
  EXPECT_EQ(u->GetOr(Part::Path, true), "/a b/c.xml");

  auto bare = CurlURL::Parse("https://h/x");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->Get(Part::User));
  // A port that is not written in the URL is an error, not the scheme's default of 443.
  EXPECT_FALSE(bare->Get(Part::Port));
  EXPECT_EQ(bare->GetOr(Part::Port), "");
}

TEST(CurlURL, SchemesAndErrors) {
  // A scheme libcurl cannot fetch parses only when asked for.
  auto unknown = CurlURL::Parse("nosuch://h/x");
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().Text().empty());
  auto any = CurlURL::Parse("nosuch://h/x", true);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->GetOr(Part::Scheme), "nosuch");
  // The bracket of the IPv6 host is never closed.
  auto bad = CurlURL::Parse("http://[::1/x");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Text().empty());
}

TEST(CurlURL, ResolveAndSetHost) {
  auto u = CurlURL::Parse("https://a.example/dir/list.xml");
  ASSERT_TRUE(u);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success. Resolving
  // drops list.xml, and the .. then removes dir, which leaves /other/file.zip.
  ASSERT_FALSE(u->Resolve("../other/file.zip"));
  EXPECT_EQ(u->GetOr(Part::Whole), "https://a.example/other/file.zip");
  ASSERT_FALSE(u->Resolve("http://b.example/x"));
  EXPECT_EQ(u->GetOr(Part::Whole), "http://b.example/x");
  ASSERT_FALSE(u->SetHost("c.example"));
  EXPECT_EQ(u->GetOr(Part::Whole), "http://c.example/x");
  // Moving hands the handle over.
  CurlURL moved = std::move(*u);
  EXPECT_EQ(moved.GetOr(Part::Host), "c.example");
}

}  // namespace
}  // namespace mw::base
