/*
 * Decides whether a component list carries a valid minisign signature for its channel. Check hands
 * the signature text to verify, which splits it into four lines, decodes the two Base64 ones,
 * picks a key by its ID and checks two Ed25519 signatures: the first over the BLAKE2b-512 digest
 * of the list, the second over the first signature plus the trusted comment. Check reads the
 * channel from that comment only after both have passed. With keys given, each refusal wraps
 * ErrBadSignature.
 */
#include "trust/trust.hpp"

#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "base/format.hpp"

namespace mw::trust {
namespace {

constexpr std::string_view untrustedPrefix = "untrusted comment: ";
constexpr std::string_view trustedPrefix = "trusted comment: ";

base::Error notMinisign() { return base::Errorf("%w: not a minisign signature file", ErrBadSignature); }

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding, strictly: whole quads, only the alphabet,
// padding only at the end and unused bits zero, so each byte string has exactly
// one accepted encoding.
std::optional<std::string> decodeBase64(std::string_view s) {
  // The empty string is refused here, so the indexing from the end below has at least four
  // characters to work on.
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (s.back() == '=') pad = (s[s.size() - 2] == '=') ? 2 : 1;
  for (size_t i = 0; i < s.size() - pad; i++) {
    if (b64Value(s[i]) < 0) return std::nullopt;
  }
  // With one pad the last data character holds 4 bits of data and 2 unused ones, with two pads 2
  // and 4. So "QQ==" passes (Q is 16, low four bits zero) and "QR==" (R is 17) is refused.
  if (pad == 1 && (b64Value(s[s.size() - 2]) & 0x3) != 0) return std::nullopt;
  if (pad == 2 && (b64Value(s[s.size() - 3]) & 0xF) != 0) return std::nullopt;
  std::string out(s.size() / 4 * 3, '\0');
  // EVP_DecodeBlock skips blanks at the ends and counts padding as zero bytes, so the alphabet
  // check has to come first and the pad bytes are cut off afterwards: 88 characters give 66 bytes,
  // and less 2 pads that makes 64.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - pad);
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Ed25519 takes the whole message in one call and no separate digest, hence the null digest
// argument. A failed set-up also gives false, so callers see it as a mismatch.
bool ed25519Verify(const PublicKey& key, std::string_view msg, std::string_view sig) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.Key.data(), key.Key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::string out(64, '\0');
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n, EVP_blake2b512(),
                 nullptr) != 1 ||
      n != 64) {
    return std::nullopt;
  }
  return out;
}

// Length of the white-space character (Unicode White_Space) at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  uint32_t r = 0;
  size_t len = 0;
  if (!base::DecodeRune(s, i, &r, &len)) return 0;
  switch (r) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return len;
    default:
      return r >= 0x2000 && r <= 0x200A ? len : 0;
  }
}

// The fields are views into s, which has to outlive them.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    for (size_t n; i < s.size() && (n = spaceAt(s, i)) != 0;) i += n;
    size_t j = i;
    while (j < s.size() && spaceAt(s, j) == 0) j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::string KeyID::String() const {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | Bytes[i];
  return base::Sprintf("%016X", v);
}

std::string String(Result r) { return r == Result::Signed ? "signed" : "unsigned"; }

std::map<std::string, std::vector<PublicKey>>& ChannelKeys() {
  static std::map<std::string, std::vector<PublicKey>> keys;
  return keys;
}

base::Result<std::string> verify(std::string_view list, std::string_view signature,
                                 std::span<const PublicKey> keys) {
  while (!signature.empty() && (signature.back() == '\r' || signature.back() == '\n')) signature.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = signature.find('\n', start);
    std::string_view line = signature.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // A blank or extra line inside the text breaks the count of four and is refused. Only the prefix
  // of the untrusted comment is looked at, since neither signature covers its text.
  if (lines.size() != 4 || !lines[0].starts_with(untrustedPrefix) || !lines[2].starts_with(trustedPrefix)) {
    return base::Fail(notMinisign());
  }
  auto sig = decodeBase64(lines[1]);
  auto global = decodeBase64(lines[3]);
  // The 74 bytes are a 2-byte algorithm, the 8-byte key ID and the 64-byte signature.
  if (!sig || !global || sig->size() != 74 || global->size() != 64) return base::Fail(notMinisign());

  std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "ED") {
    return base::Fail(base::Errorf(
        "%w: signature algorithm %q is not accepted; sign with minisign 0.11 or later without -l", ErrBadSignature,
        alg));
  }
  KeyID id;
  for (size_t i = 0; i < 8; i++) id.Bytes[i] = static_cast<uint8_t>((*sig)[2 + i]);
  const PublicKey* key = nullptr;
  for (const PublicKey& k : keys) {
    if (k.ID == id) {
      key = &k;
      break;
    }
  }
  if (!key) return base::Fail(base::Errorf("%w: signed with unknown key %s", ErrBadSignature, id));

  std::string trusted(lines[2].substr(trustedPrefix.size()));
  std::string_view sigBytes = std::string_view(*sig).substr(10);
  auto digest = blake2b512(list);
  bool ok = digest && ed25519Verify(*key, *digest, sigBytes);
  if (ok) {
    // The second signature covers the 64 signature bytes followed by the comment text, which ties
    // the comment to this list. Without it the channel name could be changed while the list
    // signature still matched.
    std::string signedComment(sigBytes);
    signedComment += trusted;
    ok = ed25519Verify(*key, signedComment, *global);
  }
  if (!ok) return base::Fail(base::Errorf("%w: signature does not match (key %s)", ErrBadSignature, id));
  return trusted;
}

base::Result<Result> Check(std::span<const PublicKey> keys, std::string_view channel, std::string_view list,
                           std::string_view signature) {
  if (keys.empty()) return Result::Unsigned;
  if (signature.empty()) {
    return base::Fail(base::Errorf("%w: the %q component list is not signed", ErrBadSignature, channel));
  }
  std::string trusted = TRY(verify(list, signature, keys));
  // Whole fields are compared, with case, so "channel=stable-x" does not pass for "stable". The
  // field may stand anywhere in the comment.
  std::string want = "channel=" + std::string(channel);
  for (std::string_view tok : splitFields(trusted)) {
    if (tok == want) return Result::Signed;
  }
  return base::Fail(base::Errorf("%w: it was not signed for channel %q (trusted comment %q)", ErrBadSignature,
                                 channel, trusted));
}

}  // namespace mw::trust
