// The transaction folder, its journal, Begin and Abort, and the clean-up
// after a commit.
#include "txn/txn.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "manifest/manifest.hpp"
#include "txn/internal.hpp"

namespace mw::txn {

// Manages a transaction's folder and journal on disk. Begin creates the folder, writeJournal
// replaces the journal through a flushed temporary file and a rename, and readJournal loads it
// through decodeJournal, which refuses paths that do not fit the transaction's own layout.
// discardTxn and finishCommitted delete things in an order that keeps an interrupted deletion
// recognisable. Begin cleans up committed leftovers itself and returns ErrNeedsRecovery for
// anything else it finds. File access goes through platform::Root. The seams report steps and can
// make a rename fail before the real one runs.
base::Error renameIn(const platform::Root& root, const platform::Seams& seams, std::string_view from,
                     std::string_view to) {
  if (seams.Rename) {
    if (base::Error e = seams.Rename(from, to)) return e;
  }
  return root.Rename(from, to);
}

// Uses the same Rename hook as renameIn, so a test can fail both kinds alike, but ends in
// RenameNoReplace for targets that must not exist yet.
base::Error renameNewIn(const platform::Root& root, const platform::Seams& seams, std::string_view from,
                        std::string_view to) {
  if (seams.Rename) {
    if (base::Error e = seams.Rename(from, to)) return e;
  }
  return root.RenameNoReplace(from, to);
}

// Unlike the Rename hook, a Wait hook replaces the real wait completely, and its result is the
// answer.
bool waitFor(const platform::Seams& seams, const base::Context& ctx, std::chrono::milliseconds d) {
  return seams.Wait ? seams.Wait(ctx, d) : ctx.WaitFor(d);
}

// Rebuilds a system error from its errno alone, dropping the wrapped text, which may hold native
// paths. ENOENT becomes strerror's text but still answers Is(ErrNotExist), and the errno stays
// available as payload.
base::Error reduce(const base::Error& err) {
  if (!err) return err;
  const int code = platform::ErrnoOf(err);
  // Tested before the errno, because this error keeps its own text even when a system code is
  // attached.
  if (err.Is(platform::ErrOutsideRoot)) {
    base::Error e = base::Error::Make(std::string(platform::ErrOutsideRoot.text), &platform::ErrOutsideRoot);
    return code ? e.WithPayload(platform::SysErrno{code}) : e;
  }
  // Without an errno there is no system text to fall back on, so the error passes unchanged.
  if (code == 0) return err;
  // Stays null for other codes such as EIO, which are then told apart by the payload only.
  const base::ErrorKind* kind = nullptr;
  if (err.Is(platform::ErrNotExist)) {
    kind = &platform::ErrNotExist;
  } else if (err.Is(platform::ErrExist)) {
    kind = &platform::ErrExist;
  } else if (err.Is(platform::ErrPermission)) {
    kind = &platform::ErrPermission;
  }
  return base::Error::Make(std::strerror(code), kind).WithPayload(platform::SysErrno{code});
}

// Six digits are the minimum, not a limit: 1 gives "000001" and 1000000 gives seven digits.
// isSerialPath accepts both.
std::string serial(int n) { return base::Sprintf("%06d", n); }

// "a/b/c" gives "a/b", and a name without a slash gives the empty string, which ends the loop in
// prune.
std::string parentOf(std::string_view rel) {
  const size_t i = rel.rfind('/');
  return i == std::string_view::npos ? std::string() : std::string(rel.substr(0, i));
}

base::Error CheckPath(std::string_view path) {
  auto clean = manifest::CleanRelPath(path);
  if (!clean) return clean.error();
  // An unclean path is refused, not repaired: "a//b" fails instead of being used as "a/b".
  if (clean->empty() || *clean != path) return base::Errorf("%q is not a clean slash-separated path", path);
  return {};
}

base::Error checkJournalRel(std::string_view rel) {
  TRY(CheckPath(rel));
  // Case is folded for this comparison only, so "components/.MWCM/lock" is refused as well. The
  // slash in the prefix leaves a name such as "components/.mwcmx" allowed.
  const std::string key = base::ToLowerASCII(rel);
  if (key == "components/.mwcm" || key.starts_with("components/.mwcm/")) {
    return base::Errorf("%q lies in the private folder Components/.mwcm", rel);
  }
  return {};
}

// ---- journal ----

std::string_view opKindText(opKind k) { return k == opKind::Place ? "place" : "remove"; }

namespace {

// Matches exactly, case included, so "Place" is unknown and gives nullopt.
std::optional<opKind> opKindOf(std::string_view text) {
  if (text == "remove") return opKind::Remove;
  if (text == "place") return opKind::Place;
  return std::nullopt;
}

}  // namespace

namespace {

// The journal's "ops" array as text.
base::Result<std::string> encodeOps(const std::vector<journalOp>& list) {
  using ojson = nlohmann::ordered_json;
  try {
    // Room made up front: an ordered object's keys are const and are copied
    // whenever its storage grows.
    ojson ops = ojson::array();
    ops.get_ref<ojson::array_t&>().reserve(list.size());
    for (const journalOp& op : list) {
      ojson o = ojson::object();
      // Six is the most keys one operation can have: kind, rel, staged, backup, existed and
      // created.
      o.get_ref<ojson::object_t&>().reserve(6);
      o["kind"] = opKindText(op.Kind);
      o["rel"] = op.Rel;
      // Optional keys are left out when they hold the default, and decodeJournal reads a missing
      // key as that default.
      if (!op.Staged.empty()) o["staged"] = op.Staged;
      o["backup"] = op.Backup;
      if (op.Existed) o["existed"] = true;
      // Depends on the flag and not on the list, so an empty list is written too. The decoder sets
      // HasCreated from the key's presence, which keeps "no folders created" apart from "not
      // recorded".
      if (op.HasCreated) o["created"] = op.Created;
      ops.push_back(std::move(o));
    }
    // dump throws on text that is not valid UTF-8, and the handler below turns that into an error
    // result.
    return ops.dump();
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("encode journal: %s", e.what()));
  }
}

// The journal's text from its state and its encoded operations, as one
// object with "state" first.
base::Result<std::string> journalText(std::string_view state, std::string_view ops) {
  try {
    // The state is dumped as JSON to get its quoting, while ops is pasted in verbatim and must
    // already be an encoded array. This lets one encoding of the operations serve several states.
    std::string text = R"({"state":)" + nlohmann::ordered_json(state).dump() + R"(,"ops":)";
    text += ops;
    text += '}';
    return text;
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("encode journal: %s", e.what()));
  }
}

}  // namespace

base::Result<std::string> encodeJournal(const journal& j) { return journalText(j.State, TRY(encodeOps(j.Ops))); }

namespace {

base::Error corrupt(std::string_view dir, const base::Error& cause) {
  return base::Errorf("corrupt journal in %s: %w", dir, cause);
}

// Whether s is prefix followed by six or more digits.
bool isSerialPath(std::string_view s, std::string_view prefix) {
  // Allowing nothing but digits after the prefix rules out slashes and dots, so a staged path
  // cannot climb out of the transaction folder.
  if (!s.starts_with(prefix) || s.size() < prefix.size() + 6) return false;
  for (char c : s.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Index counts from 0, while messages and backup names count from 1. The checks tie each path to
// this transaction, because whoever works from the journal moves and deletes what it names.
base::Error checkOp(std::string_view dir, const journalOp& op, size_t index) {
  if (base::Error e = checkJournalRel(op.Rel)) return base::Errorf("operation %d: %w", index + 1, e);
  // The backup name follows from the position: the operation at index 2 must have
  // dir/backup/000003.
  const std::string wantBackup = std::string(dir) + "/backup/" + serial(static_cast<int>(index + 1));
  if (op.Backup != wantBackup) return base::Errorf("operation %d has backup %q", index + 1, op.Backup);
  if (op.Kind == opKind::Place) {
    // The staged number need not match the position, since nextStaged counts on its own.
    if (!isSerialPath(op.Staged, std::string(dir) + "/new/")) {
      return base::Errorf("operation %d has staged copy %q", index + 1, op.Staged);
    }
  } else if (!op.Staged.empty() || op.HasCreated) {
    return base::Errorf("remove operation %d has place fields", index + 1);
  }
  for (const std::string& c : op.Created) {
    if (base::Error e = checkJournalRel(c)) return base::Errorf("operation %d: created folder: %w", index + 1, e);
    // The added slash demands a real parent: "Games" fits "Games/N/a.dat", while "Gam" and the
    // path itself do not.
    if (!op.Rel.starts_with(c + "/")) {
      return base::Errorf("operation %d: created folder %q is not above %q", index + 1, c, op.Rel);
    }
  }
  return {};
}

}  // namespace

base::Result<journal> decodeJournal(std::string_view dir, std::string_view text) {
  journal j;
  // Each operation's kind as written, checked with the rest of the operation
  // once the whole text has parsed.
  std::vector<std::string> kinds;
  // Both parse and get throw, on bad syntax and on a value of the wrong type, and the handler
  // turns either into a "corrupt journal" error.
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    if (!doc.is_object()) return base::Fail(corrupt(dir, base::Error::New("not a JSON object")));
    // The state's text is not checked here. Callers compare it, as Begin does with StateCommitted.
    if (auto it = doc.find("state"); it != doc.end() && !it->is_null()) j.State = it->get<std::string>();
    if (auto it = doc.find("ops"); it != doc.end() && !it->is_null()) {
      if (!it->is_array()) return base::Fail(corrupt(dir, base::Error::New("\"ops\" is not an array")));
      for (const auto& o : *it) {
        if (!o.is_object()) return base::Fail(corrupt(dir, base::Error::New("an operation is not an object")));
        journalOp op;
        auto str = [&](const char* key, std::string& out) {
          // A missing or null key leaves the target as it was, so required fields stay empty and
          // are refused later by checkOp.
          if (auto f = o.find(key); f != o.end() && !f->is_null()) out = f->get<std::string>();
        };
        std::string kind;
        str("kind", kind);
        // Remove only holds the place of an unknown kind. The loop after parsing refuses such an
        // operation through kinds, which has one element per operation in the same order.
        op.Kind = opKindOf(kind).value_or(opKind::Remove);
        kinds.push_back(std::move(kind));
        str("rel", op.Rel);
        str("staged", op.Staged);
        str("backup", op.Backup);
        if (auto f = o.find("existed"); f != o.end() && !f->is_null()) op.Existed = f->get<bool>();
        if (auto f = o.find("created"); f != o.end() && !f->is_null()) {
          op.Created = f->get<std::vector<std::string>>();
          op.HasCreated = true;
        }
        j.Ops.push_back(std::move(op));
      }
    }
  } catch (const std::exception& e) {
    return base::Fail(corrupt(dir, base::Error::New(e.what())));
  }
  for (size_t i = 0; i < j.Ops.size(); ++i) {
    if (!opKindOf(kinds[i])) return base::Fail(corrupt(dir, base::Errorf("operation %d has kind %q", i + 1, kinds[i])));
    if (base::Error e = checkOp(dir, j.Ops[i], i)) return base::Fail(corrupt(dir, e));
  }
  return j;
}

base::Error writeSynced(const platform::Root& root, const platform::Seams& seams, std::string_view path,
                        std::string_view bytes) {
  step(seams, "write %s", path);
  auto f = root.Create(path);
  if (!f) return reduce(f.error());
  base::Error err = f->Write(bytes);
  if (!err) {
    step(seams, "flush %s", path);
    err = f->Sync();
  }
  // Close runs even after a failed write or flush, and its error counts only when no earlier one
  // exists.
  base::Error cerr = f->Close();
  return reduce(err ? err : cerr);
}

base::Error writeJournal(const platform::Root& root, const platform::Seams& seams, std::string_view dir,
                         const journal& j, bool* replaced, std::string* ops) {
  // Becomes true right after the rename. A caller can thus tell a failure that left the old
  // journal from a failed folder flush, after which the new one is already in place.
  if (replaced) *replaced = false;
  std::string own;
  if (!ops) ops = &own;
  // Empty means not encoded yet, since even an empty list encodes as "[]". A caller that passes
  // the same string again saves the encoding, but must not have changed j.Ops in between.
  if (ops->empty()) {
    auto encoded = encodeOps(j.Ops);
    if (!encoded) return base::Errorf("write transaction journal: %w", encoded.error());
    *ops = std::move(*encoded);
  }
  auto text = journalText(j.State, *ops);
  if (!text) return base::Errorf("write transaction journal: %w", text.error());
  // Lies in the same folder as the journal, so the rename stays within it and the one folder flush
  // below covers it.
  const std::string tmp = std::string(dir) + "/journal.json.tmp";
  const std::string final = std::string(dir) + "/journal.json";
  if (base::Error e = writeSynced(root, seams, tmp, *text)) return base::Errorf("write transaction journal: %w", e);
  // The rename replaces the old journal in one step: a crash leaves either
  // the old state or the new one, never a half-written journal.
  step(seams, "rename %s %s", tmp, final);
  if (base::Error e = renameIn(root, seams, tmp, final)) return base::Errorf("write transaction journal: %w", reduce(e));
  if (replaced) *replaced = true;
  // Without this flush a power loss could bring back the old state after
  // the files that the new one allows us to delete are gone.
  step(seams, "flush %s", dir);
  if (base::Error e = root.SyncDir(dir)) return base::Errorf("write transaction journal: %w", reduce(e));
  return {};
}

base::Result<journal> readJournal(const platform::Root& root, std::string_view dir) {
  const std::string path = std::string(dir) + "/journal.json";
  auto text = root.ReadFile(path, UINT64_MAX);
  // Passed on unreduced, so a missing journal can be recognised by ErrNotExist, apart from a
  // corrupt one.
  if (!text) return base::Fail(text.error());
  return decodeJournal(dir, *text);
}

base::Error discardTxn(const platform::Root& root, const platform::Seams& seams, std::string_view dir) {
  // The journal goes first: a crash during the deletion then leaves a folder
  // without journal, which recovery deletes as unfinished staging.
  step(seams, "remove %s/journal.json", dir);
  // A missing journal is no failure: a transaction that is aborted while staging has none. Any
  // other error stops here, before the folder's contents are touched.
  if (base::Error e = root.Remove(std::string(dir) + "/journal.json"); e && !e.Is(platform::ErrNotExist)) {
    return reduce(e);
  }
  step(seams, "remove %s", dir);
  return reduce(root.RemoveAll(dir));
}

namespace {

// The Marblewick folder's own folders: without Launcher and Data a folder
// with no records left is no longer found as a Marblewick folder.
bool ownTopFolder(std::string_view name) {
  for (std::string_view own : {"Launcher", "Data", "Components", "Manager", "Logs", "Temp"}) {
    if (base::EqualFoldASCII(name, own)) return true;
  }
  return false;
}

}  // namespace

// Deletes the folders above path that have become empty, from the innermost up. For
// "Launcher/old/lib/a.dll" it tries "Launcher/old/lib", then "Launcher/old", and stops at
// "Launcher". The path itself is not looked at.
void prune(const platform::Root& root, const platform::Seams& seams, std::string_view path) {
  std::string dir = parentOf(path);
  while (!dir.empty()) {
    const size_t slash = dir.rfind('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(dir) : std::string_view(dir).substr(slash + 1);
    // Stops at this name at any depth, while the other own folders are kept only at the top level.
    if (base::EqualFoldASCII(name, "Components")) return;
    if (slash == std::string::npos && ownTopFolder(name)) return;
    auto info = root.Lstat(dir);
    if (!info || !info->IsDir()) return;
    step(seams, "remove %s", dir);
    // A folder that still holds something cannot be removed, and that failure is the normal end of
    // the walk, so it is not reported.
    if (root.Remove(dir)) return;
    dir = parentOf(dir);
  }
}

void finishCommitted(const platform::Root& root, const platform::Seams& seams, std::string_view dir,
                     const journal& j, const base::Logger& log) {
  for (const journalOp& op : j.Ops) {
    // A backup proves that the commit moved a file away, so only then may its parents go. This has
    // to run before the backup folder is deleted below.
    if (op.Kind == opKind::Remove && root.Lstat(op.Backup)) prune(root, seams, op.Rel);
  }
  step(seams, "remove %s/new", dir);
  base::Error e1 = reduce(root.RemoveAll(std::string(dir) + "/new"));
  step(seams, "remove %s/backup", dir);
  base::Error e2 = reduce(root.RemoveAll(std::string(dir) + "/backup"));
  // Both deletions are tried, but the journal goes only if both succeeded. Otherwise it stays,
  // still marked committed, and the next Begin repeats the clean-up.
  base::Error err = base::Join({e1, e2});
  if (!err) err = discardTxn(root, seams, dir);
  if (err) {
    log.Warn("update applied, but some leftovers could not be deleted; will retry next time",
             {{"dir", std::string(dir)}, {"err", err}});
  }
}

// ---- Begin and Abort ----

namespace {

base::Result<std::string> newTxnName() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // UTC keeps names in order of start time across time zones and clock changes for summer. The
  // random part separates transactions begun in the same second.
  gmtime_r(&now, &tm);
  uint8_t rnd[4];
  if (base::Error e = platform::RandomBytes(rnd, sizeof rnd)) return base::Fail(e);
  return base::Sprintf("%04d%02d%02dT%02d%02d%02d-%02x%02x%02x%02x", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, rnd[0], rnd[1], rnd[2], rnd[3]);
}

}  // namespace

base::Result<std::unique_ptr<Tx>> Begin(const std::string& folder, base::Logger log, bool replace,
                                        platform::Seams seams) {
  auto root = platform::Root::Open(folder);
  if (!root) return base::Fail(base::Errorf("open Marblewick folder: %w", root.error()));

  auto entries = root->List(TxnRoot);
  // A missing folder just means that no transaction is left over.
  if (!entries && !entries.error().Is(platform::ErrNotExist)) {
    return base::Fail(base::Errorf("read %s: %w", TxnRoot, reduce(entries.error())));
  }
  if (entries) {
    for (const platform::DirEntry& ent : *entries) {
      const std::string dir = std::string(TxnRoot) + "/" + ent.name;
      if (ent.type == platform::FileType::Directory) {
        auto j = readJournal(*root, dir);
        // A journal that is missing, corrupt or in any other state falls through to the refusal,
        // as does a loose file.
        if (j && j->State == StateCommitted) {
          finishCommitted(*root, seams, dir, *j, log);
          continue;
        }
      }
      log.Warn("found an interrupted transaction", {{"dir", dir}});
      return base::Fail(base::Error(ErrNeedsRecovery));
    }
  }

  auto name = newTxnName();
  if (!name) return base::Fail(base::Errorf("create %s: %w", TxnRoot, name.error()));
  const std::string dir = std::string(TxnRoot) + "/" + *name;
  step(seams, "mkdir %s", dir);
  // The folder itself is created exclusively, so two transactions never share one.
  base::Error err = root->MkdirAll(TxnRoot);
  if (!err) err = root->Mkdir(dir);
  if (!err) err = root->Mkdir(dir + "/new");
  if (!err) {
    step(seams, "mkdir %s/backup", dir);
    err = root->Mkdir(dir + "/backup");
  }
  if (err) return base::Fail(base::Errorf("create %s: %w", TxnRoot, reduce(err)));

  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Tx> tx(new Tx());
  tx->root_ = std::move(*root);
  tx->dir_ = dir;
  tx->log_ = std::move(log);
  tx->replace_ = replace;
  tx->seams_ = std::move(seams);
  return tx;
}

Tx::~Tx() { Abort(); }

void Tx::Abort() {
  if (done_) return;
  // Set first, so the destructor's later call returns at once.
  done_ = true;
  // Needs root_, so it must run before close replaces it.
  discard();
  close();
}

void Tx::discard() {
  if (base::Error e = discardTxn(root_, seams_, dir_)) {
    log_.Warn("could not delete staging dir; it will be deleted at next start", {{"dir", dir_}, {"err", e}});
  }
}

void Tx::close() {
  // Both members become empty values, so nothing may use root_ after this.
  kept_ = {};
  root_ = platform::Root();
}

// Counts up before use, so the first copy is 000001 and no number is given out twice in one
// transaction.
std::string Tx::nextStaged() { return dir_ + "/new/" + serial(++seq_); }

base::Error Tx::Remove(std::string_view rel) {
  if (done_) return ErrDone;
  // Only queued: nothing changes on disk here, and the path is neither checked nor compared with
  // earlier ones.
  removes_.emplace_back(rel);
  return {};
}

}  // namespace mw::txn
