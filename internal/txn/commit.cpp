// Committing under the journal, rolling back, and recovering interrupted
// transactions.
#include <optional>
#include <set>

#include "base/format.hpp"
#include "base/scope.hpp"
#include "txn/internal.hpp"
#include "txn/txn.hpp"

namespace mw::txn {

namespace {

constexpr std::string_view inUseAdvice =
    "Close Marblewick and any program using it; if Marblewick is installed under Program Files, run the manager "
    "as administrator.";

// Flushes everything written to the file system that holds dir: one call
// instead of a flush per staged copy and per folder that received a rename.
base::Error flushFileSystem(const platform::Root& root, const platform::Seams& seams, std::string_view dir) {
  auto f = root.OpenRead(dir);
  if (!f) return reduce(f.error());
  step(seams, "flush file system of %s", dir);
  return reduce(f->SyncFileSystem());
}

bool hasEntries(const platform::Root& root, const std::string& dir) {
  auto list = root.List(dir);
  return list && !list->empty();
}

// How many files named in removed (exact spelling) the folder dir holds, or
// -1 when it holds anything else but folders (or cannot be listed).
long removedInside(const platform::Root& root, const std::string& dir, const std::set<std::string>& removed) {
  auto list = root.List(dir);
  if (!list) return -1;
  long n = 0;
  for (const platform::DirEntry& e : *list) {
    const std::string path = dir + "/" + e.name;
    if (e.type != platform::FileType::Directory) {
      if (!removed.contains(path)) return -1;
      ++n;
      continue;
    }
    const long sub = removedInside(root, path, removed);
    if (sub < 0) return -1;
    n += sub;
  }
  return n;
}

}  // namespace

base::Error renameQuick(const base::Context& ctx, const platform::Root& root, const platform::Seams& seams,
                        std::string_view from, std::string_view to) {
  step(seams, "rename %s %s", from, to);
  base::Error err = renameIn(root, seams, from, to);
  for (const auto& d : quickRetryDelays) {
    if (!err || !platform::IsInUse(err) || ctx.Done()) break;
    if (waitFor(seams, ctx, d)) break;
    // A file in use can mean waiting for someone, who may rearrange the
    // folders meanwhile: every retry looks them up afresh.
    root.ForgetDirs("");
    step(seams, "rename %s %s", from, to);
    err = renameIn(root, seams, from, to);
  }
  return err;
}

// ---- Commit ----

base::Result<journal> Tx::prepare() {
  journal j;
  j.State = std::string(StateCommitting);
  int pos = 0;
  auto nextBackup = [&] { return dir_ + "/backup/" + serial(++pos); };
  auto refuse = [](std::string_view rel, const base::Error& e) {
    return base::Fail(base::Errorf("%w: refusing to change %q: %w", ErrUnsafeEntry, rel, e));
  };

  // What this change removes may stand where a new file or folder goes: the
  // removals come first and move it into the backup.
  std::set<std::string> removed;
  for (const std::string& rel : removes_) {
    if (places_.contains(base::ToLowerASCII(rel))) continue;
    if (base::Error e = checkJournalRel(rel)) return refuse(rel, e);
    j.Ops.push_back(journalOp{opKind::Remove, rel, "", nextBackup(), false, {}, false});
    removed.insert(rel);
  }
  foldersAside_.clear();
  std::set<std::string> filesAside;  // removed files that a new folder replaces

  std::set<std::string> checked;  // folders looked at, lower-cased
  // Folders looked at for "created", in their exact spelling: the file system
  // may keep "Data" and "data" apart although keys are compared without case.
  std::set<std::string> known;
  std::set<std::string> missing;  // of those, the ones not there
  for (const bool meta : {false, true}) {
    for (const auto& sf : files_) {
      if (sf->meta != meta) continue;
      auto holder = places_.find(base::ToLowerASCII(sf->rel));
      if (holder == places_.end() || holder->second != sf) continue;
      if (base::Error e = checkJournalRel(sf->rel)) return refuse(sf->rel, e);
      if (auto st = root_.Lstat(sf->staged); !st) {
        return base::Fail(base::Errorf(
            "the prepared copy of %s (from %s) has disappeared, perhaps quarantined by an antivirus program; "
            "nothing was changed, try again: %w",
            sf->rel, sf->source, reduce(st.error())));
      }
      // Nothing is below a folder found missing: no need to look.
      std::optional<platform::FileInfo> here;
      if (!missing.contains(parentOf(sf->rel))) {
        if (auto st = root_.Lstat(sf->rel)) here = *st;
      }
      if (here && here->IsDir()) {
        // A folder of this change's own files: once the removals have
        // emptied it, it goes into this operation's backup as a file would.
        if (removedInside(root_, sf->rel, removed) <= 0) {
          return base::Fail(base::Errorf(
              "%w: cannot install file %s because a folder with that name exists; move it away and try again",
              ErrPathConflict, sf->rel));
        }
        foldersAside_.insert(sf->rel);
      }
      for (std::string d = parentOf(sf->rel); !d.empty(); d = parentOf(d)) {
        if (!checked.insert(base::ToLowerASCII(d)).second) break;
        auto st = root_.Lstat(d);
        if (st && !st->IsDir()) {
          if (!removed.contains(d)) {
            return base::Fail(base::Errorf("%w: cannot install %s because %s is a file; move it away and try again",
                                           ErrPathConflict, sf->rel, d));
          }
          filesAside.insert(d);
          break;  // a file has folders above it
        }
      }
      // A folder seen before either exists or an earlier operation makes it,
      // and so do the folders above it. One at or below a removed file is
      // made by this change too, so a rollback takes it away again before the
      // file comes back.
      auto replacesFile = [&](std::string d) {
        for (; !d.empty(); d = parentOf(d)) {
          if (filesAside.contains(d)) return true;
        }
        return false;
      };
      std::vector<std::string> created;
      for (std::string d = parentOf(sf->rel); !d.empty(); d = parentOf(d)) {
        if (!known.insert(d).second) break;
        const bool absent = root_.NotExist(d);
        if (!absent && !replacesFile(d)) break;
        if (absent) missing.insert(d);
        created.insert(created.begin(), d);
      }
      j.Ops.push_back(journalOp{opKind::Place, sf->rel, sf->staged, nextBackup(), here.has_value(), created, true});
    }
  }
  return j;
}

base::Error Tx::move(const base::Context& ctx, const std::string& from, const std::string& to,
                     const std::string& shown, const GiveUpFunc& giveUp) {
  for (;;) {
    base::Error err = renameQuick(ctx, root_, seams_, from, to);
    if (!err) return {};
    const base::Error cause = reduce(err);
    if (!platform::IsInUse(cause)) return base::Errorf("move %s: %w", shown, cause);
    base::Error e = base::Errorf("cannot replace %s: %w (%w). %s", shown, ErrInUse, cause, inUseAdvice);
    if (!giveUp || giveUp(shown, cause)) return e;
    if (waitFor(seams_, ctx, inUseRetryDelay)) return base::Errorf("%w: %w", e, ctx.Err());
    root_.ForgetDirs("");
  }
}

base::Error Tx::makeFolders(const journalOp& op) {
  for (const std::string& d : op.Created) {
    step(seams_, "mkdir %s", d);
    if (base::Error e = root_.Mkdir(d); e && !e.Is(platform::ErrExist)) {
      return base::Errorf("create folder for %s: %w", op.Rel, reduce(e));
    }
  }
  if (const std::string parent = parentOf(op.Rel); !parent.empty()) {
    if (base::Error e = root_.MkdirAll(parent)) return base::Errorf("create folder for %s: %w", op.Rel, reduce(e));
  }
  return {};
}

base::Error Tx::apply(const base::Context& ctx, journal& j, size_t index, const GiveUpFunc& giveUp) {
  const journalOp& op = j.Ops[index];
  if (op.Kind == opKind::Place && !op.Existed && !makeFolders(op)) {
    // Nothing was there when the journal was built: the copy goes in by a
    // move that never replaces, without looking first. Whatever came
    // meanwhile, even a folder, makes it fail, and the way below sees to it.
    step(seams_, "rename %s %s", op.Staged, op.Rel);
    if (!renameNewIn(root_, seams_, op.Staged, op.Rel)) return {};
  }
  auto info = root_.Lstat(op.Rel);
  if (info && info->IsDir() && op.Kind == opKind::Remove) {
    log_.Warn("not removing a folder listed as a file", {{"path", op.Rel}});
    return {};
  }
  if (info && info->IsDir() && !(foldersAside_.contains(op.Rel) && removedInside(root_, op.Rel, {}) == 0)) {
    // A folder that an earlier operation of this change made or filled (a
    // target "a" after a target "a/b"): backing it up would lose what is in it.
    return base::Errorf(
        "%w: cannot install file %s because a folder with that name exists; move it away and try again",
        ErrPathConflict, op.Rel);
  }
  if (info || platform::IsInUse(info.error())) {
    TRY(move(ctx, op.Rel, op.Backup, op.Rel, giveUp));
  } else if (!info.error().Is(platform::ErrNotExist)) {
    return base::Errorf("check %s: %w", op.Rel, reduce(info.error()));
  }
  if (op.Kind == opKind::Remove) return {};
  TRY(makeFolders(op));
  return move(ctx, op.Staged, op.Rel, op.Rel, giveUp);
}

base::Error Tx::fail(journal& j, base::Error err) {
  // The undo looks every folder up afresh.
  kept_ = {};
  if (base::Error rb = rollback(root_, seams_, j, log_); rb) {
    return base::Join({err, base::Errorf("%w: %w (it will be retried at next start)", ErrUndoFailed, rb)});
  }
  discard();
  return base::Errorf("%w (no changes were made)", err);
}

base::Error Tx::Commit(const base::Context& ctx, GiveUpFunc giveUp) {
  if (done_) return ErrDone;
  done_ = true;
  base::Defer closeRoot([this] { close(); });
  kept_ = root_.KeepDirs();

  auto j = prepare();
  if (!j) {
    discard();
    return j.error();
  }
  if (j->Ops.empty()) {
    discard();
    return {};
  }
  if (base::Error e = ctx.Err()) {
    discard();
    return e;
  }
  // The staged copies must be on disk before the journal allows them to
  // replace anything: after a power loss a "committed" journal could
  // otherwise point at empty files whose originals are already deleted.
  if (base::Error e = flushFileSystem(root_, seams_, dir_ + "/new")) {
    discard();
    return base::Errorf("write transaction journal: %w", e);
  }
  std::string ops;  // encoded once: the later writes change only the state
  if (base::Error e = writeJournal(root_, seams_, dir_, *j, nullptr, &ops)) {
    discard();
    return e;
  }

  for (size_t i = 0; i < j->Ops.size(); ++i) {
    if (base::Error e = apply(ctx, *j, i, giveUp)) return fail(*j, e);
  }

  // The renames must be on disk before the journal says "committed", which
  // lets the clean-up delete the backups.
  if (base::Error e = flushFileSystem(root_, seams_, dir_)) return fail(*j, base::Errorf("flush the moved files: %w", e));
  j->State = std::string(StateCommitted);
  bool replaced = false;
  if (base::Error e = writeJournal(root_, seams_, dir_, *j, &replaced, &ops)) {
    j->State = std::string(StateCommitting);
    if (replaced) {
      // The "committed" journal is in place but may not be on disk. Rolling
      // back under it would let a crash make recovery "finish" a half-undone
      // change, so it must say "committing" again first; failing that, the
      // folder is left for recovery, which either finishes or undoes it.
      if (base::Error e2 = writeJournal(root_, seams_, dir_, *j, nullptr, &ops)) {
        return base::Join({e, base::Errorf("%w: %w (it will be retried at next start)", ErrUndoFailed, e2)});
      }
    }
    return fail(*j, e);
  }
  finishCommitted(root_, seams_, dir_, *j, log_);
  return {};
}

// ---- rollback ----

namespace {

base::Error undoOp(const platform::Root& root, const platform::Seams& seams, const journalOp& op) {
  const base::Context bg = base::Context::Background();
  auto gone = [&](const std::string& p) { return root.NotExist(p); };
  // Only a file can be what a placement put there: a folder (or a link)
  // standing there now is someone else's, and moving it into the transaction
  // folder would delete it with that folder.
  auto placedFile = [&](const std::string& p) {
    auto st = root.Lstat(p);
    return st && st->IsRegular();
  };
  bool relFree = false;
  if (op.Kind == opKind::Place && placedFile(op.Rel) && gone(op.Staged) && (!op.Existed || !gone(op.Backup))) {
    if (base::Error e = renameQuick(bg, root, seams, op.Rel, op.Staged)) {
      return base::Errorf("undo install of %s: %w", op.Rel, reduce(e));
    }
    relFree = true;
  }
  if (gone(op.Backup)) return {};
  if (!relFree && !gone(op.Rel)) {
    return base::Errorf("cannot restore %s: something else was created there; the original is in %s", op.Rel,
                        op.Backup);
  }
  base::Error e = renameQuick(bg, root, seams, op.Backup, op.Rel);
  if (e && e.Is(platform::ErrNotExist) && !gone(op.Backup)) {
    // The folder that held the file is gone (pruned by an older journal's
    // rollback): bring it back and try again.
    const std::string parent = parentOf(op.Rel);
    if (!parent.empty() && !root.MkdirAll(parent)) e = renameQuick(bg, root, seams, op.Backup, op.Rel);
  }
  if (e) return base::Errorf("restore %s: %w", op.Rel, reduce(e));
  return {};
}

}  // namespace

base::Error rollback(const platform::Root& root, const platform::Seams& seams, const journal& j,
                     const base::Logger& log) {
  std::vector<base::Error> errs;
  for (size_t i = j.Ops.size(); i-- > 0;) {
    const journalOp& op = j.Ops[i];
    if (base::Error e = undoOp(root, seams, op)) {
      log.Error("rollback", {{"path", op.Rel}, {"err", e}});
      errs.push_back(e);
      continue;
    }
    if (op.Kind != opKind::Place) continue;
    if (op.HasCreated) {
      for (size_t k = op.Created.size(); k-- > 0;) {
        auto st = root.Lstat(op.Created[k]);
        if (!st || !st->IsDir()) continue;
        step(seams, "remove %s", op.Created[k]);
        (void)root.Remove(op.Created[k]);  // fails while not empty; that is fine
      }
    } else if (!op.Existed) {
      prune(root, seams, op.Rel);
    }
  }
  return base::Join(errs);
}

// ---- recovery ----

dirResult recoverDir(const platform::Root& root, const platform::Seams& seams, std::string_view dirView,
                     const base::Logger& log) {
  const std::string dir(dirView);
  const std::string backup = dir + "/backup";
  auto j = readJournal(root, dir);
  if (!j) {
    // Backups without a usable journal are the only copies of the old
    // files: never delete them.
    if (hasEntries(root, backup)) {
      return {false,
              base::Errorf("%w: %w; the original files are kept in %s", ErrUndoFailed, reduce(j.error()), backup)};
    }
    if (j.error().Is(platform::ErrNotExist)) {
      log.Info("deleting unfinished staging of an interrupted update", {{"dir", dir}});
      step(seams, "remove %s", dir);
      return {false, reduce(root.RemoveAll(dir))};
    }
    log.Warn("deleting transaction dir with unreadable journal (no backups in it)", {{"dir", dir}, {"err", j.error()}});
    return {false, discardTxn(root, seams, dir)};
  }
  if (j->State == StateCommitted) {
    log.Info("finishing cleanup of a completed update", {{"dir", dir}});
    finishCommitted(root, seams, dir, *j, log);
    return {false, {}};
  }
  log.Warn("rolling back an interrupted update", {{"dir", dir}, {"ops", j->Ops.size()}});
  if (base::Error e = rollback(root, seams, *j, log)) {
    return {true, base::Errorf("%w: %w", ErrUndoFailed, e)};
  }
  return {true, discardTxn(root, seams, dir)};
}

RecoverResult Recover(const std::string& folder, base::Logger log, const platform::Seams& seams) {
  auto root = platform::Root::Open(folder);
  if (!root) return {false, base::Errorf("open Marblewick folder: %w", root.error())};
  auto entries = root->List(TxnRoot);
  if (!entries) {
    if (entries.error().Is(platform::ErrNotExist)) return {false, {}};
    return {false, base::Errorf("read %s: %w", TxnRoot, reduce(entries.error()))};
  }
  RecoverResult res;
  std::vector<base::Error> errs;
  for (const platform::DirEntry& ent : *entries) {
    const std::string path = std::string(TxnRoot) + "/" + ent.name;
    if (ent.type == platform::FileType::Directory) {
      dirResult r = recoverDir(*root, seams, path, log);
      res.rolledBack = res.rolledBack || r.rolledBack;
      if (r.err) errs.push_back(r.err);
    } else {
      step(seams, "remove %s", path);
      (void)root->Remove(path);  // a stray file; should it stay, Begin reports it
    }
  }
  res.err = base::Join(errs);
  return res;
}

}  // namespace mw::txn
