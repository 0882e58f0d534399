// Archive downloads into the cache against in-process servers that fail in
// the ways real servers and networks do.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/format.hpp"
#include "fetch/fetch.hpp"
#include "fetch/internal.hpp"
#include "fetch/server_test.hpp"
#include "platform/root_fixture_test.hpp"
#include "testsupport/data.hpp"

namespace mw::fetch {
namespace {

using namespace std::chrono_literals;
using testing::FileSpec;
using testing::TestServer;

using mw::testing::Crc32;
using mw::testing::RandomBytes;


// Runs Client::FetchArchive against an in-process server and checks the returned path, the files
// left in the cache, the requests the server saw and the callbacks made. A typical test scripts a
// fault on the server, starts it, builds an Item whose size and hashes come from the served bytes,
// and calls the fixture's fetch, which records progress and retries. Those records, the log and
// the request list grow for the whole test, so tests with several downloads clear them, compare
// against an earlier count or look at the newest entry. A few tests at the top check naming,
// escaping and hashing without a server.
Item itemFor(const std::string& content, const std::string& name = "core.zip") {
  return Item{.ID = "core", .Name = name, .Size = static_cast<int64_t>(content.size()), .CRC32 = Crc32(content),
              .SHA256 = mw::testing::Sha256(content), .CacheBust = "abc 1/2"};
}

// One progress report, stored in call order, so the front and back of the list are the start and
// end of the whole download, retries included.
struct Call {
  std::string id;
  int64_t done, total;
  double rate;
};
// One failure that was followed by another attempt. The failure that ends a download is returned
// as the error instead, so n failed attempts leave n - 1 of these.
struct RetryCall {
  int attempt;
  Duration wait;
  std::string mirror;
  base::Error err;
};

// A fresh folder opened as the root the downloads go into, and a server.
class Archive : public mw::testing::RootFixture {
 protected:
  void start() { srv.start(); }

  // Fills in just the options left at zero, so a test can set one limit and keep the others short.
  // A budget of 1ns counts as set and survives. Clients made in one test write to the same log.
  Client client(Options o = {}) {
    if (o.Mirrors.empty()) o.Mirrors = {srv.url("/m1")};
    if (o.StallTimeout.count() == 0) o.StallTimeout = 2s;
    if (o.BaseBackoff.count() == 0) o.BaseBackoff = 1ms;
    if (o.MaxBackoff.count() == 0) o.MaxBackoff = 5ms;
    if (o.RetryBudget.count() == 0) o.RetryBudget = 5s;
    o.Logger = base::Logger(logw);
    return Client::New(o);
  }
  // The callbacks append to the fixture's lists without a lock, so use this for one download at a
  // time; the parallel test calls FetchArchive directly.
  base::Result<std::string> fetch(const Client& c, const Item& item, const base::Context& ctx = base::Context()) {
    return c.FetchArchive(
        ctx, root, "Temp/mwcm/cache",
        [this](const std::string& id, int64_t done, int64_t total, double rate) {
          progress.push_back({id, done, total, rate});
        },
        [this](const std::string&, int attempt, Duration wait, const std::string& mirror, const base::Error& err) {
          retries.push_back({attempt, wait, mirror, err});
        },
        item);
  }
  // Dereferences the CacheName result unchecked, so the item's name has to be one that CacheName
  // accepts.
  std::string cachePath(const Item& item) { return tmp / ("Temp/mwcm/cache/" + *CacheName(item)); }

  TestServer srv;
  std::shared_ptr<base::StringWriter> logw = std::make_shared<base::StringWriter>();
  std::vector<Call> progress;
  std::vector<RetryCall> retries;
};

// An accepted name gets the CRC32 in front as eight hex digits, so 0xab and core.zip give
// 000000ab-core.zip. Windows device names are refused in either case and with an extension
// (nul.zip), but the whole stem has to match: console.zip passes. The name with an embedded NUL
// needs its explicit length, or the string would end at "a".
TEST(CacheName, Names) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"core.zip", true},  {"a b.zip", true}, {"", false},       {"..", false},      {"a/b.zip", false},
      {"a\\b.zip", false}, {"c:x.zip", false}, {"NUL", false},   {"nul.zip", false}, {"COM1.zip", false},
      {"lpt9", false},     {"com0.zip", true}, {"console.zip", true}, {"/abs.zip", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    auto r = CacheName(Item{.Name = c.name, .CRC32 = 0xab});
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(*r, "000000ab-" + c.name);
    } else {
      EXPECT_EQ(r.error().Text(), "invalid archive name " + base::Quote(c.name));
    }
  }
}

TEST(Escape, PathAndQuery) {
  // Encoding "/" and "?" keeps a name within one path segment, while characters such as "+" and
  // "&" may stand as they are in a path.
  EXPECT_EQ(pathEscape("a b/c;d,e?f$&+:=@~.-_Z9"), "a%20b%2Fc%3Bd%2Ce%3Ff$&+:=@~.-_Z9");
  // In a query a space becomes "+", so a literal "+" has to become %2B to be told apart from it.
  EXPECT_EQ(queryEscape("a b/c&d=e+f~"), "a+b%2Fc%26d%3De%2Bf~");
  // Text outside ASCII is encoded byte by byte, so this two-byte UTF-8 character gives two
  // escapes.
  EXPECT_EQ(pathEscape("\xc3\xa9"), "%C3%A9");
}

TEST(Hasher, ChecksCRCFirstThenSHA) {
  std::string data = "hello archive";
  Item ok = itemFor(data);
  // With both hashes wrong, the error shows which check ran first: its text has to name crc32.
  Item badBoth = ok;
  badBoth.CRC32 ^= 1;
  badBoth.SHA256[0] ^= 1;
  Item badSHA = ok;
  // The CRC32 stays right here, so the check gets as far as SHA-256. Thirty-two zero bytes print
  // as the 64 zeros expected below.
  badSHA.SHA256.assign(32, 0);
  Item noSHA = ok;
  // An item without a SHA-256 is accepted on its CRC32 alone.
  noSHA.SHA256.clear();
  for (const Item* it : {&ok, &noSHA}) {
    hasher h(*it);
    h.write(data.data(), data.size());
    EXPECT_FALSE(h.check());
  }
  hasher h1(badBoth);
  h1.write(data.data(), data.size());
  base::Error e1 = h1.check();
  EXPECT_TRUE(e1.Is(ErrChecksum));
  EXPECT_EQ(e1.Text(), base::Sprintf("checksum mismatch: crc32 is %08x, expected %08x (corrupt download or outdated "
                                     "component list)",
                                     ok.CRC32, badBoth.CRC32));
  hasher h2(badSHA);
  h2.write(data.data(), data.size());
  base::Error e2 = h2.check();
  EXPECT_EQ(e2.Text(), base::Sprintf("checksum mismatch: sha256 is %x, expected %s (corrupt download or outdated "
                                     "component list)",
                                     ok.SHA256, std::string(64, '0')));
}

TEST_F(Archive, ZeroSizeTouchesNothing) {
  start();
  Client c = client();
  // Size 0 means there is nothing to fetch. The call succeeds with an empty path, without creating
  // a folder or sending a request, so a caller has to expect "" as a valid result.
  auto r = fetch(c, Item{.ID = "x", .Name = "x.zip", .Size = 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_FALSE(testing::exists(tmp / "Temp"));
  EXPECT_EQ(srv.requestCount(), 0u);
}

TEST_F(Archive, FreshDownload) {
  std::string data = RandomBytes(300000);
  srv.serveFile("/m1/core.zip", {.content = data});
  start();
  Item item = itemFor(data);
  Client c = client();
  auto r = fetch(c, item);
  ASSERT_TRUE(r) << r.error().Text();
  // The returned path is relative to the root, which is why it is joined to `tmp` before reading.
  EXPECT_EQ(*r, "Temp/mwcm/cache/" + base::Sprintf("%08x", item.CRC32) + "-core.zip");
  EXPECT_EQ(testing::readFile(tmp / *r), data);
  EXPECT_FALSE(testing::exists(tmp / (*r + ".part")));
  EXPECT_FALSE(testing::exists(tmp / (*r + ".part.validator")));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The server reports the query decoded; in the URL itself it is h=abc+1%2F2, as the error texts
  // in later tests show.
  EXPECT_EQ(reqs[0].query, "h=abc 1/2");
  // Sizes, hashes and resume offsets count the archive's own bytes, so a compressed transfer would
  // upset them all.
  EXPECT_EQ(reqs[0].acceptEncoding, "identity");
  EXPECT_EQ(reqs[0].range, "");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().done, 0);  // the transfer's start
  EXPECT_EQ(progress.back().done, item.Size);
  EXPECT_EQ(progress.back().total, item.Size);
  EXPECT_EQ(progress.back().id, "core");
  EXPECT_TRUE(retries.empty());
}

TEST_F(Archive, CachedFileIsReusedWithoutRequest) {
  std::string data = RandomBytes(5000);
  start();
  Item item = itemFor(data);
  // The server has no file registered, so success has to come from the cached copy, after it
  // matched the item.
  testing::writeFile(cachePath(item), data);
  Client c = client();
  auto r = fetch(c, item);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(srv.requestCount(), 0u);
  // Reuse gives a single report, already at the full size and with rate 0, because nothing was
  // transferred.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].done, item.Size);
  EXPECT_EQ(progress[0].rate, 0);
  EXPECT_EQ(logw->Contents(), "");
}

TEST_F(Archive, StaleCachedFileIsReplaced) {
  std::string data = RandomBytes(5000);
  srv.serveFile("/m1/core.zip", {.content = data});
  start();
  Item item = itemFor(data);
  Client c = client();
  ASSERT_TRUE(fetch(c, item));
  EXPECT_EQ(logw->Contents(), "");  // nothing was cached
  std::string flipped = data;
  flipped[2500] ^= 1;
  // The first stale copy has the wrong length. The second has the right length and one flipped
  // bit, so it takes a hash to notice it.
  for (const std::string& stale : {std::string("<html>error page</html>"), flipped}) {
    testing::writeFile(cachePath(item), stale);
    // Requests add up over the loop, so each round compares with the count just before it.
    size_t before = srv.requestCount();
    auto r = fetch(c, item);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(testing::readFile(tmp / *r), data);
    EXPECT_EQ(srv.requestCount(), before + 1);
    EXPECT_NE(logw->Contents().find("cached archive failed verification, downloading again"), std::string::npos);
    EXPECT_NE(logw->Contents().find("id=core"), std::string::npos);
  }
}

TEST_F(Archive, CompletePartialFileNeedsNoRequest) {
  std::string data = RandomBytes(5000);
  start();
  Item item = itemFor(data);
  // A partial file that already has the full size is judged by its hashes and moved into place.
  // The validator guards a resume request, and none is needed here, so its absence does no harm.
  testing::writeFile(cachePath(item) + ".part", data);  // no validator
  Client c = client();
  auto r = fetch(c, item);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(srv.requestCount(), 0u);
  EXPECT_EQ(testing::readFile(tmp / *r), data);
  EXPECT_FALSE(testing::exists(cachePath(item) + ".part"));
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].rate, 0);
}

TEST_F(Archive, UnusablePartialFileStartsOver) {
  std::string data = RandomBytes(5000);
  srv.serveFile("/m1/core.zip", {.content = data});
  start();
  Item item = itemFor(data);
  std::string flipped = data;
  flipped[10] ^= 1;
  // Cases where the kept bytes cannot lead to a resume. Where a validator is written, it equals
  // the server's ETag, so the rejection has to come from the file's length or hashes.
  struct Case {
    std::string part, validator;  // validator "" writes no validator file
  } cases[] = {
      {"garbage", ""},                     // short, no validator
      {data + "more", "\"strong-1\""},       // longer than the archive
      {"", "\"strong-1\""},                  // empty
      {flipped, "\"strong-1\""},             // complete, wrong hashes
  };
  Client c = client();
  for (const auto& k : cases) {
    // Clears the archive finished in the previous round, which would otherwise be reused without a
    // request.
    std::filesystem::remove_all(tmp / "Temp");
    testing::writeFile(cachePath(item) + ".part", k.part);
    if (!k.validator.empty()) testing::writeFile(cachePath(item) + ".part.validator", k.validator);
    size_t before = srv.requestCount();
    auto r = fetch(c, item);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(testing::readFile(tmp / *r), data);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), before + 1) << k.part.size();
    // An empty range shows that the partial file was dropped before the first request. Since no
    // request had failed, this does not count as a retry.
    EXPECT_EQ(reqs.back().range, "") << k.part.size();
    EXPECT_TRUE(retries.empty());
  }
}

TEST_F(Archive, CorruptPartialFileKeepsTheMirror) {
  // The kept bytes were damaged on disk: the hash check after resuming fails,
  // the partial file goes, and the same (only) mirror is asked from byte 0.
  std::string data = RandomBytes(60000);
  srv.serveFile("/m1/core.zip", {.content = data});
  start();
  Item item = itemFor(data);
  // The flipped bit lies in the kept 20000 bytes and the validator still matches, so the server
  // sends the other 40000. The damage shows once the whole file is hashed.
  std::string damaged = data.substr(0, 20000);
  damaged[100] ^= 1;
  testing::writeFile(cachePath(item) + ".part", damaged);
  testing::writeFile(cachePath(item) + ".part.validator", "\"strong-1\"");
  auto r = fetch(client(), item);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(testing::readFile(tmp / *r), data);
  // A checksum failure on a file completed from kept bytes earns another try from the same mirror.
  // The same failure on a file fetched whole drops the mirror, as
  // WrongFileIsRemovedAndNamesTheCheck expects.
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_TRUE(retries[0].err.Is(ErrChecksum)) << retries[0].err.Text();
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].range, "bytes=20000-");
  EXPECT_EQ(reqs[1].range, "");
}

TEST_F(Archive, DroppedConnectionResumesWithValidator) {
  std::string data = RandomBytes(400000);
  // The first answer breaks off after 150000 of 400000 bytes and the next one is complete, so two
  // requests must be enough.
  srv.serveFile("/m1/core.zip", {.content = data, .drops = 1, .dropAfter = 150000});
  start();
  Item item = itemFor(data);
  Client c = client();
  auto r = fetch(c, item);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(testing::readFile(tmp / *r), data);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].range, "bytes=150000-");
  // If-Range makes the server send the rest only if the file is unchanged, and otherwise the whole
  // file. Without it, parts of two versions could be joined.
  EXPECT_EQ(reqs[1].ifRange, "\"strong-1\"");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].attempt, 1);
  // The mirror is reported in its normalized form, with a trailing slash that the configured URL
  // lacks.
  EXPECT_EQ(retries[0].mirror, srv.url("/m1/"));
  EXPECT_NE(retries[0].err.Text().find("connection closed after 150000 of 400000 bytes"), std::string::npos)
      << retries[0].err.Text();
  EXPECT_NE(logw->Contents().find("download failed, retrying"), std::string::npos);
  EXPECT_NE(logw->Contents().find("attempt=1"), std::string::npos);
  // The resumed transfer reported its starting offset.
  bool sawOffset = false;
  for (const auto& p : progress) sawOffset |= p.done == 150000;
  EXPECT_TRUE(sawOffset);
}

TEST_F(Archive, StallIsCutOffAndResumed) {
  std::string data = RandomBytes(200000);
  srv.serveFile("/m1/core.zip", {.content = data, .stalls = 1, .stallAfter = 65536});
  start();
  Item item = itemFor(data);
  // The timeout is well below the 2s bound checked further down, so the test also fails if the
  // stall is cut off by the fixture's default of 2s instead.
  Client c = client({.StallTimeout = 300ms});
  auto t0 = std::chrono::steady_clock::now();
  auto r = fetch(c, item);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(testing::readFile(tmp / *r), data);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_TRUE(retries[0].err.Is(ErrStalled));
  EXPECT_NE(retries[0].err.Text().find(": download stalled: no data for 300ms"), std::string::npos)
      << retries[0].err.Text();
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The 65536 bytes received before the stall are kept, just as after a dropped connection.
  EXPECT_EQ(reqs[1].range, "bytes=65536-");
}

TEST_F(Archive, ResumeAnsweredWithWholeFileStartsOver) {
  std::string data = RandomBytes(100000);
  srv.serveFile("/m1/core.zip", {.content = data, .etag = "\"new\"", .ignoreRange = true});
  start();
  Item item = itemFor(data);
  // The ten X bytes make the partial file wrong at its end, at 30010 bytes. Had the client kept
  // any of that tail or appended to it, the hashes would fail.
  testing::writeFile(cachePath(item) + ".part", data.substr(0, 30000) + std::string(10, 'X'));
  testing::writeFile(cachePath(item) + ".part.validator", "\"old\"");
  Client c = client();
  auto r = fetch(c, item);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(testing::readFile(tmp / *r), data);
  // A whole-file answer to a range request is used as it comes; the client does not throw it away
  // and ask again.
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].range, "bytes=30010-");
  EXPECT_EQ(srv.requests()[0].ifRange, "\"old\"");
}

TEST_F(Archive, WholeFileAnswerToAResumeCutsThePartialFile) {
  std::string data = RandomBytes(100000);
  // The answer breaks off at 10000 bytes, fewer than the 30000 already on disk. That makes the
  // file's final size tell whether the old content was cut first.
  srv.serveFile("/m1/core.zip", {.content = data, .etag = "\"new\"", .ignoreRange = true, .drops = 1,
                                 .dropAfter = 10000});
  start();
  Item item = itemFor(data);
  testing::writeFile(cachePath(item) + ".part", data.substr(0, 30000));
  testing::writeFile(cachePath(item) + ".part.validator", "\"old\"");
  auto r = fetch(client({.RetryBudget = 1ns}), item);  // stop after the drop
  ASSERT_FALSE(r);
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].range, "bytes=30000-");
  // Without the cut the file would still have 30000 bytes, a mix of old and new content.
  EXPECT_EQ(std::filesystem::file_size(cachePath(item) + ".part"), 10000u);
  // The validator has to change together with the bytes. Keeping "old" beside the new content
  // would describe the wrong version on the next resume.
  EXPECT_EQ(testing::readFile(cachePath(item) + ".part.validator"), "\"new\"");
}

TEST_F(Archive, ProgressRenewsTheBudget) {
  // Every answer takes longer than the budget and then breaks off; resumed
  // answers still grow the partial file, answers that start over do not.
  struct Case {
    bool ignoreRange;
    bool ok;
  } cases[] = {{false, true}, {true, false}};
  int i = 0;
  for (const auto& k : cases) {
    // The seed depends on `i`, so the loop below can make the same bytes again instead of storing
    // them.
    std::string data = RandomBytes(100000, 60 + i);
    // With resumes honoured, four broken answers of 20000 bytes leave 80000 on disk and the fifth
    // brings the last 20000. With ranges ignored, every answer starts at 0 and breaks off at 20000
    // again.
    srv.serveFile("/m1/p" + std::to_string(i) + ".zip",
                  {.content = data, .ignoreRange = k.ignoreRange, .drops = k.ignoreRange ? 100 : 4,
                   .dropAfter = 20000, .delay = 120ms});
    ++i;
  }
  start();
  // The 10s ceiling leaves room for the wait to double. If progress did not reset the streak, the
  // second failure could already wait up to 20ms, beyond the 10ms allowed below.
  Client c = client({.RetryBudget = 100ms, .BaseBackoff = 10ms, .MaxBackoff = 10s});
  for (i = 0; i < 2; ++i) {
    std::string data = RandomBytes(100000, 60 + i);
    Item item = itemFor(data, "p" + std::to_string(i) + ".zip");
    retries.clear();
    auto r = fetch(c, item);
    if (cases[i].ok) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(testing::readFile(tmp / *r), data);
      EXPECT_EQ(retries.size(), 4u);
      // Each failure followed progress, so the streak began again every time.
      for (const auto& rc : retries) EXPECT_LE(rc.wait, 10ms);
    } else {
      ASSERT_FALSE(r);
      // The first attempt grew the file, the second started over and did not.
      EXPECT_TRUE(r.error().Text().starts_with("download core: giving up after 2 attempts, no progress for 100ms: "))
          << r.error().Text();
    }
  }
}

TEST_F(Archive, ResumeThroughARedirectKeepsItsHeaders) {
  std::string data = RandomBytes(200000);
  srv.get("/m1/core.zip", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/real/core.zip"); });
  srv.serveFile("/real/core.zip", {.content = data, .drops = 1, .dropAfter = 70000});
  start();
  Item item = itemFor(data);
  auto r = fetch(client(), item);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(testing::readFile(tmp / *r), data);
  auto reqs = srv.requests();
  // The retry goes back to the mirror's own URL and is redirected again: two requests before the
  // drop and two after it. The last one is the resumed transfer.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].path, "/real/core.zip");
  EXPECT_EQ(reqs[3].range, "bytes=70000-");
  EXPECT_EQ(reqs[3].ifRange, "\"strong-1\"");
  EXPECT_EQ(reqs[3].acceptEncoding, "identity");
}

TEST_F(Archive, EmptyCacheBustGivesNoQuery) {
  // The only mirror answers 404, which ends the download at once. The error then shows the full
  // URL, where a stray "?h=" would be visible.
  srv.serveFile("/m1/core.zip", {.content = "x", .statuses = {404}});
  start();
  Item item = itemFor("x");
  item.CacheBust = "";
  auto r = fetch(client(), item);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "download core: core.zip is not on any mirror (the component list may be out of date): " +
                                  srv.url("/m1/core.zip") + ": server returned HTTP 404 Not Found");
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].query, "");
}

TEST_F(Archive, ValidatorChoice) {
  // If-Range needs a strong validator, so a weak ETag (W/ prefix) is passed over for
  // Last-Modified. With a weak ETag and no date there is nothing to save, and the file must not
  // exist.
  struct Case {
    std::string etag, lastModified, want;  // "" wants no validator file
  } cases[] = {
      {"\"s\"", "Mon, 21 Dec 2026 10:00:00 GMT", "\"s\""},
      {"W/\"weak\"", "Mon, 21 Dec 2026 10:00:00 GMT", "Mon, 21 Dec 2026 10:00:00 GMT"},
      {"", "Tue, 22 Dec 2026 10:00:00 GMT", "Tue, 22 Dec 2026 10:00:00 GMT"},
      {"W/\"weak\"", "", ""},
  };
  int i = 0;
  for (const auto& k : cases) {
    std::string data = RandomBytes(50000, 7 + i);
    std::string path = "/m1/v" + std::to_string(i) + ".zip";
    srv.serveFile(path, {.content = data, .etag = k.etag, .lastModified = k.lastModified, .drops = 1,
                         .dropAfter = 20000});
    ++i;
  }
  start();
  Client c = client({.RetryBudget = 1ns});  // stop after the drop, leaving the partial file
  for (i = 0; i < 4; ++i) {
    std::string data = RandomBytes(50000, 7 + i);
    Item item = itemFor(data, "v" + std::to_string(i) + ".zip");
    auto r = fetch(c, item);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("giving up after 1 attempts, no progress for 1ns"), std::string::npos)
        << r.error().Text();
    std::string val = cachePath(item) + ".part.validator";
    if (cases[i].want.empty()) {
      EXPECT_FALSE(testing::exists(val)) << i;
    } else {
      EXPECT_EQ(testing::readFile(val), cases[i].want) << i;
    }
    // The bytes are kept even without a validator; whether they are of use is decided by the next
    // run.
    EXPECT_EQ(std::filesystem::file_size(cachePath(item) + ".part"), 20000u);
  }
  // The next run resumes when a validator was saved, else starts over.
  Client again = client();
  for (i = 0; i < 4; ++i) {
    std::string data = RandomBytes(50000, 7 + i);
    auto r = fetch(again, itemFor(data, "v" + std::to_string(i) + ".zip"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(testing::readFile(tmp / *r), data);
    // One request completes each file, so the newest entry belongs to this round. In the last case
    // the 20000 kept bytes are given up and no range is sent.
    EXPECT_EQ(srv.requests().back().range, cases[i].want.empty() ? "" : "bytes=20000-") << i;
  }
}

TEST_F(Archive, BadResumeAnswersStartOver) {
  // The client holds 20000 of 60000 bytes and the server's ETag. The answers in turn start at the
  // wrong byte, state another total, use a unit other than bytes, and refuse the range. Accepting
  // one of the first three could put bytes in the wrong place.
  struct Case {
    FileSpec spec;
    std::string err;
  } cases[] = {
      {{.contentRange = "bytes 0-99/60000"}, "unexpected Content-Range \"bytes 0-99/60000\" when resuming at byte 20000"},
      {{.contentRange = "bytes 20000-59999/70000"}, "unexpected Content-Range"},
      {{.contentRange = "items 20000-59999/60000"}, "unexpected Content-Range"},
      {{.refuseRanges = 1}, "server refused to resume at byte 20000"},
  };
  int i = 0;
  for (auto& k : cases) {
    // The table gives just the faulty field of each spec; the content is added here, with a seed
    // the loop below repeats.
    k.spec.content = RandomBytes(60000, 20 + i);
    srv.serveFile("/m1/b" + std::to_string(i) + ".zip", k.spec);
    ++i;
  }
  start();
  Client c = client();
  for (i = 0; i < 4; ++i) {
    std::string data = RandomBytes(60000, 20 + i);
    Item item = itemFor(data, "b" + std::to_string(i) + ".zip");
    testing::writeFile(cachePath(item) + ".part", data.substr(0, 20000));
    testing::writeFile(cachePath(item) + ".part.validator", "\"strong-1\"");
    size_t before = srv.requestCount();
    retries.clear();
    auto r = fetch(c, item);
    ASSERT_EQ(retries.size(), 1u) << i;
    EXPECT_NE(retries[0].err.Text().find(cases[i].err), std::string::npos) << retries[0].err.Text();
    // The partial file was thrown away and the next try fetched the whole file.
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(testing::readFile(tmp / *r), data);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), before + 2);
    // Each case costs exactly two requests: the rejected resume and a plain one for the whole
    // file.
    EXPECT_EQ(reqs[before].range, "bytes=20000-");
    EXPECT_EQ(reqs[before + 1].range, "");
  }
}

TEST_F(Archive, AnyLastByteIsAccepted) {
  std::string data = RandomBytes(60000);
  // The start (20000) and the total (60000) match what the client expects, while the last byte,
  // 12, makes no sense. That position is not compared; the size and hashes decide whether the
  // result is right.
  srv.serveFile("/m1/core.zip", {.content = data, .contentRange = "bytes 20000-12/60000"});
  start();
  Item item = itemFor(data);
  testing::writeFile(cachePath(item) + ".part", data.substr(0, 20000));
  testing::writeFile(cachePath(item) + ".part.validator", "\"strong-1\"");
  Client c = client();
  auto r = fetch(c, item);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(srv.requestCount(), 1u);
  EXPECT_EQ(testing::readFile(tmp / *r), data);
}

TEST_F(Archive, WrongFileIsRemovedAndNamesTheCheck) {
  std::string data = RandomBytes(40000);
  std::string wrong = RandomBytes(40000, 99);
  std::string longer = data + "tail";
  struct Case {
    std::string path;
    FileSpec spec;
    Item item;
    std::string err;
    // Points at the shared error kind, so the table can hold different kinds without copying them.
    const base::ErrorKind* kind;
  } cases[] = {
      {"/m1/crc.zip", {.content = data, .bodyOverride = wrong}, itemFor(data, "crc.zip"),
       base::Sprintf("crc32 is %08x, expected %08x", Crc32(wrong), Crc32(data)), &ErrChecksum},
      {"/m1/size.zip", {.content = data, .bodyOverride = longer}, itemFor(data, "size.zip"),
       "size mismatch: server has 40004 bytes, the component list says 40000", &ErrSizeMismatch},
      {"/m1/sha.zip", {.content = data}, [&] {
         // Starts from a correct item and replaces just the SHA-256. The CRC32 check passes, and
         // the error has to come from the second hash.
         Item it = itemFor(data, "sha.zip");
         it.SHA256.assign(32, 0x11);
         return it;
       }(), "sha256 is ", &ErrChecksum},
  };
  for (auto& k : cases) srv.serveFile(k.path, k.spec);
  start();
  Client c = client();
  for (const auto& k : cases) {
    retries.clear();
    auto r = fetch(c, k.item);
    ASSERT_FALSE(r) << k.path;
    EXPECT_TRUE(r.error().Is(*k.kind)) << r.error().Text();
    // The error gives the URL as it was sent, so the cache-bust value "abc 1/2" appears escaped as
    // abc+1%2F2.
    EXPECT_TRUE(r.error().Text().starts_with("download core: every mirror failed: " + srv.url(k.path) + "?h=abc+1%2F2: "))
        << r.error().Text();
    EXPECT_NE(r.error().Text().find(k.err), std::string::npos) << r.error().Text();
    EXPECT_TRUE(retries.empty());  // one mirror, dropped at once
    // The rejected bytes and their validator have to go, or the next run would find them and try
    // to use them.
    EXPECT_FALSE(testing::exists(cachePath(k.item)));
    EXPECT_FALSE(testing::exists(cachePath(k.item) + ".part"));
    EXPECT_FALSE(testing::exists(cachePath(k.item) + ".part.validator"));
  }
}

TEST_F(Archive, BodyIsNeverReadPastSize) {
  std::string data = RandomBytes(70000);
  // A chunked answer states no length, so the 100000 surplus bytes cannot be noticed from the
  // headers. The client has to stop after the item's 70000 bytes and still accept the file.
  srv.serveFile("/m1/core.zip", {.content = data, .chunked = true, .extra = std::string(100000, 'Z')});
  start();
  Item item = itemFor(data);
  Client c = client();
  auto r = fetch(c, item);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(testing::readFile(tmp / *r), data);
}

TEST_F(Archive, MirrorsAndStatuses) {
  std::string data = RandomBytes(10000);
  // Each path scripts the statuses of its first answers. The /gone paths fail twice, while /m1
  // would serve the file on a second request.
  srv.serveFile("/m1/core.zip", {.content = data, .statuses = {404}});
  srv.serveFile("/m2/core.zip", {.content = data});
  srv.serveFile("/gone1/core.zip", {.content = data, .statuses = {404, 404}});
  srv.serveFile("/gone2/core.zip", {.content = data, .statuses = {410, 410}});
  srv.serveFile("/forbidden/core.zip", {.content = data, .statuses = {403}});
  start();
  Item item = itemFor(data);

  // The first mirror lacks the file: the second is tried at once.
  auto r = fetch(client({.Mirrors = {srv.url("/m1"), srv.url("/m2")}}), item);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(retries.size(), 1u);
  // Moving on to another mirror needs no backoff, yet it is reported as a retry that names the
  // mirror just given up.
  EXPECT_EQ(retries[0].wait, 0ns);
  EXPECT_EQ(retries[0].mirror, srv.url("/m1/"));
  EXPECT_TRUE(retries[0].err.Is(ErrNotFound));
  // Otherwise the next download would find the archive in the cache and contact no mirror.
  std::filesystem::remove(tmp / *r);

  // Missing everywhere names the archive.
  retries.clear();
  r = fetch(client({.Mirrors = {srv.url("/gone1"), srv.url("/gone2")}}), item);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotFound));
  // Both 404 and 410 count as "not there", and the message quotes the failure of the mirror tried
  // last.
  EXPECT_TRUE(r.error().Text().starts_with(
      "download core: core.zip is not on any mirror (the component list may be out of date): " + srv.url("/gone2/")))
      << r.error().Text();
  EXPECT_NE(r.error().Text().find("HTTP 410 Gone"), std::string::npos);

  // A 403 also drops the mirror, but it does not say that the file is missing, so the error must
  // not blame the component list.
  r = fetch(client({.Mirrors = {srv.url("/forbidden")}}), item);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrNotFound));
  EXPECT_NE(r.error().Text().find("every mirror failed: "), std::string::npos) << r.error().Text();
}

TEST_F(Archive, ServerErrorsRetryUntilTheBudgetIsSpent) {
  srv.get("/m1/core.zip", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("busy", "text/plain");
  });
  start();
  Item item = itemFor("whatever");
  Client c = client({.RetryBudget = 300ms, .BaseBackoff = 10ms, .MaxBackoff = 40ms});
  auto t0 = std::chrono::steady_clock::now();
  auto r = fetch(c, item);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  // The lower bound leaves 20ms of slack under the 300ms budget.
  EXPECT_GE(took, 280ms);
  EXPECT_LT(took, 2s);
  size_t attempts = srv.requestCount();
  // The first four waits come to at most 10 + 20 + 40 + 40 = 110ms, so five attempts fit well
  // within the budget.
  EXPECT_GE(attempts, 5u);
  EXPECT_EQ(retries.size(), attempts - 1);
  EXPECT_EQ(r.error().Text(), base::Sprintf("download core: giving up after %d attempts, no progress for 300ms: %s: "
                                            "server returned HTTP 503 Service Unavailable",
                                            attempts, srv.url("/m1/core.zip?h=abc+1%2F2")));
  // The shift in the upper bound stops at 3, which keeps it from overflowing when there are many
  // retries. At i = 3 it gives 80ms, cut to the 40ms ceiling.
  for (size_t i = 0; i < retries.size(); ++i) {
    EXPECT_EQ(retries[i].attempt, static_cast<int>(i + 1));
    EXPECT_GE(retries[i].wait.count(), 1);
    // The upper end doubles with each failure in a row: 10, 20, 40, 40, ... ms.
    EXPECT_LE(retries[i].wait, std::min<Duration>(10ms * (1 << std::min<size_t>(i, 3)), 40ms)) << i;
  }
}

TEST_F(Archive, TinyBudgetGivesUpWithoutRetry) {
  srv.get("/m1/core.zip", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("oops", "text/plain");
  });
  start();
  // The budget limits retries, not the first attempt: one request is still made, and its failure
  // becomes the final error without a retry report.
  Client c = client({.RetryBudget = 1ns});
  auto r = fetch(c, itemFor("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("download core: giving up after 1 attempts, no progress for 1ns: "))
      << r.error().Text();
  EXPECT_TRUE(retries.empty());
  EXPECT_EQ(srv.requestCount(), 1u);
}

TEST_F(Archive, RefusedRedirectDropsTheMirror) {
  srv.get(R"(/m1/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    // Each redirect puts another x before the name, so no URL repeats and the client has to stop
    // by counting. The five requests run from core.zip to xxxxcore.zip.
    res.set_redirect("/m1/x" + std::string(req.matches[1]));
  });
  start();
  auto r = fetch(client(), itemFor("data"));
  ASSERT_FALSE(r);
  // Too many redirects would happen again on a new try, so the mirror is dropped instead of
  // retried within the budget.
  EXPECT_TRUE(r.error().Is(ErrRedirect));
  EXPECT_NE(r.error().Text().find("every mirror failed: "), std::string::npos) << r.error().Text();
  EXPECT_EQ(srv.requestCount(), 5u);
}

TEST_F(Archive, CancellationKeepsThePartialFile) {
  std::string data = RandomBytes(100000);
  srv.serveFile("/m1/core.zip", {.content = data, .stalls = 1, .stallAfter = 30000});
  start();
  Item item = itemFor(data);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The server goes quiet after 30000 bytes, so by the time the cancel fires the client is waiting
  // for data that does not come.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel(base::Error());
  });
  // A stall limit far above the 300ms delay makes sure that the cancellation ends the download,
  // not the stall check.
  Client c = client({.StallTimeout = 10s});
  auto t0 = std::chrono::steady_clock::now();
  auto r = fetch(c, item, ctx);
  // Cancelling has to interrupt the pending read; waiting for the stall limit would take 10s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "download core: context canceled");
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  // The bytes and their validator stay together on disk, so a later run can resume at 30000.
  EXPECT_EQ(std::filesystem::file_size(cachePath(item) + ".part"), 30000u);
  EXPECT_EQ(testing::readFile(cachePath(item) + ".part.validator"), "\"strong-1\"");
  EXPECT_TRUE(retries.empty());
}

TEST_F(Archive, Refusals) {
  start();
  Item item = itemFor("data");
  // Blank entries are ignored, which leaves no mirror. The list itself is not empty, so the
  // fixture does not put its default in.
  auto r = fetch(client({.Mirrors = {"  ", ""}}), item);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "download core: no download mirror configured");
  Item bad = item;
  // A name that could climb out of the cache folder is refused as it stands, not cleaned up.
  bad.Name = "../evil.zip";
  r = fetch(client(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "download core: invalid archive name \"../evil.zip\"");
  // An unsupported scheme ends the download directly, without the "every mirror failed" wording
  // used for mirrors that were tried.
  r = fetch(client({.Mirrors = {"gopher://h/"}}), item);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("download core: URL \"gopher://h/core.zip?h=abc+1%2F2\": "))
      << r.error().Text();
  // One check covers the three refusals: none of them reached the server.
  EXPECT_EQ(srv.requestCount(), 0u);
}

TEST_F(Archive, PlantedLinksAreNotFollowed) {
  std::string data = RandomBytes(20000);
  srv.serveFile("/m1/core.zip", {.content = data});
  start();
  Item item = itemFor(data);
  testing::TempDir outside;
  Client c = client();

  // A link at the partial file: the link is replaced, its target untouched.
  std::filesystem::create_directories(tmp / "Temp/mwcm/cache");
  testing::writeFile(outside / "victim", "precious");
  // Opening the partial file through this link would overwrite the victim with archive bytes.
  std::filesystem::create_symlink(outside / "victim", cachePath(item) + ".part");
  auto r = fetch(c, item);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(testing::readFile(outside / "victim"), "precious");
  EXPECT_EQ(testing::readFile(tmp / *r), data);

  // A link at the cache folder, or at Temp: refused, nothing written outside.
  for (const std::string& at : {std::string("Temp/mwcm/cache"), std::string("Temp")}) {
    std::filesystem::remove_all(tmp / "Temp");
    // Creates just the parents, so that the link itself can take the last place. For "Temp" the
    // parent is the root folder.
    std::filesystem::create_directories(std::filesystem::path(tmp / at).parent_path());
    std::filesystem::create_directories(outside / "dir");
    std::filesystem::create_symlink(outside / "dir", tmp / at);
    r = fetch(c, item);
    ASSERT_FALSE(r) << at;
    EXPECT_TRUE(std::filesystem::is_empty(outside / "dir")) << at;
    // Following this link would create mwcm/cache inside the outside folder, even if no archive
    // were written there.
    if (at == "Temp") {
      EXPECT_FALSE(testing::exists(outside / "dir/mwcm"));
    }
  }
}

TEST_F(Archive, TwoDownloadsAtOnceOnOneClient) {
  std::string a = RandomBytes(3 << 20, 41), b = RandomBytes(2 << 20, 42);
  // The drop after 1 MiB makes a.zip go through a retry and a resume on the client it shares with
  // b.zip.
  srv.serveFile("/m1/a.zip", {.content = a, .drops = 1, .dropAfter = 1 << 20});
  srv.serveFile("/m1/b.zip", {.content = b});
  start();
  Client c = client();
  Item ia = itemFor(a, "a.zip"), ib = itemFor(b, "b.zip");
  base::Result<std::string> ra, rb;
  {
    // Null callbacks are allowed. They are needed here because the fixture's lists are not guarded
    // against two threads.
    std::jthread t1([&] { ra = c.FetchArchive(base::Context(), root, "Temp/mwcm/cache", nullptr, nullptr, ia); });
    // Both threads are joined when the block ends, before the results are read, and each writes to
    // its own result.
    std::jthread t2([&] { rb = c.FetchArchive(base::Context(), root, "Temp/mwcm/cache", nullptr, nullptr, ib); });
  }
  ASSERT_TRUE(ra) << ra.error().Text();
  ASSERT_TRUE(rb) << rb.error().Text();
  EXPECT_EQ(testing::readFile(tmp / *ra), a);
  EXPECT_EQ(testing::readFile(tmp / *rb), b);
}

TEST_F(Archive, CredentialsNeverShown) {
  srv.serveFile("/m1/core.zip", {.content = "x", .statuses = {404}});
  start();
  std::string mirror = srv.url("/m1");
  // Puts a user name and password between "//" and the host, where a URL carries them.
  mirror.insert(mirror.find("//") + 2, "alice:secret@");
  auto r = fetch(client({.Mirrors = {mirror}}), itemFor("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << r.error().Text();
  // The user name is masked along with the password, and the placeholder still shows that the
  // mirror URL had a login.
  EXPECT_NE(r.error().Text().find("user:xxxxx@"), std::string::npos);
}

}  // namespace
}  // namespace mw::fetch
