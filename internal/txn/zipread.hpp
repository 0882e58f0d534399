// Reading a zip archive for staging: libzip does the decompression and the
// CRC check; the layout checks that libzip does not make (overlapping
// entries, entries running into the central directory or past the end) and
// the raw DOS times and extra-field times come from our own reading of the
// central directory, matched entry by entry with libzip's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/fs.hpp"

struct zip;
struct zip_file;

namespace mw::txn {

struct zipEntry {
  std::string name;  // as stored (raw bytes)
  uint16_t madeBy = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dosTime = 0;
  uint16_t dosDate = 0;
  uint32_t crc = 0;
  uint64_t compSize = 0;
  uint64_t size = 0;
  uint64_t offset = 0;  // of the local header
  uint32_t external = 0;
  std::string extra;  // central directory extra fields
};

// Reads the central directory of an archive file and checks its layout.
// Every failure wraps ErrZipFormat.
base::Result<std::vector<zipEntry>> readCentralDirectory(platform::File& f);

// The point in time of an entry's extra field (extended timestamp, NTFS or
// Unix), if it has one.
std::optional<platform::FileTime> extraTime(const zipEntry& e);

// Derived file types, from the creator's system and the external attributes.
enum class entryType { Regular, Directory, Symlink, Irregular };
entryType typeOf(const zipEntry& e);
// The Unix file type bits of the external attributes say symbolic link,
// whatever system made the archive.
bool unixSymlinkBits(const zipEntry& e);

// An open archive: libzip on a descriptor of its own.
class zipReader {
 public:
  ~zipReader();
  zipReader(const zipReader&) = delete;
  zipReader& operator=(const zipReader&) = delete;

  // Opens libzip on a file already opened for reading, whose central
  // directory readCentralDirectory gave as entries (which must outlive the
  // reader). Each reader has a descriptor of its own, so several may read
  // one archive at once, one per thread.
  static base::Result<std::unique_ptr<zipReader>> Open(platform::File& f, const std::vector<zipEntry>& entries);
  const std::vector<zipEntry>& Entries() const { return *entries_; }

  // One entry's decompressed content.
  class Stream {
   public:
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Up to n bytes; 0 at the end (where the CRC has been checked).
    base::Result<size_t> Read(void* buf, size_t n);

   private:
    friend class zipReader;
    explicit Stream(zip_file* f) : f_(f) {}
    zip_file* f_;
  };
  base::Result<std::unique_ptr<Stream>> OpenEntry(size_t index);

 private:
  zipReader() = default;
  zip* za_ = nullptr;
  const std::vector<zipEntry>* entries_ = nullptr;
};

// A libzip error code as an error; CRC and format errors get their kinds.
base::Error zipError(int zipCode, int sysCode);

}  // namespace mw::txn
