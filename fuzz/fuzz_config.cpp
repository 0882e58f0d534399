// LoadConfig on an arbitrary mwcm.cfg: it must never crash or trip a
// sanitizer, a file within the size limit always loads, no value holds a
// line feed, and what loads saves and loads again unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/tree.hpp"
#include "state/state.hpp"

namespace {
constexpr const char* self = "fuzz_config";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mw;
  using mw::fuzz::broken;
  static const std::string dir = fuzz::scratch() + "/program";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::writeFile(dir + "/mwcm.cfg", text);
  auto cfg = state::LoadConfig(dir);
  if (!cfg) broken(self, "a small file does not load: " + cfg.error().Text());
  if (cfg->RootRaw.find('\n') != std::string::npos || cfg->Source.find('\n') != std::string::npos) {
    broken(self, "a value holds a line feed");
  }
  if (cfg->RootRaw.empty() || cfg->Source.empty()) broken(self, "an empty value");
  // A value with a carriage return inside cannot be written back.
  if ((cfg->RootRaw + cfg->Source).find('\r') != std::string::npos) return 0;
  if (base::Error e = state::SaveConfig(dir, *cfg)) broken(self, "SaveConfig: " + e.Text());
  auto again = state::LoadConfig(dir);
  if (!again || !(*again == *cfg)) broken(self, "a saved configuration loads differently");
  return 0;
}
