/*
 * Builds text from typed values and works on UTF-8 text. One walker parses printf-style formats
 * for both SprintfV and ErrorfV: it reads a verb into a Spec, offers it to a callback, then
 * appends the formatted argument, which lets ErrorfV gather causes in the same pass. DecodeRune is
 * the one UTF-8 reader under validation, quoting, lowercasing and Unicode trimming, so these agree
 * on what is malformed. Format mistakes become visible markers in the output, not failures.
 */
#include "base/format.hpp"

#include <cinttypes>
#include <cmath>
#include <locale.h>
#include <cstdio>
#include <wctype.h>


namespace mw::base {

namespace {

// One parsed verb. A width or precision of -1 means that the format gave none, which differs from
// an explicit 0: "%.0f" prints no decimals, while "%f" gets six.
struct Spec {
  bool minus = false, plus = false, space = false, sharp = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

std::string hexOf(std::string_view bytes, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string uintText(uint64_t v, int base, bool upper) {
  // The loop below yields no digits for zero, so zero is answered here.
  if (v == 0) return "0";
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  while (v) {
    s.insert(s.begin(), d[v % static_cast<uint64_t>(base)]);
    v /= static_cast<uint64_t>(base);
  }
  return s;
}

// Default text of a value (%v, %s).
std::string defaultText(const FmtArg& a) {
  switch (a.type()) {
    case FmtArg::Type::Str:
      return std::string(a.str());
    case FmtArg::Type::Int:
      return std::to_string(a.i());
    case FmtArg::Type::Uint:
      return std::to_string(a.u());
    case FmtArg::Type::Bool:
      return a.u() ? "true" : "false";
    case FmtArg::Type::Double: {
      char buf[64];
      // Six significant digits, with an exponent when the number is large: 1234567.0 gives
      // "1.23457e+06".
      std::snprintf(buf, sizeof buf, "%g", a.d());
      return buf;
    }
    case FmtArg::Type::Err:
      // An empty Error means success and has no message, so it gets a visible placeholder.
      return a.err() ? a.err().Text() : "<nil>";
    case FmtArg::Type::Bytes:
      return std::string(reinterpret_cast<const char*>(a.bytes().data()), a.bytes().size());
    case FmtArg::Type::Duration:
      return DurationText(std::chrono::nanoseconds(a.i()));
  }
  return {};
}

// Builds the bare text for the verb first, then pads it to the width. The numeric flag records
// whether zero padding is allowed, so "%05s" still pads with spaces.
std::string formatOne(const Spec& sp, const FmtArg& a) {
  std::string body;
  bool numeric = false;
  switch (sp.verb) {
    case 's':
    case 'v':
    case 'w':
      body = defaultText(a);
      break;
    case 'q':
      body = Quote(defaultText(a));
      break;
    case 'd':
      if (a.type() == FmtArg::Type::Int || a.type() == FmtArg::Type::Uint) {
        numeric = true;
        body = defaultText(a);
        if (sp.plus && a.type() != FmtArg::Type::Int) body = "+" + body;
        // A negative number already carries its sign from defaultText, so only zero and above get
        // the plus.
        if (sp.plus && a.type() == FmtArg::Type::Int && a.i() >= 0) body = "+" + body;
      } else if (a.type() == FmtArg::Type::Double) {
        numeric = true;
        // The cast drops the fraction toward zero: 2.9 gives "2" and -2.9 gives "-2".
        body = std::to_string(static_cast<int64_t>(a.d()));
      } else {
        body = defaultText(a);
      }
      break;
    case 'x':
    case 'X':
    case 'o': {
      const bool up = sp.verb == 'X';
      const int b = sp.verb == 'o' ? 8 : 16;
      if (a.type() == FmtArg::Type::Int) {
        numeric = true;
        const int64_t v = a.i();
        // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude
        // doesn't fit in int64. The sign goes in front of the magnitude, so -255 with %x gives
        // "-ff", not a two's complement pattern.
        const uint64_t mag = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        body = (v < 0 ? "-" : "") + uintText(mag, b, up);
      } else if (a.type() == FmtArg::Type::Uint || a.type() == FmtArg::Type::Bool) {
        numeric = true;
        body = uintText(a.u(), b, up);
      } else if (a.type() == FmtArg::Type::Bytes) {
        body = hexOf(std::string_view(reinterpret_cast<const char*>(a.bytes().data()), a.bytes().size()), up);
      } else {
        body = hexOf(defaultText(a), up);
      }
      break;
    }
    case 'f':
    case 'F':
    case 'g':
    case 'e': {
      double v = a.type() == FmtArg::Type::Double ? a.d()
                 : a.type() == FmtArg::Type::Int  ? static_cast<double>(a.i())
                                                  : static_cast<double>(a.u());
      char fmt[16];
      // Builds a C format from the spec, for example "%+.2f" for a plus flag and precision 2.
      // Width is left out because the padding below handles it for every verb that gets there.
      std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", sp.plus ? "+" : "", sp.prec < 0 ? 6 : sp.prec,
                    sp.verb == 'F' ? 'f' : sp.verb);
      if (sp.verb == 'g' && sp.prec < 0) std::snprintf(fmt, sizeof fmt, "%%%sg", sp.plus ? "+" : "");
      char buf[512];
      std::snprintf(buf, sizeof buf, fmt, v);
      body = buf;
      numeric = true;
      break;
    }
    default:
      // An unknown verb shows itself and its value, such as "%!y(5)", and returns before any
      // padding.
      return std::string("%!") + sp.verb + "(" + defaultText(a) + ")";
  }
  // Width counts bytes, not characters. A minus flag wins over a zero flag.
  if (sp.width > 0 && static_cast<int>(body.size()) < sp.width) {
    const size_t pad = static_cast<size_t>(sp.width) - body.size();
    if (sp.minus) {
      body.append(pad, ' ');
    } else if (sp.zero && numeric) {
      // Zeros go between the sign and the digits: "%05d" with -42 gives "-0042".
      size_t at = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
      body.insert(at, pad, '0');
    } else {
      body.insert(0, pad, ' ');
    }
  }
  return body;
}

// Walks the format; calls onArg(spec, argIndex) for every verb that takes one.
template <class F>
std::string walk(std::string_view fmt, std::span<const FmtArg> args, F&& onArg) {
  std::string out;
  out.reserve(fmt.size() + 16);
  // Index of the next unused argument. It moves on only when a verb consumes one, so "%%" takes
  // none, and arguments left over at the end are ignored.
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    size_t j = i + 1;
    // A leading 0 is a flag here, while a 0 after another digit belongs to the width: "%05d" is
    // zero padding with width 5, "%10d" is plain width 10.
    for (; j < fmt.size(); ++j) {
      char f = fmt[j];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.sharp = true;
      else if (f == '0') sp.zero = true;
      else break;
    }
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[j] - '0');
      ++j;
    }
    if (j < fmt.size() && fmt[j] == '.') {
      ++j;
      // A dot with no digits after it means precision 0, not the default.
      sp.prec = 0;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
        sp.prec = sp.prec * 10 + (fmt[j] - '0');
        ++j;
      }
    }
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fmt[j];
    // Leaves i on the verb, so the loop's own increment moves past the whole sequence.
    i = j;
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    onArg(sp, next);
    out += formatOne(sp, args[next]);
    ++next;
  }
  return out;
}

// Sequence length told by the lead byte, or 0 when the byte can't start one. C0 and C1 could only
// begin overlong forms, and F5 and up would pass U+10FFFF.
int runeLen(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

}  // namespace

// Reads the character that starts at byte i, which must be less than s.size(). On false, neither
// output has been written, so callers choose how to step over the bad byte.
bool DecodeRune(std::string_view s, size_t i, uint32_t* rune, size_t* len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  const int n = runeLen(c);
  if (n == 0 || i + static_cast<size_t>(n) > s.size()) return false;
  if (n == 1) {
    *rune = c;
    *len = 1;
    return true;
  }
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For C2 B5 that leaves 2, and the loop makes (2 << 6) | 0x35 = 0xB5.
  uint32_t r = c & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((cc & 0xC0) != 0x80) return false;
    r = (r << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF))
    return false;
  *rune = r;
  *len = static_cast<size_t>(n);
  return true;
}

// Decides what Quote may show as it is. Besides controls, it turns down blanks other than the
// ASCII space, zero-width characters and direction marks, which would be invisible or reorder the
// text around them. Unassigned code points are not looked up and count as printable.
bool IsPrintRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;               // soft hyphen
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F)) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;     // noncharacters at the end of each plane
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;
  return true;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r;
    size_t n;
    if (!DecodeRune(s, i, &r, &n)) return false;
    i += n;
  }
  return true;
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r;
    size_t n;
    if (!DecodeRune(s, i, &r, &n)) {
      const unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      // Skips a single byte, so a valid character right after the bad one is still read.
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += "\\x";
            out += hex[r >> 4];
            out += hex[r & 15];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int k = 12; k >= 0; k -= 4) out += hex[(r >> k) & 15];
          } else {
            out += "\\U";
            for (int k = 28; k >= 0; k -= 4) out += hex[(r >> k) & 15];
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string SprintfV(std::string_view fmt, std::span<const FmtArg> args) {
  return walk(fmt, args, [](const Spec&, size_t) {});
}

Error ErrorfV(std::string_view fmt, std::span<const FmtArg> args) {
  std::vector<Error> causes;
  std::string text = walk(fmt, args, [&](const Spec& sp, size_t idx) {
    // Only %w links an error as a cause; %v prints the same text without the link. An empty error
    // prints its placeholder and adds no cause. Several %w in one format are all kept, in order.
    if (sp.verb == 'w' && args[idx].type() == FmtArg::Type::Err && args[idx].err()) causes.push_back(args[idx].err());
  });
  return Error::Make(std::move(text), nullptr, std::move(causes));
}

namespace {
// Writes v / 10^prec with trailing zeros of the fraction dropped.
std::string fracText(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  // Pads with zeros so that at least one digit stands before the point. With prec 9, 500000000
  // becomes "0500000000" and then "0.5".
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, static_cast<size_t>(prec) + 1 - digits.size(), '0');
  std::string ip = digits.substr(0, digits.size() - static_cast<size_t>(prec));
  std::string fp = digits.substr(digits.size() - static_cast<size_t>(prec));
  while (!fp.empty() && fp.back() == '0') fp.pop_back();
  return fp.empty() ? ip : ip + "." + fp;
}
}  // namespace

// Picks the largest unit that fits below one second, then switches to hours, minutes and seconds.
// Ninety seconds gives "1m30s"; a full hour gives "1h0m0s", since the smaller units stay once a
// larger one is shown.
std::string DurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Unsigned negation, so that the smallest count has a magnitude too.
  const uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = fracText(u, 3) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    out = fracText(u, 6) + "ms";
  } else {
    const uint64_t secNs = u % 60000000000ULL;
    const uint64_t mins = u / 60000000000ULL;
    out = fracText(secNs, 9) + "s";
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins >= 60) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatSize(int64_t n) {
  const bool neg = n < 0;
  // The 128-bit type holds the magnitude of the smallest int64 and leaves room for the
  // multiplication by ten below.
  const unsigned __int128 mag = neg ? (unsigned __int128)(-(__int128)n) : (unsigned __int128)n;
  const char* unit = "B";
  unsigned __int128 div = 1;
  if (mag >= (1ULL << 30)) {
    unit = "GB";
    div = 1ULL << 30;
  } else if (mag >= (1ULL << 20)) {
    unit = "MB";
    div = 1ULL << 20;
  } else if (mag >= 1024) {
    unit = "KB";
    div = 1024;
  }
  // Tenths, rounded half to even, in exact integer arithmetic.
  const unsigned __int128 scaled = mag * 10;
  unsigned __int128 tenths = scaled / div;
  const unsigned __int128 rem = scaled % div;
  // 1280 bytes are exactly 12.5 tenths of a KB and stay at the even 12, giving "1.2KB"; 1792 bytes
  // are 17.5 tenths and go up to 18, giving "1.8KB".
  if (rem * 2 > div || (rem * 2 == div && (tenths & 1))) ++tenths;
  const uint64_t whole = static_cast<uint64_t>(tenths / 10);
  const unsigned digit = static_cast<unsigned>(tenths % 10);
  std::string w = std::to_string(whole);
  std::string grouped;
  for (size_t i = 0; i < w.size(); ++i) {
    // A comma goes wherever a multiple of three digits remains. GB is the largest unit, so big
    // sizes do need it: 2^40 bytes give "1,024.0GB".
    if (i > 0 && (w.size() - i) % 3 == 0) grouped += ',';
    grouped += w[i];
  }
  return (neg ? "-" : "") + grouped + "." + std::to_string(digit) + unit;
}

// Encodes one code point, the reverse of DecodeRune, without checking its range. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {
locale_t utf8Locale() {
  // Made once, on first use, and kept for the life of the process. A failure is kept as well, as a
  // null locale that callers must check for. The program's global locale is not changed.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}
}  // namespace

uint32_t LowerRune(uint32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r - 'A' + 'a' : r;
  locale_t loc = utf8Locale();
  // Without a UTF-8 locale, characters outside ASCII come back unchanged.
  return loc ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
}

uint32_t UpperRune(uint32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 'a' + 'A' : r;
  locale_t loc = utf8Locale();
  return loc ? static_cast<uint32_t>(towupper_l(static_cast<wint_t>(r), loc)) : r;
}

// The result can differ in byte length from the input, since a character's lower case may encode
// to another size. Don't carry byte offsets from one to the other.
std::string ToLowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t len = 0;
    if (!DecodeRune(s, i, &r, &len)) {
      out += s[i++];  // not UTF-8: kept as it is
      continue;
    }
    AppendRune(out, LowerRune(r));
    i += len;
  }
  return out;
}

// Returns a view into the caller's text, which must outlive it; text that is nothing but white
// space gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(kSpace) - a + 1);
}

// Byte length of the space character at i, or 0 when there is none or the bytes don't decode.
// ASCII white space also gives 0 here, because the list starts at U+0085.
size_t detail::unicodeSpaceLenSlow(std::string_view s, size_t i) {
  uint32_t r = 0;
  size_t len = 0;
  if (!DecodeRune(s, i, &r, &len)) return 0;
  switch (r) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return len;
    default:
      return r >= 0x2000 && r <= 0x200A ? len : 0;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  // Usually nothing to trim: both ends plain ASCII that is not white space.
  auto plain = [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != ' ' && (c < 0x09 || c > 0x0D); };
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  size_t b = 0;
  while (b < s.size()) {
    const size_t l = UnicodeSpaceLen(s, b);
    if (l == 0) break;
    b += l;
  }
  s.remove_prefix(b);
  // From the end: step back to the lead byte of the last character, which
  // counts only when it decodes to exactly the rest.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    // For "a" followed by C2 A0, start steps back to C2 and the length 2 equals the two bytes
    // left, so they are cut. A length of 0 never matches, which ends the loop at the first
    // character that isn't a space.
    if (UnicodeSpaceLen(s, start) != s.size() - start) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string JoinText(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Bytes outside A to Z stay as they are, so UTF-8 sequences pass through whole and the length
// never changes.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so texts of different sizes can't be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace mw::base
