// Recovery on an arbitrary journal in a temporary Marblewick folder. Whatever
// the journal says, recovery must never crash or trip a sanitizer, never
// touch a path outside the folder (links planted inside lead out of it), never
// touch the private folder Components/.mwcm beyond its own transaction
// folder, and change nothing else but the paths the journal names and the
// folders above them. A journal that does not decode changes nothing outside
// its folder and keeps the backups.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/logger.hpp"
#include "fuzz/tree.hpp"
#include "txn/internal.hpp"
#include "txn/txn.hpp"

namespace {

using namespace mw;
using mw::fuzz::broken;
namespace fs = std::filesystem;

constexpr const char* self = "fuzz_recover";
// The seeds' journals were made in a transaction folder of this name.
constexpr std::string_view txDir = "Components/.mwcm/txn/20250114T093005-9f31a4d6";

std::string top() { return fuzz::scratch() + "/top"; }
std::string folder() { return top() + "/mw"; }

// The folder as an interrupted update left it: user files, records, the
// private folder's other contents, and in the transaction folder some staged
// copies and some backups.
void build(std::string_view journal) {
  std::error_code ec;
  fs::remove_all(top(), ec);
  const std::string f = folder(), tx = f + "/" + std::string(txDir);
  fuzz::writeFile(top() + "/outside/secret.txt", "not ours");
  fuzz::writeFile(f + "/Launcher/launcher.exe", "old launcher");
  fuzz::writeFile(f + "/Data/a.txt", "new a");
  fuzz::writeFile(f + "/Data/sub/c.txt", "user c");
  fs::create_directories(f + "/Data/empty");
  fuzz::writeFile(f + "/Components/core-x", "h 1\r\nData\\a.txt\r\n");
  fuzz::writeFile(f + "/Components/components.bak", "<list/>");
  fuzz::writeFile(f + "/Components/.mwcm/cache/core-x.zip", "cached");
  fs::create_directory_symlink("../../outside", f + "/Data/out");
  fs::create_directory_symlink(top() + "/outside", f + "/Components/out");
  fuzz::writeFile(tx + "/new/000002", "new b");
  fuzz::writeFile(tx + "/new/000003", "new launcher");
  fuzz::writeFile(tx + "/backup/000001", "old a");
  fuzz::writeFile(tx + "/backup/000003", "old record");
  fs::create_directories(tx + "/backup/000004");
  fuzz::writeFile(tx + "/journal.json", journal);
}

bool isDirOrAbsent(const fuzz::Tree& t, const std::string& p) {
  auto it = t.find(p);
  return it == t.end() || it->second.type == 'd';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view journal(reinterpret_cast<const char*>(data), size);
  build(journal);
  const fuzz::Tree before = fuzz::snapshot(top());

  // The paths the journal names, and the folders above them.
  auto decoded = txn::decodeJournal(txDir, journal);
  std::set<std::string> named, above;
  if (decoded) {
    for (const txn::journalOp& op : decoded->Ops) {
      named.insert("mw/" + op.Rel);
      for (std::string d = txn::parentOf(op.Rel); !d.empty(); d = txn::parentOf(d)) above.insert("mw/" + d);
    }
  }

  txn::RecoverResult r = txn::Recover(folder(), base::Logger());
  if (r.err && r.err.Text().empty()) broken(self, "a failure without a text");

  const fuzz::Tree after = fuzz::snapshot(top());
  const std::string own = "mw/" + std::string(txDir);
  for (const std::string& p : fuzz::changed(before, after)) {
    if (fuzz::within(p, own)) continue;
    if (!fuzz::within(p, "mw")) broken(self, "recovery changed a path outside the folder: " + p);
    if (fuzz::within(p, "mw/Components/.mwcm")) broken(self, "recovery changed the private folder: " + p);
    if (named.contains(p)) continue;
    if (above.contains(p) && isDirOrAbsent(before, p) && isDirOrAbsent(after, p)) continue;
    broken(self, "recovery changed a path the journal does not name: " + p);
  }
  if (!decoded) {
    for (const auto& [p, n] : before) {
      if (fuzz::within(p, own + "/backup") && !after.contains(p)) {
        broken(self, "a backup went with an unreadable journal: " + p);
      }
    }
  }
  return 0;
}
