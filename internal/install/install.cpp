#include "install/install.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "base/format.hpp"
#include "install/shortcut.hpp"
#include "state/state.hpp"

namespace mw::install {

namespace {

base::Error injected(const platform::Seams& seams, std::string_view op, std::string_view rel) {
  return seams.Uninstall ? seams.Uninstall(op, rel) : base::Error();
}

// A failure on one file-system path, split into the path and the system's
// own reason, so that a message can name the path once.
struct pathFailure {
  std::string path;
  base::Error cause;
};

// Finds the platform error behind e: a node without causes that carries an
// errno (or is a refused look-up) and reads "<op> <path>: <reason>".
std::optional<pathFailure> findPathFailure(const base::Error& e) {
  if (!e) return std::nullopt;
  for (const base::Error& c : e.Causes()) {
    if (auto f = findPathFailure(c)) return f;
  }
  if (!e.Causes().empty()) return std::nullopt;
  const platform::SysErrno* no = e.As<platform::SysErrno>();
  const bool outside = e.Kind() == &platform::ErrOutsideRoot;
  if (!no && !outside) return std::nullopt;
  const std::string reason = no ? std::strerror(no->code) : std::string(platform::ErrOutsideRoot.text);
  const std::string& text = e.Text();
  const size_t op = text.find(' ');
  if (op == std::string::npos || text.size() < op + 1 + reason.size() + 2) return std::nullopt;
  const size_t end = text.size() - reason.size() - 2;
  if (end <= op + 1 || text.compare(end, std::string::npos, ": " + reason) != 0) return std::nullopt;
  base::Error cause = base::Error::Make(reason, e.Kind());
  if (no) cause = cause.WithPayload(*no);
  return pathFailure{text.substr(op + 1, end - op - 1), cause};
}

base::Error causeOf(const base::Error& e) {
  auto f = findPathFailure(e);
  return f ? f->cause : e;
}

// The path a user gave, made absolute and cleaned; "" stays ".", which is
// no folder anyone means to uninstall.
std::string cleanFolder(const std::string& folder) { return folder.empty() ? "." : platform::AbsPath(folder); }

// Whether a link makes the folder the top of the file system, which the
// lexical test cannot see.
bool resolvesToTop(const std::string& dir) {
  char* real = ::realpath(dir.c_str(), nullptr);
  if (!real) return false;
  const bool top = std::string_view(real) == "/";
  std::free(real);
  return top;
}

// ownedNames and the top-level name of every file of every readable record,
// lower-cased.
std::set<std::string> ownedSet(const platform::Root& root) {
  std::set<std::string> owned;
  for (std::string_view n : ownedNames) owned.insert(base::ToLowerASCII(n));
  state::RecordSet rs = state::ReadRecords(root);
  for (const auto& [id, rec] : rs.Records) {
    for (const std::string& f : rec.Files) owned.insert(base::ToLowerASCII(f.substr(0, f.find('/'))));
  }
  return owned;
}

}  // namespace

bool within(const std::string& path, const std::string& folder) {
  // No path (a program file that could not be found) lies anywhere.
  if (path.empty()) return false;
  const std::string p = platform::AbsPath(path);
  std::string f = platform::AbsPath(folder);
  if (!f.empty() && f.back() == '/') f.pop_back();  // "/" itself: every path lies within
  if (base::EqualFoldASCII(p, f)) return true;
  return p.size() > f.size() && p[f.size()] == '/' && base::EqualFoldASCII(std::string_view(p).substr(0, f.size()), f);
}

base::Error CheckUninstall(const std::string& folder) {
  const std::string dir = cleanFolder(folder);
  if (dir != "." && (platform::DirName(dir) == dir || resolvesToTop(dir))) {
    return base::Errorf(
        "Marblewick is installed in %s, a whole drive, so the manager won't uninstall it. Delete its folders by hand.",
        dir);
  }
  if (dir != "." && state::IsRoot(dir)) return {};
  return base::Errorf("%s is not a Marblewick folder.", dir);
}

base::Error removeAllBut(const platform::Root& root, const std::string& rel, const std::string& programFile,
                         const platform::Seams& seams) {
  const std::string native = root.Native(rel);
  if (!within(programFile, native)) {
    if (base::Error e = injected(seams, "remove", rel)) return e;
    return root.RemoveAll(rel);
  }
  if (base::EqualFoldASCII(platform::AbsPath(programFile), platform::AbsPath(native))) return {};
  if (base::Error e = injected(seams, "list", rel)) return e;
  // Listed through the confined access: a link on the way is refused here
  // rather than followed out of the folder.
  auto entries = root.List(rel);
  if (!entries) return entries.error();
  base::Error first;
  for (const platform::DirEntry& e : *entries) {
    base::Error err = removeAllBut(root, rel + "/" + e.name, programFile, seams);
    if (err && !first) first = err;
  }
  return first;
}

std::pair<std::vector<std::string>, base::Error> Uninstall(const std::string& folder, const std::string& programFile,
                                                           const platform::Seams& seams) {
  if (base::Error e = CheckUninstall(folder)) return {{}, e};
  auto readFail = [&](const base::Error& e) {
    return std::pair<std::vector<std::string>, base::Error>{{}, base::Errorf("Could not read %s: %w", folder, causeOf(e))};
  };
  auto root = platform::Root::Open(cleanFolder(folder));
  if (!root) return readFail(root.error());
  const std::set<std::string> owned = ownedSet(*root);
  if (base::Error e = injected(seams, "list", "")) return readFail(e);
  auto entries = root->List("");
  if (!entries) return readFail(entries.error());

  std::vector<std::string> kept;
  base::Error first;
  for (const platform::DirEntry& e : *entries) {
    if (!owned.contains(base::ToLowerASCII(e.name))) {
      kept.push_back(e.name);
      continue;
    }
    base::Error err = removeAllBut(*root, e.name, programFile, seams);
    if (err && !first) first = err;
  }
  base::Error shortcuts = withShell([&](Shell& sh) { return removeShortcuts(sh, root->Path(), seams); });
  if (!first) first = shortcuts;
  if (auto f = findPathFailure(first)) return {kept, base::Errorf("Could not delete %s: %w", f->path, f->cause)};
  return {kept, first};
}

}  // namespace mw::install
