// Staging and committing a 500 MB archive against bsdtar and unzip: the
// archive (4,000 small files of 4 to 64 KiB and two large files, mixed
// compressible and random data) is extracted into a fresh folder by each in
// turn, three runs each. Ours also flushes to disk and keeps backups. The last
// line reads "stage: ours <s>, bsdtar <s>, unzip <s>, ratio vs bsdtar
// <bsdtar/ours>" (medians). Our peak memory (max RSS of the child that runs
// the change) is printed too; the goal is below 128 MiB.
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/stage.hpp"
#include "testsupport/child.hpp"
#include "testsupport/files.hpp"
#include "testsupport/stats.hpp"

namespace {

using mw::testing::Median;
namespace fs = std::filesystem;

// Random bytes, or text-like bytes that deflate well.
void fill(std::string& buf, size_t n, bool random, std::mt19937_64& rng) {
  buf.resize(n);
  if (random) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      const uint64_t v = rng();
      std::memcpy(&buf[i], &v, 8);
    }
    for (size_t i = n & ~size_t{7}; i < n; ++i) buf[i] = static_cast<char>(rng());
  } else {
    static const char* words[] = {"marble ", "wick ",  "level ", "score ", "player ", "game ",
                                  "data ",   "save ",  "launch ", "tile ", "sprite ", "\n"};
    size_t i = 0;
    while (i < n) {
      const char* w = words[rng() % 12];
      for (; *w && i < n; ++w) buf[i++] = *w;
    }
  }
}

// Writes the source files and zips them with libzip (deflate).
bool buildArchive(const std::string& src, const std::string& zipPath) {
  std::mt19937_64 rng(20250114);
  std::vector<std::string> names;
  std::string buf;
  for (int i = 0; i < 4000; ++i) {
    const size_t size = 4096 + rng() % (64 * 1024 - 4096 + 1);
    fill(buf, size, i % 2 == 0, rng);
    const std::string name = "Data/Games/set" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".dat";
    mw::testing::WriteFileMkdirs(src + "/" + name, buf);
    names.push_back(name);
  }
  // Two large files: one random, one of alternating random and text blocks.
  {
    std::ofstream a(src + "/Data/big-random.bin", std::ios::binary);
    std::ofstream b(src + "/Data/big-mixed.bin", std::ios::binary);
    for (int i = 0; i < 240; ++i) {
      fill(buf, 1 << 20, true, rng);
      a.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
    for (int i = 0; i < 300; ++i) {
      fill(buf, 1 << 20, i % 2 == 0, rng);
      b.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
  }
  names.push_back("Data/big-random.bin");
  names.push_back("Data/big-mixed.bin");

  int err = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return false;
  for (const std::string& name : names) {
    zip_source_t* s = zip_source_file(za, (src + "/" + name).c_str(), 0, -1);
    if (!s) return false;
    const zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(s);
      return false;
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
  }
  return zip_close(za) == 0;
}

using Run = mw::testing::ChildRun;

Run runTool(const std::vector<std::string>& argv, const std::string& dir) {
  fs::create_directories(dir);
  return mw::testing::RunInChild([&] {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::fprintf(stderr, "cannot run %s (scripts/setup installs it)\n", args[0]);
    return 127;
  });
}

}  // namespace

int main() {
  const mw::testing::TempDir tmp("", "mwbench-stage");  // removed however main returns
  const std::string archive = tmp.path() + "/pack.zip";
  std::printf("building the archive...\n");
  std::fflush(stdout);
  if (!buildArchive(tmp.path() + "/src", archive)) {
    std::fprintf(stderr, "stage: cannot build the archive\n");
    return 1;
  }
  fs::remove_all(tmp.path() + "/src");
  std::printf("archive: %.1f MB, 4002 files\n", static_cast<double>(fs::file_size(archive)) / 1e6);

  std::vector<double> ours, bsdtar, unzip;
  long peak = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    Run o = mw::bench::StageAndCommit(archive, tmp.path() + "/ours" + n);
    fs::remove_all(tmp.path() + "/ours" + n);
    Run b = runTool({"bsdtar", "-xf", archive, "-C", tmp.path() + "/bsdtar" + n}, tmp.path() + "/bsdtar" + n);
    fs::remove_all(tmp.path() + "/bsdtar" + n);
    Run u = runTool({"unzip", "-q", archive, "-d", tmp.path() + "/unzip" + n}, tmp.path() + "/unzip" + n);
    fs::remove_all(tmp.path() + "/unzip" + n);
    if (o.seconds < 0 || b.seconds < 0 || u.seconds < 0) {
      std::fprintf(stderr, "stage: a run failed\n");
      return 1;
    }
    std::printf("run %d: ours %.2fs (peak %ld KiB), bsdtar %.2fs, unzip %.2fs\n", i + 1, o.seconds, o.maxRssKiB,
                b.seconds, u.seconds);
    std::fflush(stdout);
    ours.push_back(o.seconds);
    bsdtar.push_back(b.seconds);
    unzip.push_back(u.seconds);
    peak = std::max(peak, o.maxRssKiB);
  }
  const double mo = Median(ours), mb = Median(bsdtar), mu = Median(unzip);
  std::printf("peak memory of ours: %.1f MiB (goal: below 128 MiB)\n", static_cast<double>(peak) / 1024);
  std::printf("stage: ours %.2fs, bsdtar %.2fs, unzip %.2fs, ratio vs bsdtar %.2f\n", mo, mb, mu, mb / mo);
  return 0;
}
