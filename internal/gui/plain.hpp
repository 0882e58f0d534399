// The sentences the window shows for errors. Any task may call these.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mw::gui {

// The one line shown for every connection failure.
inline constexpr std::string_view kOfflineText =
    "Couldn't connect to the Marblewick server. Check your internet connection and try again.";

// The error's chain holds a deadline expiry, a stalled download, or a failure
// of the connection itself (refused, name lookup, TLS, reset).
bool offline(const base::Error& err);
// The error as the window shows it. With a subject, a file missing on the
// server reads as the subject followed by " is missing on the server.".
std::string plain(const base::Error& err, std::string_view subject);
// Without archive URL queries ("?h=…") and without " (no changes were made)".
std::string clean(std::string_view text);
// Trimmed, first letter upper-cased, ending in one full stop; empty stays empty.
std::string sentence(std::string_view text);

}  // namespace mw::gui
