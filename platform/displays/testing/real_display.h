#pragma once

#include <string>

#include "common/geometry.h"

// Test help for displays on an X server of the test's own.
namespace platform::displays::testing {

// The X server's real display as `name` over `bounds` only, as a desktop whose screen is wider
// than its monitors shows it (a test X server always shows its whole screen); until the object
// goes.
class RealDisplay {
 public:
  RealDisplay(const std::string& name, const tavlo::Rect& bounds);
  ~RealDisplay();
  RealDisplay(const RealDisplay&) = delete;
  RealDisplay& operator=(const RealDisplay&) = delete;
};

}  // namespace platform::displays::testing
