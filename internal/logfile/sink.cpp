#include "logfile/sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"

namespace mw::logfile {

namespace {

// Writes all of data, giving up silently on an error: a lost log line must
// never become a failure of the caller.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Creates dir and every missing parent with mode 0755.
base::Error mkdirAll(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return platform::SysError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = platform::DirName(dir);
  if (parent != dir) TRY(mkdirAll(parent));
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int code = errno;
    // Someone else may have made it meanwhile.
    if (code == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return platform::SysError("mkdir", dir, code);
  }
  return {};
}

}  // namespace

Sink::~Sink() = default;

void Sink::Write(std::string_view bytes) {
  std::lock_guard lk(mu);
  if (f.IsOpen()) {
    writeAll(f.Fd(), bytes);
    return;
  }
  if (early.size() + bytes.size() <= kEarlyLimit) early.append(bytes);
}

base::Error Sink::Open(const std::string& newPath) {
  std::lock_guard lk(mu);
  if (f.IsOpen() && newPath == path) return {};

  TRY(mkdirAll(platform::DirName(newPath)));

  // The log file is never followed through a link: whoever can write the
  // Logs folder must not be able to make us append to another file.
  struct stat st{};
  if (::lstat(newPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= kRotateSize) {
    // A failed rename leaves the file to be appended to as it is.
    (void)::rename(newPath.c_str(), (newPath + ".1").c_str());
  }

  int fd = ::open(newPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return platform::SysError("open", newPath, errno);
  adopt(platform::File(fd, newPath), newPath);
  return {};
}

base::Error Sink::Open(const std::string& rootDir, std::string_view rel) {
  const std::string newPath = platform::JoinPath(rootDir, rel);
  std::lock_guard lk(mu);
  if (f.IsOpen() && newPath == path) return {};
  auto root = platform::Root::Open(rootDir);
  if (!root) return root.error();
  TRY(root->MkdirAll(platform::DirName(rel)));
  auto st = root->Lstat(rel);
  if (st && st->IsRegular() && st->size >= kRotateSize) {
    // A failed rename leaves the file to be appended to as it is.
    (void)root->Rename(rel, std::string(rel) + ".1");
  }
  auto file = root->OpenAppend(rel, 0644);
  if (!file) return file.error();
  adopt(std::move(*file), newPath);
  return {};
}

void Sink::adopt(platform::File fd, std::string newPath) {
  (void)f.Close();  // a previously open file; its error does not matter
  writeAll(fd.Fd(), early);
  early.clear();
  early.shrink_to_fit();
  f = std::move(fd);
  path = std::move(newPath);
}

base::Error Sink::Close() {
  std::lock_guard lk(mu);
  if (!f.IsOpen()) return {};
  path.clear();
  return f.Close();
}

}  // namespace mw::logfile
