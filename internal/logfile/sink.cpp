#include "logfile/sink.hpp"

#include "platform/fs.hpp"

namespace mw::logfile {

Sink::~Sink() = default;

void Sink::Write(std::string_view bytes) {
  std::lock_guard lk(mu);
  if (f.IsOpen()) {
    (void)f.Write(bytes);  // a lost log line must never become a failure of the caller
    return;
  }
  if (early.size() + bytes.size() <= kEarlyLimit) early.append(bytes);
}

base::Error Sink::Open(const std::string& newPath) {
  {
    std::lock_guard lk(mu);
    if (f.IsOpen() && newPath == path) return {};
  }
  const std::string dir = platform::DirName(newPath);
  TRY(platform::MkdirAllPath(dir));
  // The log file is never followed through a link: whoever can write the
  // Logs folder must not be able to make us append to another file.
  return Open(dir, platform::BaseName(newPath));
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
  (void)fd.Write(early);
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
