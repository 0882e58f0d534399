/*
 * Runs the chooser against a shell script named zenity that stands first in PATH, so argument
 * passing, exit statuses and cancellation are checked without a display or a user. Each case
 * builds its script, calls Choose and compares the result or the error text.
 */
#include "gui/picker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "testsupport/env.hpp"
#include "testsupport/files.hpp"

namespace mw::gui {
namespace {

using namespace std::chrono_literals;

// Puts a fake zenity first in PATH for the test's lifetime.
struct FakeZenity {
  mw::testing::TempDir bin;
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  mw::testing::EnvVar path;
  // path is declared last, so bin and oldPath exist when its value is built. The old PATH stays
  // behind the fake folder because a script may need programs such as sleep; an empty body drops
  // it, so no installed zenity can be found.
  explicit FakeZenity(const std::string& body) : path("PATH", bin.path() + (body.empty() ? "" : ":" + oldPath)) {
    if (!body.empty()) {
      std::string f = bin / "zenity";
      mw::testing::WriteFileRaw(f, "#!/bin/sh\n" + body + "\n");
      std::filesystem::permissions(f, std::filesystem::perms(0755));
    }
  }
};

TEST(Picker, ChosenClosedFailedAndMissing) {
  {
    // The arguments ask for a folder; the answer ends in a line feed.
    FakeZenity z("[ \"$*\" = '--file-selection --directory' ] || exit 9\nprintf '/home/a b/Marblewick\\n'");
    auto r = newFolderPicker()->Choose(base::Context::Background());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "/home/a b/Marblewick");
  }
  {
    FakeZenity z("exit 1");
    auto r = newFolderPicker()->Choose(base::Context::Background());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrPickerClosed));
  }
  {
    // 255 is the highest exit status a program can return; it must read as a plain failure, not as
    // an abnormal end.
    FakeZenity z("exit 255");
    auto r = newFolderPicker()->Choose(base::Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "zenity failed with exit status 255");
  }
  {
    FakeZenity z("");  // PATH holds an empty folder only
    auto r = newFolderPicker()->Choose(base::Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "zenity is not installed");
  }
}

TEST(Picker, TheContextsEndClosesTheChooser) {
  FakeZenity z("sleep 30; echo /late");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c(base::Error());
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = newFolderPicker()->Choose(ctx);
  t.join();
  // The script sleeps for 30 seconds, so returning within 5 shows that the cancellation after 100
  // ms ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
}

}  // namespace
}  // namespace mw::gui
