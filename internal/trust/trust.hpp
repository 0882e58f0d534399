// Whether a downloaded component list may be trusted: a detached minisign
// signature checked against known Ed25519 keys, whose trusted comment must name
// the list's channel so a list signed for one channel cannot stand in for another.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace mw::trust {

inline constexpr base::ErrorKind ErrBadSignature{
    "manifest signature is invalid (the download may be corrupted or tampered with)"};

// The 8-byte key identifier of the minisign format.
struct KeyID {
  std::array<uint8_t, 8> Bytes{};
  // The bytes as a little-endian 64-bit number, "%016X".
  std::string String() const;
  bool operator==(const KeyID&) const = default;
};

struct PublicKey {
  KeyID ID;
  std::array<uint8_t, 32> Key{};  // Ed25519
};

enum class Result : int { Unsigned = 0, Signed = 1 };
// "signed" for Signed, "unsigned" for every other value.
std::string String(Result r);

// Channel name → keys. Empty as delivered; read only after start-up.
std::map<std::string, std::vector<PublicKey>>& ChannelKeys();

// Unsigned without looking at the signature when keys is empty; else Signed,
// or an error wrapping ErrBadSignature.
base::Result<Result> Check(std::span<const PublicKey> keys, std::string_view channel, std::string_view list,
                           std::string_view signature);

// Checks the signature file against the list; returns the trusted comment.
base::Result<std::string> verify(std::string_view list, std::string_view signature,
                                 std::span<const PublicKey> keys);

}  // namespace mw::trust
