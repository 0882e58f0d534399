// Archive download throughput against curl: nginx on 127.0.0.1 serves a
// 1 GiB file; FetchArchive (with its CRC-32 and SHA-256 checks) and `curl -o`
// fetch it in turn, three runs each. The last line reads
// "download: ours <MB/s>, curl <MB/s>, ratio <ours/curl>" (medians, MB = 10^6 bytes).
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "fetch/fetch.hpp"
#include "fetch/nginx_test.hpp"
#include "platform/fs.hpp"
#include "testsupport/files.hpp"
#include "testsupport/stats.hpp"

namespace {

using mw::testing::Median;
using mw::fetch::testing::Nginx;
using Clock = std::chrono::steady_clock;

// Writes `size` pseudo-random bytes and returns their CRC-32 and SHA-256.
bool makeFile(const std::string& path, int64_t size, uint32_t* crc, std::vector<uint8_t>* sha) {
  // The file is written and both checksums are computed in one pass over the same 1 MiB blocks, so
  // memory use stays small and the file is never read back.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block((1 << 20) / 8);
  // The shifts and xors below would turn a zero state into zeros forever, so the start value must
  // not be zero. Being fixed, it yields the same file each time.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  uLong c = crc32_z(0, nullptr, 0);
  for (int64_t done = 0; done < size;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // The block is always refilled whole, but only the part still needed is written and hashed. At
    // 1 GiB that is exactly 1024 full blocks; another size would cut the last one.
    size_t n = static_cast<size_t>(std::min<int64_t>(size - done, block.size() * 8));
    const char* p = reinterpret_cast<const char*>(block.data());
    f.write(p, static_cast<std::streamsize>(n));
    c = crc32_z(c, reinterpret_cast<const Bytef*>(p), n);
    EVP_DigestUpdate(ctx, p, n);
    done += static_cast<int64_t>(n);
  }
  // EVP_DigestFinal_ex writes 32 bytes straight into the vector, so the space must exist first.
  sha->resize(32);
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, sha->data(), &len);
  EVP_MD_CTX_free(ctx);
  *crc = static_cast<uint32_t>(c);
  return f.good();
}

// Runs curl -o; false when it could not run or failed.
bool runCurl(const std::string& url, const std::string& out) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::execlp("curl", "curl", "-s", "-f", "-o", out.c_str(), url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A missing curl (exit 127), a death by signal and, thanks to -f, an HTTP error status all come
  // out as false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  constexpr int64_t kSize = int64_t(1) << 30;
  constexpr int kRuns = 3;
  const mw::testing::TempDir tmp("", "mwbench-download");  // removed however main returns
  std::filesystem::create_directories(tmp.path() + "/www");
  std::filesystem::create_directories(tmp.path() + "/folder");

  mw::fetch::Item item;
  item.ID = "bench";
  item.Name = "bench.zip";
  item.Size = kSize;
  item.CacheBust = "00000000";
  // Fills in the checksums of the item, so it has to run before the first fetch. It also stays
  // outside the timed sections.
  if (!makeFile(tmp.path() + "/www/bench.zip", kSize, &item.CRC32, &item.SHA256)) {
    std::fprintf(stderr, "download: cannot write the test file\n");
    return 1;
  }

  std::string err;
  auto nginx = Nginx::Start(tmp.path() + "/nginx", tmp.path() + "/www", "", &err);
  if (!nginx) {
    std::fprintf(stderr, "download: %s\n", err.c_str());
    return 1;
  }
  // Names the same file that the item describes, with the item's CacheBust value as the query.
  const std::string url = nginx->url("/bench.zip?h=00000000");

  auto root = mw::platform::Root::Open(tmp.path() + "/folder");
  if (!root) {
    std::fprintf(stderr, "download: %s\n", root.error().Text().c_str());
    return 1;
  }
  mw::fetch::Options opts;
  opts.Mirrors = {nginx->url("/")};
  mw::fetch::Client client = mw::fetch::Client::New(opts);

  std::vector<double> ours, theirs;
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = Clock::now();
    auto path = client.FetchArchive(mw::base::Context::Background(), *root, "cache", nullptr, nullptr, item);
    // The clock is read before the result is checked and the file removed, so neither counts
    // towards our time.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!path) {
      std::fprintf(stderr, "download: ours failed: %s\n", path.error().Text().c_str());
      return 1;
    }
    // The returned path is relative to the folder. Removing the archive keeps a finished copy from
    // being there when the next run starts.
    std::filesystem::remove(tmp.path() + "/folder/" + *path);
    // Decimal megabytes per second: 1073741824 bytes in 0.5 s give about 2147 MB/s.
    ours.push_back(static_cast<double>(kSize) / 1e6 / secs);

    const std::string out = tmp.path() + "/curl.out";
    t0 = Clock::now();
    // This time includes forking and starting curl, whereas our fetch runs inside this process.
    if (!runCurl(url, out)) {
      std::fprintf(stderr, "download: curl -o %s failed (is curl installed?)\n", url.c_str());
      return 1;
    }
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The rate below is worked out from kSize, so an output of another length would make it
    // meaningless even though curl exited with 0.
    if (std::filesystem::file_size(out) != static_cast<uintmax_t>(kSize)) {
      std::fprintf(stderr, "download: curl wrote a file of the wrong size\n");
      return 1;
    }
    std::filesystem::remove(out);
    theirs.push_back(static_cast<double>(kSize) / 1e6 / secs);
    std::printf("run %d: ours %.0f MB/s, curl %.0f MB/s\n", run + 1, ours.back(), theirs.back());
    std::fflush(stdout);
  }

  // RUSAGE_SELF leaves out the curl children. The peak covers the whole life of this process,
  // including the writing of the test file, and Linux reports it in KiB.
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak memory: %.1f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  // With three runs the median drops one unusually slow or fast run. The ratio divides rates, not
  // times, so above 1 means that our fetch was faster.
  const double o = Median(ours), c = Median(theirs);
  std::printf("download: ours %.0f MB/s, curl %.0f MB/s, ratio %.2f\n", o, c, o / c);
  return 0;
}
