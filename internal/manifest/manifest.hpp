// The component list: the XML document the server publishes, parsed into a
// read-only Manifest, and the two validity rules the whole system shares:
// what an ID may look like (ValidID) and how an outside relative path is
// checked and normalised (CleanRelPath).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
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
class Parser;

// One child of a category: exactly one of the two is set.
struct Item {
  const manifest::Category* Category = nullptr;
  const manifest::Component* Component = nullptr;
};

// The texts of a category or component point into storage that the Manifest
// holding it owns (see Manifest::Keep).
struct Category {
  std::string_view ID;       // parent's ID + "-" + LocalID, or LocalID at the top
  std::string_view LocalID;  // the "id" attribute as written
  std::string_view Title;        // single line
  std::string_view Description;  // line breaks kept
  bool Required = false;
  std::vector<Item> Items;  // document order
};

struct Component {
  std::string_view ID;
  std::string_view LocalID;
  std::string_view Title;
  std::string_view Description;
  // Install folder relative to the Marblewick folder, "/"-separated, cleaned;
  // empty means the folder itself.
  std::string_view Path;
  std::span<const std::string_view> Depends;  // as written, duplicates kept
  int64_t DownloadSize = 0;
  int64_t InstallSize = 0;
  std::string_view Hash;  // 8 hex digits exactly as written (either case)
  uint32_t CRC32 = 0;
  std::span<const uint8_t> SHA256;  // 32 bytes, or empty when the list gives none
  // Unix seconds from "date-modified"; the epoch (sys_seconds{}) stands for
  // "no date", whether the attribute was absent or 0. Values can be far
  // beyond what system_clock's nanosecond time_point holds: convert with care.
  std::chrono::sys_seconds Modified{};
  bool Required = false;
  bool NeverOutdate = false;

  // Only a component with an installed size has an archive to download; one
  // without is installed as its record alone.
  bool HasArchive() const { return InstallSize > 0; }
  std::string ZipName() const { return std::string(ID) + ".zip"; }
};

// Built by one parse and read only afterwards. Categories and components live
// in the two maps; Roots and the Items point into them, and every text points
// into the Manifest's own storage (the parsed document itself, for most), so
// a Manifest is never copied: share it as std::shared_ptr<const Manifest> and
// keep that alive as long as anything holds one of its pointers or texts.
struct Manifest {
  Manifest() = default;
  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  std::string BaseURL;  // always ends in "/"
  std::vector<const Category*> Roots;  // top-level categories, document order
  std::map<std::string_view, Component, std::less<>> Components;  // by full ID
  std::map<std::string_view, Category, std::less<>> Categories;   // by full ID, nested ones too
  std::vector<std::string_view> Order;  // component IDs, document order, depth first
  std::vector<std::string> Warnings;  // non-fatal findings, in order made

  // Copies that live as long as the Manifest, for a list built by hand
  // (tests, benchmarks) to point its texts and keys at.
  std::string_view Keep(std::string_view s);
  std::span<const std::string_view> Keep(const std::vector<std::string>& texts);
  std::span<const uint8_t> Keep(const std::vector<uint8_t>& bytes);

 private:
  friend class Parser;
  // A piece of n bytes that stays where it is.
  char* allocate(size_t n);

  std::string doc_;  // the document, its values decoded in place
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the unused end of the last block
  size_t left_ = 0;
  std::vector<std::string_view> depends_;  // every component's, one after another
};

struct ParseOptions {
  // Permit a list "url" with the http scheme (the engine sets it when its
  // own list URL is http).
  bool AllowHTTP = false;
  // How the document is read: a large list in pieces on several threads
  // (Auto), or always one way. The outcome is the same either way, messages
  // included.
  enum class Reading { Auto, Whole, InPieces };
  Reading Read = Reading::Auto;
  // A look at the whole document as it came, which must only read it: run
  // at most once, always before the parse changes a byte (it parses the
  // bytes where they lie) and always when the parse succeeds; for a large
  // list on another thread while the markup is scanned.
  std::function<void(std::string_view)> ReadAlongside = nullptr;
  // When set and true, a large list read in pieces stops at the next piece
  // and the parse fails with base::ErrCanceled.
  const std::atomic<bool>* Cancel = nullptr;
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
// The same, parsing the bytes where they are: the list keeps them as the
// storage of its texts, so nothing is copied. The bytes are lost on failure.
base::Result<std::shared_ptr<const Manifest>> ParseOwned(std::string data, const ParseOptions& opts = {});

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

// The components of m.Order, in that order (an ID that Components does not
// hold is left out). A parsed list's categories hold them in this order, so
// they are found by walking the categories instead of by a look-up of each
// ID; a list built by hand whose categories differ is looked up.
std::vector<const Component*> OrderedComponents(const Manifest& m);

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
