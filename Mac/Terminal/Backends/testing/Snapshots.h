#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavlo::testing {

// A terminal snapshot in the format Vaz's data stream begins with: a terminal of `cols` by `rows`
// on which `pages` are played in order.
std::string writeSnapshot(int cols, int rows, const std::vector<std::string>& pages);

// One record of that format, for building damaged snapshots.
std::string snapshotRecord(unsigned char kind, std::string_view payload);

// Where a fresh terminal of `cols` by `rows` fed `rendered` differs from one fed `pages` (its
// cells, with a written space and a blank alike, and its cursor); "" when nowhere.
std::string screenDifference(std::string_view rendered, int cols, int rows,
                             const std::vector<std::string>& pages);

}  // namespace tavlo::testing
