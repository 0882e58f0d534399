// Writes real transaction journals for the recovery fuzzer's corpus: it runs
// a few changes in a temporary Marblewick folder and keeps every journal the
// commit writes, with the transaction folder renamed to the one the fuzzer
// sets up. Usage: seed_journals <output folder>
#include <cstdio>
#include <string>

#include "base/context.hpp"
#include "fuzz/tree.hpp"
#include "txn/txn.hpp"

namespace {

using namespace mw;
constexpr std::string_view fixedDir = "Components/.mwcm/txn/20250114T093005-9f31a4d6";

int written = 0;

void replaceAll(std::string& s, const std::string& from, std::string_view to) {
  for (size_t i = 0; (i = s.find(from, i)) != std::string::npos; i += to.size()) s.replace(i, from.size(), to);
}

// Runs one change; failAt > 0 makes that move of the commit fail, so it rolls
// back after its journal said "committing".
void change(const std::string& out, const std::string& name, int failAt,
            const std::vector<std::pair<std::string, std::string>>& files, const std::vector<std::string>& removes) {
  const std::string folder = fuzz::scratch() + "/" + name;
  fuzz::writeFile(folder + "/Data/a.txt", "old a");
  fuzz::writeFile(folder + "/Data/gone.txt", "gone");
  fuzz::writeFile(folder + "/Components/core-x", "h 1\r\nData\\a.txt\r\n");
  std::string dir;
  int moves = 0;
  platform::Seams seams;
  seams.Rename = [&, folder](std::string_view from, std::string_view) -> base::Error {
    if (from.ends_with("journal.json.tmp")) {
      std::string text = fuzz::readFile(folder + "/" + std::string(from));
      replaceAll(text, dir, fixedDir);
      fuzz::writeFile(out + "/" + name + "-" + std::to_string(++written) + ".json", text);
    } else if (++moves == failAt) {
      return base::Error::New("injected failure");
    }
    return {};
  };
  auto tx = txn::Begin(folder, base::Logger(), true, seams);
  if (!tx) mw::fuzz::broken("seed_journals", tx.error().Text());
  dir = (*tx)->Dir();
  for (const auto& [rel, bytes] : files) {
    if (base::Error e = (*tx)->StageFile(rel, bytes)) mw::fuzz::broken("seed_journals", e.Text());
  }
  for (const std::string& rel : removes) (void)(*tx)->Remove(rel);
  (void)(*tx)->Commit(base::Context::Background(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seed_journals <output folder>\n");
    return 2;
  }
  const std::string out = argv[1];
  std::filesystem::create_directories(out);
  change(out, "update", 0, {{"Data/a.txt", "new a"}, {"Data/b.txt", "new b"}, {"Components/core-x", "record"}},
         {"Data/gone.txt"});
  change(out, "folders", 0, {{"Data/new/deeper/c.txt", "c"}, {"Launcher/launcher.exe", "l"}}, {});
  change(out, "rollback", 3, {{"Data/a.txt", "new a"}, {"Data/b.txt", "b"}, {"Components/core-x", "r"}},
         {"Data/gone.txt", "Data/missing.txt"});
  std::printf("%d journals\n", written);
  return 0;
}
