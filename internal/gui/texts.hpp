// Text formats of the window: byte sizes, counts, dates and paths. Pure
// functions, safe on any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mw::gui {

// "%d B" from -1023 to 1023, else one decimal in KB, MB or GB ("1.5 KB").
std::string size(int64_t bytes);
// "+" before a positive size; zero and negative as size gives them.
std::string signedSize(int64_t bytes);
// "1 component", "2 dependencies", "0 components".
std::string plural(int64_t count, std::string_view noun);
// "5 Mar 2024" in the local time zone; empty for the zero time point (the
// clock's epoch, which is what an unset time holds).
std::string date(std::chrono::system_clock::time_point t);
// A path as shown to a person. On Linux paths are shown natively, so it
// comes back unchanged.
std::string winPath(std::string_view path);

}  // namespace mw::gui
