#pragma once

// Reads QR codes back from a saved image with zbarimg, as a phone's camera would read the screen.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/programs.h"

namespace tavlo::testing {

// The text of every QR code found in the image at `path`, one per entry.
inline std::vector<std::string> readQrCodes(const std::filesystem::path& path) {
  auto read =
      run("/usr/bin/zbarimg", {"--raw", "-q", "-Sdisable", "-Sqrcode.enable", path.string()}, {});
  std::vector<std::string> codes;
  std::istringstream lines(read.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) codes.push_back(line);
  }
  return codes;
}

}  // namespace tavlo::testing
