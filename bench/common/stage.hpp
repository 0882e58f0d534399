// Stages an archive into a fresh Marblewick folder and commits it, in a child
// process, as the installing benchmarks measure it.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/context.hpp"
#include "testsupport/child.hpp"
#include "txn/txn.hpp"

namespace mw::bench {

// The child's time and peak memory; staging and commit times go to stderr.
inline testing::ChildRun StageAndCommit(const std::string& archive, const std::string& dir) {
  using Clock = std::chrono::steady_clock;
  std::filesystem::create_directories(dir + "/Components/.mwcm");
  return testing::RunInChild([&] {
    auto tx = txn::Begin(dir, base::Logger(), true);
    if (!tx) {
      std::fprintf(stderr, "begin: %s\n", tx.error().Text().c_str());
      return 1;
    }
    const auto t0 = Clock::now();
    auto staged = (*tx)->StageArchive(base::Context::Background(), archive, "", 0);
    if (!staged) {
      std::fprintf(stderr, "stage: %s\n", staged.error().Text().c_str());
      return 1;
    }
    const auto t1 = Clock::now();
    const base::Error err = (*tx)->Commit(base::Context::Background(), nullptr);
    std::fprintf(stderr, "  ours: staging %.3fs, commit %.3fs\n", std::chrono::duration<double>(t1 - t0).count(),
                 std::chrono::duration<double>(Clock::now() - t1).count());
    if (err) {
      std::fprintf(stderr, "commit: %s\n", err.Text().c_str());
      return 1;
    }
    return 0;
  });
}

}  // namespace mw::bench
