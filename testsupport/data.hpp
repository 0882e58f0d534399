// Test data: checksums as the component list gives them, incompressible
// bytes, and zip archives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mw::testing {

uint32_t Crc32(std::string_view data);
// The CRC-32 as eight lower-case hex digits.
std::string Crc32Hex(std::string_view data);
std::vector<uint8_t> Sha256(std::string_view data);
// The SHA-256 as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

// n pseudo-random bytes, the same for the same seed; they do not compress,
// so an archive of them is as large as they are.
std::string RandomBytes(size_t n, uint32_t seed = 1);

// Entries of an archive: name and contents, in order.
using Files = std::vector<std::pair<std::string, std::string>>;

// A zip archive (libzip) with these entries in this order and no folder
// entries. Stored entries keep their bytes readable inside the archive, so a
// test can damage one.
std::string MakeZip(const Files& entries, bool store = false);

}  // namespace mw::testing
