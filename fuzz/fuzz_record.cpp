// ParseRecord on arbitrary bytes: it must never crash or trip a sanitizer,
// every failure is a corrupt record, and what it accepts holds together and
// reads back the same after MarshalLegacy writes it out.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/tree.hpp"
#include "manifest/manifest.hpp"
#include "state/state.hpp"

namespace {
constexpr const char* self = "fuzz_record";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mw;
  using mw::fuzz::broken;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = state::ParseRecord("core-x", bytes);
  if (!r) {
    if (!r.error().Is(state::ErrCorruptRecord)) broken(self, "failure that is not a corrupt record");
    return 0;
  }
  if (r->ID != "core-x") broken(self, "wrong ID");
  if (r->Hash.empty() || r->InstallSize < 0) broken(self, "empty hash or negative size");
  for (char c : r->Hash) {
    if (c < 33 || c > 126) broken(self, "hash is not printable ASCII");
  }
  for (const std::string& f : r->Files) {
    auto clean = manifest::CleanRelPath(f);
    if (!clean || clean->empty() || *clean != f) broken(self, "a file path that is not clean: " + f);
  }
  const std::string out = state::MarshalLegacy(*r);
  auto again = state::ParseRecord("core-x", out);
  if (!again) broken(self, "its own output does not parse: " + again.error().Text());
  if (again->Hash != r->Hash || again->InstallSize != r->InstallSize || again->Depends != r->Depends ||
      again->Files != r->Files || !again->Warnings.empty()) {
    broken(self, "its own output reads back differently");
  }
  return 0;
}
