#include "gui/plain.hpp"

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/format.hpp"
#include "engine/engine.hpp"
#include "fetch/fetch.hpp"

namespace mw::gui {
namespace {

TEST(Sentence, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  cannot read x  ", "Cannot read x."},
      {"already ends.", "Already ends."},
      {"Trailing blanks after the stop.  ", "Trailing blanks after the stop."},
      {"élan", "Élan."},
      {"42 files", "42 files."},
      // The first letter beyond Latin-1 too.
      {"ωmega is gone", "Ωmega is gone."},
      {"файл не найден", "Файл не найден."},
      {"łódź", "Łódź."},
  };
  for (const Case& c : cases) EXPECT_EQ(sentence(c.in), c.want) << c.in;
}

TEST(Clean, RemovesArchiveQueriesAndTheRollbackSuffix) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // The query ends at the colon behind it, which stays.
      {"download games-arcade: GET https://h/files/games-arcade.zip?h=1a2b3c4d: server returned HTTP 500",
       "download games-arcade: GET https://h/files/games-arcade.zip: server returned HTTP 500"},
      {"a?h=x b?h=y\"c\"", "a b\"c\""},
      {"GET https://h/a.zip?h=", "GET https://h/a.zip"},
      {"commit: cannot replace Data/x (no changes were made)", "commit: cannot replace Data/x"},
      {"no query here", "no query here"},
      // One pass: what the removal joins together stays.
      {"x (no changes (no changes were made) were made)", "x (no changes were made)"},
      // The query goes first, so a suffix it split is removed after it.
      {"x (no changes?h=1f were made)", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
  // A very long query (a hostile or broken server's URL) is removed whole.
  EXPECT_EQ(clean("GET https://h/a.zip?h=" + std::string(200000, 'x') + ": refused"), "GET https://h/a.zip: refused");
}

TEST(Plain, ConnectionFailuresNotFoundAndTheRest) {
  base::Error notFound = base::Error::Make("GET https://h/list.xml: server returned HTTP 404 Not Found",
                                           &engine::ErrNotFound);
  base::Error wrapped = base::Errorf("download component list: %w", notFound);
  EXPECT_EQ(plain(wrapped, "The component list"), "The component list is missing on the server.");
  EXPECT_EQ(plain(wrapped, ""), "Download component list: GET https://h/list.xml: server returned HTTP 404 Not Found.");

  base::Error deadline = base::Errorf("download component list: GET u: %w", base::ErrDeadlineExceeded);
  base::Error stalled = base::Errorf("download a: %w: no data for 30s", engine::ErrStalled);
  for (const base::Error& e : {deadline, stalled}) {
    EXPECT_TRUE(offline(e)) << e.Text();
    EXPECT_EQ(plain(e, "The component list"), kOfflineText);
  }
  base::Error rolledBack = base::Error::New("install a: disk full (no changes were made)");
  EXPECT_FALSE(offline(rolledBack));
  EXPECT_EQ(plain(rolledBack, "A"), "Install a: disk full.");
  EXPECT_FALSE(offline(base::Error(base::ErrCanceled)));
  EXPECT_FALSE(offline(base::Error()));
}

// A real transport failure of the download client (nothing listens on port 1)
// counts as a connection failure; an answer from a server does not.
TEST(Plain, RefusedConnectionOfTheDownloadClientIsOffline) {
  fetch::Client c = fetch::Client::New({});
  auto r = c.FetchManifest(base::Context::Background(), "http://127.0.0.1:1/components.xml");
  ASSERT_FALSE(r);
  EXPECT_TRUE(offline(r.error())) << r.error().Text();
  EXPECT_EQ(plain(r.error(), "The component list"), kOfflineText);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel(base::Error());
  auto canceled = c.FetchManifest(ctx, "http://127.0.0.1:1/components.xml");
  ASSERT_FALSE(canceled);
  EXPECT_FALSE(offline(canceled.error())) << canceled.error().Text();
}

}  // namespace
}  // namespace mw::gui
