// Folders and files for tests and benchmarks: a fresh temporary folder that
// is removed afterwards, and whole-file reads and writes. A failure to set
// these up says why on standard error and aborts, since nothing after it
// could be trusted (a folder that was never made has no path to write below).
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mw::testing {

// A fresh folder below $TMPDIR (or /tmp, or the parent given), removed with
// everything in it on destruction (links inside are removed as links).
class TempDir {
 public:
  TempDir() : TempDir(std::string()) {}
  explicit TempDir(const std::string& parent, std::string_view prefix = "mwtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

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

// The whole file; empty when it cannot be read.
std::string ReadFileRaw(const std::filesystem::path& path);
// Writes data as the whole file, replacing it.
void WriteFileRaw(const std::filesystem::path& path, std::string_view data);
// WriteFileRaw after making the folders above path.
void WriteFileMkdirs(const std::filesystem::path& path, std::string_view data);
// Whether something is at path: a file, a folder, or a link (dangling too).
bool Exists(const std::filesystem::path& path);
// The names in a folder, sorted; none when it cannot be read.
std::vector<std::string> ListDir(const std::filesystem::path& dir);
// What this process's descriptors refer to (paths for files), one entry each.
std::multiset<std::string> OpenFiles();

}  // namespace mw::testing
