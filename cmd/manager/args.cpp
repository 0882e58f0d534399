/*
 * Turns the argument list into a cliArgs in one pass from left to right. The only state between
 * arguments is whether the words are being collected as IDs after /download; a leading slash or
 * dash ends that. Other arguments are matched as switches, and what a restarted instance needs is
 * copied to restart as written.
 */
#include "args.hpp"

#include "base/format.hpp"

namespace mw::manager {

namespace {

// A linear search keeps the IDs in the order of their first mention.
void addOnce(std::vector<std::string>& ids, const std::string& id) {
  for (const std::string& s : ids)
    if (s == id) return;
  ids.push_back(id);
}

// The words of a text, split at white space.
std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has no certain content, so it is cleared before reuse.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

cliArgs parseArgs(const std::vector<std::string>& args) {
  cliArgs a;
  bool collecting = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (collecting) {
      if (!arg.empty() && (arg[0] == '/' || arg[0] == '-')) {
        collecting = false;  // and read as a switch below
      } else {
        for (const std::string& w : fields(base::ToLowerASCII(arg))) addOnce(a.ids, w);
        continue;
      }
    }
    // Only this copy is lowered; arg keeps its spelling for path, ignored and restart.
    const std::string l = base::ToLowerASCII(arg);
    if (l == "--path") {
      if (i + 1 < args.size()) {
        a.path = args[i + 1];
        a.restart.push_back(arg);
        a.restart.push_back(args[i + 1]);
        ++i;
      } else {
        a.ignored.push_back(arg);
        a.restart.push_back(arg);
      }
    } else if (l == "/notemp") {
      a.notemp = true;
      a.restart.push_back(arg);
    } else if (l == "/update") {
      a.update = true;
      a.restart.push_back(arg);
    } else if (l == "/launcher") {
      a.launcher = true;
      a.restart.push_back(arg);
    } else if (l == "/download") {
      collecting = true;
    } else if (l == "/relaunched") {
      a.relaunch = true;
    } else {
      if (arg.starts_with("--path=")) {
        a.path = arg.substr(7);
      } else {
        a.ignored.push_back(arg);
      }
      a.restart.push_back(arg);
    }
  }
  return a;
}

}  // namespace mw::manager
