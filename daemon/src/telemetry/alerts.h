#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "daemon/src/telemetry/batteries.h"
#include "daemon/src/telemetry/facts.h"
#include "daemon/src/telemetry/sensors.h"

// The alert rules over the machine's figures: memory pressure, a nearly full start-up disk, a hot
// machine, a processor above 95 °C, fans at full speed, accessories with a low battery. One pass a
// minute evaluates the seven rules; an alert is active once its condition has held for its number
// of passes in a row, and gone at the first pass it does not. Log target `tavlod::telemetry`.
namespace tavlod::telemetry {

struct SamplerRecord;
struct ProcessTable;

// One rule's run of passes.
struct AlertState {
  std::optional<int64_t> since;  // Unix seconds of the first pass of the current true run
  std::string message;           // of the last true pass; empty while false
  uint64_t count = 0;            // true passes in a row
  uint64_t needed = 0;           // true passes in a row before the alert is active
};

// Thread-safe: one mutex around the map, held for a whole update or read. Entries are created at
// their rule's first evaluation and never removed.
struct AlertTable {
  std::mutex mutex;
  std::map<std::string, AlertState> alerts;  // guarded by `mutex`
};

// Records one evaluation of a rule (the time of tavlo::Clock).
void update_alert(AlertTable& table, const std::string& key, bool condition, uint64_t needed,
                  const std::string& message);

// {"active": [{"key", "message", "since"}...]}: the alerts whose run is long enough.
nlohmann::ordered_json list_alerts(AlertTable& table);

// "{name} {percent}%" of each battery at 15 % or less that is not charging, in list order.
std::vector<std::string> low_battery_texts(const std::vector<Battery>& batteries);

// " {name} is using {GB} GB." of the app group using the most memory, from `app_groups`' result;
// empty when it lists none.
std::string top_memory_text(const nlohmann::ordered_json& groups);

// The sampler's figures a pass reads.
struct AlertFigures {
  std::vector<DiskInfo> disks;  // the start-up volume first
  std::optional<double> cpu_temp;
  std::vector<Fan> fans;
};

// What a pass reads. The machine's readers read the sampler (without marking demand), the
// system, the batteries and the process table; tests give theirs.
class AlertReaders {
 public:
  virtual ~AlertReaders() = default;
  virtual MemoryStats memory() = 0;
  virtual AlertFigures figures() = 0;
  virtual std::string thermal_state() = 0;
  // Blocking: may run the battery tools.
  virtual std::vector<Battery> batteries() = 0;
  // The top-app text; blocking: may refresh the process table.
  virtual std::string top_memory_app() = 0;
};

// What the machine's readers draw on.
struct AlertSources {
  std::shared_ptr<AlertTable> alerts;
  std::shared_ptr<SamplerRecord> sampler;
  std::shared_ptr<ProcessTable> processes;
  std::shared_ptr<BatteryCache> batteries;
};
std::unique_ptr<AlertReaders> machine_alert_readers(const AlertSources& sources);

// One pass, number `pass` (the first is 1): the seven rules in order; the batteries only on
// passes 2, 7, 12, ... (about every 5 minutes). Blocking.
void alert_pass(AlertTable& table, AlertReaders& readers, uint64_t pass);

// The evaluator: the first pass 20 seconds after start, then one pass 60 seconds after each
// pass ended, for the life of the process. Each pass runs on the blocking pool.
boost::asio::awaitable<void> run_alerts(AlertSources sources);

}  // namespace tavlod::telemetry
