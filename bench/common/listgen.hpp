// A generated component list for the benchmarks: components in two levels of
// categories, each with a dependency or two on earlier ones and a sha256.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mw::bench {

// Builds a repeatable XML component list: the same shape gives the same bytes and IDs on each
// call, since words and hashes are computed from counters. generateList stops at whichever limit
// is reached first. maxBytes has to exceed 1024, because that reserve is subtracted from it
// unsigned.
struct ListShape {
  size_t maxBytes = 4 << 20;       // the document stays below this
  size_t maxComponents = SIZE_MAX;  // and holds at most this many components
  int descriptionWords = 28;
};

// The result goes unescaped into attribute values, which is why the table holds "&amp;" and not a
// bare ampersand. Step 13 shares no factor with the 16 words, so neighbours differ: seed 0 and n 4
// give indices 0, 13, 10, 7, "marble for &amp; and".
inline std::string listWords(unsigned seed, int n) {
  static constexpr const char* kWords[] = {"marble", "race",  "track", "with",    "the", "classic", "levels", "and",
                                           "new",    "music", "&amp;", "sound", "effects", "for", "every", "stage"};
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += (seed + i) % 29 == 0 ? "\n" : " ";
    s += kWords[(seed * 7 + i * 13) % (sizeof(kWords) / sizeof(kWords[0]))];
  }
  return s;
}

// Digits are filled from the right, stepping v after each one. list_bench writes its records with
// listHex(i, 8), so it has to match the hash given here to component i.
inline std::string listHex(unsigned long long v, int digits) {
  static const char* d = "0123456789abcdef";
  std::string s(digits, '0');
  for (int i = digits - 1; i >= 0; --i, v = v * 6364136223846793005ULL + 1442695040888963407ULL)
    s[i] = d[(v >> 33) & 15];
  return s;
}

// The document; *ids gets the full component IDs in document order.
inline std::string generateList(const ListShape& shape, std::vector<std::string>* ids) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<list url=\"https://files.example.org/marblewick/\">\n";
  const size_t limit = shape.maxBytes - 1024;  // room for the closing tags
  bool full = false;
  size_t n = 0;
  ids->clear();
  for (int top = 0; !full; ++top) {
    std::string topID = "group" + std::to_string(top);
    doc += "<category id=\"" + topID + "\" title=\"Group " + std::to_string(top) + "\" description=\"" +
           listWords(top, 12) + "\">\n";
    for (int sub = 0; sub < 5 && !full; ++sub) {
      std::string subID = "set" + std::to_string(sub);
      doc += " <category id=\"" + subID + "\" title=\"Set " + std::to_string(sub) + "\" description=\"" +
             listWords(top * 5 + sub, 8) + "\">\n";
      for (int c = 0; c < 100; ++c) {
        std::string local = "item" + std::to_string(c);
        std::string fullID = topID + "-" + subID + "-" + local;
        // Dependencies point only backwards, so there are no cycles. Component 0 has none, 1 to 7
        // have the first component, and later ones add the one seven places back: number 8 gets
        // numbers 0 and 1.
        std::string depends;
        if (!ids->empty()) depends = (*ids)[n % ids->size()];
        if (ids->size() > 7) depends += " " + (*ids)[ids->size() - 7];
        std::string el = "  <component id=\"" + local + "\" title=\"" + listWords(n, 4) + "\" description=\"" +
                         listWords(n, shape.descriptionWords) + "\" hash=\"" + listHex(n, 8) + "\" download-size=\"" +
                         std::to_string(100000 + n * 37) + "\" install-size=\"" + std::to_string(300000 + n * 91) +
                         "\" date-modified=\"" + std::to_string(1600000000 + n) + "\" path=\"Data\\Games\\" +
                         topID + "\\" + subID + "\" depends=\"" + depends + "\" sha256=\"" + listHex(n + 99, 64) +
                         "\"/>\n";
        // Tested before appending, so the document and *ids stay in step. A limit met at the start
        // of a set leaves that set empty: maxComponents 100 fills set0 and closes set1 with
        // nothing in it.
        if (doc.size() + el.size() > limit || n == shape.maxComponents) {
          full = true;
          break;
        }
        doc += el;
        ids->push_back(fullID);
        ++n;
      }
      doc += " </category>\n";
    }
    doc += "</category>\n";
  }
  doc += "</list>\n";
  return doc;
}

}  // namespace mw::bench
