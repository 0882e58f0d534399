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

Sink::~Sink() {
  if (f >= 0) ::close(f);
}

void Sink::Write(std::string_view bytes) {
  std::lock_guard lk(mu);
  if (f >= 0) {
    writeAll(f, bytes);
    return;
  }
  if (early.size() + bytes.size() <= kEarlyLimit) early.append(bytes);
}

base::Error Sink::Open(const std::string& newPath) {
  std::lock_guard lk(mu);
  if (f >= 0 && newPath == path) return {};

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

  if (f >= 0) ::close(f);
  writeAll(fd, early);
  early.clear();
  early.shrink_to_fit();
  f = fd;
  path = newPath;
  return {};
}

base::Error Sink::Close() {
  std::lock_guard lk(mu);
  if (f < 0) return {};
  const int fd = f;
  const std::string was = path;
  f = -1;
  path.clear();
  if (::close(fd) != 0 && errno != EINTR) return platform::SysError("close", was, errno);
  return {};
}

}  // namespace mw::logfile
