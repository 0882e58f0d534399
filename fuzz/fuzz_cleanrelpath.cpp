// CleanRelPath and ValidID on arbitrary text: what CleanRelPath lets through
// must be clean by every rule it checks, and cleaning twice changes nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "manifest/manifest.hpp"

namespace {

// Aborting ends the process at once, so the fuzzer records the input as a crash; the line on
// stderr tells which rule broke.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "fuzz_cleanrelpath: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mw::manifest;
  std::string_view p(reinterpret_cast<const char*>(data), size);
  auto r = CleanRelPath(p);
  if (!r) {
    // A refused path must carry ErrUnsafePath and must not also match ErrInvalidComponentList, so
    // that the two kinds stay distinguishable.
    if (!r.error().Is(ErrUnsafePath) || r.error().Is(ErrInvalidComponentList)) broken("wrong error kind");
  } else {
    const std::string& c = *r;
    if (c.find('\\') != std::string::npos) broken("backslash left");
    if (!c.empty() && (c.front() == '/' || c.back() == '/')) broken("leading or trailing slash");
    size_t start = 0;
    // Walks the segments between slashes. For "a/b" the first pass takes "a" with end at 1, the
    // second starts at 2, finds no slash and takes "b". An empty result has no segments and skips
    // the loop.
    while (start <= c.size() && !c.empty()) {
      size_t end = c.find('/', start);
      std::string_view seg = std::string_view(c).substr(start, end == std::string::npos ? end : end - start);
      if (seg.empty() || seg == "." || seg == "..") broken("empty, . or .. segment");
      if (seg.size() > 255) broken("segment too long");
      if (seg.back() == '.' || seg.back() == ' ') broken("segment ends with a dot or blank");
      if (reservedName(seg)) broken("reserved name");
      for (char ch : seg) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and
        // count as control characters.
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) broken("control character");
        if (std::string_view("<>:\"|?*").find(ch) != std::string_view::npos) broken("forbidden character");
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    auto again = CleanRelPath(c);
    if (!again || *again != c) broken("cleaning is not idempotent");
  }
  // A valid ID is always a clean path of one segment.
  if (ValidID(p)) {
    // The result is tested before it is read, because p may have been refused. The ID must also
    // come back unchanged.
    if (!r || *r != p) broken("a valid ID is not a clean path");
  }
  return 0;
}
