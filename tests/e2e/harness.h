#pragma once

// Kept while the unit tests beside the code and the benchmarks move folder; they include
// tests/support/ and name tavlo::testing from then on.
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {
using namespace tavlo::testing;
}  // namespace tavlo::e2e
