/*
 * Computes checksums and builds repeatable test inputs. The two hex-returning checksum functions
 * format what their raw counterparts compute. Archives go through a real file in a temporary
 * folder, which is read back into memory before the folder goes. A library failure that is
 * detected prints a message and aborts, so callers get no error value.
 */
#include "testsupport/data.hpp"

#include <openssl/evp.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include "testsupport/files.hpp"

namespace mw::testing {

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// High nibble first, so the byte 0x3f becomes "3f" and the output is 2n characters.
std::string hex(const uint8_t* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 0xf];
  }
  return s;
}

}  // namespace

uint32_t Crc32(std::string_view data) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::string Crc32Hex(std::string_view data) {
  // Eight digits plus the terminating NUL.
  char b[9];
  std::snprintf(b, sizeof b, "%08x", Crc32(data));
  return b;
}

std::vector<uint8_t> Sha256(std::string_view data) {
  std::vector<uint8_t> md(32);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha256(), nullptr) != 1 || n != md.size())
    fail("SHA-256 failed");
  return md;
}

std::string Sha256Hex(std::string_view data) {
  const std::vector<uint8_t> md = Sha256(data);
  return hex(md.data(), md.size());
}

std::string RandomBytes(size_t n, uint32_t seed) {
  // xorshift32: fast, and its bytes do not deflate.
  std::string s(n, '\0');
  // The + 1 makes seed 0 start from 1; a state of zero would stay zero through every shift and
  // xor.
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return s;
}

std::string MakeZip(const Files& entries, bool store) {
  TempDir tmp;
  const std::string path = tmp / "a.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) fail("zip_open failed");
  for (const auto& [name, data] : entries) {
    // The final 0 leaves the buffer owned by the caller: libzip reads it only at zip_close, so
    // entries must stay alive and unchanged until then.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    if (!s) fail("zip_source_buffer failed");
    const zip_int64_t idx = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) fail("zip_file_add failed");
    if (store) zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    // One fixed time: the same files always make the same archive (and the
    // same hash), whenever they are zipped.
    if (zip_file_set_mtime(z, static_cast<zip_uint64_t>(idx), 1704110400, 0) != 0) fail("zip_file_set_mtime failed");
  }
  // The archive is written here, so the file can be read only after this succeeds.
  if (zip_close(z) != 0) fail("zip_close failed");
  return ReadFileRaw(path);
}

}  // namespace mw::testing
