// The event loop in a real window (run under Xvfb): posted functions run
// before frames, quit closes the window, a close request during a change is
// refused until the change has ended, and shutdown releases the folder.
#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <thread>

#include "engine/testutil_test.hpp"
#include "gui/core.hpp"
#include "gui/kit.hpp"

namespace mw::gui {
namespace {

using namespace engine::test;
using namespace std::chrono_literals;

struct Env {
  // Declared before dir, whose initialiser asks this server for the list's URL; members are built
  // in the order they are declared.
  Server srv;
  Folder dir{srv.URL(kListPath)};
  std::vector<Comp> comps{{.cat = "games", .id = "arcade", .path = "Data/Games", .files = {{"arcade.dat", "a"}}}};

  Env() { serveList(srv, comps); }
  Options options(std::vector<std::string> ids = {}) {
    Options o;
    o.Version = "test";
    o.DownloadIDs = std::move(ids);
    // The function keeps a pointer to this Env, so the Env must outlive the record made from these
    // options; the tests declare env before u for that. The folder asked for replaces the root in
    // the test folder's own options.
    o.Open = [this](const std::string& folder) -> base::Result<std::unique_ptr<engine::Engine>> {
      engine::Options eo = dir.options();
      eo.RootOverride = folder;
      return engine::Engine::Open(std::move(eo));
    };
    return o;
  }
};

std::unique_ptr<ui::Window> openWindow() {
  ui::WindowOptions wo;
  wo.title = "core test";
  wo.fonts = newTheme().fonts;
  wo.hidden = true;
  auto w = ui::Window::Open(wo);
  if (!w) ADD_FAILURE() << w.error().Text();
  return w ? std::move(*w) : nullptr;
}

// Runs fn on the window task once pred holds there, checked every 10 ms.
void whenThere(UI& u, std::function<bool(UI&)> pred, std::function<void(UI&)> fn) {
  // Shared by the detached thread and the posted functions, since both can outlast this call.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Mailbox> box = u.inbox;
  UI* up = &u;
  std::thread([box, done, up, pred = std::move(pred), fn = std::move(fn)] {
    // After 20 s the thread stops posting without having run fn, so a condition that stays false
    // is not polled for ever.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!*done && std::chrono::steady_clock::now() < until) {
      bool posted = box->Post([=] {
        // Several copies can be queued before the first one runs, so the flag is tested again here
        // and fn runs once at most.
        if (*done || !pred(*up)) return;
        *done = true;
        fn(*up);
      });
      if (!posted) return;  // the window is gone
      std::this_thread::sleep_for(10ms);
    }
  }).detach();
}

TEST(Loop, QuitAfterTheMainScreenClosesAndReleasesTheFolder) {
  Env env;
  auto w = openWindow();
  ASSERT_TRUE(w);
  auto u = newUI(w.get(), env.options());
  int sawMain = 0;
  whenThere(*u, [](UI& x) { return x.screen == screenMain && !x.busy; },
            [&](UI& x) {
              sawMain++;
              x.quit = true;
            });
  int code = u->loop();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sawMain, 1);
  EXPECT_FALSE(u->eng);
  EXPECT_TRUE(lockFree(env.dir));
}

TEST(Loop, CloseDuringAChangeWaitsForItsEnd) {
  Env env;
  auto w = openWindow();
  ASSERT_TRUE(w);
  auto u = newUI(w.get(), env.options());
  std::atomic<bool> asked{false};
  whenThere(*u, [](UI& x) { return x.screen == screenMain && !x.busy; },
            [&](UI& x) {
              // Slow answers keep the run going long enough for the quit event to arrive while it
              // is still at work.
              env.srv.SetDelay(1500ms);
              plan::Request req;
              req.Install = {"games-arcade"};
              auto p = plan::Resolve(x.m->snap->Manifest.get(), x.m->snap->Records, req);
              ASSERT_TRUE(p);
              x.execute(*p, false);
              // Queued after execute has started the run; the loop takes the event up once this
              // function has returned.
              SDL_Event e{};
              e.type = SDL_QUIT;
              SDL_PushEvent(&e);
              asked = true;
            });
  int code = u->loop();
  EXPECT_TRUE(asked);
  ASSERT_TRUE(u->run);
  EXPECT_TRUE(u->closeAfterRun);
  EXPECT_TRUE(u->run->finished);  // the window closed only once the run had ended
  EXPECT_TRUE(u->run->err.Is(base::ErrCanceled)) << u->run->err.Text();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(lockFree(env.dir));
}

TEST(Loop, DownloadModeWithNothingToDoClosesByItself) {
  Env env;
  env.comps.clear();
  env.comps.push_back({.cat = "extras", .id = "notes"});
  // The constructor has already served a list with the arcade component, so the changed list is
  // put in its place before an engine reads it.
  env.srv.Set(kListPath, buildList(env.comps, env.srv.URL("/files/")));
  // Installed beforehand, so the window finds it up to date.
  {
    auto e = engine::Engine::Open(env.dir.options());
    ASSERT_TRUE(e);
    ASSERT_FALSE((*e)->Lock().second);
    ASSERT_TRUE((*e)->LoadManifest(base::Context::Background(), true));
    auto p = (*e)->Plan(installReq({"extras-notes"}));
    ASSERT_TRUE(p);
    ASSERT_FALSE((*e)->Execute(base::Context::Background(), &*p, {}).second);
    // Closed before the window opens the same folder, because this engine has taken the folder's
    // lock.
    ASSERT_FALSE((*e)->Close());
  }
  auto w = openWindow();
  ASSERT_TRUE(w);
  auto u = newUI(w.get(), env.options({"extras-notes"}));
  EXPECT_EQ(u->loop(), 0);
  // No run was created: the requested component needed no change, and the loop ended without one.
  EXPECT_FALSE(u->run);
}

// Run ends the record, and with it its jobs, before it hands the exit code
// on: nothing of the record is left behind.
TEST(Loop, TheRecordIsGoneWhenExitRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    Options o;
    o.Version = "test";
    // Held by the options alone, so by the record.
    o.Open = [alive](const std::string&) -> base::Result<std::unique_ptr<engine::Engine>> {
      SDL_Event e{};
      e.type = SDL_QUIT;
      SDL_PushEvent(&e);
      return base::Fail(base::Error::New("no folder here"));
    };
    alive.reset();
    o.Exit = [watch](int) {
      std::fputs(watch.expired() ? "the record was released\n" : "the record was kept\n", stderr);
      std::fflush(stderr);
      std::_Exit(0);
    };
    gui::Run(std::move(o));
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "the record was released");
}

}  // namespace
}  // namespace mw::gui
