// Everything the manager keeps on disk between runs: the two-line mwcm.cfg
// beside the programs, which folder is the Marblewick folder, the component
// records, the offline list copy, the engine's private folder, and the atomic
// write and size-limited read that all of them use.
//
// Folder paths are native paths. Files inside the Marblewick folder are reached
// through platform::Root with "/"-separated relative names, so a planted link
// can never lead a read or a write out of the folder.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "platform/fs.hpp"
#include "platform/seams.hpp"

namespace mw::state {

inline constexpr base::ErrorKind ErrRootNotFound{"Marblewick folder not found"};
inline constexpr base::ErrorKind ErrCorruptRecord{"corrupt component record"};

// The built-in list URL of the stable channel.
inline constexpr std::string_view DefaultSource = "https://repo1.marblewick.example/repository/stable/components.xml";
inline constexpr std::string_view DefaultRootRaw = "..";

inline constexpr std::string_view ConfigFileName = "mwcm.cfg";
// Relative to the Marblewick folder.
inline constexpr std::string_view ComponentsDir = "Components";
inline constexpr std::string_view BackupManifestRel = "Components/components.bak";
inline constexpr std::string_view PrivateDirRel = "Components/.mwcm";

inline constexpr uint64_t ConfigLimit = 1 << 20;           // 1 MiB
inline constexpr uint64_t RecordLimit = 64ull << 20;       // 64 MiB
inline constexpr uint64_t BackupManifestLimit = 4ull << 20;  // 4 MiB

// The settings of mwcm.cfg.
struct Config {
  std::string RootRaw{DefaultRootRaw};  // line 1, as written
  std::string Source{DefaultSource};    // line 2
  bool operator==(const Config&) const = default;
};

// What is installed for one component.
struct Record {
  std::string ID;
  std::string Hash;
  int64_t InstallSize = 0;
  std::vector<std::string> Depends;
  std::vector<std::string> Files;     // cleaned, "/"-separated, in file order
  std::vector<std::string> Warnings;  // one per skipped line
};

// A record that could not be read. Its error form has the text
// "component record %q (%s): %v" and Err as its cause.
struct RecordError {
  std::string ID;
  std::string Path;  // native path of the file
  base::Error Err;

  std::string String() const;
  base::Error AsError() const;
};

// The start of a record's first line, read without loading the whole file.
struct RecordHead {
  std::string Word;    // the first word, after a UTF-8 byte-order mark; at most keep bytes of it
  bool Blank = false;  // a blank ends the word (no blank: the line holds one word at most)
};

// Result of ReadRecords.
struct RecordSet {
  std::map<std::string, Record> Records;  // by ID
  // Broken records in name order. When the Components folder cannot be listed
  // at all, this is one entry with an empty ID whose Err is
  // "listing component records: %w".
  std::vector<RecordError> Errors;
  // Every name in Components in byte order, records or not, as the listing
  // gave them; empty when the folder does not exist, none when it could not
  // be listed.
  std::optional<std::vector<std::string>> Listing;
  // The head of every record file that was read, broken ones too, by its
  // name as listed: what ReadRecordHead would find there, without a second read.
  std::map<std::string, RecordHead, std::less<>> Heads;
};

// Which components may have a record file, decided from one listing of
// Components instead of opening a file for each component. Opening
// Components/<ID> finds a file only when the listing holds a name that the
// file system takes for that ID: the ID itself, or on a file system that
// ignores letter case one that differs in case only. A name outside ASCII
// may match in ways only the file system knows (Unicode folding), so with
// one in the folder every ID counts as possibly there.
class RecordFinder {
 public:
  // listing as in RecordSet. One name that is not there is looked up as
  // well: when that does not fail with "does not exist" (the folder cannot
  // be searched, or is no longer a folder), every ID counts as possibly there.
  RecordFinder(const platform::Root& root, const std::optional<std::vector<std::string>>& listing);
  // False only when opening Components/<id> would fail with "does not exist".
  bool MayExist(std::string_view id) const;

 private:
  // Names compared without regard to ASCII case, as the listing's are.
  struct FoldHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const;
  };
  struct FoldEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  bool all_ = true;
  std::unordered_set<std::string, FoldHash, FoldEq> keys_;  // the listed names
};

// Result of FindRoot.
struct FoundRoot {
  std::string Dir;
  bool Fallback = false;  // the program folder's parent was taken
};

// Reads mwcm.cfg in the program folder; a missing file gives the defaults.
base::Result<Config> LoadConfig(const std::string& programDir);
// Writes mwcm.cfg atomically ("<RootRaw>\r\n<Source>\r\n").
base::Error SaveConfig(const std::string& programDir, const Config& cfg, const platform::Seams& seams = {});

// Turns line 1 into an absolute, cleaned folder path. "\" counts as "/".
std::string ResolveRoot(const std::string& programDir, std::string_view raw);
// Whether a folder is a Marblewick folder. Never fails.
bool IsRoot(const std::string& dir);
// Locates the Marblewick folder: line 1 first, then the program folder's parent.
base::Result<FoundRoot> FindRoot(const std::string& programDir, const std::optional<Config>& cfg);

// Parses one record file; failures wrap ErrCorruptRecord.
base::Result<Record> ParseRecord(std::string_view id, std::string_view bytes);
// Reads the record file of id only as far as the first blank or line end. A
// file that runs past RecordLimit before either is platform::ErrTooLarge.
base::Result<RecordHead> ReadRecordHead(const platform::Root& root, std::string_view id, size_t keep);
// The same head from a record's bytes, with the whole first word.
RecordHead RecordHeadOf(std::string_view bytes);
// The record file format: header, then one "\"-separated path per line, CR LF.
std::string MarshalLegacy(const Record& r);
// Reads every record under Components. Never fails as a whole.
RecordSet ReadRecords(const std::string& rootDir);
RecordSet ReadRecords(const platform::Root& root);

// Creates Components/.mwcm when missing and returns its native path.
base::Result<std::string> PrivateDir(const std::string& rootDir);
base::Result<std::string> PrivateDir(const platform::Root& root);

// Components/components.bak, at most 4 MiB.
base::Result<std::string> ReadBackupManifest(const std::string& rootDir);
base::Result<std::string> ReadBackupManifest(const platform::Root& root);
// Whether Components/components.bak holds exactly these bytes; false when it
// cannot be read. Compared a piece at a time, so no second copy is held.
bool BackupManifestHolds(const std::string& rootDir, std::string_view bytes);
base::Error WriteBackupManifest(const std::string& rootDir, std::string_view bytes,
                                const platform::Seams& seams = {});
base::Error WriteBackupManifest(const platform::Root& root, std::string_view bytes,
                                const platform::Seams& seams = {});

// Temporary file "." + name + ".tmp-<random>" beside the target, written,
// flushed, given its mode and renamed over the target; the temporary file is
// removed on any failure, so the target is either the old or the new file.
// The writes above it pass their seams on to it: the Rename seam is asked
// before the rename, with the temporary file's relative name as from.
base::Error WriteFileAtomic(const std::string& path, std::string_view bytes, uint32_t mode,
                            const platform::Seams& seams = {});
base::Error WriteFileAtomic(const platform::Root& root, std::string_view rel, std::string_view bytes,
                            uint32_t mode, const platform::Seams& seams = {});

// Reads at most limit bytes; "%s is larger than %d bytes" past that. An open
// failure is returned as it is (a missing file stays platform::ErrNotExist).
base::Result<std::string> readLimited(const std::string& path, uint64_t limit);
base::Result<std::string> readLimited(const platform::Root& root, std::string_view rel, uint64_t limit);

}  // namespace mw::state
