#include "platform/lock.hpp"

#include <fcntl.h>

#include <cerrno>

#include "base/format.hpp"

namespace mw::platform {

namespace {

struct flock byteZero(short type) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // must be 0 for open file description locks
  return fl;
}

}  // namespace

base::Result<FileLock> FileLock::Acquire(const Root& root, std::string_view rel) {
  File f = TRY(root.OpenReadWrite(rel));
  struct flock fl = byteZero(F_WRLCK);
  // F_OFD_SETLK never waits; the lock belongs to this open file, so another
  // open of the same file, in this process or any other, is refused.
  while (::fcntl(f.Fd(), F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) {
      return base::Fail(base::Error::Make(base::Sprintf("lock %s: %s", f.Name(), ErrLockHeld.text), &ErrLockHeld));
    }
    return base::Fail(SysError("lock", f.Name(), errno));
  }
  return FileLock(std::move(f));
}

base::Error FileLock::Release() {
  if (!f_.IsOpen()) return {};
  // Unlock explicitly: a forked child may still share this open file, and
  // closing our descriptor alone would leave the lock with it.
  struct flock fl = byteZero(F_UNLCK);
  base::Error unlockErr;
  if (::fcntl(f_.Fd(), F_OFD_SETLK, &fl) != 0) unlockErr = SysError("unlock", f_.Name(), errno);
  base::Error closeErr = f_.Close();
  return base::Join({unlockErr, closeErr});
}

}  // namespace mw::platform
