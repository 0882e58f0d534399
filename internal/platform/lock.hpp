// An exclusive, never-waiting lock on byte 0 of a file (an OFD lock on Linux:
// it belongs to the open file, not the process, and dies with the process).
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "platform/fs.hpp"

namespace mw::platform {

// Returned when another open file holds the lock.
inline constexpr base::ErrorKind ErrLockHeld{"lock is held by another process"};

class FileLock {
 public:
  // Opens (creating it when missing) rel below root and takes the lock at once,
  // or fails with ErrLockHeld.
  static base::Result<FileLock> Acquire(const Root& root, std::string_view rel);
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() = default;  // closing the file drops the lock

  bool Held() const { return f_.IsOpen(); }
  base::Error Release();

 private:
  explicit FileLock(File f) : f_(std::move(f)) {}
  File f_;
};

}  // namespace mw::platform
