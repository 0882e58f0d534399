#include "gui/plain.hpp"


#include "base/context.hpp"
#include "base/format.hpp"
#include "engine/engine.hpp"
#include "gui/kit.hpp"
#include "gui/texts.hpp"

namespace mw::gui {

namespace {

// A failed transfer (refused or reset connection, name lookup, TLS); a
// cancellation may carry the same mark and is no connection problem.
bool connectionFailure(const base::Error& err) { return err.Is(engine::ErrNetwork) && !err.Is(base::ErrCanceled); }

constexpr std::string_view kNoChanges = " (no changes were made)";

// The text with its first character upper-cased; a text that does not begin
// with valid UTF-8 keeps its bytes.
std::string upperFirst(std::string s) {
  uint32_t r = 0;
  size_t len = 0;
  if (s.empty() || !base::DecodeRune(s, 0, &r, &len)) return s;
  const uint32_t up = base::UpperRune(r);
  if (up == r) return s;
  std::string out;
  base::AppendRune(out, up);
  return out + s.substr(len);
}

}  // namespace

bool offline(const base::Error& err) {
  if (!err) return false;
  return err.Is(base::ErrDeadlineExceeded) || err.Is(engine::ErrStalled) || connectionFailure(err);
}

std::string plain(const base::Error& err, std::string_view subject) {
  if (offline(err)) return std::string(kOfflineText);
  if (!subject.empty() && err.Is(engine::ErrNotFound)) return std::string(subject) + " is missing on the server.";
  return sentence(clean(err.Text()));
}

std::string clean(std::string_view text) {
  std::string s = cacheBustPattern.Strip(text);
  // One pass from left to right: two halves that a removal joins are not removed again.
  for (size_t at = 0; (at = s.find(kNoChanges, at)) != std::string::npos;) s.erase(at, kNoChanges.size());
  return s;
}

std::string sentence(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return "";
  std::string s = upperFirst(std::string(t));
  if (!s.ends_with('.')) s += '.';
  return s;
}

}  // namespace mw::gui
