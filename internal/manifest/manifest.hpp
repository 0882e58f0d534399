// The component list: the XML document the server publishes, parsed into a
// read-only Manifest, and the two validity rules the whole system shares:
// what an ID may look like (ValidID) and how an outside relative path is
// checked and normalised (CleanRelPath).
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace mw::manifest {

// Wrapped by every parse and validation failure of a component list.
inline constexpr base::ErrorKind ErrInvalidComponentList{"invalid component list"};
// Wrapped by every CleanRelPath failure.
inline constexpr base::ErrorKind ErrUnsafePath{"unsafe path"};

// The largest list accepted, in bytes.
inline constexpr size_t MaxListSize = 4 << 20;

struct Category;
struct Component;

// One child of a category: exactly one of the two is set.
struct Item {
  const manifest::Category* Category = nullptr;
  const manifest::Component* Component = nullptr;
};

struct Category {
  std::string ID;       // parent's ID + "-" + LocalID, or LocalID at the top
  std::string LocalID;  // the "id" attribute as written
  std::string Title;        // single line
  std::string Description;  // line breaks kept
  bool Required = false;
  std::vector<Item> Items;  // document order
};

struct Component {
  std::string ID;
  std::string LocalID;
  std::string Title;
  std::string Description;
  // Install folder relative to the Marblewick folder, "/"-separated, cleaned;
  // empty means the folder itself.
  std::string Path;
  std::vector<std::string> Depends;  // as written, duplicates kept
  int64_t DownloadSize = 0;
  int64_t InstallSize = 0;
  std::string Hash;  // 8 hex digits exactly as written (either case)
  uint32_t CRC32 = 0;
  std::vector<uint8_t> SHA256;  // 32 bytes, or empty when the list gives none
  // Unix seconds from "date-modified"; the epoch (sys_seconds{}) stands for
  // "no date", whether the attribute was absent or 0. Values can be far
  // beyond what system_clock's nanosecond time_point holds: convert with care.
  std::chrono::sys_seconds Modified{};
  bool Required = false;
  bool NeverOutdate = false;

  // Only a component with an installed size has an archive to download; one
  // without is installed as its record alone.
  bool HasArchive() const { return InstallSize > 0; }
  std::string ZipName() const { return ID + ".zip"; }
};

// Built by one parse and read only afterwards. Categories and components live
// in the two maps; Roots and the Items point into them, so a Manifest is never
// copied: share it as std::shared_ptr<const Manifest> and keep that alive as
// long as anything holds one of its pointers.
struct Manifest {
  Manifest() = default;
  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  std::string BaseURL;  // always ends in "/"
  std::vector<const Category*> Roots;  // top-level categories, document order
  std::map<std::string, Component, std::less<>> Components;  // by full ID
  std::map<std::string, Category, std::less<>> Categories;   // by full ID, nested ones too
  std::vector<std::string> Order;  // component IDs, document order, depth first
  std::vector<std::string> Warnings;  // non-fatal findings, in order made
};

struct ParseOptions {
  // Permit a list "url" with the http scheme (the engine sets it when its
  // own list URL is http).
  bool AllowHTTP = false;
};

// Reads at most MaxListSize bytes (one more is an error) and returns the
// complete, validated list, or an error wrapping ErrInvalidComponentList
// (a read failure of the stream excepted). Never a half-built list.
base::Result<std::shared_ptr<const Manifest>> ParseWithOptions(std::istream& in,
                                                               const ParseOptions& opts = {});
base::Result<std::shared_ptr<const Manifest>> ParseWithOptions(std::istream& in, bool allowHTTP);
// The same for bytes already in memory (the size limit applies as well).
base::Result<std::shared_ptr<const Manifest>> ParseWithOptions(std::string_view data,
                                                               const ParseOptions& opts = {});

// Whether a text is a valid component or category ID (also the rule for
// record file names): segments of [a-z0-9_] each starting with a letter or
// digit, joined by single "-", at most 200 bytes, not a reserved device name.
bool ValidID(std::string_view id);

// Checks and normalises a relative path from outside: "\" becomes "/", empty
// and "." segments are dropped. Fails (wrapping ErrUnsafePath) on invalid
// UTF-8, absolute paths, "..", overlong segments, control characters,
// <>:"|?*, a trailing dot or blank, and reserved Windows device names.
// The result may be empty.
base::Result<std::string> CleanRelPath(std::string_view p);

// Sets Required and NeverOutdate from the component's ID.
void DerivePolicy(Component& c);

// Whether the ID's first segment is "core".
bool requiredID(std::string_view id);
// Whether a path segment names a Windows device (CON, AUX, COM1, lpt1.txt, ...).
bool reservedName(std::string_view segment);
// Control characters become blanks; CR LF becomes LF and, when multiLine,
// LF is kept.
std::string cleanText(std::string_view s, bool multiLine);

}  // namespace mw::manifest
