// Shared by the facade and the execute pipeline; not for the front ends.
#pragma once

#include <string>
#include <string_view>

namespace mw::engine {

// The download cache, relative to the Marblewick folder.
inline constexpr std::string_view kCacheRel = "Temp/mwcm/cache";

// Both exist and are the same folder.
bool sameDir(const std::string& a, const std::string& b);

}  // namespace mw::engine
