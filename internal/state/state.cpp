#include "state/state.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/format.hpp"
#include "manifest/manifest.hpp"

namespace mw::state {

namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";

// Strips one mark at the very start; without this it would stick to the first field of the first
// line.
std::string_view dropBOM(std::string_view s) {
  if (s.starts_with(bom)) s.remove_prefix(bom.size());
  return s;
}

// The result has at least one element, even for empty input, so callers may use lines[0]
// unchecked. A final line feed yields a last empty element: "a\n" gives "a" and "". The views
// point into s, which has to outlive them, and carriage returns are kept.
std::vector<std::string_view> splitLF(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// The white-space separated fields of s.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && base::UnicodeSpaceLen(s, i) == 0) i++;
    if (i > start) out.push_back(s.substr(start, i - start));
    while (i < s.size()) {
      size_t n = base::UnicodeSpaceLen(s, i);
      if (n == 0) break;
      i += n;
    }
  }
  return out;
}


// The platform's read refuses an oversized file from its size and reads at
// most limit + 1 bytes; the message is the one these files have always had.
base::Result<std::string> sized(base::Result<std::string> read, const std::string& path, uint64_t limit) {
  if (!read && read.error().Is(platform::ErrTooLarge)) {
    return base::Fail(base::Errorf("%s is larger than %d bytes", path, limit));
  }
  return read;
}

// A name without a slash gives an empty string, which stands for the root folder itself. joinRel
// accepts that form and adds no leading slash.
std::string dirOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string joinRel(std::string_view dir, std::string_view name) {
  return dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
}

// A record file name: not hidden, no extension.
bool recordName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  size_t dot = name.rfind('.');
  // A dot at the very end leaves no extension behind it, so "core." passes while "core.txt" does
  // not.
  return dot == std::string_view::npos || dot + 1 == name.size();
}

}  // namespace

// ---- Size-limited read -----------------------------------------------------

base::Result<std::string> readLimited(const std::string& path, uint64_t limit) {
  return sized(platform::ReadFileLimited(path, limit), path, limit);
}

base::Result<std::string> readLimited(const platform::Root& root, std::string_view rel, uint64_t limit) {
  return sized(root.ReadFile(rel, limit), root.Native(rel), limit);
}

// ---- Atomic write ----------------------------------------------------------

base::Error WriteFileAtomic(const std::string& path, std::string_view bytes, uint32_t mode,
                            const platform::Seams& seams) {
  platform::Root dir = TRY(platform::Root::Open(platform::DirName(path)));
  return WriteFileAtomic(dir, platform::BaseName(path), bytes, mode, seams);
}

base::Error WriteFileAtomic(const platform::Root& root, std::string_view rel, std::string_view bytes,
                            uint32_t mode, const platform::Seams& seams) {
  const std::string dir = dirOf(rel);
  const std::string name(rel.substr(dir.empty() ? 0 : dir.size() + 1));

  // The temporary file lives beside the target so the rename stays within one
  // file system and replaces the target in one step.
  std::string tmp;
  platform::File f;
  for (int attempt = 0;; attempt++) {
    uint32_t r = 0;
    if (base::Error err = platform::RandomBytes(&r, sizeof r)) return err;
    tmp = joinRel(dir, "." + name + ".tmp-" + std::to_string(r));
    auto created = root.CreateExclusive(tmp, 0600);
    if (created) {
      f = std::move(*created);
      break;
    }
    // Only a name clash is worth another random name.
    if (!created.error().Is(platform::ErrExist) || attempt >= 9) return created.error();
  }

  // Flushing before the rename protects against a crash right after it: the
  // new name must never point at a file whose data is not yet on disk.
  base::Error err = f.Write(bytes);
  if (!err) err = f.Sync();
  base::Error closeErr = f.Close();
  if (!err) err = closeErr;
  if (!err) err = root.Chmod(tmp, mode);
  if (!err && seams.Rename) err = seams.Rename(tmp, rel);
  if (!err) err = root.Rename(tmp, rel);
  if (err) {
    (void)root.Remove(tmp);  // the write's failure is what counts; a leftover is harmless
    return err;
  }
  // Make the rename itself durable. The target already holds the new bytes, so
  // a folder that cannot be flushed does not turn the write into a failure.
  (void)root.SyncDir(dir);
  return {};
}

// ---- Configuration ---------------------------------------------------------

base::Result<Config> LoadConfig(const std::string& programDir) {
  Config cfg;
  const std::string path = platform::JoinPath(programDir, ConfigFileName);
  auto data = readLimited(path, ConfigLimit);
  if (!data) {
    if (data.error().Is(platform::ErrNotExist)) return cfg;
    return base::Fail(base::Errorf("reading %s: %w", path, data.error()));
  }
  std::vector<std::string_view> lines = splitLF(dropBOM(*data));
  std::string_view line1 = lines[0];
  if (line1.ends_with('\r')) line1.remove_suffix(1);
  if (!base::TrimUnicodeSpace(line1).empty()) cfg.RootRaw = std::string(line1);
  if (lines.size() > 1) {
    std::string_view line2 = base::TrimUnicodeSpace(lines[1]);
    if (!line2.empty()) cfg.Source = std::string(line2);
  }
  return cfg;
}

base::Error SaveConfig(const std::string& programDir, const Config& cfg, const platform::Seams& seams) {
  if (cfg.RootRaw.find_first_of("\r\n") != std::string::npos ||
      cfg.Source.find_first_of("\r\n") != std::string::npos) {
    return base::Error::New("mwcm.cfg values must not contain line breaks");
  }
  const std::string path = platform::JoinPath(programDir, ConfigFileName);
  std::string text = cfg.RootRaw + "\r\n" + cfg.Source + "\r\n";
  // Loading drops one byte order mark at the start, so a folder line that
  // itself begins with one needs another in front of it.
  if (text.starts_with(bom)) text.insert(0, bom);
  if (base::Error err = WriteFileAtomic(path, text, 0644, seams)) {
    return base::Errorf("writing %s: %w", path, err);
  }
  return {};
}

// ---- Locating the Marblewick folder -----------------------------------------

std::string ResolveRoot(const std::string& programDir, std::string_view raw) {
  std::string p(base::TrimUnicodeSpace(raw));
  if (p.empty()) p = "..";
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // Here an absolute path and one beginning with a separator are the same
  // thing: there are no drive letters or volume names.
  if (p.front() == '/') return platform::CleanPath(p);
  return platform::CleanPath(programDir + "/" + p);
}

// One regular file with a valid component ID as its name is enough; its contents are not read. If
// the folder cannot be opened or listed, or has no such file, both Launcher and Data have to
// exist.
bool IsRoot(const std::string& dir) {
  if (auto root = platform::Root::Open(dir)) {
    if (auto entries = root->List(ComponentsDir)) {
      for (const platform::DirEntry& e : *entries) {
        if (e.type == platform::FileType::Regular && manifest::ValidID(e.name)) return true;
      }
    }
  }
  return platform::IsDir(platform::JoinPath(dir, "Launcher")) && platform::IsDir(platform::JoinPath(dir, "Data"));
}

base::Result<FoundRoot> FindRoot(const std::string& programDir, const std::optional<Config>& cfg) {
  // Made absolute first, so that taking the parent below also works for a relative folder such as
  // a single dot.
  const std::string prog = platform::AbsPath(programDir);
  const std::string first = ResolveRoot(prog, cfg ? std::string_view(cfg->RootRaw) : DefaultRootRaw);
  if (IsRoot(first)) return FoundRoot{first, false};
  // Second candidate: the folder right above the program, whatever the configuration says. The
  // true in the result tells the caller that this fallback was used.
  const std::string second = platform::DirName(prog);
  if (IsRoot(second)) return FoundRoot{second, true};
  return base::Fail(base::Errorf(
      "%w: checked %q and %q (neither contains Components/ records, or Launcher/ and Data/)", ErrRootNotFound,
      first, second));
}

// ---- Records ------------------------------------------------------------------

std::string RecordError::String() const { return AsError().Text(); }

base::Error RecordError::AsError() const {
  return base::Errorf("component record %q (%s): %w", ID, Path, Err);
}

base::Result<Record> ParseRecord(std::string_view id, std::string_view bytes) {
  if (!manifest::ValidID(id)) {
    return base::Fail(base::Errorf("%w: %q is not a valid component ID", ErrCorruptRecord, id));
  }
  std::vector<std::string_view> lines = splitLF(dropBOM(bytes));
  std::vector<std::string_view> header = fields(lines[0]);
  if (header.size() < 2) {
    return base::Fail(base::Errorf("%w: header %q is not \"<hash> <size> [deps...]\"", ErrCorruptRecord,
                                   base::TrimUnicodeSpace(lines[0])));
  }
  std::string_view sizeText = header[1];
  int64_t size = 0;
  auto [end, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 10);
  if (ec != std::errc() || end != sizeText.data() + sizeText.size() || size < 0) {
    return base::Fail(base::Errorf("%w: install size %q in header is not a number", ErrCorruptRecord, sizeText));
  }
  for (char c : header[0]) {
    if (c < 33 || c > 126) {
      return base::Fail(
          base::Errorf("%w: hash %q in header is not printable ASCII", ErrCorruptRecord, header[0]));
    }
  }

  Record r;
  r.ID = std::string(id);
  r.Hash = std::string(header[0]);
  r.InstallSize = size;
  for (size_t i = 2; i < header.size(); i++) r.Depends.emplace_back(header[i]);

  for (size_t i = 1; i < lines.size(); i++) {
    std::string_view line = lines[i];
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    const size_t lineNo = i + 1;
    auto cleaned = manifest::CleanRelPath(line);
    base::Error cause;
    if (!cleaned) {
      cause = cleaned.error();
    } else if (cleaned->empty()) {
      cause = base::Errorf("%q does not name a file", line);
    }
    if (cause) {
      r.Warnings.push_back(base::Sprintf("component record %q: skipped line %d: %v", id, lineNo, cause));
      continue;
    }
    r.Files.push_back(std::move(*cleaned));
  }
  return r;
}

base::Result<RecordHead> ReadRecordHead(const platform::Root& root, std::string_view id, size_t keep) {
  auto f = root.OpenRead(joinRel(ComponentsDir, id));
  if (!f) return base::Fail(f.error());

  // Only the first word of the first line and whether a blank follows it
  // matter, so the scan stops at the first blank or line end and keeps no
  // more of the word than the caller compares.
  RecordHead out;
  std::string head;  // the first bytes, until the byte-order mark is settled
  bool headDone = false;
  enum { scanning, blank, lineEnd } found = scanning;
  auto feed = [&](std::string_view chunk) {
    for (char ch : chunk) {
      if (ch == ' ') {
        found = blank;
        return;
      }
      if (ch == '\n') {
        found = lineEnd;
        return;
      }
      if (out.Word.size() < keep) out.Word.push_back(ch);
    }
  };
  char buf[4096];
  uint64_t seen = 0;
  while (found == scanning) {
    auto n = f->Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    seen += *n;
    // ReadRecords refuses records past this size too; no need to scan further.
    if (seen > RecordLimit) return base::Fail(base::Error(platform::ErrTooLarge));
    std::string_view chunk(buf, *n);
    if (!headDone) {
      head.append(chunk);
      if (head.size() < 3) continue;
      headDone = true;
      feed(dropBOM(head));
      continue;
    }
    feed(chunk);
  }
  if (!headDone) feed(head);  // two bytes or fewer: no mark to drop
  out.Blank = found == blank;
  return out;
}

RecordHead RecordHeadOf(std::string_view bytes) {
  // Two bytes or fewer hold no mark, which dropBOM sees as well.
  const std::string_view b = dropBOM(bytes);
  const size_t end = b.find_first_of(" \n");
  return RecordHead{.Word = std::string(b.substr(0, end)), .Blank = end != std::string_view::npos && b[end] == ' '};
}

// Writes the layout that ParseRecord reads, with CRLF line ends and backslashes in file names:
// Data/a.txt is written as Data\a.txt. Warnings are not written, so lines skipped on reading are
// lost when a record is saved again.
std::string MarshalLegacy(const Record& r) {
  std::string out = r.Hash + " " + std::to_string(r.InstallSize);
  for (const std::string& d : r.Depends) out += " " + d;
  out += "\r\n";
  for (const std::string& f : r.Files) {
    for (char c : f) out += c == '/' ? '\\' : c;
    out += "\r\n";
  }
  return out;
}

RecordSet ReadRecords(const std::string& rootDir) {
  auto root = platform::Root::Open(rootDir);
  if (!root) {
    RecordSet rs;
    // A missing folder simply has no records. For other failures the ID stays empty, since the
    // error concerns the folder and not a single component.
    if (!root.error().Is(platform::ErrNotExist)) {
      rs.Errors.push_back(RecordError{"", platform::JoinPath(rootDir, ComponentsDir),
                                      base::Errorf("listing component records: %w", root.error())});
    }
    return rs;
  }
  return ReadRecords(*root);
}

RecordSet ReadRecords(const platform::Root& root) {
  RecordSet rs;
  auto entries = root.List(ComponentsDir);
  if (!entries) {
    if (entries.error().Is(platform::ErrNotExist)) {
      rs.Listing.emplace();
    } else {
      rs.Errors.push_back(RecordError{"", root.Native(ComponentsDir),
                                      base::Errorf("listing component records: %w", entries.error())});
    }
    return rs;
  }
  for (const platform::DirEntry& e : *entries) {
    if (e.type != platform::FileType::Regular || !recordName(e.name)) continue;
    const std::string rel = joinRel(ComponentsDir, e.name);
    const std::string path = root.Native(rel);
    auto data = readLimited(root, rel, RecordLimit);
    if (!data) {
      if (data.error().Is(platform::ErrNotExist)) continue;  // removed meanwhile
      rs.Errors.push_back(RecordError{e.name, path, data.error()});
      continue;
    }
    rs.Heads.emplace(e.name, RecordHeadOf(*data));
    auto rec = ParseRecord(e.name, *data);
    if (!rec) {
      rs.Errors.push_back(RecordError{e.name, path, rec.error()});
      continue;
    }
    rs.Records.emplace(e.name, std::move(*rec));
  }
  std::vector<std::string> listed;
  listed.reserve(entries->size());
  for (platform::DirEntry& e : *entries) listed.push_back(std::move(e.name));
  rs.Listing = std::move(listed);
  return rs;
}

size_t RecordFinder::FoldHash::operator()(std::string_view s) const {
  // FNV-1a over eight bytes at a time in ASCII lower case, then the rest.
  // Every component's ID comes here, so the case is folded for all eight at
  // once: bit 5 is set in each byte from 'A' to 'Z'.
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  uint64_t h = 14695981039346656037ULL;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const uint64_t low7 = w & ~kHigh;
    const uint64_t fromA = low7 + kOnes * (0x80 - 'A'), pastZ = low7 + kOnes * (0x80 - 'Z' - 1);
    const uint64_t upper = fromA & ~pastZ & ~w & kHigh;
    h = (h ^ (w | upper >> 2)) * 1099511628211ULL;
  }
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    h = (h ^ c) * 1099511628211ULL;
  }
  return static_cast<size_t>(h ^ (h >> 29));
}

bool RecordFinder::FoldEq::operator()(std::string_view a, std::string_view b) const {
  return base::EqualFoldASCII(a, b);
}

RecordFinder::RecordFinder(const platform::Root& root, const std::optional<std::vector<std::string>>& listing) {
  if (!listing) return;
  keys_.reserve(listing->size());
  for (const std::string& name : *listing) {
    for (unsigned char c : name) {
      if (c >= 0x80) {
        keys_.clear();
        return;
      }
    }
    keys_.insert(name);
  }
  std::string probe = ".absent";
  while (keys_.contains(probe)) probe += '-';
  auto f = root.OpenRead(joinRel(ComponentsDir, probe));
  all_ = !(!f && f.error().Is(platform::ErrNotExist));
}

bool RecordFinder::MayExist(std::string_view id) const { return all_ || keys_.contains(id); }

// ---- Private folder and offline copy ----------------------------------------

base::Result<std::string> PrivateDir(const std::string& rootDir) {
  auto root = platform::Root::Open(rootDir);
  if (!root) {
    return base::Fail(
        base::Errorf("creating %s: %w", platform::JoinPath(rootDir, "Components/.mwcm"), root.error()));
  }
  return PrivateDir(*root);
}

// Can be called again at no harm, because MkdirAll accepts a folder that already exists.
base::Result<std::string> PrivateDir(const platform::Root& root) {
  const std::string path = root.Native(PrivateDirRel);
  if (base::Error err = root.MkdirAll(PrivateDirRel, 0755)) {
    return base::Fail(base::Errorf("creating %s: %w", path, err));
  }
  return path;
}

base::Result<std::string> ReadBackupManifest(const std::string& rootDir) {
  platform::Root root = TRY(platform::Root::Open(rootDir));
  return ReadBackupManifest(root);
}

// Unlike a missing configuration, a missing backup is returned as an error, so the caller has to
// handle ErrNotExist.
base::Result<std::string> ReadBackupManifest(const platform::Root& root) {
  return readLimited(root, BackupManifestRel, BackupManifestLimit);
}

bool BackupManifestHolds(const std::string& rootDir, std::string_view bytes) {
  auto root = platform::Root::Open(rootDir);
  if (!root) return false;
  auto f = root->OpenRead(BackupManifestRel);
  if (!f) return false;
  auto info = f->Stat();
  if (!info || info->size != bytes.size()) return false;
  char buf[64 * 1024];
  size_t at = 0;
  for (;;) {
    auto n = f->Read(buf, sizeof buf);
    if (!n) return false;
    if (*n == 0) return at == bytes.size();
    if (*n > bytes.size() - at || std::memcmp(buf, bytes.data() + at, *n) != 0) return false;
    at += *n;
  }
}

base::Error WriteBackupManifest(const std::string& rootDir, std::string_view bytes, const platform::Seams& seams) {
  platform::Root root = TRY(platform::Root::Open(rootDir));
  return WriteBackupManifest(root, bytes, seams);
}

base::Error WriteBackupManifest(const platform::Root& root, std::string_view bytes, const platform::Seams& seams) {
  if (base::Error err = root.MkdirAll(ComponentsDir, 0755)) return err;
  return WriteFileAtomic(root, BackupManifestRel, bytes, 0644, seams);
}

}  // namespace mw::state
