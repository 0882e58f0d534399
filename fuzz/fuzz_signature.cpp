// The list's signature check on an arbitrary key, channel, list and
// signature text. Input: 8 bytes of key ID and 32 of Ed25519 key, then the
// channel, the list and the signature file, separated by NUL bytes.
// It must never crash or trip a sanitizer; every failure is a bad signature;
// a list it accepts is signed for the channel, and no longer accepted once a
// byte is added to it.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/tree.hpp"
#include "trust/trust.hpp"

namespace {
constexpr const char* self = "fuzz_signature";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mw;
  using mw::fuzz::broken;
  if (size < 40) return -1;  // not a usable input; keep it out of the corpus
  trust::PublicKey key;
  std::copy(data, data + 8, key.ID.Bytes.begin());
  std::copy(data + 8, data + 40, key.Key.begin());
  std::string_view rest(reinterpret_cast<const char*>(data + 40), size - 40);
  auto cut = [&rest] {
    const size_t i = rest.find('\0');
    std::string_view part = rest.substr(0, i);
    rest = i == std::string_view::npos ? std::string_view() : rest.substr(i + 1);
    return part;
  };
  const std::string_view channel = cut(), list = cut(), signature = rest;

  const std::vector<trust::PublicKey> keys{key};
  auto r = trust::Check(keys, channel, list, signature);
  if (!r) {
    if (!r.error().Is(trust::ErrBadSignature)) broken(self, "failure that is not a bad signature");
    return 0;
  }
  if (*r != trust::Result::Signed) broken(self, "keys given, yet unsigned");
  auto trusted = trust::verify(list, signature, keys);
  if (!trusted) broken(self, "Check accepts what verify refuses");
  if (trusted->find("channel=" + std::string(channel)) == std::string::npos) {
    broken(self, "accepted without the channel in the trusted comment");
  }
  const std::string longer = std::string(list) + "\n";
  if (trust::Check(keys, channel, longer, signature)) broken(self, "a changed list is still accepted");
  auto none = trust::Check({}, channel, list, signature);
  if (!none || *none != trust::Result::Unsigned) broken(self, "no keys, yet not unsigned");
  return 0;
}
