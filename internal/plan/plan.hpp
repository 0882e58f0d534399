// The planner: turns a request (install, update, reinstall, remove) into a
// checked, ordered plan against the component list and the installed records,
// gives every component its status, and lists the files a plan makes obsolete.
//
// It only computes: inputs are read, never changed; no I/O, no logging, and the
// same inputs always give the same plan.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "manifest/manifest.hpp"
#include "state/state.hpp"

namespace mw::plan {

// Readable installed records by ID (as the snapshot holds them).
using Records = std::map<std::string, state::Record>;

struct Request {
  std::vector<std::string> Install{};    // component or category IDs
  std::vector<std::string> Remove{};     // may also name an installed ID that left the list
  std::vector<std::string> Update{};
  bool UpdateAll = false;              // every outdated one, and every missing required one
  bool RemoveDeprecated = false;       // every installed ID that left the list
  std::vector<std::string> Reinstall{};  // whatever their state
  bool AutoDeps = false;               // add missing dependencies instead of refusing
  bool CascadeRemove = false;          // remove installed dependents instead of refusing
};

enum SkipReason : int {
  SkipAlreadyInstalled = 0,  // install asked, installed and up to date
  SkipNotInstalled = 1,      // update or remove asked, not installed
  SkipUpToDate = 2,          // update asked, up to date
};

struct Skip {
  std::string ID;
  SkipReason Reason = SkipAlreadyInstalled;
  bool operator==(const Skip&) const = default;
};

// A plan points into the list and the records it was made from, which must
// outlive it; it is read only once made.
struct Plan {
  std::vector<const manifest::Component*> Install;  // no record yet; dependencies first
  std::vector<const manifest::Component*> Update;   // have a record; dependencies first
  std::vector<const state::Record*> Remove;         // dependents first
  std::vector<std::string> AddedDeps;               // in the order found
  std::vector<std::string> AddedDependents;         // in the order found
  std::vector<Skip> Skipped;                        // Install, then Update, then Remove requests
  std::vector<std::string> Warnings;                // each text once
  int64_t DownloadBytes = 0;
  int64_t DiskDelta = 0;  // negative when space is freed

  // Nothing to install, update or remove (skips and warnings do not count).
  bool Empty() const { return Install.empty() && Update.empty() && Remove.empty(); }
};

enum Status : int {
  NotInstalled = 0,     // no record and not required (or unknown altogether)
  UpToDate = 1,         // recorded hash equals the list's byte for byte, or never outdated
  UpdateAvailable = 2,  // recorded, hashes differ
  MissingRequired = 3,  // required, no record
  Obsolete = 4,         // recorded, no longer in the list
};

// The one error type of the planner's refusals, kept as the payload of the
// returned base::Error (find it with err.As<plan::Error>()); the error's text
// is Msg.
struct Error {
  std::string Msg;
  std::string String() const { return Msg; }
};

// The plan for a request. A null list is the one failure that is not a
// plan::Error ("plan: no component list loaded").
base::Result<Plan> Resolve(const manifest::Manifest* m, const Records& records, const Request& req);

// The status of every list component and of every recorded ID.
std::map<std::string, Status> Statuses(const manifest::Manifest& m, const Records& records);

// The files (each once, in its first spelling) that a plan makes obsolete:
// those of the updated and removed records that no unchanged record lists and
// no staged archive delivers, then the record file of each removed component.
// newFiles maps each staged component's ID to the paths its archive delivers.
// A null plan gives an empty list.
std::vector<std::string> FilesToDelete(const Records& records, const Plan* p,
                                       const std::map<std::string, std::vector<std::string>>& newFiles);

// The comparison key of a relative path: "\" as "/", letters in lower case
// (simple Unicode case mapping), so spellings of one path on a case-insensitive
// file system meet.
std::string pathKey(std::string_view path);

}  // namespace mw::plan
