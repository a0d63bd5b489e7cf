#pragma once

// Reads QR codes back from a saved image with zbarimg, as a phone's camera would read the screen.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/terminal_qr.h"

namespace tavlo::testing {

// The text of every QR code found in the image at `path`, one per entry.
inline std::vector<std::string> readQrCodes(const std::filesystem::path& path) {
  return qrCodesIn(path);
}

}  // namespace tavlo::testing
