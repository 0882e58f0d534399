// The engine facade: one opened Marblewick folder, the folder lock, the loaded
// component list with the installed records, and the execute pipeline that
// applies a plan. This is the one header the two programs include.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/format.hpp"
#include "base/logger.hpp"
#include "fetch/fetch.hpp"
#include "manifest/manifest.hpp"
#include "plan/plan.hpp"
#include "platform/fs.hpp"
#include "platform/lock.hpp"
#include "platform/seams.hpp"
#include "state/state.hpp"
#include "trust/trust.hpp"
#include "txn/txn.hpp"

namespace mw::engine {

// ---- Error kinds ---------------------------------------------------------

// The same kind as the installation state's, so either name tests it.
inline constexpr const base::ErrorKind& ErrRootNotFound = state::ErrRootNotFound;
// The kinds of the packages below that the front ends test, under the same
// identity, so the programs test them through this header alone.
inline constexpr const base::ErrorKind& ErrUndoFailed = txn::ErrUndoFailed;  // the folder is left for recovery
inline constexpr const base::ErrorKind& ErrInUse = txn::ErrInUse;            // a file to replace stayed in use
inline constexpr const base::ErrorKind& ErrNetwork = fetch::ErrNetwork;      // a transfer failed
inline constexpr const base::ErrorKind& ErrStalled = fetch::ErrStalled;      // a download stopped sending
inline constexpr const base::ErrorKind& ErrNotFound = fetch::ErrNotFound;    // the server answered 404 or 410
inline constexpr base::ErrorKind ErrBusy{
    "another Marblewick Manager (or mwcm) is running on this Marblewick folder; close it and try again"};
inline constexpr base::ErrorKind ErrNoSpace{"not enough free disk space"};
inline constexpr base::ErrorKind ErrAborted{"aborted"};
inline constexpr base::ErrorKind ErrWritePolicy{"write policy violation"};

// Byte counts for messages: 1,023.0B, 1.2KB, -2.0KB.
using base::FormatSize;

// ---- Settings ------------------------------------------------------------

struct Options {
  std::string ManagerDir;      // the program folder (holds mwcm.cfg); required
  std::string RootOverride;    // a Marblewick folder from the command line, or empty
  std::string SourceOverride;  // a list URL from the command line, or empty
  base::Logger Logger;         // a default Logger discards everything
  std::string UserAgent;       // User-Agent of every HTTP request
  fetch::Options Fetch;        // Mirrors, UserAgent, Logger (and RetryBudget) are set by the engine
  // Unset: the channel's entry of trust::ChannelKeys. Set (even empty): exactly these.
  std::optional<std::vector<trust::PublicKey>> Keys;
  // Tests only: FreeSpace for Execute's check, and what the engine hands on
  // to its transactions (Step, Rename, Wait) and to its file writes (Rename).
  platform::Seams Seams;
  // Tests only: parse the offline copy beside the download of every unsigned
  // list (true) or of none (false); unset, of a large one where processors
  // are idle.
  std::optional<bool> ParseCopyAlongside;
};

// A parsed http(s) URL, as ValidSource accepts it.
struct URL {
  std::string Raw;     // the text as given
  std::string Scheme;  // lower case: "http" or "https"
  std::string Host;    // lower case, with ":port" when one is given
  std::string Path;    // percent escapes decoded; may be empty
};

// ---- Snapshot ------------------------------------------------------------

// Our enums are scoped, so no int or other enum mixes with them unnoticed;
// their names are prefixed already and stay usable without the type's name.
enum class Origin : int { OriginNetwork = 0, OriginBackup = 1 };
using enum Origin;
// "network", "components.bak", or "" for other values.
std::string_view OriginText(Origin o);

// One loaded state of the folder. Never changed after LoadManifest returned it;
// shared with the front ends by pointer and readable from any task.
struct Snapshot {
  // Never null in a snapshot that LoadManifest returned. Plans made from this
  // snapshot point into it and into Records: keep the snapshot while they live.
  std::shared_ptr<const manifest::Manifest> Manifest;
  std::map<std::string, state::Record> Records;  // readable records by ID
  std::map<std::string, base::Error> Broken;     // unreadable records by ID (each a RecordError)
  // Every name in Components when the records were read (state::RecordSet::Listing).
  std::optional<std::vector<std::string>> Listing;
  // The head of every record file read then, by name (state::RecordSet::Heads).
  std::map<std::string, state::RecordHead, std::less<>> Heads;
  trust::Result Trust = trust::Result::Unsigned;
  engine::Origin Origin = OriginNetwork;
  std::vector<std::string> Warnings;  // for the user, in order

  template <class... A>
  void warn(std::string_view fmt, const A&... args) {
    Warnings.push_back(base::Sprintf(fmt, args...));
  }
};

// One component's file check.
struct VerifyResult {
  std::string ID;
  std::vector<std::string> Missing;  // record paths ("/" form, record order) that no longer exist
  base::Error Err;                   // unreadable record, or not installed
  bool Healthy() const { return Missing.empty() && !Err; }
};

// ---- Execute: hooks, events, results -------------------------------------

enum class EventKind : int {
  EventDownload = 0,  // a component's download starts (ID)
  EventProgress = 1,  // ID, Done, Total
  EventRetry = 2,     // ID, Attempt, Wait, Err
  EventExtract = 3,   // a component's archive is being staged (ID)
  EventApply = 4,     // the staged change is being committed (no other field)
};
using enum EventKind;

struct Event {
  EventKind Kind = EventDownload;
  std::string ID;
  int64_t Done = 0;
  int64_t Total = 0;
  int Attempt = 0;
  std::chrono::nanoseconds Wait{0};
  base::Error Err;
};

// The answer to a failed download. Any value other than these three aborts.
enum class Decision : int { DecisionAbort = 0, DecisionRetry = 1, DecisionSkip = 2 };
using enum Decision;

struct Hooks {
  // Every progress event; absent: dropped. Never called twice at the same time.
  std::function<void(const Event&)> Progress;
  // After a failed download, on the calling task; absent: abort.
  std::function<Decision(const base::Context&, const std::string& id, const base::Error&)> OnError;
  // A file the commit must move stays in use ("/" path relative to the folder);
  // true waits and tries again, false gives up; absent: give up.
  std::function<bool(const base::Context&, const std::string& path)> OnLocked;

  // These hooks with Progress behind a mutex of its own and the absent ones filled in.
  Hooks serialized() const;
};

// What Execute carried out. On failure only what was settled before it.
struct Result {
  std::vector<std::string> Installed;
  std::vector<std::string> Updated;
  std::vector<std::string> Removed;
  std::vector<std::string> Skipped;  // in the order added: each skip, then the dependents it took along
};

// ---- Engine --------------------------------------------------------------

// Checks a list URL: scheme http or https (any case), non-empty host.
base::Result<URL> ValidSource(const std::string& text);

// Stores a new folder and list URL in mwcm.cfg (the window's settings).
// Empty texts keep the current values. Writes nothing unless every check passes.
base::Error SaveSettings(const std::string& managerDir, const std::string& folder, const std::string& url);

// The channel of a list URL: the folder that holds the list file, or "custom".
std::string channelOf(const URL& u);

// One caller at a time may use an Engine: its methods do not guard the
// snapshot, the lock or the settings against each other. A caller with
// several threads hands it to one at a time (the window to one job at a
// time, and closes it only once no job runs).
class Engine {
 public:
  // Reads mwcm.cfg, finds (and if need be repairs) the folder, settles the list URL.
  static base::Result<std::unique_ptr<Engine>> Open(Options opts);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  const std::string& Root() const { return root_; }
  const std::string& Source() const { return source_; }
  const std::string& Channel() const { return channel_; }
  // Messages from Open for the user; also at the start of every snapshot's Warnings.
  const std::vector<std::string>& Notices() const { return notices_; }
  bool Locked() const { return lock_.Held(); }
  // The snapshot of the last successful LoadManifest, or null.
  std::shared_ptr<const Snapshot> Current() const { return snap_; }

  // Takes the folder lock (never waiting; ErrBusy when another holds it) and
  // finishes or rolls back an interrupted change. first: a rollback ran.
  // Already locked: {false, none}. After a recovery failure the lock stays held.
  [[nodiscard]] std::pair<bool, base::Error> Lock();
  // Releases the lock (when held). The snapshot is kept.
  base::Error Close();

  // The list from the network (else the offline copy) and the installed records.
  // forChanges refuses an offline copy that cannot be verified with keys.
  base::Result<std::shared_ptr<const Snapshot>> LoadManifest(const base::Context& ctx, bool forChanges);

  // Checks that the recorded files of the given components (all when empty) exist.
  // On a context end: the results so far and the context's error.
  [[nodiscard]] std::pair<std::vector<VerifyResult>, base::Error> Verify(const base::Context& ctx,
                                                                         const std::vector<std::string>& ids);

  // A plan for the request on the current snapshot.
  base::Result<plan::Plan> Plan(const plan::Request& req) const;

  // Carries out a plan: free space, downloads, staging, commit. Needs Lock and
  // LoadManifest. The Result is never absent.
  [[nodiscard]] std::pair<engine::Result, base::Error> Execute(const base::Context& ctx, const plan::Plan* p,
                                                               const Hooks& hooks);

  // The download cache folder, Temp/mwcm/cache in the Marblewick folder (native path).
  std::string archiveCache() const;

  // A new download client with these mirrors (shortened retry budget after an
  // offline load). Exposed for tests of the budget rule.
  fetch::Options clientOptions(const std::vector<std::string>& mirrors) const;

 private:
  Engine() = default;

  // expect, same: see fetch::Client::FetchSmall.
  base::Result<std::string> fetchManifest(const base::Context& ctx, const std::vector<trust::PublicKey>& keys,
                                          trust::Result* trustOut, fetch::Expected* expect = nullptr,
                                          bool* same = nullptr);
  // readAlongside, cancel: see manifest::ParseOptions. The list's warnings
  // are logged by logWarnings (parse does both).
  base::Result<std::shared_ptr<const manifest::Manifest>> parseList(
      std::string bytes, std::function<void(std::string_view)> readAlongside = nullptr,
      const std::atomic<bool>* cancel = nullptr) const;
  void logWarnings(const manifest::Manifest& m);
  base::Result<std::shared_ptr<const manifest::Manifest>> parse(
      std::string bytes, std::function<void(std::string_view)> readAlongside = nullptr);
  struct Alongside;
  // Starts parsing the offline copy while the list downloads, where that can
  // save time (a.copy stays empty otherwise).
  void startAlongside(Alongside& a) const;
  fetch::Client client(const std::vector<std::string>& mirrors) const;
  std::shared_ptr<const Snapshot> finish(Snapshot snap, state::RecordSet records);
  base::Error readRecords(std::map<std::string, state::Record>& records, std::map<std::string, base::Error>& broken) const;
  // The records read, sorted into records and broken; the folder-wide failures joined.
  base::Error takeRecords(state::RecordSet rs, std::map<std::string, state::Record>& records,
                          std::map<std::string, base::Error>& broken,
                          std::optional<std::vector<std::string>>* listing = nullptr,
                          std::map<std::string, state::RecordHead, std::less<>>* heads = nullptr) const;
  std::vector<trust::PublicKey> keys() const;

  Options opts_;
  base::Logger log_;
  std::string root_;
  std::string source_;
  std::string channel_;
  std::vector<std::string> notices_;
  platform::FileLock lock_;
  std::shared_ptr<const Snapshot> snap_;
};

// The download mirrors for a list's download base: the base itself, and for a
// host of the built-in repository pair also the same URL on the other host.
std::vector<std::string> mirrors(const std::string& baseURL);

// The built-in pair of repository hosts, each the stand-by of the other.
inline constexpr std::string_view kMirrorHostA = "repo1.marblewick.example";
inline constexpr std::string_view kMirrorHostB = "repo2.marblewick.example";

}  // namespace mw::engine
