#pragma once

// The percentile the benchmarks report of their timings.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tavlo::bench {

// The value below which the share `p` (0..1) of `samples` lies; 0 when there are none.
inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, std::size_t(p * double(samples.size())))];
}

}  // namespace tavlo::bench
