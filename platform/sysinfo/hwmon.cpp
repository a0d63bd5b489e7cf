/*
 * Reads sysfs attributes and finds the sensor inputs of the hardware-monitoring chips.
 * `hwmon_inputs` lists chips and then each chip's files through `numbered_entries`, and fetches
 * names and labels with `read_attribute`. It returns where the inputs are, not their values, so a
 * caller reads these later through `HwmonInput::attribute`.
 */
#include "platform/sysinfo/hwmon.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <utility>

#include "common/encoding.h"
#include "common/files.h"
#include "platform/sysinfo/sysinfo.h"

namespace platform::sysinfo {

namespace fs = std::filesystem;

std::string HwmonInput::attribute(std::string_view suffix) const {
  return folder + "/" + stem + "_" + std::string(suffix);
}

std::optional<std::string> read_attribute(const std::string& path) {
  auto file = tavlo::read_file(path);
  if (file.status != tavlo::ReadStatus::kOk) return std::nullopt;
  return std::string(tavlo::trim_white_space(file.bytes));
}

std::optional<int64_t> read_integer_attribute(const std::string& path) {
  auto text = read_attribute(path);
  if (!text) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The text must be a number to its end: "0x8086" stops at the x and gives nothing.
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::vector<std::string> numbered_entries(const std::string& folder, std::string_view prefix,
                                          std::string_view suffix) {
  std::vector<std::pair<uint64_t, std::string>> found;
  std::error_code error;
  // Errors go to `error` instead of being thrown, so a missing folder gives an empty list and a
  // listing that fails midway keeps what it had found.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    std::string_view digits(name);
    digits = digits.substr(prefix.size(), digits.size() - prefix.size() - suffix.size());
    uint64_t number = 0;
    auto [last, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || failed != std::errc() || last != digits.data() + digits.size()) continue;
    found.emplace_back(number, std::move(name));
  }
  // Pairs compare by number first, which puts hwmon2 before hwmon10; sorting the names as text
  // would not.
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& [number, name] : found) names.push_back(std::move(name));
  return names;
}

std::vector<HwmonInput> hwmon_inputs(std::string_view kind, std::string_view value) {
  std::string base = system_path("/sys/class/hwmon");
  std::vector<HwmonInput> inputs;
  for (const std::string& chip : numbered_entries(base, "hwmon")) {
    std::string folder = base + "/" + chip;
    // A chip without a readable name goes by its folder name, such as "hwmon0".
    std::string name = read_attribute(folder + "/name").value_or(chip);
    std::string suffix = "_" + std::string(value);
    for (const std::string& file : numbered_entries(folder, kind, suffix)) {
      HwmonInput input;
      input.chip = tavlo::utf8_lossy(name);
      input.folder = folder;
      // "temp1_input" without "_input" is "temp1". This must be set before `attribute` is called
      // for the label, as that builds its path from `folder` and `stem`.
      input.stem = file.substr(0, file.size() - suffix.size());
      input.label = tavlo::utf8_lossy(read_attribute(input.attribute("label")).value_or(""));
      inputs.push_back(std::move(input));
    }
  }
  return inputs;
}

}  // namespace platform::sysinfo
