#pragma once

#include <stdlib.h>

#include <string>
#include <string_view>

#include "tests/support/temp_home.h"

namespace platform::sysinfo::testing {

// A temporary folder shaped like the machine's /proc, /sys and /etc, made the system root
// (TAVLO_SYSTEM_ROOT) for as long as it lives.
class FixtureRoot {
 public:
  FixtureRoot() { ::setenv("TAVLO_SYSTEM_ROOT", folder_.path().c_str(), 1); }
  ~FixtureRoot() { ::unsetenv("TAVLO_SYSTEM_ROOT"); }
  FixtureRoot(const FixtureRoot&) = delete;
  FixtureRoot& operator=(const FixtureRoot&) = delete;

  // The full path of `relative` ("proc/stat") inside the root.
  std::string path(std::string_view relative) const {
    return folder_.path() + "/" + std::string(relative);
  }
  // Writes the whole file `relative`, creating its folders.
  void put(std::string_view relative, std::string_view text) const {
    tavlo::testing::writeText(path(relative), text);
  }

 private:
  tavlo::testing::TempDir folder_;
};

}  // namespace platform::sysinfo::testing
