#pragma once

// Reads back a QR code drawn in a terminal's text (Unicode half blocks, black on white through
// terminal colour codes), as a phone's camera would read it off the screen: the text becomes a
// picture that zbarimg reads.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/programs.h"

namespace tavlo::testing {

// The text of every QR code zbarimg finds in the image at `path`, one per entry.
inline std::vector<std::string> qrCodesIn(const std::filesystem::path& path) {
  auto read =
      run("/usr/bin/zbarimg", {"--raw", "-q", "-Sdisable", "-Sqrcode.enable", path.string()}, {});
  std::vector<std::string> codes;
  std::istringstream found(read.out);
  for (std::string line; std::getline(found, line);) {
    if (!line.empty()) codes.push_back(line);
  }
  return codes;
}

// The code's lines: each drawn line of the first run of them in `text` (a line that begins with
// the colour codes for black on white), without its colour codes.
inline std::vector<std::string> terminalQrLines(const std::string& text) {
  constexpr std::string_view kBlackOnWhite = "\x1b[30;107m";
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(kBlackOnWhite)) {
      if (!lines.empty()) break;
      continue;
    }
    std::string plain;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b') {
        i = line.find('m', i);
        if (i == std::string::npos) break;
        continue;
      }
      plain += line[i];
    }
    lines.push_back(plain);
  }
  return lines;
}

// What zbarimg reads in `lines` drawn as a picture of `scale` pixels a module, saved at `image`.
inline std::vector<std::string> readTerminalQr(const std::vector<std::string>& lines,
                                               const std::filesystem::path& image, int scale = 6) {
  // Each character is one module wide and two high: top and bottom dark or not.
  std::vector<std::vector<bool>> modules;
  for (const auto& line : lines) {
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      std::string_view rest = std::string_view(line).substr(i);
      bool up = false, down = false;
      if (rest.starts_with("\u2588")) {
        up = down = true;
        i += 3;
      } else if (rest.starts_with("\u2580")) {
        up = true;
        i += 3;
      } else if (rest.starts_with("\u2584")) {
        down = true;
        i += 3;
      } else {
        i += 1;
      }
      top.push_back(up);
      bottom.push_back(down);
    }
    modules.push_back(top);
    modules.push_back(bottom);
  }
  std::size_t width = modules.empty() ? 0 : modules.front().size();
  std::ofstream out(image, std::ios::binary);
  out << "P5\n" << width * scale << " " << modules.size() * scale << "\n255\n";
  for (const auto& row : modules) {
    std::string pixels;
    for (std::size_t x = 0; x < width; ++x)
      pixels.append(std::size_t(scale), x < row.size() && row[x] ? '\0' : '\xff');
    for (int copy = 0; copy < scale; ++copy) out << pixels;
  }
  out.close();
  return qrCodesIn(image);
}

}  // namespace tavlo::testing
