// Package txn changes the Marblewick folder as one transaction: a change is
// staged into a private folder under Components/.mwcm/txn, then committed under
// a journal, and an interrupted change is finished or rolled back by Recover
// before the next one starts. A change is complete or absent, whatever happens.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "platform/fs.hpp"
#include "platform/seams.hpp"

namespace mw::txn {

inline constexpr base::ErrorKind ErrNeedsRecovery{"an interrupted update needs to be recovered first"};
inline constexpr base::ErrorKind ErrDone{"txn: transaction already committed or aborted"};
inline constexpr base::ErrorKind ErrUnsafeEntry{"unsafe archive entry"};
// Payload of the ErrUnsafeEntry refusal of an entry below Components/: the
// target path, so the engine can name it in its write-policy message.
struct ReservedEntry {
  std::string path;
};
inline constexpr base::ErrorKind ErrPathConflict{"path conflict"};
inline constexpr base::ErrorKind ErrTooLarge{"archive exceeds size limits"};
inline constexpr base::ErrorKind ErrInUse{"file is in use or not writable"};
inline constexpr base::ErrorKind ErrUndoFailed{"could not undo the partial update"};

// The zip reader's two recognisable failures: a CRC-32 mismatch of an entry,
// and a damaged archive (bad structure, truncation, overlapping entries, an
// entry that unpacks to more or fewer bytes than it declares). A caller that
// sees either may delete the archive from its download cache.
inline constexpr base::ErrorKind ErrZipChecksum{"zip: checksum error"};
inline constexpr base::ErrorKind ErrZipFormat{"zip: not a valid zip file"};

// Where the transaction folders live, relative to the Marblewick folder.
inline constexpr std::string_view TxnRoot = "Components/.mwcm/txn";

// Asked when a file that the commit must move stays in use: true gives up.
using GiveUpFunc = std::function<bool(const std::string& path, const base::Error& cause)>;

// Accepts a non-empty path that equals what manifest::CleanRelPath makes of it.
base::Error CheckPath(std::string_view path);

struct journal;
struct journalOp;
struct stagedFile;
struct stageJob;
struct archiveSource;
struct zipEntry;
class zipReader;

class Tx;

// Opens a new transaction on the Marblewick folder. Fails with ErrNeedsRecovery
// when an unfinished transaction is still there. The transaction keeps the
// seams (Step, Rename, Wait) for all it does.
base::Result<std::unique_ptr<Tx>> Begin(const std::string& folder, base::Logger log, bool replace,
                                        platform::Seams seams = {});

struct [[nodiscard]] RecoverResult {
  bool rolledBack = false;
  base::Error err;
};
// Finishes every committed transaction and rolls back every other one left in
// the folder. rolledBack is true when at least one rollback ran (also a failed
// one). The seams (Step, Rename) are Begin's.
RecoverResult Recover(const std::string& folder, base::Logger log, const platform::Seams& seams = {});

// The handle of one open transaction; used by one task at a time. Destroying
// a Tx that is neither committed nor aborted aborts it.
class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // Checks and extracts the regular files of a zip archive (a native path)
  // into dest (a folder relative to the Marblewick folder, may be empty).
  // limit < 1 means no limit on the total unpacked size. Returns the target
  // paths in entry order.
  base::Result<std::vector<std::string>> StageArchive(const base::Context& ctx, const std::string& archive,
                                                      std::string_view dest, int64_t limit);
  // Stages bytes as a whole file (component records). rel must be clean.
  base::Error StageFile(std::string_view rel, std::string_view bytes);
  // Drops a staged archive file; false when none holds rel or it was staged whole.
  bool Unstage(std::string_view rel);
  // Queues rel for removal at commit, taken as given.
  base::Error Remove(std::string_view rel);
  // Applies the staged change under a journal; rolls it back on failure.
  base::Error Commit(const base::Context& ctx, GiveUpFunc giveUp);
  // Ends an uncommitted transaction and deletes its folder; nothing once done.
  void Abort();

  // The transaction folder, e.g. Components/.mwcm/txn/20250114T093005-9f31a4d6.
  const std::string& Dir() const { return dir_; }
  bool Done() const { return done_; }

 private:
  friend base::Result<std::unique_ptr<Tx>> Begin(const std::string&, base::Logger, bool, platform::Seams);
  Tx() = default;

  std::string nextStaged();
  // StageArchive's steps: every entry checked and given its staged copy, the
  // copies extracted, then taken into the transaction (a later archive's copy
  // in place of an earlier one's).
  base::Result<std::vector<stageJob>> checkEntries(const std::vector<zipEntry>& entries, const std::string& dest,
                                                   const std::string& name, int64_t limit);
  base::Error extractEntries(const base::Context& ctx, const archiveSource& src, zipReader& first,
                             const std::vector<stageJob>& jobs);
  std::vector<std::string> registerStaged(const std::vector<stageJob>& jobs, const std::string& name);
  base::Result<journal> prepare();
  base::Error apply(const base::Context& ctx, journal& j, size_t index, const GiveUpFunc& giveUp);
  base::Error makeFolders(const journalOp& op);
  base::Error move(const base::Context& ctx, const std::string& from, const std::string& to,
                   const std::string& shown, const GiveUpFunc& giveUp);
  base::Error fail(journal& j, base::Error err);
  void discard();
  void close();

  platform::Root root_;
  // The folders the commit works in, kept open from its start until it ends
  // or starts to roll back.
  platform::Root::KeptDirs kept_;
  std::string dir_;
  base::Logger log_;
  bool replace_ = false;
  std::vector<std::shared_ptr<stagedFile>> files_;
  std::map<std::string, std::shared_ptr<stagedFile>> places_;
  std::vector<std::string> removes_;
  // Folders in the way of a new file that hold nothing but files this change
  // removes: the commit may move them aside (set by prepare).
  std::set<std::string> foldersAside_;
  int seq_ = 0;
  bool done_ = false;
  platform::Seams seams_;
};

}  // namespace mw::txn
