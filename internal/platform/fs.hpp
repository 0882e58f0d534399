// File access confined to one root folder. Every name is a "/"-separated path
// relative to the root; look-ups never follow a symbolic link and never leave
// the root (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS on Linux).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace mw::platform {

// Kinds of system errors, found with err.Is(...). Texts are the usual ones.
inline constexpr base::ErrorKind ErrNotExist{"file does not exist"};
inline constexpr base::ErrorKind ErrExist{"file already exists"};
inline constexpr base::ErrorKind ErrPermission{"permission denied"};
// A name that would leave the root, or runs through a link.
inline constexpr base::ErrorKind ErrOutsideRoot{"path escapes the folder"};
// A file longer than the byte limit a read allows.
inline constexpr base::ErrorKind ErrTooLarge{"file too large"};

// The errno behind a system error, kept as the error's payload.
struct SysErrno {
  int code = 0;
};
// errno of the first system error in the chain, or 0.
int ErrnoOf(const base::Error& e);
// Builds "<op> <path>: <strerror>" with the matching kind and SysErrno payload.
base::Error SysError(std::string_view op, std::string_view path, int code);

// "In use": the file is held by someone else (EBUSY, ETXTBSY, EACCES here;
// sharing, lock violation and access denied on Windows).
bool IsInUseErrno(int code);
bool IsInUse(const base::Error& e);

using FileTime = std::chrono::system_clock::time_point;

enum class FileType { Regular, Directory, Symlink, Other };

// Which file on which file system: the device and inode numbers here.
struct FileID {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileID&, const FileID&) = default;
};

struct FileInfo {
  FileType type = FileType::Other;
  uint64_t size = 0;
  uint32_t mode = 0;  // permission bits
  FileTime mtime;
  FileID id;
  bool IsDir() const { return type == FileType::Directory; }
  bool IsRegular() const { return type == FileType::Regular; }
};

// Whether two looks found one and the same file: through two names (a hard
// link, a folder reached by another path) or two open descriptors.
bool SameFile(const FileInfo& a, const FileInfo& b);

struct DirEntry {
  std::string name;
  FileType type = FileType::Other;
};

// An owned descriptor, closed on destruction (errors ignored there) unless
// released: what File and Root hold, and what a caller gets to hand to a
// library that takes a descriptor over. Moves and names its calls like
// std::unique_ptr.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An open file. Movable, closes on destruction (errors ignored there).
class File {
 public:
  File() = default;
  File(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  bool IsOpen() const { return fd_.get() >= 0; }
  int Fd() const { return fd_.get(); }
  const std::string& Name() const { return name_; }
  // A descriptor of its own for the same open file (its offset shared),
  // close-on-exec, for a library that closes the descriptor it is given.
  base::Result<UniqueFd> Dup() const;

  // Reads up to n bytes; 0 at end of file.
  base::Result<size_t> Read(void* buf, size_t n);
  base::Result<size_t> ReadAt(void* buf, size_t n, uint64_t off);
  // Writes all of data (retrying short writes).
  base::Error Write(std::string_view data);
  base::Error Write(const void* data, size_t n) { return Write(std::string_view(static_cast<const char*>(data), n)); }
  base::Error Sync();
  // Flushes everything written to the file system that holds this file, by
  // anyone: one call in place of a flush per file and folder.
  base::Error SyncFileSystem();
  // Starts writing len bytes from off (0: to the end) to disk without
  // waiting, so that a later Sync has little left to do. A hint only: a
  // failure changes nothing and is not reported.
  void StartWriteBack(uint64_t off = 0, uint64_t len = 0);
  base::Error Truncate(uint64_t size);
  base::Result<uint64_t> Seek(int64_t off, int whence);
  base::Result<FileInfo> Stat() const;
  base::Error Chmod(uint32_t mode);
  base::Error SetTimes(FileTime atime, FileTime mtime);
  // Reads the rest of the file; fails with "file too large" past limit bytes.
  base::Result<std::string> ReadAll(uint64_t limit);
  base::Error Close();

 private:
  UniqueFd fd_;
  std::string name_;
};

// A folder that names are confined to. Movable; holds an O_PATH descriptor.
class Root {
 public:
  // Opens an existing folder (absolute or relative to the working folder).
  static base::Result<Root> Open(const std::string& dir);
  Root() = default;

  // The native path the root was opened with.
  const std::string& Path() const { return path_; }
  // Native path of a relative name, for messages and logs only.
  std::string Native(std::string_view rel) const;

  base::Result<File> OpenRead(std::string_view rel) const;
  // Creates or truncates a regular file for writing.
  base::Result<File> Create(std::string_view rel, uint32_t mode = 0644) const;
  // Creates a new file; ErrExist when something is there already.
  base::Result<File> CreateExclusive(std::string_view rel, uint32_t mode = 0644) const;
  // Opens for appending, creating it when missing.
  base::Result<File> OpenAppend(std::string_view rel, uint32_t mode = 0644) const;
  // Opens read-write, creating it when missing (lock files).
  base::Result<File> OpenReadWrite(std::string_view rel, uint32_t mode = 0644) const;

  // Moves a file or folder within the root, replacing a file at the target.
  base::Error Rename(std::string_view from, std::string_view to) const;
  // The same in one step that never replaces: ErrExist when anything, even
  // a dangling link, is at the target.
  base::Error RenameNoReplace(std::string_view from, std::string_view to) const;
  // Removes a file or an empty folder.
  base::Error Remove(std::string_view rel) const;
  // Removes a file or a whole folder tree; links are removed, never followed.
  // A missing name is no error.
  base::Error RemoveAll(std::string_view rel) const;
  base::Error Mkdir(std::string_view rel, uint32_t mode = 0755) const;
  // Creates the folder and every missing parent; an existing folder is fine.
  base::Error MkdirAll(std::string_view rel, uint32_t mode = 0755) const;
  // Entries of a folder in byte order of their names, without "." and "..".
  base::Result<std::vector<DirEntry>> List(std::string_view rel) const;
  // Looks the name up without following a link at its end.
  base::Result<FileInfo> Lstat(std::string_view rel) const;
  // True only when the look-up says the name does not exist.
  bool NotExist(std::string_view rel) const;
  base::Error SetTimes(std::string_view rel, FileTime atime, FileTime mtime) const;
  base::Error Chmod(std::string_view rel, uint32_t mode) const;
  // Flushes a folder's entries (after renames into it). "" is the root.
  base::Error SyncDir(std::string_view rel) const;
  // Reads a whole file; "file too large" past limit bytes.
  base::Result<std::string> ReadFile(std::string_view rel, uint64_t limit) const;

  struct DirCache;
  // While a scope lives, the folders that names are looked up in stay open
  // (a few hundred at most), so work on many files in few folders resolves
  // each folder once, through the same confined look-up, and MkdirAll of a
  // folder kept open does nothing. The root's own renames and removals drop
  // what they touch; a change made any other way must be told with
  // ForgetDirs. Ending the last scope closes them all. Safe to share between
  // threads like the root itself.
  class KeptDirs {
   public:
    KeptDirs() = default;
    explicit KeptDirs(std::shared_ptr<DirCache> c);
    KeptDirs(KeptDirs&& o) noexcept = default;
    KeptDirs& operator=(KeptDirs&& o) noexcept;
    ~KeptDirs();
    KeptDirs(const KeptDirs&) = delete;
    KeptDirs& operator=(const KeptDirs&) = delete;

   private:
    std::shared_ptr<DirCache> cache_;
  };
  [[nodiscard]] KeptDirs KeepDirs() const;
  // Drops the kept folders at and below rel ("" drops them all), as a file
  // system that ignores case would match the names.
  void ForgetDirs(std::string_view rel) const;

 private:
  Root(UniqueFd fd, std::string path);
  UniqueFd fd_;
  std::string path_;
  std::shared_ptr<DirCache> cache_;
};

// Plain native-path helpers for files outside any root (the configuration
// file beside the program, the program folder).
base::Result<std::string> ReadFileLimited(const std::string& path, uint64_t limit);
base::Result<FileInfo> StatPath(const std::string& path);  // follows links
bool IsDir(const std::string& path);
// Creates the folder and every missing parent; an existing folder is fine.
base::Error MkdirAllPath(const std::string& path, uint32_t mode = 0755);
// The working folder.
base::Result<std::string> WorkingDir();
// The folder that holds the running program, links resolved.
base::Result<std::string> ProgramDir();
// Absolute, lexically cleaned form of a native path.
std::string AbsPath(const std::string& path);
std::string JoinPath(std::string_view dir, std::string_view name);
// Lexical cleaning of a native path: "." and empty segments dropped, ".."
// resolved against its parent (nothing above "/"), "." for an empty result.
std::string CleanPath(std::string_view p);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

// Free bytes for an unprivileged user on the file system that holds path.
base::Result<uint64_t> FreeSpace(const std::string& path);

// A socket opened close-on-exec, for a library that lets its caller open its
// sockets (libcurl): the descriptor, or -1 with errno set.
int OpenSocket(int family, int type, int protocol);

// Cryptographic random bytes.
base::Error RandomBytes(void* buf, size_t n);

}  // namespace mw::platform
