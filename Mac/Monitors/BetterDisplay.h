#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo {

// The command line of the outside display app, the fallback for monitors the app cannot reach
// over its own DDC/CI channel and the power switch of monitors set to `betterDisplay`: the
// argument lists the monitor jobs pass, and how its output reads. Stateless; the monitor
// controller runs it (`Monitors::bd`) from its serial queue.
class BetterDisplay {
 public:
  // Where the app's executable lives when it is installed.
  static constexpr const char* kExecutable =
      "/Applications/BetterDisplay.app/Contents/MacOS/BetterDisplay";

  // Each list names the monitor by its `match` text, exactly as stored.
  static std::vector<std::string> getInput(std::string_view match);
  static std::vector<std::string> setInput(std::string_view match, int code);
  // `kind` is "brightness" or "volume"; the fraction travels with three decimals.
  static std::vector<std::string> getLevel(std::string_view match, std::string_view kind);
  static std::vector<std::string> setLevel(std::string_view match, std::string_view kind,
                                           double fraction);
  static std::vector<std::string> getPower(std::string_view match);
  static std::vector<std::string> setPower(std::string_view match, bool on);

  // The input code of an input read: a decimal integer (sign allowed) fitting 64 bits, of which
  // the low byte is the code.
  static std::optional<int> inputCode(std::string_view output);
  // The fraction of a level read.
  static std::optional<double> level(std::string_view output);
  // Exactly "on" or "off".
  static std::optional<bool> power(std::string_view output);
};

}  // namespace tavlo
