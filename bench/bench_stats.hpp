// Small statistics for the benchmark figures: nearest-rank percentiles and medians.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// Nearest-rank percentile (0 < q <= 1) of `values`; 0 for an empty set.
inline double percentile(std::vector<double> values, double q) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(values.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, values.size());
  return values[rank - 1];
}

// The median of the runs' figures (the lower middle for an even count, so it is a real run).
inline double median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  return values[(values.size() - 1) / 2];
}
