// Resume against a real nginx with its own strong ETag.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/format.hpp"
#include "fetch/fetch.hpp"
#include "fetch/nginx_test.hpp"
#include "fetch/server_test.hpp"
#include "testsupport/data.hpp"

namespace mw::fetch {
namespace {

using namespace std::chrono_literals;

// Fetches one archive from a live nginx in three phases: a cancelled run, a run that resumes it,
// and a run whose saved validator no longer matches the server's ETag. The phases share the cache
// folder with its `.part` and `.part.validator` files, and the nginx access log, so their order
// matters. The second phase depends on the bytes the first one kept, and the third plants its own
// partial file after removing the finished archive.
TEST(Nginx, InterruptedDownloadResumesWithItsETag) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "www");
  std::filesystem::create_directories(tmp / "folder");
  const std::string data = mw::testing::RandomBytes(2 << 20, 5);
  testing::writeFile(tmp / "www/core.zip", data);

  std::string err;
  // A slow server, so the download can be interrupted midway.
  auto nginx = testing::Nginx::Start(tmp / "nginx", tmp / "www", "limit_rate 2m;", &err, "sndbuf=32k");
  ASSERT_TRUE(nginx) << err;

  struct stat st{};
  ASSERT_EQ(::stat((tmp / "www/core.zip").c_str(), &st), 0);
  // nginx builds its ETag from the modification time and the size, both in hex, so it can be
  // predicted here. For this 2 MiB file the size half is 200000.
  const std::string etag = base::Sprintf("\"%x-%x\"", static_cast<uint64_t>(st.st_mtime), data.size());

  Item item{.ID = "core", .Name = "core.zip", .Size = static_cast<int64_t>(data.size()),
            .CRC32 = mw::testing::Crc32(data), .SHA256 = mw::testing::Sha256(data),
            .CacheBust = base::Sprintf("%08x", 1u)};
  auto root = platform::Root::Open(tmp / "folder");
  ASSERT_TRUE(root) << root.error().Text();
  Options o;
  o.Mirrors = {nginx->url("/")};
  Client c = Client::New(o);

  // First run: cancelled once some bytes arrived.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto stopEarly = [cancel = cancel](const std::string&, int64_t done, int64_t, double) {
    // The transfer's opening report can carry 0 bytes; cancelling on it would leave nothing to
    // resume.
    if (done > 0) cancel(base::Error());
  };
  auto first = c.FetchArchive(ctx, *root, "Temp/mwcm/cache", stopEarly, nullptr, item);
  ASSERT_FALSE(first);
  ASSERT_TRUE(first.error().Is(base::ErrCanceled)) << first.error().Text();
  std::string part = tmp / ("folder/Temp/mwcm/cache/" + *CacheName(item) + ".part");
  ASSERT_TRUE(testing::exists(part));
  const auto kept = std::filesystem::file_size(part);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, data.size());
  // The validator has to be saved byte for byte, quotes included, because the next run sends it
  // back in If-Range.
  EXPECT_EQ(testing::readFile(part + ".validator"), etag);

  // Second run: resumes where the first stopped, guarded by nginx's ETag.
  int64_t firstReport = -1;
  // Starting from -1 lets a first report of 0 be recorded, so a restart from the beginning would
  // fail the comparison with `kept`.
  auto note = [&](const std::string&, int64_t done, int64_t, double) {
    if (firstReport < 0) firstReport = done;
  };
  auto second = c.FetchArchive(base::Context::Background(), *root, "Temp/mwcm/cache", note, nullptr, item);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(testing::readFile(tmp / ("folder/" + *second)), data);
  EXPECT_EQ(firstReport, static_cast<int64_t>(kept));
  std::string log = nginx->accessLog();
  // The logged status, range and byte count show that just the remainder was sent: with 65536
  // bytes kept, the entry would read 206, "bytes=65536-" and 2031616.
  std::string want = base::Sprintf("206 \"bytes=%d-\" \"%s\" %d", kept, etag, data.size() - kept);
  EXPECT_NE(log.find(want), std::string::npos) << log;

  // A changed file on the server (new ETag) makes nginx ignore the range: the
  // download starts over and still verifies.
  std::filesystem::remove(tmp / ("folder/" + *second));
  // The finished archive had to go first, or it would be reused without a request. These 1000
  // bytes are a true prefix, so it is the validator "0-0" alone that rules out a resume.
  testing::writeFile(part, data.substr(0, 1000));
  testing::writeFile(part + ".validator", "\"0-0\"");
  auto third = c.FetchArchive(base::Context::Background(), *root, "Temp/mwcm/cache", nullptr, nullptr, item);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(testing::readFile(tmp / ("folder/" + *third)), data);
  log = nginx->accessLog();
  // The doubled quotes are the log's own pair around the quoted validator. Status 200 with the
  // full size shows that the range was not honoured.
  EXPECT_NE(log.find(base::Sprintf("200 \"bytes=1000-\" \"\"0-0\"\" %d", data.size())), std::string::npos) << log;
}

}  // namespace
}  // namespace mw::fetch
