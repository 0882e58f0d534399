/*
 * Reads a zip archive's structure straight from its bytes, checks it, and then has libzip
 * decompress the contents. readCentralDirectory finds the end record, loads the directory, parses
 * it into zipEntry values and compares these with the local headers. The entries then go to
 * zipReader::Open, which refuses the archive unless libzip lists the same names and sizes in the
 * same order, so one index serves both views. extraTime and the type functions work on a parsed
 * entry alone and do no I/O. Structural faults wrap ErrZipFormat, while errors from the file calls
 * pass through as they are.
 */
#include "txn/zipread.hpp"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "base/format.hpp"
#include "txn/txn.hpp"

namespace mw::txn {

namespace {

constexpr uint32_t sigLocal = 0x04034b50;
constexpr uint32_t sigCentral = 0x02014b50;
constexpr uint32_t sigEnd = 0x06054b50;
constexpr uint32_t sigEnd64 = 0x06064b50;
constexpr uint32_t sigLocator64 = 0x07064b50;
constexpr size_t endLen = 22;
constexpr size_t locatorLen = 20;
constexpr size_t end64Len = 56;
constexpr size_t centralLen = 46;
constexpr size_t localLen = 30;

// Zip fields are little-endian and unaligned, so they are put together byte by byte: 0x50 0x4B
// gives 0x4B50. The caller must have checked that the bytes are there.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t le64(const uint8_t* p) { return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32; }

base::Error bad(std::string_view what) { return base::Errorf("%w: %s", ErrZipFormat, what); }

// Reads exactly n bytes at off; a short read is a truncated archive.
base::Error readFull(platform::File& f, void* buf, size_t n, uint64_t off) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    auto r = f.ReadAt(p, n, off);
    if (!r) return r.error();
    if (*r == 0) return bad("unexpected end of archive");
    p += *r;
    n -= *r;
    off += *r;
  }
  return {};
}

// Applies the zip64 extra field to the values that are saturated.
base::Error applyZip64(zipEntry& e, bool needSize, bool needComp, bool needOffset) {
  const auto* x = reinterpret_cast<const uint8_t*>(e.extra.data());
  size_t n = e.extra.size();
  while (n >= 4) {
    const uint16_t id = le16(x);
    const uint16_t len = le16(x + 2);
    // Keeps the subtraction at the end of the loop from wrapping n around, and the reads below
    // inside the record.
    if (len > n - 4) return bad("extra field runs past its entry");
    if (id == 0x0001) {
      const uint8_t* p = x + 4;
      size_t left = len;
      auto take = [&](uint64_t& out) -> bool {
        if (left < 8) return false;
        out = le64(p);
        p += 8;
        left -= 8;
        return true;
      };
      // Short-circuiting matters here: take runs only for a needed value, and each call moves p on
      // to the next one.
      if ((needSize && !take(e.size)) || (needComp && !take(e.compSize)) || (needOffset && !take(e.offset))) {
        return bad("zip64 extra field is too short");
      }
      return {};
    }
    x += 4 + len;
    n -= 4 + len;
  }
  // Without the record, 0xFFFFFFFF would be taken for a real size or offset.
  if (needSize || needComp || needOffset) return bad("zip64 extra field is missing");
  return {};
}

// Where the central directory lies and how many entries it holds, as the
// end record (or the zip64 one) gives them.
struct directoryPlace {
  uint64_t count = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t limit = 0;  // where the directory must end: at the end record that follows it
};

// Takes the place from the zip64 end record when a locator sits just before
// the end record at endOff; leaves it as it is otherwise.
base::Error applyZip64End(platform::File& f, uint64_t endOff, directoryPlace& d) {
  if (endOff < locatorLen) return {};
  uint8_t loc[locatorLen];
  TRY(readFull(f, loc, locatorLen, endOff - locatorLen));
  if (le32(loc) != sigLocator64) return {};
  const uint64_t end64Off = le64(loc + 8);
  // The first test keeps the second one's subtraction from wrapping. With endOff 1000 the locator
  // starts at 980, so the 56-byte record may start at 924 at the latest.
  if (end64Off > endOff - locatorLen || endOff - locatorLen - end64Off < end64Len) {
    return bad("zip64 end record out of place");
  }
  uint8_t e64[end64Len];
  TRY(readFull(f, e64, end64Len, end64Off));
  if (le32(e64) != sigEnd64) return bad("bad zip64 end record");
  if (le32(e64 + 16) != 0 || le32(e64 + 20) != 0 || le64(e64 + 24) != le64(e64 + 32)) {
    return bad("multi-disk archives are not supported");
  }
  d.count = le64(e64 + 32);
  d.size = le64(e64 + 40);
  d.offset = le64(e64 + 48);
  // The directory now has to end at the zip64 record, which lies before the locator and the
  // ordinary end record.
  d.limit = end64Off;
  return {};
}

base::Result<directoryPlace> findDirectory(platform::File& f, uint64_t size) {
  if (size < endLen) return base::Fail(bad("archive is too short"));

  // The end record sits in the last 22 + 65,535 bytes (its comment is at most that long).
  const size_t tailLen = static_cast<size_t>(std::min<uint64_t>(size, endLen + 65535));
  std::vector<uint8_t> tail(tailLen);
  TRY(readFull(f, tail.data(), tailLen, size - tailLen));
  size_t endPos = SIZE_MAX;
  // Scans backwards, so the last fitting record in the file wins. The decrement happens in the
  // condition: with a 22-byte tail, i starts at 1 and the body runs once with 0.
  for (size_t i = tailLen - endLen + 1; i-- > 0;) {
    // The signature can also turn up by chance inside a comment, so the comment length must fit in
    // the bytes that remain as well.
    if (le32(&tail[i]) == sigEnd && i + endLen + le16(&tail[i + 20]) <= tailLen) {
      endPos = i;
      break;
    }
  }
  if (endPos == SIZE_MAX) return base::Fail(bad("no end of central directory"));
  const uint8_t* end = &tail[endPos];
  // Turns the index in the tail into a file offset: for a 100,000-byte file the tail is 65,557
  // bytes, so endPos 65,535 means offset 99,978.
  uint64_t endOff = size - tailLen + endPos;
  if (le16(end + 4) != 0 || le16(end + 6) != 0 || le16(end + 8) != le16(end + 10)) {
    return base::Fail(bad("multi-disk archives are not supported"));
  }
  directoryPlace d{.count = le16(end + 10), .size = le32(end + 12), .offset = le32(end + 16), .limit = endOff};
  TRY(applyZip64End(f, endOff, d));
  // The directory must fill the space up to its limit exactly: offset 100 and size 92 need a limit
  // of 192. The first test keeps the subtraction from wrapping, and together they bound size by
  // the file's length before a buffer of that size is allocated.
  if (d.offset > d.limit || d.size != d.limit - d.offset) {
    return base::Fail(bad("central directory out of place"));
  }
  // An entry takes at least 46 bytes, so 92 bytes hold two at most. This bounds the reserve in
  // parseEntries, where a count from the file would otherwise set the allocation.
  if (d.count > d.size / centralLen) return base::Fail(bad("central directory too short for its entries"));
  return d;
}

// The entries of a central directory's bytes.
base::Result<std::vector<zipEntry>> parseEntries(const std::vector<uint8_t>& cd, uint64_t count) {
  std::vector<zipEntry> entries;
  entries.reserve(static_cast<size_t>(count));
  size_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // pos never passes cd.size(), because the variable parts are checked before pos advances; the
    // subtraction cannot wrap.
    if (cd.size() - pos < centralLen || le32(&cd[pos]) != sigCentral) {
      return base::Fail(bad("bad central directory entry"));
    }
    const uint8_t* h = &cd[pos];
    zipEntry e;
    e.madeBy = le16(h + 4);
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.dosTime = le16(h + 12);
    e.dosDate = le16(h + 14);
    e.crc = le32(h + 16);
    e.compSize = le32(h + 20);
    e.size = le32(h + 24);
    const size_t nameLen = le16(h + 28), extraLen = le16(h + 30), commentLen = le16(h + 32);
    // 0xFFFF is the saturated form of the disk number, as used with zip64.
    if (le16(h + 34) != 0 && le16(h + 34) != 0xFFFF) return base::Fail(bad("multi-disk archives are not supported"));
    e.external = le32(h + 38);
    e.offset = le32(h + 42);
    if (cd.size() - pos - centralLen < nameLen + extraLen + commentLen) {
      return base::Fail(bad("central directory entry runs past the directory"));
    }
    e.name.assign(reinterpret_cast<const char*>(h + centralLen), nameLen);
    e.extra.assign(reinterpret_cast<const char*>(h + centralLen + nameLen), extraLen);
    // The three flags are computed from the 32-bit values before the call overwrites the fields
    // with 64-bit ones.
    TRY(applyZip64(e, e.size == 0xFFFFFFFF, e.compSize == 0xFFFFFFFF, e.offset == 0xFFFFFFFF));
    pos += centralLen + nameLen + extraLen + commentLen;
    entries.push_back(std::move(e));
  }
  return entries;
}

// Where each entry's data lies: from its local header to the end of its
// compressed data. Entries must not share bytes (a "bomb" that points many
// entries at one stream) and must end before the central directory.
base::Error checkLayout(platform::File& f, const std::vector<zipEntry>& entries, uint64_t cdOffset) {
  std::vector<std::pair<uint64_t, uint64_t>> spans(entries.size());
  std::vector<size_t> renamed;  // entries whose local header names another file
  for (size_t i = 0; i < entries.size(); ++i) {
    const zipEntry& e = entries[i];
    if (e.offset > cdOffset || cdOffset - e.offset < localLen) {
      return base::Errorf("%w: entry %q lies outside the archive's data", ErrZipFormat, e.name);
    }
    // Sized by the central directory's name, so the comparison below stays in the buffer only
    // because the two lengths are compared first.
    std::vector<uint8_t> lhBuf(localLen + e.name.size());
    const uint8_t* lh = lhBuf.data();
    if (cdOffset - e.offset < lhBuf.size()) {
      return base::Errorf("%w: entry %q runs into the central directory", ErrZipFormat, e.name);
    }
    TRY(readFull(f, lhBuf.data(), lhBuf.size(), e.offset));
    if (le32(lh) != sigLocal) return base::Errorf("%w: entry %q has no local header", ErrZipFormat, e.name);
    if (le16(lh + 26) != e.name.size() || std::memcmp(lh + localLen, e.name.data(), e.name.size()) != 0) {
      // Only noted for now, so that layout faults in any entry are reported ahead of a differing
      // name.
      renamed.push_back(i);
    }
    // The local header has its own name and extra lengths, and the data starts after those. Offset
    // 0, a 5-byte name, no extra field and 10 compressed bytes give data at 35 and a span of 0 to
    // 45, end excluded.
    const uint64_t dataStart = e.offset + localLen + le16(lh + 26) + le16(lh + 28);
    if (dataStart > cdOffset || cdOffset - dataStart < e.compSize) {
      return base::Errorf("%w: entry %q runs into the central directory", ErrZipFormat, e.name);
    }
    spans[i] = {e.offset, dataStart + e.compSize};
  }
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Once sorted by start, comparing neighbours is enough: if no span reaches into the next, none
  // reaches further. Sorting indices leaves entries and spans in directory order for the messages.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return spans[a].first < spans[b].first; });
  for (size_t k = 1; k < order.size(); ++k) {
    if (spans[order[k]].first < spans[order[k - 1]].second) {
      return base::Errorf("%w: entries %q and %q overlap", ErrZipFormat, entries[order[k - 1]].name,
                          entries[order[k]].name);
    }
  }
  if (!renamed.empty()) {
    return base::Errorf("%w: entry %q has another name in its local header", ErrZipFormat, entries[renamed[0]].name);
  }
  return {};
}

}  // namespace

// The order is fixed: findDirectory's bounds make the allocation and the read possible, and
// checkLayout needs the parsed sizes and offsets.
base::Result<std::vector<zipEntry>> readCentralDirectory(platform::File& f) {
  auto st = f.Stat();
  if (!st) return base::Fail(st.error());
  const directoryPlace d = TRY(findDirectory(f, st->size));
  std::vector<uint8_t> cd(static_cast<size_t>(d.size));
  TRY(readFull(f, cd.data(), cd.size(), d.offset));
  std::vector<zipEntry> entries = TRY(parseEntries(cd, d.count));
  TRY(checkLayout(f, entries, d.offset));
  return entries;
}

// Walks all the records, so when several carry a usable time the last one wins. A record that runs
// past the field ends the walk and keeps what was found, whereas applyZip64 reports an error.
std::optional<platform::FileTime> extraTime(const zipEntry& e) {
  using namespace std::chrono;
  std::optional<platform::FileTime> t;
  const auto* x = reinterpret_cast<const uint8_t*>(e.extra.data());
  size_t n = e.extra.size();
  while (n >= 4) {
    const uint16_t id = le16(x);
    const uint16_t len = le16(x + 2);
    if (len > n - 4) break;
    const uint8_t* d = x + 4;
    switch (id) {
      case 0x5455:  // extended timestamp: flags, then the modification time first
        // Five bytes are the flags and a 32-bit time; bit 0 says that the modification time is
        // present.
        if (len >= 5 && (d[0] & 1)) t = platform::FileTime(seconds(le32(d + 1)));
        break;
      case 0x000a: {  // NTFS: reserved, then tagged attributes
        const uint8_t* a = d + 4;
        // A record too short for the reserved part gets left = 0, so a is never read.
        size_t left = len >= 4 ? len - 4 : 0;
        while (left >= 4) {
          const uint16_t tag = le16(a), sz = le16(a + 2);
          if (sz > left - 4) break;
          // Attribute 1 holds three 8-byte times, the modification time first.
          if (tag == 1 && sz >= 24) {
            // 100 ns ticks since 1601-01-01.
            const uint64_t ticks = le64(a + 4);
            constexpr int64_t epochDiff = 11644473600LL;  // seconds from 1601 to 1970
            // Dividing first brings the unsigned tick count well into signed range.
            // 116444736000000000 ticks are 11644473600 seconds, which gives 0, the Unix epoch.
            const int64_t secs = static_cast<int64_t>(ticks / 10000000) - epochDiff;
            const int64_t nanos = static_cast<int64_t>(ticks % 10000000) * 100;
            // A file time counts nanoseconds in 64 bits (the years 1678 to
            // 2262); a time outside that would overflow, and is ignored.
            constexpr int64_t span = duration_cast<seconds>(platform::FileTime::duration::max()).count() - 1;
            // span is one second short of the limit, which leaves room for the fraction added
            // below.
            if (secs >= -span && secs <= span) {
              t = platform::FileTime(duration_cast<platform::FileTime::duration>(seconds(secs) + nanoseconds(nanos)));
            }
          }
          a += 4 + sz;
          left -= 4 + sz;
        }
        break;
      }
      case 0x000d:  // Unix: access time, modification time
      case 0x5855:  // Info-ZIP Unix (old)
        if (len >= 8) t = platform::FileTime(seconds(le32(d + 4)));
        break;
      default:
        break;
    }
    x += 4 + len;
    n -= 4 + len;
  }
  return t;
}

namespace {
constexpr uint32_t modeType = 0xF000;
constexpr uint32_t typeDir = 0x4000, typeLink = 0xA000, typeReg = 0x8000;
}  // namespace

// The mode sits in the upper 16 bits: 0xA1FF0000 shifts to 0xA1FF and masks to 0xA000, a link.
// Unlike typeOf, this does not look at the creator.
bool unixSymlinkBits(const zipEntry& e) { return ((e.external >> 16) & modeType) == typeLink; }

entryType typeOf(const zipEntry& e) {
  // The high byte names the creating system; 0x0314 gives 3.
  const int creator = e.madeBy >> 8;
  entryType t = entryType::Regular;
  if (creator == 3 || creator == 19) {  // Unix, macOS: Unix mode bits
    switch ((e.external >> 16) & modeType) {
      // No type bits at all counts as regular, which still lets the trailing slash below make it a
      // directory.
      case 0:
      case typeReg:
        break;
      case typeDir:
        t = entryType::Directory;
        break;
      case typeLink:
        t = entryType::Symlink;
        break;
      default:
        t = entryType::Irregular;
        break;
    }
  } else if (creator == 0 || creator == 10 || creator == 11 || creator == 14) {  // FAT, NTFS, VFAT
    // 0x10 is the DOS directory attribute.
    if (e.external & 0x10) t = entryType::Directory;
  }
  // For creators not handled above, the name alone decides. A link or irregular entry keeps its
  // type even if its name ends in a slash.
  if (t == entryType::Regular && !e.name.empty() && e.name.back() == '/') t = entryType::Directory;
  return t;
}

base::Error zipError(int zipCode, int sysCode) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, zipCode);
  if (sysCode) ze.sys_err = sysCode;
  // Copied into a string because the text belongs to ze, which is released on the next line.
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  switch (zipCode) {
    case ZIP_ER_CRC:
      return base::Error(ErrZipChecksum);
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_ZLIB:
    case ZIP_ER_EOF:
    case ZIP_ER_COMPRESSED_DATA:
    case ZIP_ER_MULTIDISK:
      return base::Errorf("%w: %s", ErrZipFormat, text);
    default:
      return base::Error::New(text);
  }
}

zipReader::~zipReader() {
  // Discarding closes the archive without writing anything. za_ is null when Open failed before
  // libzip took the descriptor.
  if (za_) zip_discard(za_);
}

base::Result<std::unique_ptr<zipReader>> zipReader::Open(platform::File& f, const std::vector<zipEntry>& entries) {
  // From here on any early return destroys r, and with it the libzip handle if there is one.
  std::unique_ptr<zipReader> r(new zipReader());
  r->entries_ = &entries;
  // libzip closes the descriptor it reads when done: it gets one of its own.
  platform::UniqueFd fd = TRY(f.Dup());
  int code = 0;
  r->za_ = zip_fdopen(fd.get(), ZIP_RDONLY, &code);
  // On failure fd still owns the descriptor and closes it; release comes only after success, so it
  // is closed exactly once.
  if (!r->za_) return base::Fail(zipError(code, 0));
  (void)fd.release();  // libzip's now
  // Our reading of the directory and libzip's must agree entry by entry, or
  // our checks would be about another archive than the one extracted.
  const zip_int64_t n = zip_get_num_entries(r->za_, 0);
  if (n < 0 || static_cast<uint64_t>(n) != r->entries_->size()) {
    return base::Fail(bad("inconsistent central directory"));
  }
  for (size_t i = 0; i < r->entries_->size(); ++i) {
    const zipEntry& e = (*r->entries_)[i];
    // The raw flag turns off libzip's character set conversion, so the stored bytes are compared.
    const char* name = zip_get_name(r->za_, i, ZIP_FL_ENC_RAW);
    zip_stat_t st;
    zip_stat_init(&st);
    // name ends at its first NUL, so an entry whose stored name contains one never matches and the
    // archive is refused.
    if (!name || e.name != name || zip_stat_index(r->za_, i, ZIP_FL_ENC_RAW, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE) || st.size != e.size || st.comp_size != e.compSize) {
      return base::Fail(bad("inconsistent central directory"));
    }
  }
  return r;
}

// index is the position in Entries(), which Open has matched with libzip's numbering.
base::Result<std::unique_ptr<zipReader::Stream>> zipReader::OpenEntry(size_t index) {
  zip_file_t* zf = zip_fopen_index(za_, index, 0);
  if (!zf) {
    zip_error_t* ze = zip_get_error(za_);
    return base::Fail(zipError(zip_error_code_zip(ze), zip_error_code_system(ze)));
  }
  return std::unique_ptr<Stream>(new Stream(zf));
}

zipReader::Stream::~Stream() {
  if (f_) zip_fclose(f_);
}

base::Result<size_t> zipReader::Stream::Read(void* buf, size_t n) {
  const zip_int64_t r = zip_fread(f_, buf, n);
  // A checksum mismatch surfaces here as a failed read and becomes ErrZipChecksum, so a caller
  // that stops before the end has not had the content verified.
  if (r < 0) {
    zip_error_t* ze = zip_file_get_error(f_);
    return base::Fail(zipError(zip_error_code_zip(ze), zip_error_code_system(ze)));
  }
  return static_cast<size_t>(r);
}

}  // namespace mw::txn
