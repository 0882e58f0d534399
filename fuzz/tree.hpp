// What the fuzz targets that touch the disk share: a private temporary
// folder, small files, and a snapshot of a whole tree (links not followed)
// to tell exactly which paths a run changed.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mw::fuzz {

[[noreturn]] inline void broken(const char* target, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", target, what.c_str());
  std::abort();
}

// A fresh folder under $TMPDIR (or /tmp), removed when the process exits.
inline const std::string& scratch() {
  // Never destroyed: the exit handler that removes the folder runs after
  // the destructors of function-local statics.
  static const std::string& dir = *[] {
    const char* base = std::getenv("TMPDIR");
    auto* tmpl = new std::string(std::string(base && *base ? base : "/tmp") + "/mwfuzz-XXXXXX");
    if (!::mkdtemp(tmpl->data())) broken("fuzz", "mkdtemp failed");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch(), ec);
    });
    return tmpl;
  }();
  return dir;
}

inline void writeFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
    broken("fuzz", "cannot write " + path);
  }
}

inline std::string readFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// One path's state: its type, mode, and content (a file's bytes, a link's
// target); a folder's content is the paths below it.
struct Node {
  char type = '?';  // f, d, l, o
  unsigned mode = 0;
  std::string content;
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;  // path relative to the snapshot's top

inline void walk(const std::string& top, const std::string& rel, Tree& out) {
  const std::string path = rel.empty() ? top : top + "/" + rel;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  Node n;
  n.mode = st.st_mode & 07777;
  if (S_ISREG(st.st_mode)) {
    n.type = 'f';
    n.content = readFile(path);
  } else if (S_ISLNK(st.st_mode)) {
    n.type = 'l';
    std::string target(4096, '\0');
    ssize_t len = ::readlink(path.c_str(), target.data(), target.size());
    target.resize(len > 0 ? static_cast<size_t>(len) : 0);
    n.content = target;
  } else if (S_ISDIR(st.st_mode)) {
    n.type = 'd';
  } else {
    n.type = 'o';
  }
  out[rel] = n;
  if (n.type != 'd') return;
  DIR* d = ::opendir(path.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) walk(top, rel.empty() ? name : rel + "/" + name, out);
}

inline Tree snapshot(const std::string& top) {
  Tree t;
  walk(top, "", t);
  return t;
}

// Every path whose state differs between the two snapshots.
inline std::vector<std::string> changed(const Tree& before, const Tree& after) {
  std::vector<std::string> out;
  for (const auto& [p, n] : before) {
    auto it = after.find(p);
    if (it == after.end() || !(it->second == n)) out.push_back(p);
  }
  for (const auto& [p, n] : after) {
    if (!before.contains(p)) out.push_back(p);
  }
  return out;
}

inline bool within(std::string_view path, std::string_view dir) {
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

}  // namespace mw::fuzz
