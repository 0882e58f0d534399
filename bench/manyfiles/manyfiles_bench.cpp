// Installing many small files against bsdtar + sync: an archive of 20,000
// files of about 1 KB in 200 folders (deflated) is staged and committed into
// a fresh Marblewick folder, and extracted by bsdtar into another followed by
// `sync -f` (which flushes it to disk, as our commit does). The two alternate,
// five runs each. The last line reads "manyfiles: ours <s>, bsdtar+sync <s>,
// ratio <bsdtar/ours>" (medians). MW_MANYFILES_RUNS changes the number of runs.
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/stage.hpp"
#include "testsupport/child.hpp"
#include "testsupport/files.hpp"
#include "testsupport/stats.hpp"

namespace {

namespace fs = std::filesystem;
using mw::testing::Median;
using mw::testing::TempDir;

constexpr int kFiles = 20000;
constexpr int kFolders = 200;

// Text-like content of 512 to 1536 bytes, which deflates as game data does.
std::string content(std::mt19937_64& rng) {
  static const char* words[] = {"marble ", "wick ", "level ", "score ", "player ", "game ",
                                "data ",   "save ", "tile ",  "sprite ", "=", "\n"};
  const size_t n = 512 + rng() % 1025;
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += words[rng() % 12];
  s.resize(n);
  return s;
}

// Builds the archive in memory with libzip: every file deflated.
bool buildArchive(const std::string& zipPath) {
  std::mt19937_64 rng(20250114);
  int err = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return false;
  for (int i = 0; i < kFiles; ++i) {
    const std::string data = content(rng);
    const int folder = i % kFolders;
    const std::string name = "Data/Games/pack" + std::to_string(folder / 20) + "/set" + std::to_string(folder) +
                             "/file" + std::to_string(i) + ".dat";
    zip_source_t* s = zip_source_buffer_create(nullptr, 0, 0, nullptr);
    zip_source_begin_write(s);
    zip_source_write(s, data.data(), data.size());
    zip_source_commit_write(s);
    const zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(s);
      zip_discard(za);
      return false;
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6);
  }
  return zip_close(za) == 0;
}

// Runs a program and waits for it; its exit status.
int runProgram(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::fprintf(stderr, "cannot run %s (scripts/setup installs it)\n", args[0]);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

double runTar(const std::string& archive, const std::string& dir) {
  fs::create_directories(dir);
  return mw::testing::RunInChild([&] {
    if (runProgram({"bsdtar", "-xf", archive, "-C", dir}) != 0) return 1;
    return runProgram({"sync", "-f", dir});
  }).seconds;
}

}  // namespace

int main() {
  int runs = 5;
  if (const char* r = std::getenv("MW_MANYFILES_RUNS"); r && std::atoi(r) > 0) runs = std::atoi(r);
  const TempDir tmp(std::string(), "mwbench-manyfiles");
  const std::string archive = tmp / "pack.zip";
  if (!buildArchive(archive)) {
    std::fprintf(stderr, "manyfiles: cannot build the archive\n");
    return 1;
  }
  std::printf("archive: %.1f MB, %d files in %d folders\n", static_cast<double>(fs::file_size(archive)) / 1e6, kFiles,
              kFolders);
  std::fflush(stdout);

  std::vector<double> ours, tar;
  for (int i = 0; i < runs; ++i) {
    const std::string o = tmp / "ours" + std::to_string(i);
    const std::string t = tmp / "tar" + std::to_string(i);
    // Which goes first alternates, so neither always meets the other's
    // leftover write-back.
    double so = -1, st = -1;
    if (i % 2 == 0) {
      so = mw::bench::StageAndCommit(archive, o).seconds;
      st = runTar(archive, t);
    } else {
      st = runTar(archive, t);
      so = mw::bench::StageAndCommit(archive, o).seconds;
    }
    fs::remove_all(o);
    fs::remove_all(t);
    if (so < 0 || st < 0) {
      std::fprintf(stderr, "manyfiles: a run failed\n");
      return 1;
    }
    std::printf("run %d: ours %.3fs, bsdtar+sync %.3fs\n", i + 1, so, st);
    std::fflush(stdout);
    ours.push_back(so);
    tar.push_back(st);
  }
  const double mo = Median(ours), mt = Median(tar);
  std::printf("manyfiles: ours %.3f, bsdtar+sync %.3f, ratio %.2f\n", mo, mt, mt / mo);
  return 0;
}
