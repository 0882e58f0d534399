// Figures for the benchmarks' result lines.
#pragma once

#include <algorithm>
#include <vector>

namespace mw::testing {

// The middle of the values (the upper one of the two middles for an even
// count); at least one value.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace mw::testing
