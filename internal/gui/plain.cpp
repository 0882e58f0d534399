#include "gui/plain.hpp"

#include "base/context.hpp"
#include "fetch/fetch.hpp"
#include "gui/kit.hpp"

namespace mw::gui {

namespace {

// A failed transfer (refused or reset connection, name lookup, TLS); a
// cancellation may carry the same mark and is no connection problem.
bool connectionFailure(const base::Error& err) { return err.Is(fetch::ErrNetwork) && !err.Is(base::ErrCanceled); }

constexpr std::string_view kNoChanges = " (no changes were made)";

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
  for (size_t at; (at = s.find(kNoChanges)) != std::string::npos;) s.erase(at, kNoChanges.size());
  return s;
}

std::string sentence(std::string_view text) {
  const char* ws = " \t\r\n\f\v";
  size_t a = text.find_first_not_of(ws);
  if (a == std::string_view::npos) return "";
  size_t b = text.find_last_not_of(ws);
  std::string s(text.substr(a, b - a + 1));
  unsigned char c0 = static_cast<unsigned char>(s[0]);
  if (c0 >= 'a' && c0 <= 'z') {
    s[0] = static_cast<char>(c0 - 32);
  } else if (c0 == 0xC3 && s.size() > 1) {
    // Latin-1 letters à to þ (not ÷) have their capitals 0x20 below.
    unsigned char c1 = static_cast<unsigned char>(s[1]);
    if (c1 >= 0xA0 && c1 <= 0xBE && c1 != 0xB7) s[1] = static_cast<char>(c1 - 0x20);
  }
  if (!s.ends_with('.')) s += '.';
  return s;
}

}  // namespace mw::gui
