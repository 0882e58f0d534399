#include "manifest/manifest.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <charconv>
#include <cstring>
#include <exception>
#include <functional>
#include <istream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <pugixml.hpp>
#include <type_traits>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/context.hpp"
#include "base/format.hpp"
#include "base/scope.hpp"
#include "base/url.hpp"
#include "platform/sysinfo.hpp"

namespace mw::manifest {

using base::Error;
using base::Result;

namespace {

// ---------------------------------------------------------------------------
// Small text helpers.

// The whole document passes through the scans below, so they look at sixteen
// bytes at a time where the processor can.

// The first offset at or after i of one of the bytes a, b, c, or n.
inline size_t findAny(const char* s, size_t i, size_t n, char a, char b, char c) {
#ifdef __SSE2__
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)), _mm_cmpeq_epi8(x, vc));
    if (int m = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
  }
#endif
  for (; i < n; ++i)
    if (s[i] == a || s[i] == b || s[i] == c) return i;
  return n;
}

// The line breaks in [s, s + n).
inline long countBreaks(const char* s, size_t n) {
  long count = 0;
  size_t i = 0;
#ifdef __SSE2__
  // Sixteen byte counters (each match subtracts -1), summed before any can
  // overflow.
  const __m128i lf = _mm_set1_epi8('\n');
  while (i + 16 <= n) {
    __m128i counts = _mm_setzero_si128();
    for (int k = 0; k < 255 && i + 16 <= n; ++k, i += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(x, lf));
    }
    __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    count += _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
  }
#endif
  for (; i < n; ++i) count += s[i] == '\n';
  return count;
}

// Whether the sixteen bytes at s are all ASCII from 0x20 on (with DEL too
// unless withDEL); false without looking where the processor has no such test.
inline bool plain16(const char* s, bool withDEL) {
#ifdef __SSE2__
  // Signed, bytes from 0x80 on are negative: one comparison finds them and
  // the controls.
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  __m128i bad = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  if (!withDEL) bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)));
  return _mm_movemask_epi8(bad) == 0;
#else
  (void)s;
  (void)withDEL;
  return false;
#endif
}

// CleanRelPath into out (its capacity reused).
Error cleanRelPathInto(std::string_view p, std::string& out);
// cleanText into dst, which has room for s and may be s itself; returns the
// cleaned length.
size_t cleanTextInto(std::string_view s, char* dst, bool multiLine);

template <class... A>
Error invalid(std::string_view fmt, const A&... args) {
  return base::Errorf("%w: %s", ErrInvalidComponentList, base::Sprintf(fmt, args...));
}

// Length of the valid UTF-8 sequence at s[i] (*cp its code point), or 0.
size_t decodeUTF8(std::string_view s, size_t i, uint32_t* cp) {
  size_t len = 0;
  return base::DecodeRune(s, i, cp, &len) ? len : 0;
}

// Calls f with each white-space separated field in turn while it returns
// true; returns false when f did.
template <class F>
bool eachField(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    size_t l;
    while (i < s.size() && (l = base::UnicodeSpaceLen(s, i)) != 0) i += l;
    size_t start = i;
    while (i < s.size() && base::UnicodeSpaceLen(s, i) == 0) ++i;
    if (i > start && !f(s.substr(start, i - start))) return false;
  }
  return true;
}

// By table: digits and letters come in no pattern, so branches on them
// would mostly be mispredicted.
constexpr std::array<int8_t, 256> kHex = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<int8_t>(10 + c);
  return t;
}();

int hexValue(char c) { return kHex[static_cast<unsigned char>(c)]; }

// The characters of an ID, by class (0: not allowed), and ASCII white space.
constexpr uint8_t kIDAlnum = 1, kIDUnderscore = 2, kIDDash = 3, kSpace = 4;
constexpr std::array<uint8_t, 256> kIDChar = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kIDAlnum;
  for (int c = '0'; c <= '9'; ++c) t[c] = kIDAlnum;
  t['_'] = kIDUnderscore;
  t['-'] = kIDDash;
  for (unsigned char c : std::string_view(" \t\n\v\f\r")) t[c] = kSpace;
  return t;
}();

// Whether s is segments of [a-z0-9_] each starting with a letter or digit,
// joined by single "-" (^[a-z0-9][a-z0-9_]*(-[a-z0-9][a-z0-9_]*)*$); the
// rules of an ID but its length and the device names.
bool idSegments(std::string_view s) {
  uint8_t prev = kIDDash;  // the first character starts a segment
  for (char c : s) {
    uint8_t k = kIDChar[static_cast<unsigned char>(c)];
    // A segment starts with a letter or digit.
    if (k == 0 || k == kSpace || (prev == kIDDash && k != kIDAlnum)) return false;
    prev = k;
  }
  return prev != kIDDash;  // not empty, no trailing "-"
}

// Whether every character is a hexadecimal digit.
bool allHex(std::string_view s) {
  int8_t acc = 0;
  for (char c : s) acc |= kHex[static_cast<unsigned char>(c)];
  return acc >= 0;
}

// Whether no byte has its high bit set: such a text is valid UTF-8 without
// decoding it.
bool allASCII(std::string_view s) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    acc |= w;
  }
  for (; i < s.size(); ++i) acc |= static_cast<unsigned char>(s[i]);
  return (acc & 0x8080808080808080ULL) == 0;
}

#ifdef __SSE2__
// The values of sixteen hexadecimal digits, paired into eight bytes in the
// low halves of the 16-bit lanes; false when one is no digit.
inline bool hexPairs16(const char* s, __m128i* out) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  // Unsigned "at most": min(v, k) == v.
  auto atMost = [](__m128i v, char k) { return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(k)), v); };
  const __m128i digit = _mm_sub_epi8(x, _mm_set1_epi8('0'));
  const __m128i letter = _mm_sub_epi8(_mm_or_si128(x, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  const __m128i isDigit = atMost(digit, 9), isLetter = atMost(letter, 5);
  if (_mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)) != 0xFFFF) return false;
  const __m128i v = _mm_or_si128(_mm_and_si128(isDigit, digit),
                                 _mm_and_si128(isLetter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
  // Each lane holds the high digit in its low byte: (low << 4) | high.
  *out = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00FF)), 4), _mm_srli_epi16(v, 8));
  return true;
}
#endif

// 64 hexadecimal digits into 32 bytes; false when one is no digit.
bool decodeHex64(const char* h, uint8_t* out) {
#ifdef __SSE2__
  for (int k = 0; k < 2; ++k) {
    __m128i a, b;
    if (!hexPairs16(h + 32 * k, &a) || !hexPairs16(h + 32 * k + 16, &b)) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), _mm_packus_epi16(a, b));
  }
  return true;
#else
  // A non-digit reads as -1, which sets the sign bit of acc.
  int acc = 0;
  for (size_t k = 0; k < 32; ++k) {
    int hi = hexValue(h[2 * k]), lo = hexValue(h[2 * k + 1]);
    acc |= hi | lo;
    out[k] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return acc >= 0;
#endif
}

// Characters a path segment may not hold, by class, and the separators.
constexpr uint8_t kControl = 1, kForbidden = 2, kSeparator = 4;
constexpr std::array<uint8_t, 256> kPathChar = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  t[0x7F] = kControl;
  for (unsigned char c : std::string_view("<>:\"|?*")) t[c] = kForbidden;
  t['/'] = t['\\'] = kSeparator;
  return t;
}();

// The Windows device names, given in upper case: CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, CLOCK$, COM0-COM9 and LPT0-LPT9. Every path segment and ID is
// checked, so by length and letters rather than by a search of a list.
bool deviceName(std::string_view u) {
  switch (u.size()) {
    case 3: return u == "CON" || u == "PRN" || u == "AUX" || u == "NUL";
    case 4: return (u.starts_with("COM") || u.starts_with("LPT")) && u[3] >= '0' && u[3] <= '9';
    case 6: return u == "CONIN$" || u == "CLOCK$";
    case 7: return u == "CONOUT$";
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// The XML reader: pugixml, with the checks it leaves to us.


std::string lineErrorAt(long line, std::string_view what) {
  return base::Sprintf("XML syntax error on line %d: %s", line, what);
}

std::string lineError(std::string_view doc, size_t offset, std::string_view what) {
  offset = std::min(offset, doc.size());
  return lineErrorAt(1 + countBreaks(doc.data(), offset), what);
}

bool xmlChar(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// A character reference that pugixml would turn into a NUL (which ends the
// value early), a surrogate or a code point beyond U+10FFFF is refused here.
// Malformed references (no digits, no ";") are left to pugixml, which keeps
// them as literal text.
bool checkCharRef(std::string_view v, size_t amp, uint32_t* bad) {
  size_t i = amp + 1;
  if (i >= v.size() || v[i] != '#') return true;
  ++i;
  int base = 10;
  if (i < v.size() && v[i] == 'x') {
    base = 16;
    ++i;
  }
  uint64_t cp = 0;
  size_t digits = 0;
  for (; i < v.size(); ++i) {
    int d = hexValue(v[i]);
    if (d < 0 || d >= base) break;
    cp = std::min<uint64_t>(cp * base + d, 0x7FFFFFFF);
    ++digits;
  }
  if (digits == 0 || i >= v.size() || v[i] != ';') return true;
  if (!xmlChar(static_cast<uint32_t>(cp))) {
    *bad = static_cast<uint32_t>(cp);
    return false;
  }
  return true;
}

// A document type declaration starting at doc[i] ("<!"), skipped exactly as
// pugixml skips one: nested "<!" groups, "<![" ignore sections, quoted
// texts, comments and processing instructions; the first ">" outside all of
// them ends it. Returns the offset after that ">", or npos when it does not
// end (or is malformed, which pugixml then reports).
size_t skipDoctype(std::string_view doc, size_t i) {
  auto at = [&](size_t k) { return k < doc.size() ? doc[k] : '\0'; };
  size_t depth = 0;
  size_t k = i + 2;
  while (k < doc.size()) {
    if (at(k) == '<' && at(k + 1) == '!' && at(k + 2) != '-') {
      if (at(k + 2) == '[') {
        // An ignore section, which may nest.
        size_t nest = 0;
        k += 3;
        while (true) {
          if (k >= doc.size()) return std::string_view::npos;
          if (at(k) == '<' && at(k + 1) == '!' && at(k + 2) == '[') {
            k += 3;
            ++nest;
          } else if (at(k) == ']' && at(k + 1) == ']' && at(k + 2) == '>') {
            k += 3;
            if (nest == 0) break;
            --nest;
          } else {
            ++k;
          }
        }
      } else {
        k += 2;
        ++depth;
      }
    } else if (at(k) == '"' || at(k) == '\'') {
      size_t e = doc.find(at(k), k + 1);
      if (e == std::string_view::npos) return e;
      k = e + 1;
    } else if (at(k) == '<' && at(k + 1) == '?') {
      size_t e = doc.find("?>", k + 2);
      if (e == std::string_view::npos) return e;
      k = e + 2;
    } else if (at(k) == '<' && at(k + 1) == '!' && at(k + 2) == '-' && at(k + 3) == '-') {
      size_t e = doc.find("-->", k + 4);
      if (e == std::string_view::npos) return e;
      k = e + 3;
    } else if (at(k) == '<') {
      return std::string_view::npos;
    } else if (at(k) == '>') {
      if (depth == 0) return k + 1;
      --depth;
      ++k;
    } else {
      ++k;
    }
  }
  return std::string_view::npos;
}

// The ">" that ends the start tag whose "<" is at s[i], when the tag is a
// plain one: no ' and no character reference ("&#") before the first ">",
// and an even number of " (so that ">" lies outside every quoted value).
// npos when it is not, or the processor has no sixteen-byte compare; the
// exact scan then decides.
inline size_t plainTagEnd(const char* s, size_t i, size_t n) {
#ifdef __SSE2__
  const __m128i gt = _mm_set1_epi8('>'), dq = _mm_set1_epi8('"'), sq = _mm_set1_epi8('\'');
  const __m128i amp = _mm_set1_epi8('&'), hash = _mm_set1_epi8('#');
  unsigned quotes = 0;  // the count of " so far, in its parity
  // One byte beyond the sixteen is read, for the "#" after a "&".
  for (size_t k = i + 1; k + 17 <= n; k += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k + 1));
    auto g = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, gt)));
    auto q = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, dq)));
    __m128i other = _mm_or_si128(_mm_cmpeq_epi8(x, sq), _mm_and_si128(_mm_cmpeq_epi8(x, amp), _mm_cmpeq_epi8(next, hash)));
    auto o = static_cast<unsigned>(_mm_movemask_epi8(other));
    if (g != 0) {
      const unsigned before = (g & (0u - g)) - 1;  // the bytes before the first ">"
      if ((o & before) != 0 || __builtin_parity(quotes ^ (q & before)) != 0) return std::string_view::npos;
      return k + static_cast<size_t>(__builtin_ctz(g));
    }
    if (o != 0) return std::string_view::npos;
    quotes ^= q;
  }
#else
  (void)s;
  (void)i;
  (void)n;
#endif
  return std::string_view::npos;
}

// Where the parts of a document lie, as the markup scan saw them, for
// reading a large list in pieces: the first element's start and end tags and
// the elements directly inside it.
struct Layout {
  // Nothing but elements inside the first element: no comment, processing
  // instruction, CDATA section or document type declaration.
  bool plain = true;
  size_t rootStart = std::string_view::npos;  // the first element's "<"
  size_t rootOpenEnd = 0;                     // just after its start tag
  size_t rootCloseStart = 0;                  // its end tag's "<" (0: none seen)
  std::vector<std::pair<size_t, size_t>> children;  // [start, end) of each element directly inside
};

// Finds where the first element ends, so that nothing after it is read; also
// checks the character references in attribute values. When the first
// element never ends (or there is none) the whole document is returned and
// pugixml reports the fault. With lay set, also notes where the parts lie.
Result<size_t> scanMarkup(std::string_view doc, Layout* lay = nullptr) {
  const char* s = doc.data();
  size_t n = doc.size();
  size_t i = 0;
  long depth = 0;
  while (true) {
    const void* lt = i < n ? std::memchr(s + i, '<', n - i) : nullptr;
    if (lt == nullptr) return n;
    i = static_cast<const char*>(lt) - s;
    if (i + 1 >= n) return n;
    char c = s[i + 1];
    if ((c == '!' || c == '?') && lay && depth > 0) lay->plain = false;
    if (c == '!') {
      if (doc.substr(i, 4) == "<!--") {
        size_t e = doc.find("-->", i + 4);
        if (e == std::string_view::npos) return n;
        i = e + 3;
      } else if (doc.substr(i, 9) == "<![CDATA[") {
        size_t e = doc.find("]]>", i + 9);
        if (e == std::string_view::npos) return n;
        i = e + 3;
      } else {
        // A document type declaration, skipped the way pugixml skips it.
        size_t k = skipDoctype(doc, i);
        if (k == std::string_view::npos) return n;
        i = k;
      }
      continue;
    }
    if (c == '?') {
      // A processing instruction or declaration; the declared encoding is
      // checked on the declaration that pugixml reads.
      size_t e = doc.find("?>", i + 2);
      if (e == std::string_view::npos) return n;
      i = e + 2;
      continue;
    }
    if (c == '/') {
      const void* gt = std::memchr(s + i + 2, '>', n - i - 2);
      if (gt == nullptr) return n;
      const size_t tag = i;
      i = static_cast<const char*>(gt) - s + 1;
      if (--depth <= 0) {
        if (lay && depth == 0) lay->rootCloseStart = tag;
        return i;
      }
      if (lay && depth == 1 && !lay->children.empty()) lay->children.back().second = i;
      continue;
    }
    // A start tag: find its ">" outside quoted values.
    size_t k = plainTagEnd(s, i, n);
    if (k == std::string_view::npos) {
      k = i + 1;
      while (true) {
        k = findAny(s, k, n, '>', '"', '\'');
        if (k >= n) return n;
        char d = s[k];
        if (d == '>') break;
        ++k;
        while (true) {
          k = findAny(s, k, n, d, '&', d);
          if (k >= n) return n;
          if (s[k] == d) break;
          uint32_t bad = 0;
          if (!checkCharRef(doc, k, &bad))
            return base::Fail(Error::New(lineError(
                doc, k, base::Sprintf("character reference to U+%04X, which XML does not allow", bad))));
          ++k;
        }
        ++k;
      }
    }
    bool selfClosing = s[k - 1] == '/';
    if (lay) {
      if (depth == 0) {
        lay->rootStart = i;
        lay->rootOpenEnd = k + 1;
      } else if (depth == 1) {
        lay->children.emplace_back(i, selfClosing ? k + 1 : 0);
      }
    }
    i = k + 1;
    if (!selfClosing) {
      ++depth;
    } else if (depth == 0) {
      return i;
    }
  }
}

// The first byte in doc[from, to) that does not belong to UTF-8 of XML
// characters (no NUL, no other C0 control than TAB, LF and CR), or npos;
// *what says what is wrong there. from must start a character. A character
// that starts before to is read whole.
size_t badChar(std::string_view doc, size_t from, size_t to, std::string* what) {
  const char* s = doc.data();
  const size_t n = to;
  size_t i = from;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  while (i < n) {
    // Fast path: sixteen, or eight, ASCII bytes at or above 0x20.
    if (i + 16 <= n && plain16(s + i, true)) {
      i += 16;
      continue;
    }
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (((w | (w - kOnes * 0x20)) & kHigh) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80) {
      ++i;
      continue;
    }
    if (c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = c < 0x80 ? 1 : decodeUTF8(doc, i, &cp);
    if (len == 0) {
      *what = "invalid UTF-8";
      return i;
    }
    if (c < 0x80 || !xmlChar(cp)) {
      *what = base::Sprintf("illegal character code U+%04X", c < 0x80 ? uint32_t(c) : cp);
      return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

// Everything up to the end of the first element must be UTF-8 made of XML
// characters.
Error checkChars(std::string_view doc) {
  std::string what;
  const size_t at = badChar(doc, 0, doc.size(), &what);
  return at == std::string_view::npos ? Error() : Error::New(lineError(doc, at, what));
}

std::string_view statusText(pugi::xml_parse_status st) {
  switch (st) {
    case pugi::status_out_of_memory: return "out of memory";
    case pugi::status_unrecognized_tag: return "unrecognized tag";
    case pugi::status_bad_pi: return "bad processing instruction or declaration";
    case pugi::status_bad_comment: return "bad comment";
    case pugi::status_bad_cdata: return "bad CDATA section";
    case pugi::status_bad_doctype: return "bad document type declaration";
    case pugi::status_bad_pcdata: return "bad character data";
    case pugi::status_bad_start_element: return "bad start tag";
    case pugi::status_bad_attribute: return "bad attribute";
    case pugi::status_bad_end_element: return "bad end tag";
    case pugi::status_end_element_mismatch: return "element not closed or closed by another end tag";
    default: return "malformed document";
  }
}

// The local part of an element name: a "prefix:" is split off when both
// sides are non-empty; the namespace itself is never checked.
std::string_view localName(const char* name) {
  std::string_view s(name);
  size_t c = s.find(':');
  if (c != std::string_view::npos && c > 0 && c + 1 < s.size()) return s.substr(c + 1);
  return s;
}

// The attributes the list uses, each by its first occurrence without a
// namespace prefix ("p:id" is never "id").
enum AttrName : int { aID, aTitle, aDescription, aHash, aDownloadSize, aInstallSize, aDateModified,
                      aPath, aDepends, aSHA256, aURL, aCount };
constexpr std::array<std::string_view, aCount> kAttrNames = {
    "id", "title", "description", "hash", "download-size", "install-size", "date-modified",
    "path", "depends", "sha256", "url"};

struct Attrs {
  std::array<std::string_view, aCount> v{};
  std::array<bool, aCount> present{};
  explicit Attrs(pugi::xml_node n) {
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
      int k = index(a.name());
      if (k >= 0 && !present[k]) {
        present[k] = true;
        v[k] = a.value();
      }
    }
  }
  static int index(const char* name) {
    auto is = [&](int k) { return std::strcmp(name, kAttrNames[k].data()) == 0 ? k : -1; };
    switch (name[0]) {
      case 'i': return name[1] == 'd' && name[2] == 0 ? int(aID) : is(aInstallSize);
      case 't': return is(aTitle);
      case 'h': return is(aHash);
      case 'p': return is(aPath);
      case 's': return is(aSHA256);
      case 'u': return is(aURL);
      case 'd':
        switch (name[1]) {
          case 'e': return name[2] == 's' ? is(aDescription) : is(aDepends);
          case 'o': return is(aDownloadSize);
          case 'a': return is(aDateModified);
        }
    }
    return -1;
  }
  bool has(AttrName k) const { return present[k]; }
  // A missing attribute reads as empty text.
  std::string_view operator[](AttrName k) const { return v[k]; }
  // The value's bytes, which lie in the document the reader parsed in place
  // (ours, so they may be rewritten); null when the value is empty.
  char* bytes(AttrName k) const { return v[k].empty() ? nullptr : const_cast<char*>(v[k].data()); }
};

// ---------------------------------------------------------------------------
// The list model.

Result<std::string> baseURL(std::string_view raw, bool allowHTTP) {
  std::string_view t = base::TrimUnicodeSpace(raw);
  auto notAbsolute = [&] {
    return base::Fail(invalid(
        "list url %q must be an absolute https URL without query, fragment or credentials", raw));
  };
  if (t.find_first_of("?#") != std::string_view::npos) return notAbsolute();
  // scheme "://" authority: an authority with "@" carries user information.
  size_t colon = t.find("://");
  if (colon == std::string_view::npos || colon == 0) return notAbsolute();
  std::string_view authority = t.substr(colon + 3);
  authority = authority.substr(0, authority.find('/'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return notAbsolute();

  std::string text(t);
  auto u = base::CurlURL::Parse(text, /*anyScheme=*/true);
  if (!u) return notAbsolute();
  using Part = base::CurlURL::Part;
  if (u->GetOr(Part::Host).empty()) return notAbsolute();
  if (u->Get(Part::User) || u->Get(Part::Password)) return notAbsolute();
  auto got = u->Get(Part::Scheme);
  if (!got) return notAbsolute();
  std::string scheme = base::ToLowerASCII(*got);
  if (scheme == "http") {
    if (!allowHTTP) return base::Fail(invalid("list url %q uses http; only https is allowed", raw));
  } else if (scheme != "https") {
    return base::Fail(invalid("list url %q must be an https URL", raw));
  }
  if (!text.ends_with('/')) text += '/';
  return text;
}

// trimmed, empty = 0, optional sign, base 10, int64, not negative.
bool parseSize(std::string_view raw, int64_t* out) {
  // The usual value: digits alone, too few to overflow.
  if (!raw.empty() && raw.size() <= 18) {
    int64_t v = 0;
    size_t i = 0;
    for (; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i) v = v * 10 + (raw[i] - '0');
    if (i == raw.size()) {
      *out = v;
      return true;
    }
  }
  std::string_view t = base::TrimUnicodeSpace(raw);
  *out = 0;
  if (t.empty()) return true;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return false;
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  if (negative && v != 0) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

// Component IDs to their place in Order: a flat open-addressing table of
// places and part of each hash (the IDs themselves stay in Order), as the
// dependency check looks up every dependency of every component. It grows
// as components join.
class IDIndex {
 public:
  static constexpr uint32_t npos = UINT32_MAX;

  // Takes in the IDs of ids from the first not yet taken on; expected is a
  // guess at how many there will be in all. hashes, when given, holds the
  // hash of each of them, worked out beforehand.
  void add(const std::vector<std::string_view>& ids, size_t expected = 0, const size_t* hashes = nullptr) {
    if (slots_.empty() || (ids.size() + 1) * 2 > slots_.size()) {
      size_t cap = std::max<size_t>(slots_.size(), 16);
      while (cap < std::max(ids.size(), expected) * 2 + 2) cap <<= 1;
      if (cap != slots_.size()) rehash(ids, cap);
    }
    for (const size_t from = count_; count_ < ids.size(); ++count_)
      place(static_cast<uint32_t>(count_), hashes ? hashes[count_ - from] : hash(ids[count_]));
  }
  uint32_t find(const std::vector<std::string_view>& ids, std::string_view id) const {
    return find(ids, id, hash(id));
  }
  // With h the hash of id.
  uint32_t find(const std::vector<std::string_view>& ids, std::string_view id, size_t h) const {
    if (slots_.empty()) return npos;
    const size_t mask = slots_.size() - 1;
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t k = h & mask; slots_[k].index != npos; k = (k + 1) & mask)
      if (slots_[k].tag == tag && ids[slots_[k].index] == id) return slots_[k].index;
    return npos;
  }

 private:
  struct Slot {
    uint32_t index = npos;
    uint32_t tag = 0;
  };
  void place(uint32_t i, size_t h) {
    const size_t mask = slots_.size() - 1;
    size_t k = h & mask;
    while (slots_[k].index != npos) k = (k + 1) & mask;
    slots_[k] = Slot{i, static_cast<uint32_t>(h >> 32)};
  }
  void rehash(const std::vector<std::string_view>& ids, size_t cap) {
    slots_.assign(cap, Slot{});
    for (uint32_t i = 0; i < count_; ++i) place(i, hash(ids[i]));
  }

 public:
  // FNV-1a over eight bytes at a time, then the rest.
  static size_t hash(std::string_view s) {
    uint64_t h = 14695981039346656037ULL;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h = (h ^ w) * 1099511628211ULL;
    }
    for (; i < s.size(); ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 1099511628211ULL;
    return static_cast<size_t>(h ^ (h >> 29));
  }

 private:
  std::vector<Slot> slots_;
  size_t count_ = 0;  // ids taken in
};

}  // namespace

// Builds the model from the document that readXML parsed in place: most texts
// are views of the values in the document, rewritten where they lie when
// cleaning changes them (a cleaned text is never longer); only the full IDs
// of nested entries are new texts.
class Parser {
 public:
  explicit Parser(Manifest& m) : m_(m) {}

  // The document becomes the Manifest's, to be parsed where it lies.
  std::string_view adopt(std::string doc) {
    m_.doc_ = std::move(doc);
    return m_.doc_;
  }

  Error category(pugi::xml_node el, const Category* parent, Category** out) {
    Attrs a(el);
    std::string_view id;
    Category* c = nullptr;
    if (Error err = header(a, parent, "category", &id, &c); err) return err;
    c->ID = id;
    c->LocalID = a[aID];
    c->Title = cleanInPlace(a, aTitle, false);
    c->Description = cleanInPlace(a, aDescription, true);
    c->Required = requiredID(c->ID);
    *out = c;
    for (pugi::xml_node ch = el.first_child(); ch;) {
      pugi::xml_node next = ch.next_sibling();
      if (ch.type() != pugi::node_element) {
        ch = next;
        continue;
      }
      std::string_view local = localName(ch.name());
      if (local == "category") {
        Category* sub = nullptr;
        if (Error err = category(ch, c, &sub); err) return err;
        c->Items.push_back(Item{.Category = sub});
      } else if (local == "component") {
        const Component* comp = nullptr;
        if (Error err = component(ch, c, &comp); err) return err;
        c->Items.push_back(Item{.Component = comp});
      }
      // Read: its nodes are no longer needed, and the model's next entries
      // can take their memory.
      el.remove_child(ch);
      ch = next;
    }
    return {};
  }

  // The IDs of the entries made so far, categories and components, in
  // document order.
  const std::vector<std::string_view>& entries() const { return entries_; }

  // Takes over what a parser of a later piece of the same document made:
  // its entries join this one's maps (an ID both hold is added to *clashes
  // and stays behind), and its roots, components, dependencies, warnings
  // and texts follow this one's (its entries() do not). When crossIDs is
  // false no ID of one can be a category's ID in the other (their top-level
  // IDs say so), which saves looking. expected: how many components the
  // whole list is likely to have.
  void absorb(Parser& piece, bool crossIDs, std::vector<std::string_view>* clashes, size_t expected = 0) {
    Manifest& from = piece.m_;
    if (order_.empty() && expected > 0) {
      // Room for the whole list as guessed, so that nothing is copied as it
      // grows (room not written to costs nothing).
      const size_t deps = expected * (from.depends_.size() / std::max<size_t>(1, from.Order.size()) + 1);
      m_.Order.reserve(expected);
      order_.reserve(expected);
      depsOf_.reserve(expected);
      m_.depends_.reserve(deps);
      found_.reserve(deps);
    }
    join(m_.Categories, from.Categories, clashes);
    join(m_.Components, from.Components, clashes);
    if (crossIDs) {
      for (std::string_view id : piece.entries_) {
        if (m_.Categories.contains(id) && m_.Components.contains(id)) clashes->push_back(id);
      }
    }
    m_.Roots.insert(m_.Roots.end(), from.Roots.begin(), from.Roots.end());
    const auto before = static_cast<uint32_t>(m_.Order.size());
    m_.Order.insert(m_.Order.end(), from.Order.begin(), from.Order.end());
    m_.Warnings.insert(m_.Warnings.end(), std::make_move_iterator(from.Warnings.begin()),
                       std::make_move_iterator(from.Warnings.end()));
    const auto shift = static_cast<uint32_t>(m_.depends_.size());
    m_.depends_.insert(m_.depends_.end(), from.depends_.begin(), from.depends_.end());
    order_.insert(order_.end(), piece.order_.begin(), piece.order_.end());
    for (uint32_t e : piece.depsOf_) depsOf_.push_back(e + shift);
    // Most dependencies name a component of the same piece, which the piece
    // found on its own thread, or an earlier one: found now, while the piece
    // is near, with room made for the list's components as guessed from the
    // first piece; the rest are looked up again at the end.
    if (piece.prepared_) {
      index_.add(m_.Order, expected, piece.hashes_.data());
      for (size_t k = 0; k < piece.found_.size(); ++k) {
        const uint32_t f = piece.found_[k];
        found_.push_back(f != IDIndex::npos ? f + before
                                            : index_.find(m_.Order, m_.depends_[shift + k], piece.depHashes_[k]));
      }
    } else {
      findDepends(false, expected);
    }
    m_.blocks_.insert(m_.blocks_.end(), std::make_move_iterator(from.blocks_.begin()),
                      std::make_move_iterator(from.blocks_.end()));
  }

  // For a parser of a piece, on the piece's own thread before it is
  // absorbed: the hashes of its components' IDs and of its dependencies,
  // and those dependencies found among its own components.
  void prepare() {
    hashes_.resize(m_.Order.size());
    for (size_t i = 0; i < m_.Order.size(); ++i) hashes_[i] = IDIndex::hash(m_.Order[i]);
    index_.add(m_.Order, 0, hashes_.data());
    depHashes_.resize(m_.depends_.size());
    found_.resize(m_.depends_.size());
    for (size_t k = 0; k < m_.depends_.size(); ++k) {
      depHashes_[k] = IDIndex::hash(m_.depends_[k]);
      found_[k] = index_.find(m_.Order, m_.depends_[k], depHashes_[k]);
    }
    prepared_ = true;
  }

  // The dependency check, then every component's Depends pointed at the
  // now complete list of dependencies.
  Error finish() {
    if (Error err = checkDepends(); err) return err;
    const std::vector<std::string_view>& all = m_.depends_;
    for (size_t i = 0; i < order_.size(); ++i) {
      size_t from = i == 0 ? 0 : depsOf_[i - 1];
      order_[i]->Depends = std::span<const std::string_view>(all).subspan(from, depsOf_[i] - from);
    }
    return {};
  }

 private:
  // Looks up, among the components so far, the dependencies not looked up
  // yet; with again, also those not found before.
  void findDepends(bool again, size_t expected = 0) {
    index_.add(m_.Order, expected);
    for (size_t k = 0; again && k < found_.size(); ++k)
      if (found_[k] == IDIndex::npos) found_[k] = index_.find(m_.Order, m_.depends_[k]);
    for (size_t k = found_.size(); k < m_.depends_.size(); ++k) found_.push_back(index_.find(m_.Order, m_.depends_[k]));
  }

  Error checkDepends() {
    const size_t n = order_.size();
    const std::vector<std::string_view>& ids = m_.Order;
    const std::vector<std::string_view>& all = m_.depends_;
    findDepends(true);
    // The dependencies that exist, by place in Order, all in one array.
    std::vector<uint32_t> depStart(n + 1), deps;
    deps.reserve(all.size());
    size_t k = 0;  // next entry of all
    for (size_t i = 0; i < n; ++i) {
      depStart[i] = static_cast<uint32_t>(deps.size());
      for (size_t e = depsOf_[i]; k < e; ++k) {
        uint32_t f = found_[k];
        if (f == IDIndex::npos) {
          m_.Warnings.push_back(base::Sprintf(
              "component %q depends on %q, which does not exist (ignored)", ids[i], all[k]));
        } else {
          deps.push_back(f);
        }
      }
    }
    depStart[n] = static_cast<uint32_t>(deps.size());

    // Depth first from each component in document order; an iterative walk,
    // since a chain of dependencies can be as long as the list.
    std::vector<uint8_t> state(n, 0);  // 0 unvisited, 1 on the path, 2 finished
    struct Frame {
      uint32_t id;
      uint32_t next;
    };
    std::vector<Frame> path;  // the current path, each with its next dependency
    for (size_t i = 0; i < n; ++i) {
      if (state[i] != 0) continue;
      state[i] = 1;
      path.push_back({static_cast<uint32_t>(i), depStart[i]});
      while (!path.empty()) {
        Frame& f = path.back();
        if (f.next == depStart[f.id + 1]) {
          state[f.id] = 2;
          path.pop_back();
          continue;
        }
        uint32_t d = deps[f.next++];
        if (state[d] == 2) continue;
        if (state[d] == 1) {
          auto first = std::find_if(path.begin(), path.end(), [&](const Frame& p) { return p.id == d; });
          std::string text;
          for (auto p = first; p != path.end(); ++p) {
            text += ids[p->id];
            text += " -> ";
          }
          text += ids[d];
          return invalid("dependency cycle: %s", text);
        }
        state[d] = 1;
        path.push_back({d, depStart[d]});
      }
    }
    return {};
  }

  // A title or description, cleaned where it lies.
  static std::string_view cleanInPlace(const Attrs& a, AttrName k, bool multiLine) {
    char* p = a.bytes(k);
    if (p == nullptr) return {};
    return std::string_view(p, cleanTextInto(a[k], p, multiLine));
  }

  // The full ID of an entry: the parent's ID, "-" and its own, in storage of
  // the Manifest; a top-level entry's is its own, as it lies in the document.
  std::string_view fullID(const Category* parent, std::string_view own) {
    if (parent == nullptr) return own;
    size_t n = parent->ID.size() + 1 + own.size();
    char* p = m_.allocate(n);
    std::memcpy(p, parent->ID.data(), parent->ID.size());
    p[parent->ID.size()] = '-';
    if (!own.empty()) std::memcpy(p + parent->ID.size() + 1, own.data(), own.size());
    return std::string_view(p, n);
  }

  // The shared head of a category or component: its full ID, which must be
  // valid and not yet taken, and its title and description. On success *out
  // is the new entry of Categories or Components, its fields not yet set.
  template <class T>
  Error header(const Attrs& a, const Category* parent, std::string_view kind, std::string_view* id, T** out) {
    std::string_view own = a[aID];
    *id = fullID(parent, own);
    // A nested ID is its parent's, which is valid, "-" and its own: only its
    // own part needs looking at, and with a "-" in it no device name matches.
    const bool valid = parent == nullptr ? ValidID(*id) : id->size() <= 200 && idSegments(own);
    if (!valid)
      return invalid("%s ID %q is invalid (allowed: lowercase letters, digits and \"_\")", kind, *id);
    // Categories and components share one name space.
    bool taken;
    if constexpr (std::is_same_v<T, Component>) {
      // A category of that ID would have to be as long: most lists have no
      // category as long as any component's ID, so the look-up is skipped.
      taken = categoryLengths_[id->size()] && m_.Categories.contains(*id);
      if (!taken) {
        // Siblings often come in ID order: the place just after the previous
        // component is tried first.
        size_t before = m_.Components.size();
        auto it = m_.Components.try_emplace(nextHint_, *id);
        taken = m_.Components.size() == before;
        *out = &it->second;
        nextHint_ = std::next(it);
      }
    } else {
      taken = m_.Components.contains(*id);
      if (!taken) {
        auto [it, inserted] = m_.Categories.try_emplace(*id);
        taken = !inserted;
        *out = &it->second;
        categoryLengths_[id->size()] = true;
      }
    }
    if (taken) return invalid("duplicate ID %q", *id);
    entries_.push_back(*id);
    if (own.find('-') != std::string_view::npos)
      m_.Warnings.push_back(base::Sprintf(
          "%s %q: id %q contains \"-\", which normally separates categories", kind, *id, own));
    if (!a.has(aTitle) || !a.has(aDescription))
      return invalid("%s %q needs a title and a description attribute", kind, *id);
    return {};
  }

  // Appends the white-space separated fields of raw to the list of all
  // dependencies, each a valid ID; false with *bad the first that is not.
  bool dependencies(std::string_view raw, std::string_view* bad) {
    std::vector<std::string_view>& deps = m_.depends_;
    if (!allASCII(raw)) {
      return eachField(raw, [&](std::string_view d) {
        if (!ValidID(d)) {
          *bad = d;
          return false;
        }
        deps.push_back(d);
        return true;
      });
    }
    // ASCII, so white space is ASCII's: split and checked in one pass.
    const size_t n = raw.size();
    size_t i = 0;
    while (true) {
      while (i < n && kIDChar[static_cast<unsigned char>(raw[i])] == kSpace) ++i;
      if (i == n) return true;
      const size_t start = i;
      uint8_t prev = kIDDash;
      bool ok = true;
      for (; i < n; ++i) {
        const uint8_t k = kIDChar[static_cast<unsigned char>(raw[i])];
        if (k == kSpace) break;
        if (k == 0 || (prev == kIDDash && k != kIDAlnum)) ok = false;
        prev = k;
      }
      const std::string_view d = raw.substr(start, i - start);
      if (!ok || prev == kIDDash || d.size() > 200 || reservedName(d)) {
        *bad = d;
        return false;
      }
      deps.push_back(d);
    }
  }

  // The entry in Components is made by header already; a failure later ends
  // the whole parse, so a half-filled entry is never seen.
  Error component(pugi::xml_node el, const Category* parent, const Component** out) {
    Attrs a(el);
    std::string_view id;
    Component* cp = nullptr;
    if (Error err = header(a, parent, "component", &id, &cp); err) return err;
    Component& c = *cp;
    c.ID = id;
    c.Title = cleanInPlace(a, aTitle, false);
    c.Description = cleanInPlace(a, aDescription, true);
    auto fail = [&](const std::string& detail) { return invalid("component %q: %s", c.ID, detail); };

    std::string_view hash = a[aHash];
    bool hashOK = hash.size() == 8 && allHex(hash);
    if (!hashOK) return fail(base::Sprintf("hash %q is not 8 hexadecimal digits", hash));
    c.Hash = hash;
    for (char ch : hash) c.CRC32 = (c.CRC32 << 4) | static_cast<uint32_t>(hexValue(ch));

    int64_t modified = 0;
    const std::pair<AttrName, int64_t*> sizes[] = {
        {aDownloadSize, &c.DownloadSize}, {aInstallSize, &c.InstallSize}, {aDateModified, &modified}};
    for (const auto& [name, dest] : sizes) {
      if (!parseSize(a[name], dest))
        return fail(base::Sprintf("%s %q is not a non-negative whole number", kAttrNames[name],
                                  base::TrimUnicodeSpace(a[name])));
    }
    if (modified > 0) c.Modified = std::chrono::sys_seconds(std::chrono::seconds(modified));

    // Cleaned into a scratch text first: a failure quotes the path as written.
    if (Error err = cleanRelPathInto(a[aPath], path_); err) return fail(err.Text());
    if (char* p = a.bytes(aPath)) {
      if (!path_.empty()) std::memcpy(p, path_.data(), path_.size());
      c.Path = std::string_view(p, path_.size());
    }

    std::string_view bad;
    if (!dependencies(a[aDepends], &bad))
      return fail(base::Sprintf("depends on %q, which is not a valid component ID", bad));

    if (a.has(aSHA256)) {
      std::string_view h = a[aSHA256];
      uint8_t bytes[32];
      bool ok = h.size() == 64 && decodeHex64(h.data(), bytes);
      if (ok) {
        {
          // The 32 bytes take the place of the 64 digits.
          char* p = a.bytes(aSHA256);
          std::memcpy(p, bytes, sizeof bytes);
          c.SHA256 = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p), sizeof bytes);
        }
      }
      if (!ok) return fail(base::Sprintf("sha256 %q is not 64 hexadecimal digits", h));
    }

    c.LocalID = a[aID];
    DerivePolicy(c);
    m_.Order.push_back(c.ID);
    order_.push_back(&c);
    depsOf_.push_back(static_cast<uint32_t>(m_.depends_.size()));
    *out = &c;
    return {};
  }

  // Moves the entries of from into into, in key order: the next place is
  // tried first, so that a piece whose IDs sort together costs a compare or
  // two each. An entry whose ID into holds stays in from.
  template <class Map>
  static void join(Map& into, Map& from, std::vector<std::string_view>* clashes) {
    if (from.empty()) return;
    auto hint = into.lower_bound(from.begin()->first);
    for (auto it = from.begin(); it != from.end();) {
      auto next = std::next(it);
      auto node = from.extract(it);
      auto placed = into.insert(hint, std::move(node));
      if (node.empty()) {
        hint = std::next(placed);
      } else {
        clashes->push_back(placed->first);
        from.insert(std::move(node));
      }
      it = next;
    }
  }

  Manifest& m_;
  IDIndex index_;               // of m_.Order, as far as findDepends took it
  std::vector<uint32_t> found_;  // where each of m_.depends_ was found in Order, or npos (so far)
  // After prepare: the hash of each of m_.Order and of m_.depends_.
  bool prepared_ = false;
  std::vector<size_t> hashes_, depHashes_;
  std::vector<std::string_view> entries_;  // see entries()
  std::map<std::string_view, Component, std::less<>>::iterator nextHint_ = m_.Components.end();
  std::bitset<201> categoryLengths_;  // the lengths of the category IDs so far (at most 200)
  std::vector<Component*> order_;  // as Order
  // The dependencies of order_[i] end before entry depsOf_[i] of m_.depends_.
  std::vector<uint32_t> depsOf_;
  std::string path_;  // scratch for cleaning a path
};

namespace {

Error readerError(const Error& err) { return base::Errorf("%w: %w", ErrInvalidComponentList, err); }

// No DTD is read (parse_doctype is off): entities it declares stay unexpanded
// text. TAB and LF in attribute values survive because parse_wconv_attribute
// is off; parse_eol turns CR LF and CR into LF.
constexpr unsigned kXMLFlags = (pugi::parse_default & ~pugi::parse_wconv_attribute) | pugi::parse_declaration;

// The markup scan: *doc becomes the part up to the end of the first element.
Error scanToEnd(std::string_view* doc, Layout* lay) {
  Result<size_t> end = scanMarkup(*doc, lay);
  if (!end) return readerError(end.error());
  *doc = doc->substr(0, *end);
  return {};
}

// The checks before the XML reader: where the first element ends (only that
// much is read, so a fault behind it is ignored; *doc becomes that part),
// and that the bytes up to there are UTF-8 of XML characters.
Error scanXML(std::string_view* doc) {
  if (Error err = scanToEnd(doc, nullptr); err) return err;
  if (Error err = checkChars(*doc); err) return readerError(err);
  return {};
}

// Declarations before the first element must declare UTF-8. The document's
// bytes are decoded now, but the line count only needs the line breaks
// before the declaration, which decoding leaves in place.
Error checkDeclarations(std::string_view doc, const pugi::xml_document& xml) {
  for (pugi::xml_node n = xml.first_child(); n && n.type() != pugi::node_element; n = n.next_sibling()) {
    if (n.type() != pugi::node_declaration) continue;
    pugi::xml_attribute enc = n.attribute("encoding");
    if (enc && !base::EqualFoldASCII(enc.value(), "utf-8"))
      return readerError(Error::New(lineError(
          doc, static_cast<size_t>(n.offset_debug()),
          base::Sprintf("encoding %q declared, but only UTF-8 is supported", enc.value()))));
  }
  return {};
}

// Reads the scanned document in place into xml: its values are decoded
// where they lie.
Error readXML(std::string_view doc, pugi::xml_document& xml) {
  pugi::xml_parse_result r =
      xml.load_buffer_inplace(const_cast<char*>(doc.data()), doc.size(), kXMLFlags, pugi::encoding_utf8);
  if (r.status == pugi::status_no_document_element) return invalid("empty document");
  if (!r) return readerError(Error::New(lineError(doc, static_cast<size_t>(r.offset), statusText(r.status))));
  return checkDeclarations(doc, xml);
}

// The first element's name, as its start tag at doc[i] spells it.
std::string_view tagName(std::string_view doc, size_t i) {
  std::string_view rest = doc.substr(i + 1);
  return rest.substr(0, std::min(rest.size(), rest.find_first_of(" \t\r\n/>")));
}

bool xmlSpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// Whether the document can be read in pieces with the same outcome as in
// one: plain markup, at least two elements directly inside the first one,
// only white space between them (which the reader skips without touching),
// and an end tag that plainly closes the first element.
bool splittable(std::string_view doc, const Layout& lay) {
  if (!lay.plain || lay.rootStart == std::string_view::npos || lay.rootCloseStart == 0 || lay.children.size() < 2)
    return false;
  size_t at = lay.rootOpenEnd;
  for (const auto& [start, end] : lay.children) {
    if (end == 0 || !xmlSpace(doc.substr(at, start - at))) return false;
    at = end;
  }
  if (!xmlSpace(doc.substr(at, lay.rootCloseStart - at))) return false;
  std::string_view name = tagName(doc, lay.rootStart);
  std::string_view close = doc.substr(lay.rootCloseStart);
  if (name.empty() || !close.starts_with("</") || close.substr(2, name.size()) != name || !close.ends_with('>'))
    return false;
  return xmlSpace(close.substr(2 + name.size(), close.size() - 3 - name.size()));
}

// A run of the first element's children, read and turned into a model of
// its own on one thread.
struct Piece {
  size_t begin = 0, end = 0;  // where it lies in the document
  std::unique_ptr<Manifest> model = std::make_unique<Manifest>();
  std::unique_ptr<Parser> parser = std::make_unique<Parser>(*model);
  // The character check, on the bytes as they came: the first bad one (or
  // npos), what is wrong there, and the line breaks before it in the piece;
  // else the line breaks in the whole piece.
  size_t badAt = std::string_view::npos;
  std::string badWhat;
  long rawBreaks = 0;
  // The reader's outcome: on failure its status and the line breaks between
  // begin and where it stopped.
  pugi::xml_parse_status status = pugi::status_ok;
  long breaksBefore = 0;
  long breaks = 0;  // line breaks in the piece once read, before the model changes any text
  Error err;        // the model's first fault
  std::exception_ptr thrown;
};

// Checks a piece's characters, then reads it and makes its model, all on
// one thread, so its bytes are near for all three. A piece whose characters
// fail is not read.
void readPiece(std::string_view doc, Piece& pc) {
  try {
    char* at = const_cast<char*>(doc.data()) + pc.begin;
    const size_t n = pc.end - pc.begin;
    pc.badAt = badChar(doc, pc.begin, pc.end, &pc.badWhat);
    if (pc.badAt != std::string_view::npos) {
      pc.rawBreaks = countBreaks(at, pc.badAt - pc.begin);
      return;
    }
    pc.rawBreaks = countBreaks(at, n);
    pugi::xml_document xml;
    pugi::xml_parse_result r = xml.load_buffer_inplace(at, n, kXMLFlags | pugi::parse_fragment, pugi::encoding_utf8);
    if (!r) {
      pc.status = r.status;
      pc.breaksBefore = countBreaks(at, static_cast<size_t>(r.offset));
      return;
    }
    pc.breaks = countBreaks(at, n);
    for (pugi::xml_node ch = xml.first_child(); ch;) {
      pugi::xml_node next = ch.next_sibling();
      if (ch.type() == pugi::node_element && localName(ch.name()) == "category") {
        Category* c = nullptr;
        if (Error err = pc.parser->category(ch, nullptr, &c); err) {
          pc.err = err;
          return;
        }
        pc.model->Roots.push_back(c);
        xml.remove_child(ch);
      }
      ch = next;
    }
    pc.parser->prepare();
  } catch (...) {
    pc.thrown = std::current_exception();
  }
}

// Threads that help read a large list, started first so that they are
// running by the time there is work: while the calling thread scans the
// markup one of them takes the caller's look at the document, then they
// read pieces.
class Helpers {
 public:
  explicit Helpers(size_t n) {
    for (size_t t = 0; t < n; ++t) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (const std::system_error&) {
        break;  // no thread to be had: the others, or the caller, do the work
      }
    }
  }
  ~Helpers() { end(); }  // and joined
  // No more work: they end, while the caller goes on.
  void end() {
    if (!ended_) start(nullptr);
    ended_ = true;
  }
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;

  // Runs work on every helper and mine on the calling thread; returns when
  // all have returned, throwing what the first of them threw.
  void run(const std::function<void()>& work, const std::function<void()>& mine) {
    start(&work);
    {
      base::Defer joined([this] {
        for (size_t left; (left = busy_.load(std::memory_order_acquire)) != 0;) busy_.wait(left);
      });
      mine();
    }
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  }
  void run(const std::function<void()>& work) { run(work, work); }

 private:
  void start(const std::function<void()>* work) {
    work_ = work;
    busy_.store(threads_.size(), std::memory_order_relaxed);
    round_.fetch_add(1, std::memory_order_release);
    round_.notify_all();
  }
  void serve() {
    for (unsigned seen = 0;;) {
      round_.wait(seen, std::memory_order_acquire);
      seen = round_.load(std::memory_order_acquire);
      if (work_ == nullptr) return;
      try {
        (*work_)();
      } catch (...) {
        std::lock_guard lock(thrownLock_);
        if (!thrown_) thrown_ = std::current_exception();
      }
      if (busy_.fetch_sub(1, std::memory_order_release) == 1) busy_.notify_all();
    }
  }

  const std::function<void()>* work_ = nullptr;
  bool ended_ = false;
  std::mutex thrownLock_;
  std::exception_ptr thrown_;  // by a helper, in the current work
  std::atomic<unsigned> round_{0};
  std::atomic<size_t> busy_{0};  // helpers still at the current work
  std::vector<std::jthread> threads_;  // last, so they are joined before the rest goes
};

// Reads every piece on the helpers and the calling thread, and hands each to
// then in document order, one at a time. A thread that has read a piece goes
// on to the next one unless it can hand on pieces right away: whoever holds
// the hand-over hands on every piece that is ready in order, so no thread
// waits for another's piece.
template <class F>
void readPieces(std::string_view doc, std::vector<Piece>& pieces, Helpers& helpers, const std::atomic<bool>* cancel,
                F then) {
  std::atomic<size_t> next{0};
  std::unique_ptr<std::atomic<bool>[]> read(new std::atomic<bool>[pieces.size()]);
  for (size_t i = 0; i < pieces.size(); ++i) read[i].store(false, std::memory_order_relaxed);
  std::mutex handing;
  size_t handed = 0;  // under handing: the pieces before this one are handed on
  auto handOn = [&] {
    while (handed < pieces.size() && read[handed].load()) then(pieces[handed++]);
  };
  helpers.run([&] {
    for (size_t i; (!cancel || !cancel->load(std::memory_order_relaxed)) && (i = next.fetch_add(1)) < pieces.size();) {
      readPiece(doc, pieces[i]);
      read[i].store(true);
      if (std::unique_lock lock(handing, std::try_to_lock); lock) handOn();
    }
  });
  // What was read while another thread held the hand-over.
  handOn();
}

// The top-level IDs seen so far, to tell whether an ID of one top-level
// category's entries can be one of another's: only when a top-level ID is
// another's followed by "-".
class TopIDs {
 public:
  // Adds id; true when it is another's followed by "-" or the other way round.
  bool crosses(std::string_view id) {
    bool crossing = false;
    for (size_t dash = id.find('-'); dash != std::string_view::npos && !crossing; dash = id.find('-', dash + 1))
      crossing = seen_.contains(id.substr(0, dash));
    if (!crossing) {
      const std::string longer = std::string(id) + "-";
      auto it = seen_.lower_bound(longer);
      crossing = it != seen_.end() && it->starts_with(longer);
    }
    seen_.insert(id);
    return crossing;
  }

 private:
  std::set<std::string_view, std::less<>> seen_;
};

// The same outcome as the whole way (readXML and the walk of the first
// element), reached by reading runs of the first element's children on
// several threads. Every check that comes first there comes first here: a
// character fault in the earliest part, then a reader fault in the earliest
// piece, then the declarations, the root and its url, then the model's
// first fault in document order. Empty when the head does not read cleanly
// on its own: nothing is changed then, and the whole way reads the
// document.
std::optional<Result<size_t>> readInPieces(std::string_view doc, const Layout& lay, Manifest& m, Parser& p,
                                           Helpers& helpers, bool allowHTTP, bool finest,
                                           const std::atomic<bool>* cancel) {
  const size_t first = lay.children.front().first;
  // The characters of the head, as they came (the pieces check their own;
  // the white space between them and the end tag are plain already).
  std::string what;
  if (size_t bad = badChar(doc, 0, first, &what); bad != std::string_view::npos)
    return base::Fail(readerError(Error::New(lineError(doc, bad, what))));
  const long headBreaks = countBreaks(doc.data(), first);
  // The head (up to the first child) read on its own, closed by hand.
  const std::string_view name = tagName(doc, lay.rootStart);
  std::string head(doc.substr(0, first));
  head.append("</").append(name).append(">");
  pugi::xml_document top;
  if (!top.load_buffer_inplace(head.data(), head.size(), kXMLFlags, pugi::encoding_utf8)) return std::nullopt;
  // And where it lies, for the changes the reader makes to the bytes it
  // reads (a line count sees them); its end is reported unclosed.
  {
    const char last = doc[first - 1];
    pugi::xml_document scratch;
    (void)scratch.load_buffer_inplace(const_cast<char*>(doc.data()), first, kXMLFlags, pugi::encoding_utf8);
    const_cast<char&>(doc[first - 1]) = last;  // the reader zeroes the last byte it is given
  }

  // Runs of children of about equal size, several per thread (or, finest,
  // each child its own piece).
  const size_t target = finest ? 1 : std::max<size_t>(32 << 10, doc.size() / 32);
  std::vector<Piece> pieces;
  for (size_t i = 0; i < lay.children.size();) {
    Piece& pc = pieces.emplace_back();
    pc.begin = lay.children[i].first;
    do {
      pc.end = lay.children[i++].second;
    } while (i < lay.children.size() && pc.end - pc.begin < target);
  }
  // The pieces' models join this one in document order, up to the first
  // fault (which, with a reader fault anywhere, is not the one to report).
  TopIDs tops;
  bool crossing = false;
  size_t expected = 0;  // components in all, as the first piece suggests
  std::vector<std::string_view> clashes;
  Error modelFault;
  bool stopped = false;  // at a fault: the pieces after it need not join
  std::exception_ptr thrown;
  readPieces(doc, pieces, helpers, cancel, [&](Piece& pc) {
    if (stopped || pc.badAt != std::string_view::npos || pc.status != pugi::status_ok || pc.thrown) {
      stopped = true;
      return;
    }
    try {
      for (const Category* c : pc.model->Roots) crossing = tops.crosses(c->ID) || crossing;
      if (expected == 0)
        expected = pc.model->Order.size() * (doc.size() / std::max<size_t>(1, pc.end - pc.begin) + 1) + 16;
      p.absorb(*pc.parser, crossing, &clashes, expected);
      // The first entry of this piece whose ID an earlier one took comes
      // before the piece's own fault.
      for (size_t k = 0; !clashes.empty() && !modelFault && k < pc.parser->entries().size(); ++k) {
        std::string_view id = pc.parser->entries()[k];
        if (std::find(clashes.begin(), clashes.end(), id) != clashes.end())
          modelFault = invalid("duplicate ID %q", id);
      }
      if (!modelFault) modelFault = pc.err;
    } catch (...) {
      thrown = std::current_exception();
    }
    stopped = modelFault || thrown;
  });
  for (Piece& pc : pieces)
    if (pc.thrown) std::rethrow_exception(pc.thrown);
  if (thrown) std::rethrow_exception(thrown);

  // The line of a fault in piece k: one more than the line breaks before it,
  // with head those of the head, the white space between pieces as it lies,
  // each piece before k as whole says and piece k as before says.
  auto lineOf = [&](size_t k, long head, long Piece::*whole, long Piece::*before) {
    long breaks = head;
    size_t at = first;
    for (size_t j = 0; j <= k; ++j) {
      breaks += countBreaks(doc.data() + at, pieces[j].begin - at) + pieces[j].*(j < k ? whole : before);
      at = pieces[j].end;
    }
    return 1 + breaks;
  };
  // A character fault: the earliest piece's, on the line the bytes as they
  // came say.
  for (size_t k = 0; k < pieces.size(); ++k) {
    if (pieces[k].badAt == std::string_view::npos) continue;
    const long line = lineOf(k, headBreaks, &Piece::rawBreaks, &Piece::rawBreaks);
    return base::Fail(readerError(Error::New(lineErrorAt(line, pieces[k].badWhat))));
  }
  // A reader fault: the earliest piece's. Its line counts the breaks as the
  // whole way would see them: the head and the white space between pieces
  // as they lie, each piece before it as read.
  for (size_t k = 0; k < pieces.size(); ++k) {
    if (pieces[k].status == pugi::status_ok) continue;
    const long line = lineOf(k, countBreaks(doc.data(), first), &Piece::breaks, &Piece::breaksBefore);
    return base::Fail(readerError(Error::New(lineErrorAt(line, statusText(pieces[k].status)))));
  }
  if (Error err = checkDeclarations(doc, top); err) return base::Fail(err);
  pugi::xml_node root = top.document_element();
  std::string_view rootName = localName(root.name());
  if (rootName != "list") return base::Fail(invalid("root element is <%s>, expected <list>", rootName));
  Attrs ra(root);
  m.BaseURL = TRY(baseURL(ra[aURL], allowHTTP));
  if (modelFault) return base::Fail(modelFault);
  return size_t{0};
}

// Reads the document whole and walks its first element.
Error readWhole(std::string_view doc, Manifest& m, Parser& p, bool allowHTTP) {
  pugi::xml_document xml;
  if (Error err = readXML(doc, xml); err) return err;

  pugi::xml_node root = xml.document_element();
  std::string_view rootName = localName(root.name());
  if (rootName != "list") return invalid("root element is <%s>, expected <list>", rootName);

  Attrs ra(root);
  auto url = baseURL(ra[aURL], allowHTTP);
  if (!url) return url.error();
  m.BaseURL = std::move(*url);
  for (pugi::xml_node ch = root.first_child(); ch;) {
    pugi::xml_node next = ch.next_sibling();
    if (ch.type() == pugi::node_element && localName(ch.name()) == "category") {
      Category* c = nullptr;
      if (Error err = p.category(ch, nullptr, &c); err) return err;
      m.Roots.push_back(c);
      // Read: its nodes are no longer needed, and the model's next entries
      // can take their memory.
      root.remove_child(ch);
    }
    ch = next;
  }
  return {};
}

// Below this size a list is read whole: threads would cost more than they save.
constexpr size_t kPiecesFrom = 256 << 10;
// The threads that read pieces, the calling one among them.
constexpr size_t kThreads = 6;

Result<std::shared_ptr<const Manifest>> parseDocument(std::string data, const ParseOptions& opts) {
  if (data.size() > MaxListSize) return base::Fail(invalid("larger than %d bytes", MaxListSize));
  auto m = std::make_shared<Manifest>();
  Parser p(*m);
  const std::string_view whole = p.adopt(std::move(data));
  std::string_view doc = whole;
  if (doc.starts_with("\xEF\xBB\xBF")) doc.remove_prefix(3);

  using enum ParseOptions::Reading;
  // Helpers only where processors are idle: a helper that waits for one
  // holds up the whole parse.
  size_t threads = 1;
  if (opts.Read == InPieces) {
    threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), kThreads);
  } else if (opts.Read == Auto && doc.size() >= kPiecesFrom) {
    threads = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), kThreads,
                                static_cast<size_t>(platform::SpareProcessors()) + 1});
  }
  const bool tryPieces = opts.Read == InPieces || threads > 1;
  std::optional<Helpers> helpers;
  if (tryPieces) helpers.emplace(threads - 1);
  Layout lay;
  std::optional<Result<size_t>> pieces;
  if (tryPieces) {
    // The markup scan here while a helper takes the caller's look.
    Error scanned;
    std::atomic<bool> looked{!opts.ReadAlongside};
    std::function<void()> look = [&] {
      if (!looked.exchange(true)) opts.ReadAlongside(whole);
    };
    helpers->run(look, [&] {
      scanned = scanToEnd(&doc, &lay);
      look();
    });
    if (scanned) return base::Fail(scanned);
    if (splittable(doc, lay)) pieces = readInPieces(doc, lay, *m, p, *helpers, opts.AllowHTTP, opts.Read == InPieces, opts.Cancel);
    if (!pieces) {
      if (Error err = checkChars(doc); err) return base::Fail(readerError(err));
    }
  } else {
    if (Error err = scanXML(&doc); err) return base::Fail(err);
    if (opts.ReadAlongside) opts.ReadAlongside(whole);
  }
  if (helpers) helpers->end();  // they are joined when the parse returns
  // Pieces not read make no list.
  if (opts.Cancel && opts.Cancel->load()) return base::Fail(base::Error(base::ErrCanceled));
  if (pieces) {
    if (!*pieces) return base::Fail(pieces->error());
  } else if (Error err = readWhole(doc, *m, p, opts.AllowHTTP); err) {
    return base::Fail(err);
  }
  if (Error err = p.finish(); err) return base::Fail(err);
  return std::shared_ptr<const Manifest>(std::move(m));
}

}  // namespace

// ---------------------------------------------------------------------------
// Public functions.

Result<std::shared_ptr<const Manifest>> ParseWithOptions(std::istream& in, const ParseOptions& opts) {
  std::string buf;
  constexpr size_t kChunk = 64 << 10;
  while (buf.size() <= MaxListSize) {
    size_t have = buf.size();
    size_t want = std::min(kChunk, MaxListSize + 1 - have);
    buf.resize(have + want);
    in.read(buf.data() + have, static_cast<std::streamsize>(want));
    size_t got = static_cast<size_t>(in.gcount());
    buf.resize(have + got);
    if (in.bad()) return base::Fail(base::Errorf("read component list: %w", Error::New("input/output error")));
    if (got < want) {
      // A short read is the end of the stream only when the stream says so;
      // one that could not be read at all (never opened) is a read failure,
      // not an empty list.
      if (!in.eof())
        return base::Fail(base::Errorf("read component list: %w", Error::New("stream is not readable")));
      break;
    }
  }
  return parseDocument(std::move(buf), opts);
}

Result<std::shared_ptr<const Manifest>> ParseWithOptions(std::istream& in, bool allowHTTP) {
  return ParseWithOptions(in, ParseOptions{.AllowHTTP = allowHTTP});
}

Result<std::shared_ptr<const Manifest>> ParseWithOptions(std::string_view data, const ParseOptions& opts) {
  // Refused before the copy.
  if (data.size() > MaxListSize) return base::Fail(invalid("larger than %d bytes", MaxListSize));
  return parseDocument(std::string(data), opts);
}

Result<std::shared_ptr<const Manifest>> ParseOwned(std::string data, const ParseOptions& opts) {
  return parseDocument(std::move(data), opts);
}

// ---------------------------------------------------------------------------
// Storage of the model's texts.

char* Manifest::allocate(size_t n) {
  if (n > left_) {
    constexpr size_t kBlock = 64 << 10;
    size_t size = std::max(n, kBlock);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    free_ = blocks_.back().get();
    left_ = size;
  }
  char* p = free_;
  free_ += n;
  left_ -= n;
  return p;
}

std::string_view Manifest::Keep(std::string_view s) {
  if (s.empty()) return {};
  char* p = allocate(s.size());
  std::memcpy(p, s.data(), s.size());
  return std::string_view(p, s.size());
}

std::span<const std::string_view> Manifest::Keep(const std::vector<std::string>& texts) {
  if (texts.empty()) return {};
  auto* views = reinterpret_cast<std::string_view*>(
      allocate(texts.size() * sizeof(std::string_view) + alignof(std::string_view)));
  // Blocks come from new[], so only the offset within one needs aligning.
  views = reinterpret_cast<std::string_view*>((reinterpret_cast<uintptr_t>(views) + alignof(std::string_view) - 1) &
                                              ~uintptr_t(alignof(std::string_view) - 1));
  for (size_t i = 0; i < texts.size(); ++i) new (views + i) std::string_view(Keep(texts[i]));
  return std::span<const std::string_view>(views, texts.size());
}

std::span<const uint8_t> Manifest::Keep(const std::vector<uint8_t>& bytes) {
  std::string_view s = Keep(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  return idSegments(id) && !reservedName(id);
}

bool reservedName(std::string_view segment) {
  // Every device name starts with one of these letters, in either case;
  // looked at first, as it rules out most segments at once.
  if (segment.empty()) return false;
  switch (segment[0] | 0x20) {
    case 'a': case 'c': case 'l': case 'n': case 'p': break;
    default: return false;
  }
  std::string_view s = segment.substr(0, segment.find('.'));
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  // Each of the 7 characters at most may be written in 2 bytes (see below).
  if (s.size() < 3 || s.size() > 14) return false;
  char up[8];
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (n == 7) return false;
    char c = s[i];
    if (c >= 'a' && c <= 'z') {
      c = char(c - 32);
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      // Upper-casing turns only two letters outside ASCII into ASCII ones:
      // dotless i (U+0131) into I and long s (U+017F) into S. No device name
      // holds an S, and any other non-ASCII character stays non-ASCII, so
      // only the dotless i can complete a match.
      if (s.substr(i, 2) != "\xC4\xB1") return false;
      c = 'I';
      ++i;
    }
    up[n++] = c;
  }
  if (n < 3) return false;
  std::string_view u(up, n);
  return deviceName(u);
}

namespace {

Error cleanRelPathInto(std::string_view p, std::string& out) {
  out.clear();
  auto fail = [&](std::string_view reason) { return base::Errorf("%w: %q %s", ErrUnsafePath, p, reason); };
  if (!allASCII(p) && !base::ValidUTF8(p)) return fail("is not valid UTF-8");
  // A backslash separates like "/" does; a leading one makes the path absolute.
  if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return fail("is absolute");
  out.reserve(p.size());
  size_t start = 0;
  while (start <= p.size()) {
    // The segment's end and the classes of its characters in one pass.
    size_t end = start;
    uint8_t found = 0;
    for (; end < p.size(); ++end) {
      uint8_t k = kPathChar[static_cast<unsigned char>(p[end])];
      if (k == kSeparator) break;
      found |= k;
    }
    std::string_view seg = p.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return fail("contains \"..\"");
    if (seg.size() > 255) return fail("has a segment longer than 255 bytes");
    if (found & kControl) return fail("contains a control character");
    if (found & kForbidden) return fail("contains one of <>:\"|?*, which Windows does not allow");
    if (seg.back() == '.' || seg.back() == ' ') return fail("has a segment ending with a dot or space");
    if (reservedName(seg)) return fail("contains a reserved Windows device name");
    if (!out.empty()) out += '/';
    out += seg;
  }
  return {};
}

}  // namespace

Result<std::string> CleanRelPath(std::string_view p) {
  std::string out;
  if (Error err = cleanRelPathInto(p, out); err) return base::Fail(err);
  return out;
}

std::vector<const Component*> OrderedComponents(const Manifest& m) {
  std::vector<const Component*> out;
  out.reserve(m.Order.size());
  // Depth first, as the parse made Order; each category with its next item.
  std::vector<std::pair<const Category*, size_t>> path;
  for (const Category* root : m.Roots) {
    path.emplace_back(root, 0);
    while (!path.empty()) {
      auto& [cat, next] = path.back();
      if (next == cat->Items.size()) {
        path.pop_back();
        continue;
      }
      const Item& it = cat->Items[next++];
      if (it.Category) {
        path.emplace_back(it.Category, 0);
      } else if (it.Component) {
        out.push_back(it.Component);
      }
    }
  }
  bool same = out.size() == m.Order.size();
  for (size_t i = 0; same && i < out.size(); ++i) {
    // In a parsed list both are the same view.
    const std::string_view a = out[i]->ID, b = m.Order[i];
    same = (a.data() == b.data() && a.size() == b.size()) || a == b;
  }
  if (same) return out;
  out.clear();
  for (std::string_view id : m.Order) {
    if (auto it = m.Components.find(id); it != m.Components.end()) out.push_back(&it->second);
  }
  return out;
}

bool requiredID(std::string_view id) { return id.substr(0, id.find('-')) == "core"; }

void DerivePolicy(Component& c) {
  c.Required = requiredID(c.ID);
  c.NeverOutdate = c.ID == "core-database";
}

namespace {

bool cleanSpecial(unsigned char c) { return c < 0x20 || c == 0x7F || c == 0xC2; }

// The first byte at or after i that cleanText has to look at, or s.size().
size_t nextSpecial(std::string_view s, size_t i) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL, kOnes = 0x0101010101010101ULL;
  while (true) {
    // Sixteen, then eight bytes at a time while all are printable ASCII.
    while (i + 16 <= s.size() && plain16(s.data() + i, false)) i += 16;
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // High bit set in a byte, or a byte below 0x20, or 0x7F (w + 1 carries into the high bit).
      uint64_t flag = (w | (w - kOnes * 0x20) | ((w & ~kHigh) + kOnes)) & kHigh;
      if (flag != 0) break;
      i += 8;
    }
    // Then byte by byte through the word that stopped it (non-ASCII text
    // other than U+0080..U+00BF is copied as it is).
    size_t stop = std::min(s.size(), i + 8);
    for (; i < stop; ++i)
      if (cleanSpecial(static_cast<unsigned char>(s[i]))) return i;
    if (i == s.size()) return i;
  }
}

size_t cleanTextInto(std::string_view s, char* dst, bool multiLine) {
  // dst may be s itself: no step writes more than it has read.
  size_t i = nextSpecial(s, 0);
  if (i == s.size()) {
    if (dst != s.data()) std::memmove(dst, s.data(), s.size());
    return s.size();
  }
  if (dst != s.data()) std::memmove(dst, s.data(), i);
  size_t o = i;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      // CR LF -> LF: the LF comes next
    } else if (c == '\n') {
      dst[o++] = multiLine ? '\n' : ' ';
    } else if (c < 0x20 || c == 0x7F) {
      dst[o++] = ' ';
    } else if (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      dst[o++] = ' ';  // U+0080..U+009F
      ++i;
    } else {
      dst[o++] = static_cast<char>(c);
    }
    ++i;
    // The run up to the next special byte in one move.
    size_t e = nextSpecial(s, i);
    std::memmove(dst + o, s.data() + i, e - i);
    o += e - i;
    i = e;
  }
  return o;
}

}  // namespace

std::string cleanText(std::string_view s, bool multiLine) {
  std::string out(s);
  out.resize(cleanTextInto(s, out.data(), multiLine));
  return out;
}

}  // namespace mw::manifest
