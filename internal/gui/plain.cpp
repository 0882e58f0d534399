#include "gui/plain.hpp"

#include <cwctype>
#include <locale.h>

#include "base/context.hpp"
#include "base/format.hpp"
#include "fetch/fetch.hpp"
#include "gui/kit.hpp"

namespace mw::gui {

namespace {

// A failed transfer (refused or reset connection, name lookup, TLS); a
// cancellation may carry the same mark and is no connection problem.
bool connectionFailure(const base::Error& err) { return err.Is(fetch::ErrNetwork) && !err.Is(base::ErrCanceled); }

constexpr std::string_view kNoChanges = " (no changes were made)";

// Case mapping of any letter, not only ASCII, without touching the process's locale.
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

std::string encodeRune(uint32_t r) {
  std::string out;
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
  return out;
}

// The text with its first character upper-cased; a text that does not begin
// with valid UTF-8 keeps its bytes.
std::string upperFirst(std::string s) {
  unsigned char c0 = static_cast<unsigned char>(s[0]);
  if (c0 < 0x80) {
    if (c0 >= 'a' && c0 <= 'z') s[0] = static_cast<char>(c0 - 32);
    return s;
  }
  uint32_t r = 0;
  size_t len = 0;
  locale_t loc = utf8Locale();
  if (!loc || !base::DecodeRune(s, 0, &r, &len) || len == 0) return s;
  uint32_t up = static_cast<uint32_t>(towupper_l(static_cast<wint_t>(r), loc));
  if (up == r) return s;
  return encodeRune(up) + s.substr(len);
}

}  // namespace

bool offline(const base::Error& err) {
  if (!err) return false;
  return err.Is(base::ErrDeadlineExceeded) || err.Is(fetch::ErrStalled) || connectionFailure(err);
}

std::string plain(const base::Error& err, std::string_view subject) {
  if (offline(err)) return std::string(kOfflineText);
  if (!subject.empty() && err.Is(fetch::ErrNotFound)) return std::string(subject) + " is missing on the server.";
  return sentence(clean(err.Text()));
}

std::string clean(std::string_view text) {
  std::string s = cacheBustPattern.Strip(text);
  // One pass from left to right: two halves that a removal joins are not removed again.
  for (size_t at = 0; (at = s.find(kNoChanges, at)) != std::string::npos;) s.erase(at, kNoChanges.size());
  return s;
}

std::string sentence(std::string_view text) {
  const char* ws = " \t\r\n\f\v";
  size_t a = text.find_first_not_of(ws);
  if (a == std::string_view::npos) return "";
  size_t b = text.find_last_not_of(ws);
  std::string s = upperFirst(std::string(text.substr(a, b - a + 1)));
  if (!s.ends_with('.')) s += '.';
  return s;
}

}  // namespace mw::gui
