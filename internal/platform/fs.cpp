#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/format.hpp"
#include "base/scope.hpp"

namespace mw::platform {

namespace {

// A null result means the error has no kind: it matches none of the kinds here and can only be
// told apart by its errno payload.
const base::ErrorKind* kindOf(int code) {
  switch (code) {
    case ENOENT: return &ErrNotExist;
    case EEXIST: return &ErrExist;
    case EACCES:
    case EPERM: return &ErrPermission;
    default: return nullptr;
  }
}

// A failure of a confined look-up: the resolve flags report a link on the
// way with ELOOP and an escape from the root with EXDEV.
base::Error lookupError(std::string_view op, std::string_view path, int code) {
  // Both codes get the kind ErrOutsideRoot, but the payload keeps the real errno, so ErrnoOf still
  // tells a link from an escape. Use this only for openat2 results: from other calls EXDEV has
  // another meaning, such as a rename across file systems.
  if (code == ELOOP || code == EXDEV) {
    return base::Error::Make(base::Sprintf("%s %s: %s", op, path, std::strerror(code)), &ErrOutsideRoot)
        .WithPayload(SysErrno{code});
  }
  return SysError(op, path, code);
}

// For names refused before any system call. There is no errno to attach, so ErrnoOf gives 0 for
// this error.
base::Error outsideError(std::string_view op, std::string_view path) {
  return base::Error::Make(base::Sprintf("%s %s: %s", op, path, ErrOutsideRoot.text), &ErrOutsideRoot);
}

// EINVAL has no entry in kindOf, so such an error has a payload but no kind.
base::Error invalidName(std::string_view op, std::string_view path) {
  return SysError(op, path, EINVAL);
}

// The parts of a relative name, without empty and "." parts. Refuses
// absolute names, ".." anywhere and NUL bytes; an empty result is the root.
enum class NameCheck { Ok, Outside, Invalid };
// For example "a//./b/" gives {a, b}, while "a/../b" is Outside although it would stay below the
// root. The parts are views into rel, so rel must outlive them. After a refusal the vector may
// hold the parts found so far and must not be used.
NameCheck splitRel(std::string_view rel, std::vector<std::string_view>* parts) {
  parts->clear();
  if (!rel.empty() && rel.front() == '/') return NameCheck::Outside;
  // The name later goes to the kernel as a C string, which would end at the NUL and so name a
  // different file than the caller passed.
  if (rel.find('\0') != std::string_view::npos) return NameCheck::Invalid;
  size_t i = 0;
  // The bound is <= so that i may equal rel.size() after a trailing slash; substr then gives an
  // empty part, which is dropped. An empty rel passes through the loop once and yields no parts.
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view p = rel.substr(i, j - i);
    if (p == "..") return NameCheck::Outside;
    if (!p.empty() && p != ".") parts->push_back(p);
    i = j + 1;
  }
  return NameCheck::Ok;
}

std::string joinParts(std::span<const std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) {
    if (!s.empty()) s += '/';
    s += p;
  }
  // The kernel rejects an empty path with ENOENT, so no parts become ".", the folder behind the
  // descriptor itself.
  return s.empty() ? std::string(".") : s;
}

// Returns a descriptor, or a negative value with errno set, which callers must read before making
// another call. dirfd is the top of the confinement: RESOLVE_BENEATH refuses any step above it,
// and RESOLVE_NO_SYMLINKS refuses a link in the last part as well as on the way.
long sysOpenat2(int dirfd, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2, unlike open, fails with EINVAL when a mode is given for an open that cannot create
  // anything.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int tries = 0;; ++tries) {
    long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    // EAGAIN: a rename raced with the look-up; the kernel asks us to retry.
    if (fd < 0 && (errno == EINTR || (errno == EAGAIN && tries < 64))) continue;
    return fd;
  }
}

// tv_nsec must lie in 0..999999999, but C++ division rounds toward zero and leaves a negative
// remainder for times before 1970. For -1.5 s the division gives -1 and the remainder -500000000;
// the correction turns them into -2 s and 500000000 ns.
timespec toTimespec(FileTime t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  long rem = static_cast<long>(ns % 1000000000);
  if (rem < 0) {
    rem += 1000000000;
    --ts.tv_sec;
  }
  ts.tv_nsec = rem;
  return ts;
}

FileType typeOfMode(mode_t m) {
  if (S_ISREG(m)) return FileType::Regular;
  if (S_ISDIR(m)) return FileType::Directory;
  if (S_ISLNK(m)) return FileType::Symlink;
  return FileType::Other;
}

FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  fi.type = typeOfMode(st.st_mode);
  fi.size = static_cast<uint64_t>(st.st_size);
  fi.mode = static_cast<uint32_t>(st.st_mode & 07777);
  fi.mtime = FileTime(std::chrono::duration_cast<FileTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  fi.id = FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return fi;
}

base::Error tooLarge(std::string_view name) {
  return base::Error::Make(base::Sprintf("read %s: %s", name, ErrTooLarge.text), &ErrTooLarge);
}

// Reads what is left of fd, failing past limit bytes. A regular file whose
// size is already over the limit is refused unread, so an oversized file
// costs no memory; the read itself stops at limit + 1 bytes for a file that
// grows meanwhile or tells no size (a pipe, a device).
base::Result<std::string> readAllFd(int fd, uint64_t limit, std::string_view name) {
  std::string out;
  struct stat st{};
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > pos) {
    const uint64_t left = static_cast<uint64_t>(st.st_size - pos);
    if (left > limit) return base::Fail(tooLarge(name));
    out.reserve(static_cast<size_t>(left));
  }
  char buf[65536];
  for (;;) {
    const uint64_t room = limit - out.size();
    // One byte past the limit is enough to tell that the file is too large.
    const size_t want = room >= sizeof buf ? sizeof buf : static_cast<size_t>(room + 1);
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("read", name, errno));
    }
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > room) return base::Fail(tooLarge(name));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Go-style lexical cleaning of a native path.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Leading ".." parts of a relative path must stay, and a later ".." must not cancel them. So
      // "a/../../b" becomes "../b", "../../b" is unchanged, and "/../b" becomes "/b" because
      // nothing lies above "/".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

}  // namespace

// ---- errors ----

int ErrnoOf(const base::Error& e) {
  // Errors without a SysErrno payload, such as those for names refused by splitRel or for files
  // over the limit, give 0.
  if (const SysErrno* s = e.As<SysErrno>()) return s->code;
  return 0;
}

base::Error SysError(std::string_view op, std::string_view path, int code) {
  // Joined by hand: a look-up of a missing name makes one of these, and
  // staging and commit look up thousands.
  const std::string_view cause = std::strerror(code);
  std::string text;
  text.reserve(op.size() + path.size() + cause.size() + 3);
  text += op;
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += cause;
  return base::Error::Make(std::move(text), kindOf(code)).WithPayload(SysErrno{code});
}

bool IsInUseErrno(int code) { return code == EBUSY || code == ETXTBSY || code == EACCES; }
// An error without an errno yields 0, which is not in the list, and so counts as not in use.
bool IsInUse(const base::Error& e) { return IsInUseErrno(ErrnoOf(e)); }

bool SameFile(const FileInfo& a, const FileInfo& b) { return a.id == b.id; }

// ---- UniqueFd ----

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

// ---- File ----

base::Result<UniqueFd> File::Dup() const {
  const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::Fail(SysError("dup", name_, errno));
  return UniqueFd(fd);
}

base::Result<size_t> File::Read(void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_.get(), buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return base::Fail(SysError("read", name_, errno));
  }
}

base::Result<size_t> File::ReadAt(void* buf, size_t n, uint64_t off) {
  for (;;) {
    ssize_t r = ::pread(fd_.get(), buf, n, static_cast<off_t>(off));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return base::Fail(SysError("read", name_, errno));
  }
}

base::Error File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::write(fd_.get(), data.data(), data.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return SysError("write", name_, errno);
    }
    data.remove_prefix(static_cast<size_t>(r));
  }
  return {};
}

base::Error File::Sync() {
  if (::fsync(fd_.get()) != 0) return SysError("sync", name_, errno);
  return {};
}

base::Error File::SyncFileSystem() {
  if (::syncfs(fd_.get()) != 0) return SysError("sync", name_, errno);
  return {};
}

void File::StartWriteBack(uint64_t off, uint64_t len) {
  (void)::sync_file_range(fd_.get(), static_cast<off_t>(off), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
}

base::Error File::Truncate(uint64_t size) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return SysError("truncate", name_, errno);
  return {};
}

base::Result<uint64_t> File::Seek(int64_t off, int whence) {
  off_t r = ::lseek(fd_.get(), static_cast<off_t>(off), whence);
  if (r < 0) return base::Fail(SysError("seek", name_, errno));
  return static_cast<uint64_t>(r);
}

base::Result<FileInfo> File::Stat() const {
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0) return base::Fail(SysError("stat", name_, errno));
  return infoOf(st);
}

base::Error File::Chmod(uint32_t mode) {
  if (::fchmod(fd_.get(), static_cast<mode_t>(mode)) != 0) return SysError("chmod", name_, errno);
  return {};
}

base::Error File::SetTimes(FileTime atime, FileTime mtime) {
  const timespec ts[2] = {toTimespec(atime), toTimespec(mtime)};
  if (::futimens(fd_.get(), ts) != 0) return SysError("utimes", name_, errno);
  return {};
}

base::Result<std::string> File::ReadAll(uint64_t limit) { return readAllFd(fd_.get(), limit, name_); }

base::Error File::Close() {
  if (fd_.get() < 0) return {};
  const int fd = fd_.release();
  // On Linux the descriptor is gone even when close reports an error.
  if (::close(fd) != 0 && errno != EINTR) return SysError("close", name_, errno);
  return {};
}

// ---- kept folders ----

// Folder descriptors kept open while a KeptDirs scope lasts, keyed by the
// folder's parts joined with "/" as they were looked up, grouped by the
// number of parts: a forget of a name looks only at folders as deep or deeper.
struct Root::DirCache {
  // Shared, so that a forget never closes a descriptor in use.
  using Level = std::unordered_map<std::string, std::shared_ptr<UniqueFd>>;
  std::atomic<int> scopes{0};
  std::mutex mu;  // guards generation, levels and count
  // Bumped by every forget, so that a folder opened while a forget ran
  // (perhaps of the very name) is used once but not kept.
  uint64_t generation = 0;
  std::vector<Level> levels;  // [depth - 1]
  size_t count = 0;
};

namespace {

// Far below the usual limit of 1024 descriptors a process may hold.
constexpr size_t keptDirsMax = 256;

// A folder for the *at calls: kept in the cache, owned, or the root itself.
struct DirRef {
  std::shared_ptr<UniqueFd> kept;
  UniqueFd own;
  int raw = -1;
  int get() const { return kept ? kept->get() : own.get() >= 0 ? own.get() : raw; }
};

bool beyondASCII(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Whether two names may be one folder on a file system that ignores case:
// equal but for ASCII case, or holding other bytes, whose folding (where
// the Kelvin sign is a "k") is not ours to know.
bool maySameName(std::string_view a, std::string_view b) {
  return base::EqualFoldASCII(a, b) || beyondASCII(a) || beyondASCII(b);
}

// Whether the kept folder key, at least as deep as parts, may lie at or
// below them.
bool mayLieWithin(std::string_view key, std::span<const std::string_view> parts) {
  for (std::string_view part : parts) {
    const size_t slash = key.find('/');
    if (!maySameName(key.substr(0, slash), part)) return false;
    key = slash == std::string_view::npos ? std::string_view() : key.substr(slash + 1);
  }
  return true;
}

// The cache when a scope is open, else null.
Root::DirCache* activeCache(const std::shared_ptr<Root::DirCache>& c) {
  return c && c->scopes.load(std::memory_order_acquire) > 0 ? c.get() : nullptr;
}

std::shared_ptr<UniqueFd> findKept(Root::DirCache& c, const std::string& key, size_t depth, uint64_t* generation) {
  std::lock_guard lock(c.mu);
  *generation = c.generation;
  if (depth > c.levels.size()) return nullptr;
  const Root::DirCache::Level& level = c.levels[depth - 1];
  auto it = level.find(key);
  return it == level.end() ? nullptr : it->second;
}

// Keeps fd under key unless a forget ran since generation was read.
void keep(Root::DirCache& c, const std::string& key, size_t depth, const std::shared_ptr<UniqueFd>& fd,
          uint64_t generation) {
  std::lock_guard lock(c.mu);
  if (c.generation != generation || c.scopes.load() == 0) return;
  if (c.levels.size() < depth) c.levels.resize(depth);
  if (c.levels[depth - 1].contains(key)) return;
  if (c.count >= keptDirsMax) {
    // Full: one goes from the most crowded depth, where a lone folder that
    // many names share (the staging folder) is the least likely to be.
    auto crowded = std::max_element(c.levels.begin(), c.levels.end(),
                                    [](const auto& a, const auto& b) { return a.size() < b.size(); });
    crowded->erase(crowded->begin());
    --c.count;
  }
  c.levels[depth - 1].emplace(key, fd);
  ++c.count;
}

void forget(Root::DirCache& c, std::span<const std::string_view> parts) {
  std::lock_guard lock(c.mu);
  ++c.generation;
  for (size_t d = std::max<size_t>(parts.size(), 1); d <= c.levels.size(); ++d) {
    c.count -= std::erase_if(c.levels[d - 1], [&](const auto& kv) { return mayLieWithin(kv.first, parts); });
  }
}

// Opens the folder of dirParts below the root, through the cache when one is
// active; the root itself for no parts.
base::Result<DirRef> openDir(int rootFd, Root::DirCache* cache, std::span<const std::string_view> dirParts,
                             std::string_view op, const std::string& native) {
  DirRef r;
  if (dirParts.empty()) {
    r.raw = rootFd;
    return r;
  }
  const std::string key = joinParts(dirParts);
  uint64_t generation = 0;
  if (cache) {
    if ((r.kept = findKept(*cache, key, dirParts.size(), &generation))) return r;
  }
  long fd = sysOpenat2(rootFd, key.c_str(), O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return base::Fail(lookupError(op, native, errno));
  if (!cache) {
    r.own = UniqueFd(static_cast<int>(fd));
    return r;
  }
  r.kept = std::make_shared<UniqueFd>(static_cast<int>(fd));
  keep(*cache, key, dirParts.size(), r.kept, generation);
  return r;
}

}  // namespace

Root::KeptDirs::KeptDirs(std::shared_ptr<DirCache> c) : cache_(std::move(c)) {
  if (cache_) cache_->scopes.fetch_add(1);
}

Root::KeptDirs& Root::KeptDirs::operator=(KeptDirs&& o) noexcept {
  if (this != &o) {
    KeptDirs old(std::move(*this));
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Root::KeptDirs::~KeptDirs() {
  if (!cache_) return;
  std::lock_guard lock(cache_->mu);
  if (cache_->scopes.fetch_sub(1) == 1) {
    ++cache_->generation;
    cache_->levels.clear();
    cache_->count = 0;
  }
}

Root::KeptDirs Root::KeepDirs() const { return KeptDirs(cache_); }

void Root::ForgetDirs(std::string_view rel) const {
  if (!cache_) return;
  std::vector<std::string_view> parts;
  if (splitRel(rel, &parts) != NameCheck::Ok) parts.clear();  // drop them all
  forget(*cache_, parts);
}

// ---- Root ----

Root::Root(UniqueFd fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)), cache_(std::make_shared<DirCache>()) {}

base::Result<Root> Root::Open(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError("open", dir, errno));
  return Root(UniqueFd(fd), dir);
}

// Joins text without checking it: a rel of "../x" comes out as written. An empty rel gives the
// root's own path, and a root path of "/" gets no second slash.
std::string Root::Native(std::string_view rel) const {
  if (rel.empty()) return path_;
  if (path_.empty()) return std::string(rel);
  std::string s = path_;
  if (s.back() != '/') s += '/';
  s += rel;
  return s;
}

namespace {

// The parent folder of a name (opened O_PATH through the confined look-up)
// and its last part, for the *at calls that act on the last part itself.
struct Parent {
  DirRef dir;
  std::string name;
};

}  // namespace

// Resolves rel's parent below the root. Refuses names that leave the root and
// the root itself (an empty name), which no *at call may act on here.
static base::Result<Parent> openParent(int rootFd, Root::DirCache* cache, std::string_view op, std::string_view rel,
                                       const std::string& native) {
  std::vector<std::string_view> parts;
  switch (splitRel(rel, &parts)) {
    case NameCheck::Outside: return base::Fail(outsideError(op, native));
    case NameCheck::Invalid: return base::Fail(invalidName(op, native));
    case NameCheck::Ok: break;
  }
  if (parts.empty()) return base::Fail(invalidName(op, native));
  Parent p;
  p.name = std::string(parts.back());
  p.dir = TRY(openDir(rootFd, cache, std::span(parts).first(parts.size() - 1), op, native));
  return p;
}

// Opens rel (the root itself when empty) through the confined look-up.
static base::Result<UniqueFd> openBeneath(int rootFd, std::string_view op, std::string_view rel,
                                          const std::string& native, int flags, mode_t mode) {
  std::vector<std::string_view> parts;
  switch (splitRel(rel, &parts)) {
    case NameCheck::Outside: return base::Fail(outsideError(op, native));
    case NameCheck::Invalid: return base::Fail(invalidName(op, native));
    case NameCheck::Ok: break;
  }
  const std::string path = joinParts(parts);
  long fd = sysOpenat2(rootFd, path.c_str(), flags, mode);
  if (fd < 0) return base::Fail(lookupError(op, native, errno));
  return UniqueFd(static_cast<int>(fd));
}

static base::Result<File> openFile(int rootFd, Root::DirCache* cache, const Root& root, std::string_view op,
                                   std::string_view rel, int flags, uint32_t mode) {
  const std::string native = root.Native(rel);
  std::vector<std::string_view> parts;
  if (splitRel(rel, &parts) == NameCheck::Ok && parts.empty()) return base::Fail(invalidName(op, native));
  if (cache) {
    // The last part alone, below its kept folder: the same confined look-up.
    Parent p = TRY(openParent(rootFd, cache, op, rel, native));
    long fd = sysOpenat2(p.dir.get(), p.name.c_str(), flags, static_cast<mode_t>(mode));
    if (fd < 0) return base::Fail(lookupError(op, native, errno));
    return File(UniqueFd(static_cast<int>(fd)), native);
  }
  UniqueFd fd = TRY(openBeneath(rootFd, op, rel, native, flags, static_cast<mode_t>(mode)));
  return File(std::move(fd), native);
}

base::Result<File> Root::OpenRead(std::string_view rel) const {
  return openFile(fd_.get(), activeCache(cache_), *this, "open", rel, O_RDONLY, 0);
}

base::Result<File> Root::Create(std::string_view rel, uint32_t mode) const {
  return openFile(fd_.get(), activeCache(cache_), *this, "open", rel, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

base::Result<File> Root::CreateExclusive(std::string_view rel, uint32_t mode) const {
  return openFile(fd_.get(), activeCache(cache_), *this, "open", rel, O_WRONLY | O_CREAT | O_EXCL, mode);
}

base::Result<File> Root::OpenAppend(std::string_view rel, uint32_t mode) const {
  return openFile(fd_.get(), activeCache(cache_), *this, "open", rel, O_WRONLY | O_CREAT | O_APPEND, mode);
}

base::Result<File> Root::OpenReadWrite(std::string_view rel, uint32_t mode) const {
  return openFile(fd_.get(), activeCache(cache_), *this, "open", rel, O_RDWR | O_CREAT, mode);
}

// Moves from to to below the root; unless replace is set, anything at to
// makes it fail with ErrExist.
static base::Error renameBeneath(int rootFd, Root::DirCache* cache, const Root& root, std::string_view from,
                                 std::string_view to, bool replace) {
  const std::string what = root.Native(from) + " " + root.Native(to);
  Parent a = TRY(openParent(rootFd, cache, "rename", from, what));
  Parent b = TRY(openParent(rootFd, cache, "rename", to, what));
  if (replace || ::renameat2(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str(), RENAME_NOREPLACE) != 0) {
    if (!replace) {
      if (errno != EINVAL) return SysError("rename", what, errno);
      // A file system without the flag: look, then move, which there are
      // two steps.
      struct stat st{};
      if (::fstatat(b.dir.get(), b.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return SysError("rename", what, EEXIST);
      }
      if (errno != ENOENT) return SysError("rename", what, errno);
    }
    if (::renameat(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str()) != 0) {
      return SysError("rename", what, errno);
    }
  }
  return {};
}

base::Error Root::Rename(std::string_view from, std::string_view to) const {
  TRY(renameBeneath(fd_.get(), activeCache(cache_), *this, from, to, true));
  // Either may have been a folder (the target an empty one, now replaced).
  ForgetDirs(from);
  ForgetDirs(to);
  return {};
}

base::Error Root::RenameNoReplace(std::string_view from, std::string_view to) const {
  TRY(renameBeneath(fd_.get(), activeCache(cache_), *this, from, to, false));
  ForgetDirs(from);
  return {};
}

base::Error Root::Remove(std::string_view rel) const {
  const std::string native = Native(rel);
  Parent p = TRY(openParent(fd_.get(), activeCache(cache_), "remove", rel, native));
  struct stat st{};
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return SysError("remove", native, errno);
  }
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(p.dir.get(), p.name.c_str(), flags) != 0) return SysError("remove", native, errno);
  if (flags) ForgetDirs(rel);
  return {};
}

namespace {

// Empties the folder behind dirFd (a descriptor of our own), removing links as
// links. Goes on after a failure and reports the first one.
base::Error removeContents(int dirFd, const std::string& native) {
  int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return SysError("open", native, errno);
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    const int code = errno;
    ::close(listFd);
    return SysError("open", native, code);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    errno = 0;
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return SysError("readdir", native, readErr);

  base::Error first;
  for (const std::string& name : names) {
    const std::string child = native + "/" + name;
    base::Error err;
    struct stat st{};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) err = SysError("remove", child, errno);
    } else if (S_ISDIR(st.st_mode)) {
      long sub = sysOpenat2(dirFd, name.c_str(), O_PATH | O_DIRECTORY, 0);
      if (sub < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        // Swapped for a link or file since the look-up: remove it as it is now.
        if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) err = SysError("remove", child, errno);
      } else if (sub < 0) {
        if (errno != ENOENT) err = lookupError("remove", child, errno);
      } else {
        UniqueFd subFd(static_cast<int>(sub));
        err = removeContents(subFd.get(), child);
        if (!err && ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
          err = SysError("remove", child, errno);
        }
      }
    } else if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      err = SysError("remove", child, errno);
    }
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace

base::Error Root::RemoveAll(std::string_view rel) const {
  const std::string native = Native(rel);
  auto parent = openParent(fd_.get(), activeCache(cache_), "remove", rel, native);
  if (!parent) return parent.error().Is(ErrNotExist) ? base::Error() : parent.error();
  Parent& p = *parent;
  struct stat st{};
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? base::Error() : SysError("remove", native, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    // Forgotten even when the removal stops half-way.
    base::Defer forgetKept([&] { ForgetDirs(rel); });
    long sub = sysOpenat2(p.dir.get(), p.name.c_str(), O_PATH | O_DIRECTORY, 0);
    if (sub >= 0) {
      UniqueFd subFd(static_cast<int>(sub));
      TRY(removeContents(subFd.get(), native));
      if (::unlinkat(p.dir.get(), p.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return SysError("remove", native, errno);
      }
      return {};
    }
    if (errno == ENOENT) return {};
    if (errno != ELOOP && errno != ENOTDIR) return lookupError("remove", native, errno);
    // Swapped for a link or a file meanwhile: fall through and unlink it.
  }
  if (::unlinkat(p.dir.get(), p.name.c_str(), 0) != 0 && errno != ENOENT) return SysError("remove", native, errno);
  return {};
}

base::Error Root::Mkdir(std::string_view rel, uint32_t mode) const {
  const std::string native = Native(rel);
  Parent p = TRY(openParent(fd_.get(), activeCache(cache_), "mkdir", rel, native));
  if (::mkdirat(p.dir.get(), p.name.c_str(), static_cast<mode_t>(mode)) != 0) return SysError("mkdir", native, errno);
  return {};
}

base::Error Root::MkdirAll(std::string_view rel, uint32_t mode) const {
  const std::string native = Native(rel);
  std::vector<std::string_view> parts;
  switch (splitRel(rel, &parts)) {
    case NameCheck::Outside: return outsideError("mkdir", native);
    case NameCheck::Invalid: return invalidName("mkdir", native);
    case NameCheck::Ok: break;
  }
  // Walk down one folder at a time, each step through the confined parent,
  // from the deepest folder kept open.
  DirCache* cache = activeCache(cache_);
  DirRef dir;
  dir.raw = fd_.get();
  size_t start = 0;
  uint64_t generation = 0;
  if (cache) {
    for (size_t k = parts.size(); k > 0; --k) {
      if ((dir.kept = findKept(*cache, joinParts(std::span(parts).first(k)), k, &generation))) {
        start = k;
        break;
      }
    }
  }
  std::string sofar = start == 0 ? std::string() : joinParts(std::span(parts).first(start));
  for (size_t i = start; i < parts.size(); ++i) {
    if (!sofar.empty()) sofar += '/';
    sofar += parts[i];
    const std::string name(parts[i]);
    const std::string here = Native(sofar);
    if (::mkdirat(dir.get(), name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return SysError("mkdir", here, errno);
    }
    long next = sysOpenat2(dir.get(), name.c_str(), O_PATH | O_DIRECTORY, 0);
    if (next < 0) return lookupError("mkdir", here, errno);
    DirRef step;
    if (cache) {
      step.kept = std::make_shared<UniqueFd>(static_cast<int>(next));
      keep(*cache, sofar, i + 1, step.kept, generation);
    } else {
      step.own = UniqueFd(static_cast<int>(next));
    }
    dir = std::move(step);
  }
  return {};
}

base::Result<std::vector<DirEntry>> Root::List(std::string_view rel) const {
  const std::string native = Native(rel);
  UniqueFd fd = TRY(openBeneath(fd_.get(), "open", rel, native, O_RDONLY | O_DIRECTORY, 0));
  DIR* d = ::fdopendir(fd.get());
  if (!d) return base::Fail(SysError("open", native, errno));
  const int dfd = fd.release();
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
      errno = 0;
      continue;
    }
    DirEntry de;
    de.name = e->d_name;
    switch (e->d_type) {
      case DT_REG: de.type = FileType::Regular; break;
      case DT_DIR: de.type = FileType::Directory; break;
      case DT_LNK: de.type = FileType::Symlink; break;
      case DT_UNKNOWN: {
        struct stat st{};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) de.type = typeOfMode(st.st_mode);
        break;
      }
      default: de.type = FileType::Other; break;
    }
    out.push_back(std::move(de));
    errno = 0;
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return base::Fail(SysError("readdir", native, readErr));
  // std::string compares as unsigned bytes: the byte order of the names.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

base::Result<FileInfo> Root::Lstat(std::string_view rel) const {
  const std::string native = Native(rel);
  std::vector<std::string_view> parts;
  if (splitRel(rel, &parts) == NameCheck::Ok && parts.empty()) {
    struct stat st{};
    if (::fstatat(fd_.get(), "", &st, AT_EMPTY_PATH) != 0) return base::Fail(SysError("lstat", native, errno));
    return infoOf(st);
  }
  Parent p = TRY(openParent(fd_.get(), activeCache(cache_), "lstat", rel, native));
  struct stat st{};
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(SysError("lstat", native, errno));
  }
  return infoOf(st);
}

// A false result does not mean that the name exists: a refused name or a permission error gives
// false as well. A missing parent folder gives true.
bool Root::NotExist(std::string_view rel) const {
  auto r = Lstat(rel);
  return !r && r.error().Is(ErrNotExist);
}

base::Error Root::SetTimes(std::string_view rel, FileTime atime, FileTime mtime) const {
  const std::string native = Native(rel);
  Parent p = TRY(openParent(fd_.get(), activeCache(cache_), "utimes", rel, native));
  const timespec ts[2] = {toTimespec(atime), toTimespec(mtime)};
  if (::utimensat(p.dir.get(), p.name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    return SysError("utimes", native, errno);
  }
  return {};
}

base::Error Root::Chmod(std::string_view rel, uint32_t mode) const {
  const std::string native = Native(rel);
  std::vector<std::string_view> parts;
  if (splitRel(rel, &parts) == NameCheck::Ok && parts.empty()) return invalidName("chmod", native);
  // Resolve confined (a link at the end fails), then change the very inode
  // found through its descriptor; an O_PATH descriptor takes no fchmod.
  UniqueFd fd = TRY(openBeneath(fd_.get(), "chmod", rel, native, O_PATH, 0));
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(proc.c_str(), static_cast<mode_t>(mode)) != 0) return SysError("chmod", native, errno);
  return {};
}

base::Error Root::SyncDir(std::string_view rel) const {
  const std::string native = Native(rel);
  UniqueFd fd = TRY(openBeneath(fd_.get(), "open", rel, native, O_RDONLY | O_DIRECTORY, 0));
  if (::fsync(fd.get()) != 0) return SysError("sync", native, errno);
  return {};
}

base::Result<std::string> Root::ReadFile(std::string_view rel, uint64_t limit) const {
  File f = TRY(OpenRead(rel));
  return f.ReadAll(limit);
}

// ---- native paths ----

base::Result<std::string> ReadFileLimited(const std::string& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError("open", path, errno));
  UniqueFd guard(fd);
  return readAllFd(fd, limit, path);
}

base::Result<FileInfo> StatPath(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(SysError("stat", path, errno));
  return infoOf(st);
}

bool IsDir(const std::string& path) {
  struct stat st{};
  // Any failure gives false, including a missing path or one that may not be searched.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Error MkdirAllPath(const std::string& path, uint32_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  const std::string parent = DirName(path);
  if (parent != path) TRY(MkdirAllPath(parent, mode));
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int code = errno;
    // Someone else may have made it meanwhile.
    if (code == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, code);
  }
  return {};
}

base::Result<std::string> WorkingDir() {
  char* c = ::getcwd(nullptr, 0);
  if (!c) return base::Fail(SysError("getcwd", "", errno));
  std::string cwd(c);
  std::free(c);
  return cwd;
}

base::Result<std::string> ProgramDir() {
  // With a null buffer realpath allocates the result, which must be given back with free.
  char* real = ::realpath("/proc/self/exe", nullptr);
  if (!real) return base::Fail(SysError("realpath", "/proc/self/exe", errno));
  std::string exe(real);
  std::free(real);
  return DirName(exe);
}

std::string AbsPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  auto cwd = WorkingDir();
  if (!cwd) return cleanPath(path);
  return cleanPath(*cwd + "/" + path);
}

std::string CleanPath(std::string_view p) { return cleanPath(p); }

// An absolute name does not replace dir: "/a" and "/b" give "/a/b". A ".." in name can climb out
// of dir, as "a/b" and "../c" give "a/c", so this is no confinement. Two empty arguments give an
// empty string, not ".".
std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  std::string s(dir);
  s += '/';
  s += name;
  return cleanPath(s);
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/"; without it the rest would be empty and cleaned to
  // ".". A trailing slash is not skipped: "/a/b/" gives "/a/b", while "/a/b" gives "/a".
  return cleanPath(path.substr(0, slash + 1));
}

// Unlike DirName this ignores trailing slashes: "/a/b/" gives "b". A path of slashes alone shrinks
// to "/", and an empty one gives ".".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

base::Result<uint64_t> FreeSpace(const std::string& path) {
  struct statvfs vfs{};
  if (::statvfs(path.c_str(), &vfs) != 0) return base::Fail(SysError("statfs", path, errno));
  // f_bavail counts units of f_frsize, not of f_bsize: 1000 units of 4096 bytes are 4096000 bytes.
  // Both are widened first so that the product is computed in 64 bits.
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

int OpenSocket(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

// On an error the buffer may be filled only in part and must not be used. With n of 0 nothing is
// requested and the call succeeds.
base::Error RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // RAND_bytes takes its length as an int, so larger requests are split: 3000000000 bytes become
    // 2147483647 and then 852516353.
    const int chunk = static_cast<int>(std::min<size_t>(n, INT_MAX));
    if (RAND_bytes(p, chunk) != 1) {
      char msg[256];
      ERR_error_string_n(ERR_get_error(), msg, sizeof msg);
      return base::Errorf("random bytes: %s", msg);
    }
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return {};
}

}  // namespace mw::platform
