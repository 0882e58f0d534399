// A fresh folder for one test, removed afterwards (links inside are removed
// as links).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/fs.hpp"

namespace mw::testing {

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mwtest-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteFileRaw(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  ASSERT_TRUE(f.good()) << "cannot write " << path;
}

inline std::string ReadFileRaw(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// WriteFileRaw after making the folders above path.
inline void WriteFileMkdirs(const std::string& path, const std::string& data) {
  const std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  WriteFileRaw(path, data);
}

// The same kind of folder for tests that build paths with std::filesystem.
// Its path has links resolved, so it reads as a program that resolves them
// sees it.
class FsTempDir {
 public:
  const std::filesystem::path& path() const { return path_; }

 private:
  TempDir dir_;
  std::filesystem::path path_ = std::filesystem::canonical(dir_.path());
};

// A fixture with a fresh temporary folder opened as a confined root.
class RootFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = platform::Root::Open(tmp.path());
    ASSERT_TRUE(r) << r.error().Text();
    root = std::move(*r);
  }
  TempDir tmp;
  platform::Root root;
};

}  // namespace mw::testing
