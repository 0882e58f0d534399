// A fixture with a fresh temporary folder opened as a confined root.
#pragma once

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "testsupport/files.hpp"

namespace mw::testing {

class RootFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = platform::Root::Open(tmp.path());
    ASSERT_TRUE(r) << r.error().Text();
    root = std::move(*r);
  }
  TempDir tmp;
  platform::Root root;
};

}  // namespace mw::testing
