// Small helpers for the uninstall tests: the shared temporary folder, files
// and environment variables under the names these tests use, and a tree listing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/env.hpp"
#include "testsupport/files.hpp"

namespace mw::install::testutil {

namespace fs = std::filesystem;

using TempDir = mw::testing::TempDir;
using EnvVar = mw::testing::EnvVar;

inline void writeFile(const std::string& path, const std::string& data) { mw::testing::WriteFileMkdirs(path, data); }
inline std::string readFile(const std::string& path) { return mw::testing::ReadFileRaw(path); }
// Whether something (also a dangling link) is at path.
inline bool exists(const std::string& path) { return mw::testing::Exists(path); }

// Every name under dir, relative and sorted, links not followed.
inline std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace mw::install::testutil
