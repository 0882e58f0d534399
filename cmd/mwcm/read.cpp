// The commands that read the folder (list, info, verify), recover, and the
// two settings of mwcm.cfg (path, source).
#include <cctype>
#include <ctime>

#include "app.hpp"
#include "base/scope.hpp"
#include "state/state.hpp"

namespace mw::mwcm {

using base::Error;

namespace {

// Words of every argument split at white space, in order.
std::vector<std::string> fields(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& a : args) {
    size_t i = 0;
    while (i < a.size()) {
      while (i < a.size() && std::isspace(static_cast<unsigned char>(a[i]))) i++;
      size_t j = i;
      while (j < a.size() && !std::isspace(static_cast<unsigned char>(a[j]))) j++;
      if (j > i) out.push_back(a.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> splitFields(const std::vector<std::string>& args) { return fields(args); }

// ---- legacyStatus -------------------------------------------------------------

legacy legacyStatus(const std::string& rootDir, const manifest::Component& c) {
  return legacyStatus(platform::Root::Open(rootDir), c);
}

namespace {

legacy statusOf(const state::RecordHead& head, const manifest::Component& c) {
  legacy s{.downloaded = true, .outdated = false};
  // Without a blank the line holds one word at most.
  if (head.Blank && head.Word != c.Hash && !c.NeverOutdate) s.outdated = true;
  return s;
}

}  // namespace

legacy legacyStatus(const base::Result<platform::Root>& root, const manifest::Component& c) {
  // Any failure to read: not downloaded only when the file is not there.
  auto failed = [](const Error& err) { return legacy{.downloaded = !err.Is(platform::ErrNotExist), .outdated = false}; };
  if (!root) return failed(root.error());
  // Only the start of the first line decides; one byte more than the hash
  // tells a longer word from an equal one.
  auto head = state::ReadRecordHead(*root, c.ID, c.Hash.size() + 1);
  if (!head) return failed(head.error());
  return statusOf(*head, c);
}

legacy legacyStatus(const base::Result<platform::Root>& root, const manifest::Component& c,
                    const std::map<std::string, state::RecordHead, std::less<>>& heads) {
  if (auto it = heads.find(c.ID); it != heads.end()) return statusOf(it->second, c);
  return legacyStatus(root, c);
}

std::string infoDate(std::chrono::sys_seconds t) {
  if (t == std::chrono::sys_seconds{}) return "";
  const std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  if (::localtime_r(&tt, &tm) == nullptr) return "";
  const int h = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  return base::Sprintf("%d/%d/%04d %d:%02d:%02d %s", tm.tm_mon + 1, tm.tm_mday, static_cast<int64_t>(tm.tm_year) + 1900,
                       h, tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
}

// ---- list and info --------------------------------------------------------------

base::Result<app::loaded> app::loadForReading(const base::Context& ctx) {
  loaded l;
  l.eng = TRY(open(ctx));
  // A child of the command's context, so an interrupt still ends the load.
  auto [lctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(3));
  auto snap = l.eng->LoadManifest(lctx, false);
  cancel(Error());
  if (!snap) return base::Fail(snap.error());
  l.snap = *snap;
  if (keepToExit) keepToExit(l.snap);
  for (const std::string& w : l.snap->Warnings) msg("%s", w);
  return l;
}

int app::listCmd(const base::Context& ctx, const std::vector<std::string>& args) {
  auto l = loadForReading(ctx);
  if (!l) return fail(l.error());
  const std::string filter = args.empty() ? "" : args.front();
  const bool verbose = !args.empty() && args.back() == "verbose";
  const manifest::Manifest& m = *l->snap->Manifest;
  const auto root = platform::Root::Open(l->eng->Root());
  // Only the records that the listing may hold are opened.
  std::optional<state::RecordFinder> finder;
  if (root) finder.emplace(*root, l->snap->Listing);

  std::string text;
  // Room for the usual line, so the text is not copied as it grows (room
  // not written to costs nothing).
  text.reserve(m.Order.size() * 48);
  for (const manifest::Component* cp : manifest::OrderedComponents(m)) {
    const manifest::Component& c = *cp;
    const legacy s = !finder || finder->MayExist(c.ID) ? legacyStatus(root, c, l->snap->Heads) : legacy{};
    const char* marker = nullptr;
    if (filter == "available") {
      if (!s.downloaded) marker = " ";
    } else if (filter == "downloaded") {
      if (s.downloaded) marker = s.outdated ? "!" : "*";
    } else if (filter == "updates") {
      if (s.outdated) marker = "!";
    } else {
      marker = s.outdated ? "!" : s.downloaded ? "*" : " ";
    }
    if (!marker) continue;
    text += marker;
    text += " ";
    text += c.ID;
    if (verbose) {
      text += " (";
      text += c.Title;
      text += ")";
    }
    text += "\r\n";
  }
  if (text.empty()) return exitOK;
  return writeOut(text) ? exitOK : exitError;
}

int app::infoCmd(const base::Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return fail(usageError{"At least one argument is required"}.err());
  auto l = loadForReading(ctx);
  if (!l) return fail(l.error());
  const manifest::Manifest& m = *l->snap->Manifest;
  auto it = m.Components.find(args.front());
  if (it == m.Components.end()) {
    msg("Specified component does not exist");
    return exitError;
  }
  const manifest::Component& c = it->second;
  const legacy s = legacyStatus(l->eng->Root(), c);

  out("ID:             %s", c.ID);
  out("Title:          %s", c.Title);
  out("Description:    %s", c.Description);
  out("Download size:  %s", base::FormatSize(c.DownloadSize));
  out("Install size:   %s", base::FormatSize(c.InstallSize));
  out("Last updated:   %s", infoDate(c.Modified));
  out("CRC32:          %s", c.Hash);
  out("");
  if (!c.Depends.empty()) {
    out("Dependencies: ");
    for (std::string_view d : c.Depends) out("  %s", d);
    out("");
  }
  out("Required?       %s", c.ID.starts_with("core-") ? "Yes" : "No");
  out("Downloaded?     %s", s.downloaded ? "Yes" : "No");
  if (s.downloaded) out("Up-to-date?     %s", s.outdated ? "No" : "Yes");
  return exitOK;
}

// ---- verify and recover ------------------------------------------------------------

int app::verifyCmd(const base::Context& ctx, const std::vector<std::string>& args) {
  auto eng = open(ctx);
  if (!eng) return fail(eng.error());
  auto [results, err] = (*eng)->Verify(ctx, fields(args));
  if (err) return fail(err);
  int problems = 0;
  for (const engine::VerifyResult& r : results) {
    if (r.Err) {
      out("! %s: %v", r.ID, r.Err);
      problems++;
    } else if (!r.Missing.empty()) {
      out("! %s: %d file(s) missing", r.ID, r.Missing.size());
      // Record paths are "/"-separated, which is also the native form here.
      for (const std::string& p : r.Missing) out("    %s", p);
      problems++;
    } else {
      out("* %s", r.ID);
    }
  }
  if (problems > 0) {
    msg("%d of %d component(s) have problems; to repair one, remove it and download it again", problems,
        results.size());
    return exitError;
  }
  return exitOK;
}

int app::recoverCmd(const base::Context& ctx) {
  auto eng = open(ctx);
  if (!eng) return fail(eng.error());
  base::Defer unlock([&] { (void)(*eng)->Close(); });  // on every way out
  auto [finished, err] = (*eng)->Lock();
  if (err) return fail(err);
  out(finished ? "recover: finished an interrupted update" : "recover: nothing to recover");
  return exitOK;
}

// ---- path and source -----------------------------------------------------------------

namespace {

// The folder made absolute against the working folder; false when that fails.
std::pair<std::string, bool> absolute(const std::string& p) {
  if (p.find_first_of("\r\n") != std::string::npos) return {"", false};  // would break the two-line file
  if (!p.empty() && p.front() == '/') return {platform::AbsPath(p), true};
  auto cwd = platform::WorkingDir();
  if (!cwd) return {"", false};
  return {platform::AbsPath(platform::JoinPath(*cwd, p)), true};
}

}  // namespace

int app::configCmd(const std::vector<std::string>& args, bool isPath) {
  // Without the program folder there is no mwcm.cfg to show or write; the
  // working folder is no stand-in for it.
  if (managerDir.empty()) return fail(Error::New("cannot find the folder that holds the program"));
  const bool exists = platform::StatPath(platform::JoinPath(managerDir, state::ConfigFileName)).has_value();
  auto cfg = state::LoadConfig(managerDir);
  if (!cfg) return fail(cfg.error());

  if (args.empty()) {
    if (isPath) {
      out("%s", exists ? cfg->RootRaw : platform::DirName(managerDir));
    } else {
      out("%s", cfg->Source);
    }
    return exitOK;
  }

  const std::string& arg = args.front();
  if (isPath) {
    auto [abs, ok] = absolute(arg);
    if (!ok) {
      msg("The specified path is invalid");
      return exitError;
    }
    if (!state::IsRoot(abs)) {
      msg("warning: %s does not look like a Marblewick folder (no Components records, or Launcher and Data folders)",
          abs);
    }
    cfg->RootRaw = abs;
  } else {
    if (arg.find_first_of("\r\n") != std::string::npos || !engine::ValidSource(arg)) {
      msg("The specified URL is invalid");
      return exitError;
    }
    if (!exists) cfg->RootRaw = "..\\";
    cfg->Source = arg;
  }
  if (Error err = state::SaveConfig(managerDir, *cfg, seams)) {
    msg("Could not write to mwcm.cfg (is it open in another program?): %v", err);
    return exitError;
  }
  return exitOK;
}

}  // namespace mw::mwcm
