// Staging arbitrary bytes as a zip archive into a fresh transaction: it must
// never crash or trip a sanitizer, write nothing outside the transaction
// folder (whatever links are planted in the Marblewick folder), stay within
// the unpacked-size limit, and leave the folder exactly as it was once the
// transaction is aborted. scripts/fuzz caps every single allocation.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/format.hpp"
#include "fuzz/tree.hpp"
#include "txn/txn.hpp"

namespace {

using namespace mw;
using mw::fuzz::broken;

constexpr const char* self = "fuzz_stage";
constexpr int64_t limit = 4 << 20;  // unpacked bytes one archive may stage

struct Setup {
  std::string top, folder, archive;
  fuzz::Tree before;
};

const Setup& setup() {
  static const Setup s = [] {
    Setup s;
    s.top = fuzz::scratch() + "/top";
    s.folder = s.top + "/mw";
    s.archive = fuzz::scratch() + "/download/component.zip";
    fuzz::writeFile(s.top + "/outside/secret.txt", "not ours");
    fuzz::writeFile(s.folder + "/Launcher/launcher.exe", "launcher");
    fuzz::writeFile(s.folder + "/Data/a.txt", "a");
    fuzz::writeFile(s.folder + "/Components/core-x", "h 1\r\nData\\a.txt\r\n");
    std::filesystem::create_directories(s.folder + "/Components/.mwcm/txn");
    // Links out of the folder, where an entry's path could lead.
    std::filesystem::create_directory_symlink("../../outside", s.folder + "/Data/out");
    std::filesystem::create_directory_symlink(s.top + "/outside", s.folder + "/Components/out");
    s.before = fuzz::snapshot(s.top);
    return s;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Setup& s = setup();
  fuzz::writeFile(s.archive, std::string_view(reinterpret_cast<const char*>(data), size));

  auto tx = txn::Begin(s.folder, base::Logger(), true);
  if (!tx) broken(self, "Begin: " + tx.error().Text());
  const std::string txDir = "mw/" + (*tx)->Dir();
  auto staged = (*tx)->StageArchive(base::Context::Background(), s.archive, "", limit);

  const fuzz::Tree during = fuzz::snapshot(s.top);
  uint64_t bytes = 0;
  for (const std::string& p : fuzz::changed(s.before, during)) {
    if (!fuzz::within(p, txDir)) broken(self, "staging changed " + p);
    if (auto it = during.find(p); it != during.end()) bytes += it->second.content.size();
  }
  if (bytes > static_cast<uint64_t>(limit)) broken(self, base::Sprintf("staged %d bytes, over the limit", bytes));
  if (staged) {
    for (const std::string& rel : *staged) {
      if (base::Error e = txn::CheckPath(rel)) broken(self, "staged an unclean path: " + e.Text());
      if (base::ToLowerASCII(rel).starts_with("components/")) broken(self, "staged into Components/: " + rel);
    }
  } else if (staged.error().Text().empty()) {
    broken(self, "a failure without a text");
  }

  (*tx)->Abort();
  tx->reset();
  if (!fuzz::changed(s.before, fuzz::snapshot(s.top)).empty()) {
    broken(self, "the folder differs after the abort: " + fuzz::changed(s.before, fuzz::snapshot(s.top))[0]);
  }
  return 0;
}
