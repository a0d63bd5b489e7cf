/*
 * Answers questions about the machine from files under the system root, with `gethostname` as the
 * fallback for the name. Most readers open their file on each call. The machine info is the
 * exception: `load_machine_info` reads it and stores it behind a mutex, and `machine_info` hands
 * out copies without touching the files. Callers therefore need to load it first, or they get
 * empty texts.
 */
#include "platform/sysinfo/sysinfo.h"

#include <unistd.h>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <sstream>

#include "common/encoding.h"
#include "common/files.h"

namespace platform::sysinfo {

std::string system_path(std::string_view path) {
  const char* root = std::getenv("TAVLO_SYSTEM_ROOT");
  // A variable that is set but empty counts as unset.
  std::string base = root && *root ? root : "/";
  // The path brings its own leading slash, so one at the end of the root is dropped: "/" and
  // "/proc/stat" give "/proc/stat", not "//proc/stat".
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

namespace {

std::optional<std::string> read_system_file(std::string_view path) {
  auto file = tavlo::read_file(system_path(path));
  if (file.status != tavlo::ReadStatus::kOk) return std::nullopt;
  return std::move(file.bytes);
}

std::string trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  auto last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

// The value of `key` in a "key : value" listing such as /proc/cpuinfo (first occurrence).
std::optional<std::string> colon_value(const std::string& listing, std::string_view key) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    auto colon = line.find(':');
    // The whole trimmed left side must equal the key, so "model" does not match a "model name"
    // line.
    if (colon == std::string::npos || trim(std::string_view(line).substr(0, colon)) != key)
      continue;
    std::string value = trim(std::string_view(line).substr(colon + 1));
    // An empty value in the first match ends the search; later lines with the same key are not
    // tried.
    if (value.empty()) return std::nullopt;
    return tavlo::utf8_lossy(value);
  }
  return std::nullopt;
}

// The value of `key` in an environment-style file (/etc/machine-info): KEY=VALUE lines, the value
// bare or in single or double quotes, with backslash escapes inside double quotes.
std::optional<std::string> env_file_value(const std::string& file, std::string_view key) {
  std::istringstream lines(file);
  for (std::string line; std::getline(lines, line);) {
    std::string entry = trim(line);
    if (entry.empty() || entry[0] == '#') continue;
    auto equals = entry.find('=');
    if (equals == std::string::npos || trim(std::string_view(entry).substr(0, equals)) != key)
      continue;
    std::string raw = trim(std::string_view(entry).substr(equals + 1));
    std::string value;
    // The length check keeps a lone quote from serving as both opening and closing one.
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
      value = raw.substr(1, raw.size() - 2);
    } else if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
        // Skips the backslash and takes the next character literally, so \" gives a quote. The
        // bound keeps the closing quote out of the value.
        if (raw[i] == '\\' && i + 2 < raw.size()) ++i;
        value += raw[i];
      }
    } else {
      value = raw;
    }
    return tavlo::utf8_lossy(value);
  }
  return std::nullopt;
}

std::mutex g_machine_mutex;
std::optional<MachineInfo> g_machine;  // guarded by g_machine_mutex

}  // namespace

std::optional<std::string> sysctl_string(std::string_view name) {
  if (name == "machdep.cpu.brand_string") {
    auto cpuinfo = read_system_file("/proc/cpuinfo");
    if (!cpuinfo) return std::nullopt;
    return colon_value(*cpuinfo, "model name");
  }
  return std::nullopt;
}

// Adds up the lengths of the ranges: "0,2,4-7" gives 1 + 1 + 4 = 6. One malformed range makes the
// whole answer nothing rather than a partial count.
std::optional<uint32_t> sysctl_u32(std::string_view name) {
  if (name != "hw.perflevel1.logicalcpu") return std::nullopt;
  auto cpus = read_system_file("/sys/devices/cpu_atom/cpus");
  if (!cpus) return std::nullopt;
  // A list of ranges: "16-23" or "0,2,4-7".
  uint32_t count = 0;
  std::istringstream ranges(trim(*cpus));
  for (std::string range; std::getline(ranges, range, ',');) {
    auto dash = range.find('-');
    try {
      unsigned long first = std::stoul(range.substr(0, dash));
      unsigned long last = dash == std::string::npos ? first : std::stoul(range.substr(dash + 1));
      // A reversed range would wrap around in the unsigned subtraction below.
      if (last < first) return std::nullopt;
      count += uint32_t(last - first + 1);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return count;
}

MachineInfo read_machine_info() {
  MachineInfo info;
  if (auto file = read_system_file("/etc/machine-info")) {
    if (auto pretty = env_file_value(*file, "PRETTY_HOSTNAME")) info.computer_name = trim(*pretty);
  }
  // Tested by content, so an empty or blank PRETTY_HOSTNAME also falls back to the host name.
  if (info.computer_name.empty()) {
    char host[256] = {};
    // One byte is held back because a truncated host name may come without its terminating zero.
    if (::gethostname(host, sizeof host - 1) == 0) info.computer_name = tavlo::utf8_lossy(host);
  }
  if (auto product = read_system_file("/sys/class/dmi/id/product_name")) {
    info.model_name = tavlo::utf8_lossy(trim(*product));
  }
  return info;
}

void load_machine_info() {
  // The files are read before the lock is taken, so `machine_info` never waits for them. Two
  // threads may both read, but the first to get the lock decides the value.
  MachineInfo info = read_machine_info();
  std::lock_guard lock(g_machine_mutex);
  if (!g_machine) g_machine = std::move(info);
}

MachineInfo machine_info() {
  std::lock_guard lock(g_machine_mutex);
  return g_machine.value_or(MachineInfo{});
}

std::optional<uint64_t> boot_time() {
  auto file = tavlo::read_file(system_path("/proc/stat"));
  if (file.status != tavlo::ReadStatus::kOk) return std::nullopt;
  std::istringstream lines(file.bytes);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("btime ")) continue;
    try {
      // Parsing starts after the six characters of "btime ".
      return std::stoull(line.substr(6));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace platform::sysinfo
