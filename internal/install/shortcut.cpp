#include "install/shortcut.hpp"

#include <array>
#include <cstdlib>
#include <vector>

#include "base/format.hpp"
#include "install/install.hpp"
#include "platform/fs.hpp"

namespace mw::install {

namespace {

// Shortcut files are a few hundred bytes; anything this large is not one.
constexpr uint64_t kShortcutLimit = 1 << 20;

// An environment variable that holds an absolute path; relative values are
// ignored, as the XDG base directory rules ask.
std::string absEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return "";
  return v;
}

base::Result<std::string> underHome(std::string_view rel, std::string_view what) {
  std::string home = absEnv("HOME");
  if (home.empty()) return base::Fail(base::Errorf("the %s folder is unknown: HOME is not an absolute path", what));
  return platform::JoinPath(home, rel);
}

// Undoes the escapes of a desktop entry's string value.
std::string unescapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        // Not a string escape; the Exec quoting below may still need it.
        out += '\\';
        out += v[i];
        break;
    }
  }
  return out;
}

// The first argument of an Exec command line: a word up to the first blank,
// or a double-quoted text in which a backslash takes the next character.
std::string execProgram(std::string_view exec) {
  size_t i = 0;
  while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
  std::string out;
  if (i < exec.size() && exec[i] == '"') {
    for (++i; i < exec.size() && exec[i] != '"'; ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
      out += exec[i];
    }
    return out;
  }
  for (; i < exec.size() && exec[i] != ' ' && exec[i] != '\t'; ++i) out += exec[i];
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

class desktopEntryShell final : public Shell {
 public:
  base::Result<std::string> ShortcutTarget(const std::string& shortcutPath) override {
    // Read without following links: a linked shortcut is not ours to judge.
    platform::Root dir = TRY(platform::Root::Open(platform::DirName(shortcutPath)));
    std::string text = TRY(dir.ReadFile(platform::BaseName(shortcutPath), kShortcutLimit));
    return desktopEntryTarget(text);
  }
};

}  // namespace

base::Result<std::string> knownFolder(KnownFolder f) {
  switch (f) {
    case KnownFolder::Desktop: {
      std::string d = absEnv("XDG_DESKTOP_DIR");
      if (!d.empty()) return platform::JoinPath(d, "");
      return underHome("Desktop", "desktop");
    }
    case KnownFolder::Programs:
    case KnownFolder::StartMenu: {
      std::string d = absEnv("XDG_DATA_HOME");
      if (!d.empty()) return platform::JoinPath(d, "applications");
      return underHome(".local/share/applications", "applications");
    }
  }
  return base::Fail(base::Error::New("unknown folder"));
}

std::string desktopEntryTarget(std::string_view text) {
  bool inEntry = false;
  bool haveExec = false, havePath = false;
  std::string exec, path;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    // A key appears once in a group; a repeated one does not override.
    if (key == "Exec" && !haveExec) {
      exec = unescapeValue(value);
      haveExec = true;
    } else if (key == "Path" && !havePath) {
      path = unescapeValue(value);
      havePath = true;
    }
  }
  const bool absDir = !path.empty() && path.front() == '/';
  std::string prog = execProgram(exec);
  // A bare program name is looked up on PATH, so it says nothing about the
  // folder; the working folder then does.
  if (prog.find('/') != std::string::npos) {
    if (prog.front() == '/') return platform::JoinPath(prog, "");
    if (absDir) return platform::JoinPath(path, prog);
  }
  return absDir ? platform::JoinPath(path, "") : std::string();
}

base::Error withShell(const std::function<base::Error(Shell&)>& fn) {
  desktopEntryShell shell;
  return fn(shell);
}

base::Result<std::string> shortcutTarget(Shell& shell, const std::string& shortcutPath) {
  return shell.ShortcutTarget(shortcutPath);
}

base::Error removeShortcuts(Shell& shell, const std::string& folder, const platform::Seams& seams) {
  std::vector<base::Error> errs;
  std::vector<std::string> searched;
  for (KnownFolder f : {KnownFolder::Desktop, KnownFolder::Programs, KnownFolder::StartMenu}) {
    auto dir = knownFolder(f);
    if (!dir) continue;
    // Two kinds of folder can be one folder here; look at it once.
    bool seen = false;
    for (const std::string& s : searched) seen = seen || s == *dir;
    if (seen) continue;
    searched.push_back(*dir);

    const std::string path = platform::JoinPath(*dir, kShortcutName);
    auto target = shortcutTarget(shell, path);
    if (!target || target->empty() || !within(*target, folder)) continue;
    base::Error err = seams.Uninstall ? seams.Uninstall("shortcut", path) : base::Error();
    auto root = platform::Root::Open(*dir);
    if (!err) err = root ? root->Remove(kShortcutName) : root.error();
    if (err && !err.Is(platform::ErrNotExist)) errs.push_back(err);
  }
  return base::Join(errs);
}

}  // namespace mw::install
