/*
 * Turns readings of the machine into named alert runs. run_alerts sends one alert_pass at a time
 * to the blocking pool; the pass reads through AlertReaders, works out each rule's condition and
 * text, and records them with update_alert in the shared AlertTable. list_alerts reads that table
 * under the same mutex and reports only runs that are long enough. A rule that is not evaluated on
 * a pass keeps its last state, which is how gaps in the disk, temperature and battery readings are
 * bridged.
 */
#include "daemon/src/telemetry/alerts.h"

#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "daemon/src/core/runtime.h"
#include "daemon/src/telemetry/process_rows.h"
#include "daemon/src/telemetry/sampler.h"

namespace tavlod::telemetry {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::chrono::seconds kFirstPass{20};
constexpr std::chrono::seconds kBetweenPasses{60};
// Batteries are read on passes 2, 7, 12, ...: about every 5 minutes, the first 80 s after start.
constexpr uint64_t kBatteryEvery = 5;
constexpr uint64_t kBatteryPass = 2;

// Either limit alone makes the disk low: 30 GB free of 1 TB is 3 % and counts, 30 GB of 200 GB is
// 15 % and does not.
constexpr double kLowDiskBytes = 25e9;
constexpr double kLowDiskShare = 0.1;
constexpr double kHotCpu = 95;
constexpr double kFullFan = 0.9;
constexpr double kGibibyte = 1024.0 * 1024.0 * 1024.0;

class MachineAlertReaders final : public AlertReaders {
 public:
  explicit MachineAlertReaders(AlertSources sources) : sources_(std::move(sources)) {}

  MemoryStats memory() override { return memory_stats(); }
  AlertFigures figures() override {
    // A copy under the sampler's lock, without marking demand: it may be a minute old while no
    // phone looks.
    std::lock_guard lock(sources_.sampler->mutex);
    // The reference is valid only under the lock; the returned figures are copied out before the
    // guard is released.
    const auto& snapshot = sources_.sampler->snapshot;
    return {snapshot.disks, snapshot.sensors.cpu_temp, snapshot.sensors.fans};
  }
  std::string thermal_state() override { return telemetry::thermal_state(); }
  std::vector<Battery> batteries() override { return list_batteries(*sources_.batteries); }
  std::string top_memory_app() override {
    return top_memory_text(app_groups(*sources_.processes, std::nullopt));
  }

 private:
  AlertSources sources_;
};

}  // namespace

void update_alert(AlertTable& table, const std::string& key, bool condition, uint64_t needed,
                  const std::string& message) {
  // Held over the lookup and all writes, so list_alerts never sees a count without its message and
  // start time.
  std::lock_guard lock(table.mutex);
  AlertState& state = table.alerts[key];
  state.needed = needed;
  if (condition) {
    ++state.count;
    // Set only by the first true pass, so it tells when the condition began, not when the alert
    // became active. With `needed` 2 and true passes at 20 s and 80 s, the alert appears at 80 s
    // dated 20 s.
    if (!state.since) state.since = int64_t(tavlo::unix_now());
    state.message = message;
  } else {
    state.message.clear();
    state.since.reset();
    state.count = 0;
  }
}

Json list_alerts(AlertTable& table) {
  Json active = Json::array();
  std::lock_guard lock(table.mutex);
  for (const auto& [key, state] : table.alerts) {
    // The second test matters for a rule with `needed` 0, whose count of 0 would otherwise pass
    // while its condition is false.
    if (state.count < state.needed || !state.since) continue;
    Json alert;
    alert["key"] = key;
    alert["message"] = state.message;
    alert["since"] = *state.since;
    active.push_back(std::move(alert));
  }
  Json result;
  result["active"] = std::move(active);
  return result;
}

std::vector<std::string> low_battery_texts(const std::vector<Battery>& batteries) {
  std::vector<std::string> texts;
  for (const auto& battery : batteries) {
    if (battery.percent <= kLowBattery && !battery.charging) {
      texts.push_back(fmt::format("{} {}%", battery.name, battery.percent));
    }
  }
  return texts;
}

std::string top_memory_text(const Json& groups) {
  auto memory = groups.find("memory");
  // The first group is taken as the largest without comparing, so this relies on the order in
  // which the groups arrive.
  if (memory == groups.end() || !memory->is_array() || memory->empty()) return {};
  const Json& top = memory->front();
  auto name = top.find("name");
  auto mem = top.find("mem");
  // The leading space lets callers append the text straight to a sentence, and an empty result
  // then adds nothing.
  return fmt::format(" {} is using {:.1f} GB.",
                     name != top.end() && name->is_string() ? name->get<std::string>() : "An app",
                     (mem != top.end() && mem->is_number() ? mem->get<double>() : 0.0) / kGibibyte);
}

std::unique_ptr<AlertReaders> machine_alert_readers(const AlertSources& sources) {
  return std::make_unique<MachineAlertReaders>(sources);
}

void alert_pass(AlertTable& table, AlertReaders& readers, uint64_t pass) {
  MemoryStats memory = readers.memory();
  AlertFigures figures = readers.figures();

  // The top app is asked for only when a memory rule holds: it refreshes the process table.
  bool critical = memory.pressure == "critical";
  bool warning = memory.pressure == "warning";
  std::string top_app = critical || warning ? readers.top_memory_app() : std::string();
  // The two memory conditions exclude each other, so a change from warning to critical ends the
  // warning run and starts a critical one.
  update_alert(table, "memoryCritical", critical, 2,
               fmt::format("Memory pressure is critical.{}", top_app));
  update_alert(table, "memoryWarning", warning, 10,
               fmt::format("Memory pressure has been high for 10 minutes.{}", top_app));

  if (!figures.disks.empty()) {
    const DiskInfo& disk = figures.disks.front();
    // The check on the total avoids a division by zero; without a known total the byte limit
    // decides alone.
    bool low =
        disk.free < kLowDiskBytes || (disk.total > 0 && disk.free / disk.total < kLowDiskShare);
    update_alert(table, "diskLow", low, 1,
                 fmt::format("Macintosh HD is almost full: {:.0f} GB free.", disk.free / 1e9));
  }

  std::string thermal = readers.thermal_state();
  update_alert(table, "thermal", thermal == "serious" || thermal == "critical", 2,
               fmt::format("The Mac is running hot (thermal state: {}).", thermal));

  // Without a temperature the rule is not touched, so an active alert stays active until a reading
  // says otherwise.
  if (figures.cpu_temp) {
    update_alert(
        table, "cpuHot", *figures.cpu_temp >= kHotCpu, 3,
        fmt::format("The CPU has been above 95 °C for 3 minutes ({:.0f} °C).", *figures.cpu_temp));
  }

  // Starts false without fans, which ends any run. Otherwise every fan must reach 90 % of its
  // maximum: 5400 of 6000 does, 4800 does not, and one slower fan is enough to clear the alert.
  bool fans_full = !figures.fans.empty();
  for (const auto& fan : figures.fans) {
    fans_full = fans_full && fan.max > 0 && fan.rpm >= kFullFan * fan.max;
  }
  update_alert(table, "fansMax", fans_full, 5, "The fans have been at full speed for 5 minutes.");

  // Between battery reads the entry is left alone, so a low battery stays listed until the next
  // read even if it is charging by then.
  if (pass % kBatteryEvery == kBatteryPass) {
    std::vector<Battery> batteries;
    try {
      batteries = readers.batteries();
    } catch (const std::exception&) {
      // A failed read counts as no batteries.
    }
    auto low = low_battery_texts(batteries);
    update_alert(table, "batteryLow", !low.empty(), 1,
                 fmt::format("Low battery: {}. Time to charge.", fmt::join(low, ", ")));
  }
}

asio::awaitable<void> run_alerts(AlertSources sources) {
  auto readers = std::shared_ptr<AlertReaders>(machine_alert_readers(sources));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kFirstPass);
  // as_tuple makes the wait hand back its error code as a value instead of throwing it.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  for (uint64_t pass = 1;; ++pass) {
    // The rules never fail; a reader that did leaves the table as the last pass made it.
    co_await core::try_blocking([&] {
      alert_pass(*sources.alerts, *readers, pass);
      return true;
    });
    // Armed only after the pass has ended, so passes never overlap and a slow one delays the next.
    timer.expires_after(kBetweenPasses);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace tavlod::telemetry
