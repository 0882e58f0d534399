// What the files of package txn share: the journal, staged copies, the folder
// helpers and the calls through the seams. Not for other packages.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/format.hpp"
#include "base/logger.hpp"
#include "platform/fs.hpp"
#include "platform/seams.hpp"
#include "txn/txn.hpp"

namespace mw::txn {

// What one journal operation does to its target. The journal spells it
// "remove" or "place"; only its encoder and decoder see those words.
enum class opKind { Remove, Place };

// "remove" or "place".
std::string_view opKindText(opKind k);

struct journalOp {
  opKind Kind = opKind::Remove;
  std::string Rel;     // target path
  std::string Staged;  // staged copy (Place only)
  std::string Backup;  // <dir>/backup/<6-digit position>
  bool Existed = false;
  // Folders above Rel that did not exist when the journal was built and that
  // placing this file creates, outermost first. A rollback removes exactly
  // these (when empty), so folders that were there before survive it.
  // Journals without the key fall back to pruning emptied folders.
  std::vector<std::string> Created;
  bool HasCreated = false;
};

struct journal {
  std::string State;  // "committing" or "committed"
  std::vector<journalOp> Ops;
};

struct stagedFile {
  std::string rel;
  std::string staged;  // <dir>/new/<6-digit serial>
  std::string source;  // archive's base name, or "StageFile"
  bool meta = false;
};

inline constexpr std::string_view StateCommitting = "committing";
inline constexpr std::string_view StateCommitted = "committed";

// Tells the Step seam, when one is set, which step comes next (formatted
// only then).
template <class... A>
void step(const platform::Seams& seams, std::string_view fmt, const A&... args) {
  if (seams.Step) seams.Step(base::Sprintf(fmt, args...));
}

// A rename within the root, replacing a file at the target; the Rename
// seam's error, when it gives one, in its place.
base::Error renameIn(const platform::Root& root, const platform::Seams& seams, std::string_view from,
                     std::string_view to);
// The same with a move that never replaces: ErrExist when anything is at to.
base::Error renameNewIn(const platform::Root& root, const platform::Seams& seams, std::string_view from,
                        std::string_view to);

// A file-system error reduced to its cause ("No such file or directory"),
// keeping its kind and errno so Is() and IsInUse still work on it.
base::Error reduce(const base::Error& err);

// Six digits, zero-padded.
std::string serial(int n);

std::string parentOf(std::string_view rel);  // "" for a name at the top

// Journal text, compact, keys in their fixed order.
base::Result<std::string> encodeJournal(const journal& j);
// Decodes and checks a journal of the transaction folder dir: every path must
// be one the commit could have written, or the journal counts as corrupt.
base::Result<journal> decodeJournal(std::string_view dir, std::string_view text);

// The helpers below that change the disk take the transaction's seams
// beside its root.
base::Error writeSynced(const platform::Root& root, const platform::Seams& seams, std::string_view path,
                        std::string_view bytes);
// *replaced (when given) tells whether the new journal took the old one's
// place, even when a later step failed. *ops (when given) keeps the encoded
// operations between the writes of one commit, which change only the state:
// filled when empty, else taken as the encoding of j.Ops.
base::Error writeJournal(const platform::Root& root, const platform::Seams& seams, std::string_view dir,
                         const journal& j, bool* replaced = nullptr, std::string* ops = nullptr);
base::Result<journal> readJournal(const platform::Root& root, std::string_view dir);
base::Error discardTxn(const platform::Root& root, const platform::Seams& seams, std::string_view dir);
void finishCommitted(const platform::Root& root, const platform::Seams& seams, std::string_view dir,
                     const journal& j, const base::Logger& log);
void prune(const platform::Root& root, const platform::Seams& seams, std::string_view path);

// Whether a journal's "rel" may be touched: a clean path outside
// Components/.mwcm.
base::Error checkJournalRel(std::string_view rel);

// How long a rename that finds its file in use waits: a quick series of
// retries, 50 ms growing to 500 ms (2.75 s in all); then, in a commit, a
// second before the next series each time giveUp says to go on.
inline constexpr std::chrono::milliseconds quickRetryDelays[] = {
    std::chrono::milliseconds(50),  std::chrono::milliseconds(100), std::chrono::milliseconds(200),
    std::chrono::milliseconds(400), std::chrono::milliseconds(500), std::chrono::milliseconds(500),
    std::chrono::milliseconds(500), std::chrono::milliseconds(500)};
inline constexpr std::chrono::milliseconds inUseRetryDelay{1000};

// Waits d (through the Wait seam, when one is set); true when ctx ended.
bool waitFor(const platform::Seams& seams, const base::Context& ctx, std::chrono::milliseconds d);

// One series of quick retries of a rename while it fails as "in use".
// Stops early when ctx ends. Returns the last attempt's error.
base::Error renameQuick(const base::Context& ctx, const platform::Root& root, const platform::Seams& seams,
                        std::string_view from, std::string_view to);

base::Error rollback(const platform::Root& root, const platform::Seams& seams, const journal& j,
                     const base::Logger& log);

struct [[nodiscard]] dirResult {
  bool rolledBack = false;
  base::Error err;
};
dirResult recoverDir(const platform::Root& root, const platform::Seams& seams, std::string_view dir,
                     const base::Logger& log);

}  // namespace mw::txn
