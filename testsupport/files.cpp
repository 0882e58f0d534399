/*
 * Creates and removes temporary folders, and reads, writes and lists files for tests. Failing to
 * make a temporary folder or write a file aborts with a message, while reads and listings report
 * failure as an empty result.
 */
#include "testsupport/files.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace mw::testing {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& parent, std::string_view prefix) {
  std::string base = parent;
  if (base.empty()) {
    const char* env = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    base = env && *env ? env : "/tmp";
  }
  std::string tmpl = base + "/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards tmpl holds the real folder name.
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "cannot make a temporary folder %s: %s\n", tmpl.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ReadFileRaw(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFileRaw(const fs::path& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so checking the stream afterwards also catches errors that surface
  // only then.
  f.close();
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

void WriteFileMkdirs(const fs::path& path, std::string_view data) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  WriteFileRaw(path, data);
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, which is why a dangling one counts as present.
  const fs::file_type t = fs::symlink_status(path, ec).type();
  return t != fs::file_type::not_found && t != fs::file_type::none;
}

std::vector<std::string> ListDir(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::multiset<std::string> OpenFiles() {
  std::multiset<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    const fs::path target = fs::read_symlink(e.path(), lec);
    // Entries whose link cannot be read are skipped; two descriptors on one file give two equal
    // entries.
    if (!lec) out.insert(target.string());
  }
  return out;
}

}  // namespace mw::testing
