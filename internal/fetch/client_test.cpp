// The client: options, redirect policy, status errors, classification and
// whole-document downloads against in-process servers.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/format.hpp"
#include "fetch/fetch.hpp"
#include "fetch/internal.hpp"
#include "fetch/server_test.hpp"

namespace mw::fetch {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

// Answers with body in chunks of step bytes, without a stated length.
void serveChunked(httplib::Response& res, std::shared_ptr<const std::string> body, size_t step) {
  // The provider runs after the handler has returned, so it holds a share of the body. off counts
  // the bytes already sent: 1000 bytes in steps of 300 go out as 300, 300, 300 and 100, and the
  // next call ends the response.
  res.set_chunked_content_provider("text/plain", [body, step](size_t off, httplib::DataSink& sink) {
    if (off >= body->size()) {
      sink.done();
      return true;
    }
    return sink.write(body->data() + off, std::min(body->size() - off, step));
  });
}

// n letters, "a" to "z" in turn.
std::string letters(size_t n) {
  std::string s(n, 'a');
  // Neighbouring bytes differ, so text that is lost, doubled or shifted shows up in a comparison,
  // unless the shift is a multiple of 26.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Seven entries go in and five come out: the two blank ones vanish, the repeated one stays twice.
TEST(New, NormalisesMirrors) {
  Client c = Client::New({.Mirrors = {"  http://a/x  ", "", "   ", "http://b/", "http://c//", "http://d", "http://d"}});
  EXPECT_EQ(c.Mirrors(), (std::vector<std::string>{"http://a/x/", "http://b/", "http://c//", "http://d/", "http://d/"}));
  EXPECT_EQ(c.Opts().Mirrors.size(), 7u);  // kept as given
}

TEST(New, FillsDefaultsOnlyForZeroFields) {
  Client c = Client::New({});
  EXPECT_EQ(c.Opts().StallTimeout, 30s);
  EXPECT_EQ(c.Opts().RetryBudget, 60s);
  EXPECT_EQ(c.Opts().BaseBackoff, 1s);
  EXPECT_EQ(c.Opts().MaxBackoff, 60s);
  EXPECT_EQ(c.Opts().UserAgent, DefaultUserAgent);
  // 1ns is tiny but not zero, so it has to survive; only exact zeros are replaced.
  Client d = Client::New({.UserAgent = "ua/1", .RetryBudget = 1ns, .StallTimeout = 5s});
  EXPECT_EQ(d.Opts().RetryBudget, 1ns);
  EXPECT_EQ(d.Opts().StallTimeout, 5s);
  EXPECT_EQ(d.Opts().UserAgent, "ua/1");
}

// Calls the policy directly, without a server. via holds the earlier requests, oldest first, and
// next is the target in question. Four earlier requests still allow a fifth; five refuse the
// sixth.
TEST(Redirect, Policy) {
  struct Case {
    std::vector<std::string> via;
    std::string next;
    std::string want;  // "" follows
  } cases[] = {
      {{"http://a/1"}, "http://a/2", ""},
      {{"http://a/1", "http://a/2", "http://a/3", "http://a/4"}, "http://a/5", ""},
      {{"http://a/1", "http://a/2", "http://a/3", "http://a/4", "http://a/5"}, "http://a/6",
       "redirect refused: too many redirects"},
      {{"http://a/1"}, "https://a/2", ""},
      {{"https://a/1", "http://a/2"}, "https://a/3", ""},  // only the first request's scheme counts
      {{"https://a/1"}, "https://a/2", ""},
      {{"https://a/1", "https://b:pw@a/2"}, "http://u:pw@c/3",
       "redirect refused: https://user:xxxxx@a/2 redirects to insecure http://user:xxxxx@c/3"},
      {{"HTTPS://a/1"}, "ftp://a/2", "redirect refused: HTTPS://a/1 redirects to insecure ftp://a/2"},
  };
  for (const auto& c : cases) {
    base::Error e = checkRedirect(c.next, c.via);
    // The text names the last hop although the first one's scheme decides, and credentials in both
    // URLs come out as user:xxxxx.
    EXPECT_EQ(e.Text(), c.want) << c.next;
    if (e) {
      // netErr relies on this kind to pass a refusal through unchanged.
      EXPECT_TRUE(e.Is(ErrRedirect));
    }
  }
}

// Only 404 and 410 count as not found. 501 is the one 5xx code in the table that is not retried,
// while 408, 425 and 429 are retried despite being 4xx. 499 has no reason phrase here, which
// leaves the text ending in a space.
TEST(StatusError, TextKindAndRetry) {
  struct Case {
    int code;
    std::string text;
    bool notFound, retry;
  } cases[] = {
      {404, "http://h/x?h=1: server returned HTTP 404 Not Found", true, false},
      {410, "http://h/x?h=1: server returned HTTP 410 Gone", true, false},
      {403, "http://h/x?h=1: server returned HTTP 403 Forbidden", false, false},
      {500, "http://h/x?h=1: server returned HTTP 500 Internal Server Error", false, true},
      {501, "http://h/x?h=1: server returned HTTP 501 Not Implemented", false, false},
      {503, "http://h/x?h=1: server returned HTTP 503 Service Unavailable", false, true},
      {408, "http://h/x?h=1: server returned HTTP 408 Request Timeout", false, true},
      {425, "http://h/x?h=1: server returned HTTP 425 Too Early", false, true},
      {429, "http://h/x?h=1: server returned HTTP 429 Too Many Requests", false, true},
      {502, "http://h/x?h=1: server returned HTTP 502 Bad Gateway", false, true},
      {504, "http://h/x?h=1: server returned HTTP 504 Gateway Timeout", false, true},
      {499, "http://h/x?h=1: server returned HTTP 499 ", false, false},
  };
  for (const auto& c : cases) {
    base::Error e = statusError("http://h/x?h=1", c.code);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(e.Is(ErrNotFound), c.notFound) << c.code;
    EXPECT_EQ(retryable(e), c.retry) << c.code;
    // A bad status must not pass for a refused redirect, which netErr treats differently.
    EXPECT_FALSE(e.Is(ErrRedirect));
    // Wrapped, it still classifies the same.
    EXPECT_EQ(retryable(base::Errorf("download x: %w", transientError(e))), c.retry) << c.code;
  }
}

TEST(Retryable, Classification) {
  base::Error plain = base::Error::New("disk full");
  // An error is not retryable by default; it takes the transient mark or a kind that is retried by
  // itself.
  EXPECT_FALSE(retryable(plain));
  EXPECT_TRUE(retryable(transientError(plain)));
  // The mark changes neither the text nor what Is finds, so it can be added at any level without
  // the user seeing it.
  EXPECT_EQ(transientError(plain).Text(), "disk full");
  EXPECT_TRUE(transientError(plain).Is(plain));
  // A stall needs no mark, which matters because netErr returns it without one.
  EXPECT_TRUE(retryable(base::Errorf("%w: no data for 30s", ErrStalled)));
  // Cancellation outweighs the mark, for the caller wants to stop. A deadline, in the next check,
  // does not.
  EXPECT_FALSE(retryable(transientError(base::Errorf("GET u: %w", base::ErrCanceled))));
  EXPECT_TRUE(retryable(transientError(base::Errorf("GET u: %w", base::ErrDeadlineExceeded))));
  EXPECT_FALSE(retryable(base::Errorf("%w: too many redirects", ErrRedirect)));
  // An empty error stands for success, so there is nothing to retry.
  EXPECT_FALSE(retryable(base::Error()));
}

TEST(NetErr, StallCancellationBecomesStalled) {
  Client c = Client::New({});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // ErrStalled is given as the cause of the cancellation, which is what netErr looks for in the
  // context.
  cancel(base::Error(ErrStalled));
  base::Error e = c.netErr(ctx, base::Error::New("GET u: aborted"));
  EXPECT_TRUE(e.Is(ErrStalled));
  // The text is built from the StallTimeout option, here the 30s default; the "aborted" error
  // passed in is dropped.
  EXPECT_EQ(e.Text(), "download stalled: no data for 30s");
  EXPECT_TRUE(retryable(e));

  // This context is not cancelled, so netErr goes past its stall branch and judges the error
  // itself.
  auto [ctx2, cancel2] = base::Context::WithCancel(base::Context::Background());
  // Wrapped twice, as get does it, to check that the kind is found below the outer text.
  base::Error redirect = base::Errorf("GET u: %w", base::Errorf("%w: too many redirects", ErrRedirect));
  EXPECT_TRUE(c.netErr(ctx2, redirect).Is(redirect));
  EXPECT_FALSE(isTransient(c.netErr(ctx2, redirect)));
  EXPECT_TRUE(isTransient(c.netErr(ctx2, base::Error::New("connection refused"))));
  EXPECT_FALSE(c.netErr(ctx2, redirect).Is(ErrNetwork));
  base::Error refused = c.netErr(ctx2, base::Error::New("connection refused"));
  EXPECT_TRUE(refused.Is(ErrNetwork));
  // ErrNetwork is attached as a kind only, so the message stays what the user would have seen
  // without it.
  EXPECT_EQ(refused.Text(), "connection refused");
}

// Waits are random, so only their bounds can be tested, over 200 rounds. The ceilings are 1s for
// the first wait, 1s doubled twice for the third, and the cap for the thirtieth.
TEST(Backoff, RangeGrowsAndIsCapped) {
  Client c = Client::New({.BaseBackoff = 1s, .MaxBackoff = 60s});
  for (int i = 0; i < 200; ++i) {
    Duration d1 = c.backoff(1), d3 = c.backoff(3), d30 = c.backoff(30);
    EXPECT_GE(d1.count(), 1);
    EXPECT_LE(d1, 1s);
    EXPECT_LE(d3, 4s);
    EXPECT_LE(d30, 60s);
    EXPECT_GE(d30.count(), 1);
  }
  // Not all the same: the waits are random.
  std::set<int64_t> seen;
  // The ceiling for n=5 is 16s, counted in nanoseconds, so twenty equal draws are as good as
  // impossible.
  for (int i = 0; i < 20; ++i) seen.insert(c.backoff(5).count());
  EXPECT_GT(seen.size(), 1u);
  Client tiny = Client::New({.BaseBackoff = 1ns, .MaxBackoff = 1ns});
  // A ceiling of 1ns returns before the generator is used, so here the result is exact.
  EXPECT_EQ(tiny.backoff(1), 1ns);
  EXPECT_EQ(tiny.backoff(40), 1ns);
  // Doubling stops after 20 steps even with a huge cap.
  Client big = Client::New({.BaseBackoff = 1ns, .MaxBackoff = 10000h});
  // From 1ns, twenty doublings give 1048576ns, about a millisecond. The cap is far above that and
  // cannot be what holds the wait down.
  for (int i = 0; i < 50; ++i) EXPECT_LE(big.backoff(100).count(), 1 << 20);
}

TEST(RedactURL, HidesCredentials) {
  EXPECT_EQ(RedactURL("https://alice:secret@h/p?q=1"), "https://user:xxxxx@h/p?q=1");
  // A lone user name gets the same replacement as a name with a password, so the output does not
  // tell which it was.
  EXPECT_EQ(RedactURL("https://alice@h/p"), "https://user:xxxxx@h/p");
  EXPECT_EQ(RedactURL("https://h/p@x"), "https://h/p@x");  // "@" in the path is not user info
  // A colon before a port is not mistaken for one between name and password.
  EXPECT_EQ(RedactURL("https://h:8080/p"), "https://h:8080/p");
  // Text without user info comes back as it went in, even if it is no URL, so any string may be
  // passed for a message.
  EXPECT_EQ(RedactURL("not a url"), "not a url");
}

TEST(RenameRetry, StopsAtOnceForOtherFailures) {
  int calls = 0;
  // ENOENT does not mean the file is in use, so waiting could not help and the callback must run
  // just once.
  base::Error e = renameRetry([&] {
    ++calls;
    return platform::SysError("rename", "a", ENOENT);
  });
  EXPECT_TRUE(e);
  EXPECT_EQ(calls, 1);
}

TEST(RenameRetry, RetriesWhileInUse) {
  int calls = 0;
  base::Error e = renameRetry([&] {
    // Three failures, then an empty error for success. The result must be that success, with no
    // trace of the earlier EBUSY.
    return ++calls < 4 ? platform::SysError("rename", "a", EBUSY) : base::Error();
  });
  EXPECT_FALSE(e);
  EXPECT_EQ(calls, 4);
}

// Runs in real time. The waits listed below come to 630ms for the first six; four more of 500ms
// make 2630ms and a fifth 3130ms, both inside the accepted window.
TEST(RenameRetry, GivesUpAfterAboutThreeSeconds) {
  int calls = 0;
  auto t0 = std::chrono::steady_clock::now();
  base::Error e = renameRetry([&] {
    ++calls;
    return platform::SysError("rename", "a", ETXTBSY);
  });
  auto took = std::chrono::steady_clock::now() - t0;
  // The last failure comes back still recognisable, so a caller can tell a file in use from other
  // errors.
  EXPECT_TRUE(platform::IsInUse(e));
  EXPECT_GE(took, 2500ms);
  EXPECT_LE(took, 3500ms);
  EXPECT_GE(calls, 8);  // 10, 20, 40, 80, 160, 320, 500, 500, ... ms
}

// ---- against servers ------------------------------------------------------------

class Served : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the request count and sent start from zero
  // every time.
  void SetUp() override {
    srv.get("/doc", [](const httplib::Request& req, httplib::Response& res) {
      size_t n = std::stoul(req.get_param_value("n"));
      res.set_content(std::string(n, 'x'), "text/plain");
    });
    srv.get("/chunked", [](const httplib::Request& req, httplib::Response& res) {
      // Chunks of 300 bytes do not divide a limit of 1000 evenly, so the limit falls inside a
      // chunk.
      serveChunked(res, std::make_shared<std::string>(std::stoul(req.get_param_value("n")), 'y'), 300);
    });
    // /text?n=N[&at=K][&chunked=1]: N letters in turn, with "X" at K.
    srv.get("/text", [](const httplib::Request& req, httplib::Response& res) {
      auto body = std::make_shared<std::string>(letters(std::stoul(req.get_param_value("n"))));
      // A capital X equals none of the letters, so the body differs at exactly this offset. The
      // offset must be below n.
      if (req.has_param("at")) (*body)[std::stoul(req.get_param_value("at"))] = 'X';
      if (!req.has_param("chunked")) return res.set_content(*body, "text/plain");
      serveChunked(res, body, 7000);
    });
    srv.get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // States 100 bytes but sends ten. Returning false on the second call makes the server give
      // up the response, so the client sees a body cut short.
      res.set_content_provider(100, "text/plain", [](size_t off, size_t, httplib::DataSink& sink) {
        return off == 0 && sink.write("0123456789", 10);  // then the connection is dropped
      });
    });
    // Any code can be asked for, and each comes with a short page, so the client has a body to
    // deal with besides the status.
    srv.get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("<html>error page</html>", "text/html");
    });
    // /r/N redirects N more times, then serves "end".
    srv.get(R"(/r/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("end", "text/plain");
        return;
      }
      // Odd steps answer 302 and even ones 301. Location is a full URL when n is a multiple of 3
      // and a bare path otherwise, so a chain from /r/4 resolves both forms.
      res.status = n % 2 ? 302 : 301;
      res.set_header("Location", n % 3 ? "/r/" + std::to_string(n - 1) : srv.url("/r/" + std::to_string(n - 1)));
    });
    // /to?u=URL redirects to URL (handlers must all be in place before the
    // server starts: the server reads its table unlocked).
    srv.get("/to", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("u"));
    });
    srv.get("/big404", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      // Offers 1 GiB in pieces of 64 KiB until writing fails because the client has gone. sent
      // counts what was handed to the sink, not what the client read.
      res.set_content_provider(size_t(1) << 30, "text/html", [this](size_t, size_t, httplib::DataSink& sink) {
        static const std::string chunk(65536, 'e');
        sent += chunk.size();
        return sink.write(chunk.data(), chunk.size());
      });
    });
    srv.get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "text/plain", [this](size_t off, size_t, httplib::DataSink& sink) {
        // Ten bytes arrive and then nothing more, so the client is left waiting in the middle of a
        // body with the connection still open.
        if (off == 0) return sink.write("0123456789", 10);
        srv.hold(20s);
        return false;
      });
    });
    srv.start();
  }
  TestServer srv;
  // Atomic, because the server's threads add to it while the test reads it.
  std::atomic<size_t> sent{0};
  // StallTimeout keeps its 30s default, so in the short /stall tests it is the context that ends
  // the transfer.
  Client c = Client::New({.UserAgent = "test-agent/1"});
  base::Context bg = base::Context::Background();
};

TEST_F(Served, FetchSmallLimits) {
  auto exact = c.FetchSmall(bg, srv.url("/doc?n=1000"), 1000);
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->size(), 1000u);
  // The stated length of 1001 is enough for a refusal, before any of the body is read.
  auto over = c.FetchSmall(bg, srv.url("/doc?n=1001"), 1000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), srv.url("/doc?n=1001") + ": response is larger than 1000 bytes");
  // Without a stated length the limit is found while reading.
  auto chunkedExact = c.FetchSmall(bg, srv.url("/chunked?n=1000"), 1000);
  ASSERT_TRUE(chunkedExact) << chunkedExact.error().Text();
  EXPECT_EQ(chunkedExact->size(), 1000u);
  // Reading stops at 1001 bytes, one above the limit, and the size check after it reports the
  // error.
  auto chunkedOver = c.FetchSmall(bg, srv.url("/chunked?n=5000"), 1000);
  ASSERT_FALSE(chunkedOver);
  // The same text as for a stated length: the message does not depend on how the limit was found.
  EXPECT_EQ(chunkedOver.error().Text(), srv.url("/chunked?n=5000") + ": response is larger than 1000 bytes");
  // An empty body is a success with an empty string, not an error.
  auto empty = c.FetchSmall(bg, srv.url("/doc?n=0"), 10);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  ASSERT_FALSE(srv.requests().empty());
  EXPECT_EQ(srv.requests().back().userAgent, "test-agent/1");
}

// An expected body held in memory, counting how often its start is asked
// for and how often it is dropped.
struct HeldBody : Expected {
  std::string bytes;
  int starts = 0, drops = 0;
  bool failStart = false;
  explicit HeldBody(std::string b) : bytes(std::move(b)) {}
  uint64_t Size() const override { return bytes.size(); }
  bool Same(uint64_t at, const char* p, size_t n) override {
    // The range is checked first: a body that runs past the end of the copy is not the same, and
    // compare would throw for a start beyond the end.
    return at + n <= bytes.size() && bytes.compare(at, n, p, n) == 0;
  }
  // Supplies the first n bytes from the copy, for a download that matched that far and then has to
  // be returned whole.
  base::Error AppendStart(std::string& out, size_t n) override {
    ++starts;
    if (failStart) return base::Error::New("offline copy unreadable");
    out.append(bytes, 0, n);
    return {};
  }
  void Dropped() override { ++drops; }
};

// A download equal to the expected body returns an empty string and sets same; otherwise the whole
// body comes back. The cases place the difference at either end, in the middle, or in the length
// alone.
TEST_F(Served, FetchSmallComparesWithTheExpectedBody) {
  constexpr size_t n = 300000;
  struct Case {
    std::string name, query;
    size_t expected;  // length of the expected body (letters)
    bool same;
  } cases[] = {
      {"the same", "n=300000", n, true},
      {"the same, chunked", "n=300000&chunked=1", n, true},
      {"differs in the first byte", "n=300000&at=0", n, false},
      {"differs in the middle", "n=300000&at=150001", n, false},
      {"differs in the last byte", "n=300000&at=299999", n, false},
      {"of another stated length", "n=1000", n, false},
      {"shorter, chunked", "n=200000&chunked=1", n, false},
      {"longer, chunked", "n=300000&chunked=1", 299990, false},
      {"nothing expected", "n=300000", 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A stated length that differs, as with 1000 or an expected size of 0, drops the expected body
    // before reading. In the chunked cases no length is known, so the difference only shows on the
    // way or at the end.
    HeldBody expect(letters(k.expected));
    // Starts as true, so a false afterwards proves that the call wrote it.
    bool same = true;
    auto r = c.FetchSmall(bg, srv.url("/text?" + k.query), 1 << 20, &expect, &same);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(same, k.same);
    // Fetched again without an expected body, to have the full text to compare with.
    auto plain = c.FetchSmall(bg, srv.url("/text?" + k.query), 1 << 20);
    ASSERT_TRUE(plain);
    // The empty result means "use the copy you have", so callers must look at same and not at the
    // size.
    EXPECT_EQ(*r, k.same ? "" : *plain);
    // Dropped is due exactly once when the bodies differ, whichever way that was found, and not at
    // all when they match.
    EXPECT_EQ(expect.drops, k.same ? 0 : 1);
    if (k.same) {
      // For an equal body the start of the copy is not needed, so it must not be read.
      EXPECT_EQ(expect.starts, 0);
    }
  }
  // A start that cannot be had fails the download.
  HeldBody broken(letters(n));
  // The stated length matches and the X comes only at 200000, so the matched part has to be
  // fetched from the copy, and that is what fails.
  broken.failStart = true;
  bool same = true;
  auto r = c.FetchManifest(bg, srv.url("/text?n=300000&at=200000"), &broken, &same);
  ASSERT_FALSE(r);
  EXPECT_FALSE(same);
  EXPECT_FALSE(r.error().Is(ErrNetwork));  // the failure is the copy's
  EXPECT_EQ(r.error().Text(),
            "download component list: " + srv.url("/text?n=300000&at=200000") + ": offline copy unreadable");
}

TEST_F(Served, FetchSmallStatus) {
  struct Case {
    int code;
    bool notFound, retry;
  } cases[] = {{404, true, false}, {410, true, false}, {500, false, true}, {503, false, true}, {403, false, false}};
  for (const auto& k : cases) {
    std::string url = srv.url("/status/" + std::to_string(k.code));
    // The page sent along is longer than nothing but far below the limit, so the status alone
    // makes the call fail.
    auto r = c.FetchSmall(bg, url, 1000);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(url + ": server returned HTTP " + std::to_string(k.code)))
        << r.error().Text();
    EXPECT_EQ(r.error().Is(ErrNotFound), k.notFound);
    EXPECT_EQ(retryable(r.error()), k.retry);
  }
  // The prefix added by FetchManifest wraps the error, so the not-found kind must still be visible
  // through it.
  auto m = c.FetchManifest(bg, srv.url("/status/404"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "download component list: " + srv.url("/status/404") + ": server returned HTTP 404 Not Found");
  EXPECT_TRUE(m.error().Is(ErrNotFound));
}

TEST_F(Served, BodyReadFailureNamesTheURLOnce) {
  std::string url = srv.url("/cut");
  auto r = c.FetchSmall(bg, url, 1000);
  ASSERT_FALSE(r);
  const std::string& text = r.error().Text();
  EXPECT_TRUE(text.starts_with(url + ": ")) << text;
  // The search starts at 1 to skip the URL at the front; a second hit would mean that two layers
  // both added it.
  EXPECT_EQ(text.find(url, 1), std::string::npos) << text;
  // The server stated 100 bytes and sent ten. Such a cut is the network's failure, so trying again
  // is right.
  EXPECT_TRUE(retryable(r.error()));
  EXPECT_TRUE(r.error().Is(ErrNetwork));
}

// FetchSmall takes at most 4096 bytes of an error body and then drops the response.
TEST_F(Served, ErrorPageIsNotReadToItsEnd) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.FetchSmall(bg, srv.url("/big404"), 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotFound));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The bound is generous because socket buffers on both sides take in far more than the client
  // asks for.
  EXPECT_LT(sent.load(), size_t(64) << 20);  // of 1 GiB offered
}

TEST_F(Served, RedirectChains) {
  auto four = c.FetchSmall(bg, srv.url("/r/4"), 100);
  ASSERT_TRUE(four) << four.error().Text();
  EXPECT_EQ(*four, "end");
  // Four redirects and the final page make five requests, /r/4 down to /r/0.
  EXPECT_EQ(srv.requestCount(), 5u);
  // One redirect more: after five requests the policy sees five entries in via and refuses.
  auto five = c.FetchSmall(bg, srv.url("/r/5"), 100);
  ASSERT_FALSE(five);
  EXPECT_TRUE(five.error().Is(ErrRedirect));
  EXPECT_NE(five.error().Text().find("redirect refused: too many redirects"), std::string::npos);
  // Another try would meet the same chain, so this failure must not be repeated.
  EXPECT_FALSE(retryable(five.error()));
  EXPECT_EQ(srv.requestCount(), 10u);  // the refused sixth request is never sent
}

TEST_F(Served, HTTPSNeverFallsToHTTP) {
  TestServer tls(true);
  tls.get("/to", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", req.get_param_value("u"));
  });
  tls.get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  tls.start();
  // Trusts the test certificate. CheckRedirect is left unset, so New puts in the standard policy
  // that this test is about.
  Client sc = Client::New({.HTTPClient = HTTPConfig{.CAInfo = testing::testdata("cert.pem")}});

  // https -> https -> http is refused, although the middle hop was https.
  std::string plain = srv.url("/doc?n=3");
  // Each hop decodes its query once, so the inner URL is escaped here and again inside the next
  // one; otherwise the first server would already unpack both.
  std::string hop2 = tls.url("/to?u=" + queryEscape(plain));
  auto r = sc.FetchSmall(bg, tls.url("/to?u=" + queryEscape(hop2)), 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRedirect));
  EXPECT_NE(r.error().Text().find("redirects to insecure " + plain), std::string::npos) << r.error().Text();
  // The refusal comes before the request, so the plain server must not have been contacted at all.
  EXPECT_EQ(srv.requestCount(), 0u);

  // https -> https is followed; http -> https too.
  auto ok = sc.FetchSmall(bg, tls.url("/to?u=" + queryEscape(tls.url("/ok"))), 100);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "secure");
  // The chain starts with http, so there is no https to fall from and the step up is followed.
  auto up = sc.FetchSmall(bg, srv.url("/to?u=" + queryEscape(tls.url("/ok"))), 100);
  ASSERT_TRUE(up) << up.error().Text();

  // Without trust in the test certificate the server is refused.
  auto untrusted = c.FetchSmall(bg, tls.url("/ok"), 100);
  ASSERT_FALSE(untrusted);
  // A failed certificate check reaches netErr like any other transfer error and is therefore
  // marked transient.
  EXPECT_TRUE(retryable(untrusted.error()));
}

// Through a proxy, https starts with a CONNECT whose reply has a status and headers of its own.
// Status, headers and length must be taken from the server behind it.
TEST(Proxy, TheServersAnswerIsReadNotTheTunnels) {
  TestServer tls(true);
  tls.get("/doc", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("ETag", "\"e1\"");
    res.set_content("through", "text/plain");
  });
  tls.get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<html>error page</html>", "text/html");
  });
  tls.start();
  testing::ConnectProxy proxy;
  Client c = Client::New({.HTTPClient = HTTPConfig{.CAInfo = testing::testdata("cert.pem"), .Proxy = proxy.url()}});
  base::Context bg;
  auto ok = c.FetchSmall(bg, tls.url("/doc"), 100);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "through");
  // get hands out the response itself, so the headers can be examined, which FetchSmall does not
  // allow.
  auto r = c.get(bg, tls.url("/doc"), {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->HeaderValue("ETag"), "\"e1\"");
  // "through" has seven letters.
  EXPECT_EQ((*r)->ContentLength(), 7);
  auto missing = c.FetchSmall(bg, tls.url("/missing"), 100);
  ASSERT_FALSE(missing) << *missing;
  // The tunnel was opened successfully, yet the 404 from the server behind it is what has to
  // count.
  EXPECT_TRUE(missing.error().Is(ErrNotFound)) << missing.error().Text();
  // Three requests went out above, and each is expected to have opened a tunnel, which shows that
  // none went around the proxy.
  EXPECT_GE(proxy.tunnels(), 3);
}

TEST_F(Served, CancellationWakesABlockedTransfer) {
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  // Holds its own copy of cancel, and a jthread joins when it goes out of scope, so the thread
  // cannot outlive the test.
  std::jthread canceller([cancel = cancel] {
    // Gives the transfer time to receive its ten bytes and block.
    std::this_thread::sleep_for(150ms);
    cancel(base::Error());
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.FetchSmall(ctx, srv.url("/stall"), 1000);
  // Far less than the 20s the handler holds, and too short for a check made only once a second, so
  // the cancel itself must have woken the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().Text();
  EXPECT_FALSE(retryable(r.error()));
}

// Same blocked transfer, but ended by a timeout. Its cause is not ErrStalled, so netErr marks it
// transient, and a deadline keeps that mark.
TEST_F(Served, DeadlineIsRetryable) {
  auto [ctx, cancel] = base::Context::WithTimeout(bg, 150ms);
  auto r = c.FetchSmall(ctx, srv.url("/stall"), 1000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_TRUE(retryable(r.error()));
}

// These URLs fail before any request. The second lacks the closing bracket and cannot be parsed,
// yet its password must still be hidden in the message.
TEST_F(Served, UnusableURLs) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"ftp://h/x", "URL \"ftp://h/x\": unsupported protocol scheme \"ftp\""},
      {"http://u:pw@[::1/x", "URL \"http://user:xxxxx@[::1/x\": "},
      {"", "URL \"\": "},
  };
  for (const auto& k : cases) {
    auto r = c.FetchSmall(bg, k.url, 10);
    ASSERT_FALSE(r);
    // Only the beginning is compared, as the rest may be the URL parser's own wording.
    EXPECT_TRUE(r.error().Text().starts_with(k.want)) << r.error().Text();
    EXPECT_FALSE(retryable(r.error()));
  }
  // A refused connection is a transient failure.
  TestServer gone;
  gone.start();
  // Taken while the server runs, then used after it has stopped, so the address is well formed but
  // nothing listens there.
  std::string url = gone.url("/x");
  gone.stop();
  auto r = c.FetchSmall(bg, url, 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(retryable(r.error()));
}

TEST_F(Served, CredentialsNeverShown) {
  std::string url = srv.url("/status/500");
  // Two characters past the find are the end of "//", just where user info belongs.
  url.insert(url.find("//") + 2, "alice:secret@");
  // The 500 leads through statusError, which is given the URL as the caller wrote it and so has to
  // redact it itself.
  auto r = c.FetchSmall(bg, url, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("alice"), std::string::npos);
  // The replacement must be present, which shows that the URL was named and redacted rather than
  // left out.
  EXPECT_NE(r.error().Text().find("user:xxxxx@"), std::string::npos);
}

}  // namespace
}  // namespace mw::fetch
