// Test helpers: a zip writer that can also write broken and hostile archives,
// a folder snapshot, and a logger that records its lines.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/logger.hpp"
#include "testsupport/files.hpp"

namespace mw::txn::testing {

using mw::testing::ListDir;
using mw::testing::ReadFileRaw;
using mw::testing::TempDir;
using mw::testing::WriteFileRaw;

// Builds zip archives byte by byte in memory, and captures folder trees and log lines for
// comparison. An entry starts as a ZEntry from File or Dir, a test changes its fields, and
// BuildZip writes the list out as local headers with data, a central directory and an end record.
// Overrides are written as given, so headers can contradict the data. Snapshot turns a tree into a
// map, so comparing two maps shows whether anything changed.
inline constexpr uint16_t madeByUnix = (3 << 8) | 20;
inline constexpr uint16_t madeByFAT = (0 << 8) | 20;
// The Unix mode sits in the upper 16 bits: 0100644 is a regular file with rw-r--r--.
inline constexpr uint32_t unixFile = 0100644u << 16;
// 2024-03-15 12:34:56 as DOS date and time.
inline constexpr uint16_t dosDate2024 = ((2024 - 1980) << 9) | (3 << 5) | 15;
// Seconds are stored in steps of two, so 56 becomes 28 and an odd second cannot be expressed.
inline constexpr uint16_t dosTime1234 = (12 << 11) | (34 << 5) | (56 / 2);

struct ZEntry {
  std::string name;
  std::string data;
  uint16_t method = 8;  // 8 deflate, 0 stored
  uint16_t flags = 0x0800;  // names in UTF-8
  uint16_t madeBy = madeByUnix;
  uint32_t external = unixFile;
  uint16_t dosTime = dosTime1234;
  uint16_t dosDate = dosDate2024;
  std::string extra;                // written to both headers
  std::optional<uint32_t> crc;      // override the real CRC-32
  std::optional<uint32_t> size;     // override the declared size
  // Must be the index of an earlier entry, because BuildZip looks up an offset it has already
  // recorded. The entry's own data, method, crc and size then stay out of the archive. A negative
  // value gives it its own local header.
  int sameDataAs = -1;              // point the directory at another entry's local header
};

inline ZEntry Dir(std::string name) {
  ZEntry e;
  e.name = std::move(name);
  e.method = 0;
  // Marks a folder in both ways a reader may look: the Unix directory mode above and the DOS
  // directory bit 0x10 below.
  e.external = (040755u << 16) | 0x10;
  return e;
}

inline ZEntry File(std::string name, std::string data) {
  ZEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

inline std::string deflateRaw(const std::string& in) {
  z_stream zs{};
  // Negative window bits give a bare deflate stream without zlib header and checksum, which is the
  // form zip stores.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Room for the worst case lets the single Z_FINISH call below reach Z_STREAM_END.
  std::string out(deflateBound(&zs, in.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Low byte first, dropping bits above 16: 0x5455 is written as 55 54.
inline void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// An extended-timestamp extra field carrying a modification time.
inline std::string ExtTime(uint32_t unixSeconds) {
  std::string x;
  put16(x, 0x5455);
  // Length of what follows: one flag byte and four bytes of time.
  put16(x, 5);
  x.push_back(1);
  put32(x, unixSeconds);
  return x;
}

inline std::string BuildZip(const std::vector<ZEntry>& entries) {
  std::string out, cd;
  std::vector<uint32_t> offsets;
  for (const ZEntry& e : entries) {
    const uint32_t crc = e.crc.value_or(
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    // Any method other than 8 keeps the data as it is, so an unknown method number can be written
    // too.
    const std::string body = e.method == 8 ? deflateRaw(e.data) : e.data;
    const uint32_t size = e.size.value_or(static_cast<uint32_t>(e.data.size()));
    uint32_t offset;
    if (e.sameDataAs >= 0) {
      offset = offsets[e.sameDataAs];
    } else {
      offset = static_cast<uint32_t>(out.size());
      put32(out, 0x04034b50);
      put16(out, 20);
      put16(out, e.flags);
      put16(out, e.method);
      put16(out, e.dosTime);
      put16(out, e.dosDate);
      put32(out, crc);
      put32(out, static_cast<uint32_t>(body.size()));
      put32(out, size);
      put16(out, static_cast<uint32_t>(e.name.size()));
      put16(out, static_cast<uint32_t>(e.extra.size()));
      out += e.name;
      out += e.extra;
      out += body;
    }
    offsets.push_back(offset);
    const ZEntry& src = e.sameDataAs >= 0 ? entries[e.sameDataAs] : e;
    const std::string srcBody = src.method == 8 ? deflateRaw(src.data) : src.data;
    put32(cd, 0x02014b50);
    put16(cd, e.madeBy);
    put16(cd, 20);
    put16(cd, e.flags);
    put16(cd, src.method);
    put16(cd, e.dosTime);
    put16(cd, e.dosDate);
    // A shared entry gets the CRC computed from the source's data, even if the source overrides
    // its own.
    put32(cd, e.sameDataAs >= 0 ? static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(src.data.data()),
                                                                static_cast<uInt>(src.data.size())))
                                : crc);
    put32(cd, static_cast<uint32_t>(e.sameDataAs >= 0 ? srcBody.size() : body.size()));
    put32(cd, e.sameDataAs >= 0 ? static_cast<uint32_t>(src.data.size()) : size);
    put16(cd, static_cast<uint32_t>(e.name.size()));
    put16(cd, static_cast<uint32_t>(e.extra.size()));
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put32(cd, e.external);
    put32(cd, offset);
    cd += e.name;
    cd += e.extra;
  }
  // Taken before the directory is appended, since the end record must point at its start.
  const uint32_t cdOffset = static_cast<uint32_t>(out.size());
  out += cd;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(cd.size()));
  put32(out, cdOffset);
  put16(out, 0);
  return out;
}

// Every file and folder below dir as "D path" or "F path\ncontent", sorted,
// leaving out one subtree (the transaction folders).
inline std::map<std::string, std::string> Snapshot(const std::string& dir, const std::string& skip = "") {
  namespace fs = std::filesystem;
  // Keyed by relative path. The first letter of the value is the type, so a file holding "hi"
  // gives "Fhi" and an empty file "F".
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).generic_string();
    // The added slash keeps siblings in: skipping "a/b" drops "a/b/c" but not "a/bc".
    if (!skip.empty() && (rel == skip || rel.starts_with(skip + "/"))) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[rel] = "L";
    } else if (it->is_directory()) {
      out[rel] = "D";
    } else {
      out[rel] = "F" + ReadFileRaw(it->path().string());
    }
  }
  return out;
}

inline void MakeFile(const std::string& path, const std::string& data) { mw::testing::WriteFileMkdirs(path, data); }

struct TestLog {
  std::shared_ptr<base::StringWriter> w = std::make_shared<base::StringWriter>();
  // Built from w, which must therefore stay declared before it.
  base::Logger log{w, base::Level::Debug};
  std::string Lines() const { return w->Contents(); }
};

}  // namespace mw::txn::testing
