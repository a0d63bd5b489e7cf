/*
 * Turns the text the kernel offers under /proc and /sys into processor ticks, network and memory
 * counters, mounts, heat levels and batteries. Each reading opens its files anew through
 * `system_path`, parses them by line or by attribute and keeps no state, so a rate has to come
 * from comparing two readings. Lines that do not parse are skipped, and a missing file gives an
 * empty result or level 0. `volume_space` differs: it asks the file system about the path exactly
 * as given, outside the system root.
 */
#include "platform/sysinfo/figures.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <sstream>

#include "common/encoding.h"
#include "common/files.h"
#include "platform/sysinfo/hwmon.h"
#include "platform/sysinfo/sysinfo.h"

namespace platform::sysinfo {
namespace {

std::optional<std::string> read_system_file(std::string_view path) {
  auto file = tavlo::read_file(system_path(path));
  if (file.status != tavlo::ReadStatus::kOk) return std::nullopt;
  // `bytes` is a member of a local, which a plain return would copy, hence the explicit move.
  return std::move(file.bytes);
}

// The whole text must be digits: "", "-1", "12x" and a number beyond 64 bits all give nothing.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A "cpu" or "cpuN" line of /proc/stat: user nice system idle iowait irq softirq steal ...
// (guest time is counted in user and nice already).
std::optional<ProcessorTicks> parse_ticks(std::istringstream& fields) {
  uint64_t values[8] = {};
  int count = 0;
  // The limit of eight stops before the guest columns, which would otherwise be added to the total
  // twice.
  for (std::string field; count < 8 && fields >> field; ++count) {
    auto value = parse_unsigned(field);
    if (!value) return std::nullopt;
    values[count] = *value;
  }
  // The idle column is the fourth, so a shorter line cannot be split into busy and idle. A missing
  // iowait stays 0.
  if (count < 4) return std::nullopt;
  ProcessorTicks ticks;
  for (int i = 0; i < count; ++i) ticks.total += values[i];
  // Waiting for a disk counts as idle: "100 5 50 800 40 3 2 0" totals 1000, and 1000 - 800 - 40
  // leaves 160 busy.
  ticks.busy = ticks.total - values[3] - values[4];
  return ticks;
}

// Where the desktop mounts a disk as it is plugged in.
constexpr std::array<std::string_view, 2> kPluggedInFolders = {"/media/", "/run/media/"};
// Those and /mnt, where disks are mounted by hand.
constexpr std::array<std::string_view, 3> kVolumeFolders = {"/media/", "/mnt/", "/run/media/"};

// Octal escapes of the mount table ("\040" for a blank) turned back into their bytes.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three more characters must follow the backslash; otherwise it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a blank. The loop's own step passes the
        // backslash, and `i += 3` passes the digits.
        out += char((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

std::optional<ProcessorTimes> processor_times() {
  auto stat = read_system_file("/proc/stat");
  if (!stat) return std::nullopt;
  std::istringstream lines(*stat);
  ProcessorTimes times;
  bool found_all = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("cpu")) continue;
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    auto ticks = parse_ticks(fields);
    if (!ticks) continue;
    if (name == "cpu") {
      times.all = *ticks;
      found_all = true;
    } else {
      // Entries follow the order of the lines and the N of "cpuN" is dropped, so an index is a
      // position in the list, not a processor number.
      times.each.push_back(*ticks);
    }
  }
  if (!found_all) return std::nullopt;
  return times;
}

std::vector<InterfaceBytes> interface_bytes() {
  std::vector<InterfaceBytes> interfaces;
  auto dev = read_system_file("/proc/net/dev");
  if (!dev) return interfaces;
  std::istringstream lines(*dev);
  for (std::string line; std::getline(lines, line);) {
    // "  eth0: rx-bytes rx-packets errs drop fifo frame compressed multicast tx-bytes ..."
    auto colon = line.find(':');
    // The two heading lines have no colon and drop out here.
    if (colon == std::string::npos) continue;
    // Cutting at the colon rather than at blanks matters because a large counter may touch the
    // name, as in "eth0:123456789".
    std::istringstream fields(line.substr(colon + 1));
    std::vector<uint64_t> values;
    for (std::string field; values.size() < 9 && fields >> field;) {
      auto value = parse_unsigned(field);
      if (!value) break;
      values.push_back(*value);
    }
    // Received bytes are column 0 and sent bytes column 8, so nine parsed columns are the least
    // that will do.
    if (values.size() < 9) continue;
    interfaces.push_back(
        {std::string(tavlo::trim_white_space(line.substr(0, colon))), values[0], values[8]});
  }
  return interfaces;
}

std::map<std::string, uint64_t> meminfo() {
  std::map<std::string, uint64_t> fields;
  auto file = read_system_file("/proc/meminfo");
  if (!file) return fields;
  std::istringstream lines(*file);
  for (std::string line; std::getline(lines, line);) {
    // "MemTotal:       16318480 kB"
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream rest(line.substr(colon + 1));
    std::string number, unit;
    rest >> number >> unit;
    auto value = parse_unsigned(number);
    if (!value) continue;
    // 16318480 kB is stored as 16710123520 bytes, while a plain count such as HugePages_Total has
    // no unit and is kept unscaled.
    fields[line.substr(0, colon)] = unit == "kB" ? *value * 1024 : *value;
  }
  return fields;
}

std::optional<MemoryStall> memory_stall() {
  auto file = read_system_file("/proc/pressure/memory");
  if (!file) return std::nullopt;
  // "some avg10=0.00 avg60=0.00 avg300=0.00 total=0" and the same for "full".
  std::optional<MemoryStall> stall;
  std::istringstream lines(*file);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find(" avg10=");
    if (at == std::string::npos) continue;
    std::string_view number(line);
    // 7 is the length of " avg10=". The next line cuts at the following blank, or keeps the rest
    // when there is none.
    number = number.substr(at + 7);
    number = number.substr(0, number.find(' '));
    double value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc()) continue;
    // The result comes into being with the first figure that parses, so a file without one gives
    // nothing rather than zeros.
    if (!stall) stall.emplace();
    if (line.starts_with("some ")) stall->some = value;
    if (line.starts_with("full ")) stall->full = value;
  }
  return stall;
}

std::vector<Mount> mounts() {
  std::vector<Mount> found;
  auto file = read_system_file("/proc/self/mountinfo");
  if (!file) return found;
  std::istringstream lines(*file);
  for (std::string line; std::getline(lines, line);) {
    // id parent major:minor root path options [optional fields...] - type source options
    auto fields = tavlo::split_fields(line, " ");
    if (fields.size() < 7) continue;
    // The number of optional fields varies, even down to none, so type and source can be found
    // only from the "-". The check above makes index 6 valid.
    auto separator = std::find(fields.begin() + 6, fields.end(), "-");
    // The separator, the type and the source make three. When no "-" was found the distance is 0,
    // so this also covers that case.
    if (fields.end() - separator < 3) continue;
    found.push_back({unescape_mount_field(*(separator + 2)), unescape_mount_field(fields[4]),
                     std::string(*(separator + 1)), std::string(fields[2])});
  }
  return found;
}

bool in_volume_folder(std::string_view path) {
  // The folders end in a slash, so neither "/mnt" itself nor "/mediaeval/x" matches.
  return std::any_of(kVolumeFolders.begin(), kVolumeFolders.end(),
                     [&](std::string_view folder) { return path.starts_with(folder); });
}

std::vector<Mount> user_volumes() {
  std::vector<Mount> volumes;
  for (auto& mount : mounts()) {
    if (mount.path == "/" || in_volume_folder(mount.path)) volumes.push_back(std::move(mount));
  }
  return volumes;
}

// The path is tried first and needs no /sys entry. Failing that, the removable flag of the block
// device decides, and anything that cannot be looked up, such as a network share, counts as not
// removable.
bool is_removable(const Mount& volume) {
  if (std::any_of(kPluggedInFolders.begin(), kPluggedInFolders.end(),
                  [&](std::string_view folder) { return volume.path.starts_with(folder); })) {
    return true;
  }
  // With an empty number the path below would name the folder of links itself.
  if (volume.number.empty()) return false;
  std::error_code ec;
  // The link has to be resolved first, since the parent of the link is merely the folder of links.
  // For 8:33 the result may end in sdc/sdc1, whose parent sdc is the disk.
  auto device = std::filesystem::canonical(system_path("/sys/dev/block/" + volume.number), ec);
  if (ec) return false;
  // A partition's flag is on the disk that holds it.
  for (const auto& folder : {device, device.parent_path()}) {
    if (auto flag = read_integer_attribute((folder / "removable").string())) return *flag == 1;
  }
  return false;
}

std::optional<VolumeSpace> volume_space(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // Block counts are in units of `f_frsize`. `f_bavail` leaves out blocks reserved for privileged
  // users, so it shows what an ordinary program can still write.
  return VolumeSpace{double(info.f_frsize) * double(info.f_blocks),
                     double(info.f_frsize) * double(info.f_bavail)};
}

std::optional<double> gpu_busy_percent() {
  std::string cards = system_path("/sys/class/drm");
  // Connector folders such as card0-HDMI-A-1 are not listed, because what follows "card" must be a
  // number. Cards without the attribute are passed over.
  for (const std::string& card : numbered_entries(cards, "card")) {
    auto busy = read_integer_attribute(cards + "/" + card + "/device/gpu_busy_percent");
    if (busy) return double(*busy);
  }
  return std::nullopt;
}

// Gives the most severe trip point reached in any zone: 0 for none, 1 for active, 2 for passive, 3
// for hot or critical. A zone at 55000 with active at 50000 and passive at 95000 gives 1.
int thermal_level() {
  std::string zones = system_path("/sys/class/thermal");
  int level = 0;
  for (const std::string& zone : numbered_entries(zones, "thermal_zone")) {
    std::string folder = zones + "/" + zone;
    auto temperature = read_integer_attribute(folder + "/temp");
    if (!temperature) continue;
    for (const std::string& trip : numbered_entries(folder, "trip_point_", "_temp")) {
      // "trip_point_0_temp" is cut to "trip_point_0", from which the name of the matching "_type"
      // file is made.
      std::string stem =
          folder + "/" + trip.substr(0, trip.size() - std::string_view("_temp").size());
      auto limit = read_integer_attribute(folder + "/" + trip);
      auto type = read_attribute(stem + "_type");
      if (!limit || !type || *limit <= 0 || *temperature < *limit) continue;
      if (*type == "active") level = std::max(level, 1);
      if (*type == "passive") level = std::max(level, 2);
      if (*type == "hot" || *type == "critical") level = std::max(level, 3);
    }
  }
  return level;
}

std::vector<PowerSupplyBattery> power_supply_batteries() {
  std::string supplies = system_path("/sys/class/power_supply");
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(supplies, error)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so sorting keeps the list stable between calls.
  std::sort(names.begin(), names.end());
  std::vector<PowerSupplyBattery> batteries;
  for (const auto& name : names) {
    std::string folder = supplies + "/" + name;
    auto capacity = read_integer_attribute(folder + "/capacity");
    // An unreadable type compares unequal to "Battery", so such an entry is skipped as well.
    if (read_attribute(folder + "/type") != "Battery" || !capacity) continue;
    PowerSupplyBattery battery;
    battery.name = name;
    battery.percent = *capacity;
    battery.charging = read_attribute(folder + "/status") == "Charging";
    battery.model = read_attribute(folder + "/model_name").value_or("");
    constexpr std::string_view kPrefix = "hid-";
    constexpr std::string_view kSuffix = "-battery";
    std::string_view inner = name;
    if (inner.starts_with(kPrefix) && inner.ends_with(kSuffix) &&
        inner.size() > kPrefix.size() + kSuffix.size()) {
      inner = inner.substr(kPrefix.size(), inner.size() - kPrefix.size() - kSuffix.size());
      // "AA:BB:CC:00:11:22" becomes "aa-bb-cc-00-11-22".
      for (char c : inner) battery.address.push_back(c == ':' ? '-' : char(std::tolower(c)));
    }
    batteries.push_back(std::move(battery));
  }
  return batteries;
}

}  // namespace platform::sysinfo
