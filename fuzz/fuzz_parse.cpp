// ParseWithOptions on arbitrary bytes: it must never crash, leak or trip a
// sanitizer, whatever it returns must hold together, and reading in pieces
// must come out exactly as reading whole.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "manifest/describe_test.hpp"
#include "manifest/manifest.hpp"

namespace {

// Aborting makes the fuzzer keep the input as a crash. As this never returns, callers can use a
// result right after its failed check.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "fuzz_parse: %s\n", what);
  std::abort();
}

void checkManifest(const mw::manifest::Manifest& m) {
  using namespace mw::manifest;
  if (m.BaseURL.empty() || m.BaseURL.back() != '/') broken("BaseURL does not end in /");
  if (m.Order.size() != m.Components.size()) broken("Order and Components differ in size");
  for (std::string_view id : m.Order) {
    auto it = m.Components.find(id);
    if (it == m.Components.end()) broken("an ID in Order is not a component");
    const Component& c = it->second;
    if (!ValidID(c.ID) || c.ID != id) broken("invalid component ID");
    // A stored path must already be in clean form, so cleaning it again has to give the same text.
    auto clean = CleanRelPath(c.Path);
    if (!clean || *clean != c.Path) broken("component path is not clean");
    if (c.Hash.size() != 8) broken("hash is not 8 digits");
    if (!c.SHA256.empty() && c.SHA256.size() != 32) broken("sha256 is not 32 bytes");
    if (c.DownloadSize < 0 || c.InstallSize < 0) broken("negative size");
    // Only the form of a dependency is checked here, not whether a component with that ID exists.
    for (std::string_view d : c.Depends)
      if (!ValidID(d)) broken("invalid dependency ID");
  }
  size_t items = 0;
  for (const auto& [id, cat] : m.Categories) {
    if (!ValidID(id) || cat.ID != id) broken("invalid category ID");
    for (const Item& it : cat.Items) {
      // The two null tests are equal when both pointers are null or both are set, so either case
      // fails.
      if ((it.Category == nullptr) == (it.Component == nullptr)) broken("item without exactly one member");
      std::string_view child = it.Category ? it.Category->ID : it.Component->ID;
      // For category "core", "core-x" passes: it is longer, starts with "core" and has '-' at
      // index 4. "corex" fails on the '-', and "core" fails on the size test, which also keeps
      // child[id.size()] in range.
      if (child.size() <= id.size() || child.compare(0, id.size(), id) != 0 || child[id.size()] != '-')
        broken("child ID does not extend its category's");
      if (it.Component) ++items;
    }
  }
  // Subcategories are not counted, since their items are counted under their own entry in
  // Categories.
  if (items != m.Components.size()) broken("not every component is an item of a category");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  {
    auto [whole, pieces] = mw::manifest::DescribeBothWays(doc);
    if (whole != pieces) {
      std::fprintf(stderr, "whole:\n%s\npieces:\n%s\n", whole.c_str(), pieces.c_str());
      broken("reading in pieces differs from reading whole");
    }
  }
  // Each input runs with both settings, as a list refused under one may be accepted under the
  // other.
  for (bool allowHTTP : {false, true}) {
    auto r = mw::manifest::ParseWithOptions(doc, mw::manifest::ParseOptions{.AllowHTTP = allowHTTP});
    if (r) {
      checkManifest(**r);
      // Bytes after the first element are never read: with a broken tail
      // (which sends the reader down its careful path) the list is the same.
      std::string tailed(doc);
      // An unclosed comment, a byte that is never valid in UTF-8 and a stray '<'.
      tailed += "<!-- \xFF <";
      auto t = mw::manifest::ParseWithOptions(tailed, mw::manifest::ParseOptions{.AllowHTTP = allowHTTP});
      if (!t) {
        std::fprintf(stderr, "%s\n", t.error().Text().c_str());
        broken("a tail after the first element changed the result");
      }
      // Categories are compared by number only, the other three by content.
      if ((*t)->Order != (*r)->Order || (*t)->Warnings != (*r)->Warnings || (*t)->BaseURL != (*r)->BaseURL ||
          (*t)->Categories.size() != (*r)->Categories.size())
        broken("a tail after the first element changed the list");
    } else if (!r.error().Is(mw::manifest::ErrInvalidComponentList) || r.error().Text().empty()) {
      broken("failure that is not an invalid component list");
    }
  }
  // Refused documents also end here, so they can still join the corpus.
  return 0;
}
