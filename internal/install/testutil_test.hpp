// Small helpers for the uninstall tests: a temporary folder, files and
// environment variables set for one test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/tempdir_test.hpp"

namespace mw::install::testutil {

namespace fs = std::filesystem;

using TempDir = mw::testing::TempDir;

inline void writeFile(const std::string& path, const std::string& data) { mw::testing::WriteFileMkdirs(path, data); }
inline std::string readFile(const std::string& path) { return mw::testing::ReadFileRaw(path); }

// Whether something (also a dangling link) is at path.
inline bool exists(const std::string& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

// Every name under dir, relative and sorted, links not followed.
inline std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sets (or, with nullopt, removes) an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace mw::install::testutil
