// A parse's outcome as one text: the error, or every field of the model in
// document order. Two reads of a list agree exactly when their texts do.
#pragma once

#include <string>

#include "base/format.hpp"
#include "manifest/manifest.hpp"

namespace mw::manifest {

inline void describeCategory(const Category& c, std::string& out) {
  out += base::Sprintf("category %q local %q title %q description %q required %v {\n", c.ID, c.LocalID, c.Title,
                       c.Description, c.Required);
  for (const Item& it : c.Items) {
    if (it.Category) {
      describeCategory(*it.Category, out);
      continue;
    }
    const Component& p = *it.Component;
    std::string sha;
    for (uint8_t b : p.SHA256) sha += base::Sprintf("%02x", b);
    std::string deps;
    for (std::string_view d : p.Depends) deps += base::Sprintf(" %q", d);
    out += base::Sprintf(
        " component %q local %q title %q description %q path %q sizes %d %d hash %q crc %d sha %s modified %d "
        "required %v never-outdate %v depends%s\n",
        p.ID, p.LocalID, p.Title, p.Description, p.Path, p.DownloadSize, p.InstallSize, p.Hash, p.CRC32, sha,
        p.Modified.time_since_epoch().count(), p.Required, p.NeverOutdate, deps);
  }
  out += "}\n";
}

inline std::string Describe(const base::Result<std::shared_ptr<const Manifest>>& r) {
  if (!r) return "error: " + r.error().Text();
  const Manifest& m = **r;
  std::string out = "url " + m.BaseURL + "\n";
  for (const Category* c : m.Roots) describeCategory(*c, out);
  for (std::string_view id : m.Order) out += base::Sprintf("order %q\n", id);
  for (const std::string& w : m.Warnings) out += "warning " + w + "\n";
  out += base::Sprintf("%d categories, %d components\n", m.Categories.size(), m.Components.size());
  for (const auto& [id, c] : m.Categories) out += base::Sprintf("key %q %q\n", id, c.ID);
  for (const auto& [id, c] : m.Components) out += base::Sprintf("key %q %q\n", id, c.ID);
  return out;
}

// The outcome read whole and read in pieces (one child of the list each).
inline std::pair<std::string, std::string> DescribeBothWays(std::string_view doc, bool allowHTTP = false) {
  auto whole = ParseWithOptions(doc, ParseOptions{.AllowHTTP = allowHTTP, .Read = ParseOptions::Reading::Whole});
  auto pieces = ParseWithOptions(doc, ParseOptions{.AllowHTTP = allowHTTP, .Read = ParseOptions::Reading::InPieces});
  return {Describe(whole), Describe(pieces)};
}

}  // namespace mw::manifest
