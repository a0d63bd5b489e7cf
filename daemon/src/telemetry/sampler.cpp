#include "daemon/src/telemetry/sampler.h"

#include <pthread.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "daemon/src/core/runtime.h"
#include "platform/sysinfo/figures.h"

namespace tavlod::telemetry {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The first sample comes this long after start.
constexpr milliseconds kFirstSample{250};
// A request for the system figures keeps the sampler active this long.
constexpr int64_t kDemandSeconds = 60;
// Between two samples while active, and while idle.
constexpr seconds kActiveInterval{2};
constexpr seconds kIdleInterval{60};
// After activation, so that the first active sample measures over a known stretch.
constexpr milliseconds kPrimingPause{500};
// Listing the volumes touches every mounted one.
constexpr seconds kDiskInterval{30};
// The long history takes at most one point in this time.
constexpr seconds kTrendInterval{59};
// The network interval of a sample is never taken as shorter than this.
constexpr double kShortestNetworkInterval = 0.001;

Json number_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

Json number_array(const std::deque<double>& series) {
  Json out = Json::array();
  for (double value : series) out.push_back(number_or_null(value));
  return out;
}

void push_bounded(std::deque<double>& series, double value, std::size_t capacity) {
  series.push_back(value);
  while (series.size() > capacity) series.pop_front();
}

double clamp_share(double share) {
  return std::isfinite(share) ? std::clamp(share, 0.0, 1.0) : 0;
}

// The busy share of `now` since `before`; 0 when no time passed.
double busy_share(const platform::sysinfo::ProcessorTicks& before,
                  const platform::sysinfo::ProcessorTicks& now) {
  if (now.total <= before.total || now.busy < before.busy) return 0;
  return clamp_share(double(now.busy - before.busy) / double(now.total - before.total));
}

// The Mac's "en" interfaces are its Ethernet and Wi-Fi ports; these are their Linux names.
bool is_counted_interface(const std::string& name) {
  return name.size() >= 2 &&
         (name.starts_with("en") || name.starts_with("eth") || name.starts_with("wl"));
}

class MachineReaders : public SampleReaders {
 public:
  MachineReaders() {
    refresh_processors();
    refresh_network();
    sources_ = open_sensor_sources();
  }

  void prime() override {
    refresh_processors();
    refresh_network();
    read_sensors(sources_);
  }

  Measurement measure(double network_interval) override {
    Measurement m;
    auto [cores, total] = refresh_processors();
    m.cores = std::move(cores);
    m.total = total;
    auto [received, sent] = refresh_network();
    m.rx = double(received) / network_interval;
    m.tx = double(sent) / network_interval;
    m.memory = memory_stats();
    m.gpu = gpu_utilization().value_or(0);
    m.sensors = read_sensors(sources_);
    return m;
  }

  std::vector<DiskInfo> disks() override { return list_disks(); }

 private:
  // Each processor's busy share and the overall one since the previous refresh.
  std::pair<std::vector<double>, double> refresh_processors() {
    auto times = platform::sysinfo::processor_times();
    if (!times) return {};
    std::vector<double> cores;
    double total = 0;
    if (processors_) {
      for (std::size_t i = 0; i < times->each.size(); ++i) {
        cores.push_back(
            i < processors_->each.size() ? busy_share(processors_->each[i], times->each[i]) : 0);
      }
      total = busy_share(processors_->all, times->all);
    } else {
      cores.assign(times->each.size(), 0);
    }
    processors_ = std::move(times);
    return {std::move(cores), total};
  }

  // The bytes the counted interfaces received and sent since the previous refresh. An interface
  // seen for the first time counts from there; a counter that went back (the interface was
  // reset) counts 0.
  std::pair<uint64_t, uint64_t> refresh_network() {
    uint64_t received = 0;
    uint64_t sent = 0;
    std::map<std::string, platform::sysinfo::InterfaceBytes> seen;
    for (auto& interface : platform::sysinfo::interface_bytes()) {
      if (!is_counted_interface(interface.name)) continue;
      if (auto before = interfaces_.find(interface.name); before != interfaces_.end()) {
        if (interface.received > before->second.received) {
          received += interface.received - before->second.received;
        }
        if (interface.sent > before->second.sent) sent += interface.sent - before->second.sent;
      }
      seen.emplace(interface.name, std::move(interface));
    }
    interfaces_ = std::move(seen);
    return {received, sent};
  }

  std::optional<platform::sysinfo::ProcessorTimes> processors_;
  std::map<std::string, platform::sysinfo::InterfaceBytes> interfaces_;
  SensorSources sources_;
};

// The loop's own state; it lives on the sampler thread.
class Sampler {
 public:
  Sampler(SamplerRecord& record, SampleReaders& readers, const SamplerSleep& sleep)
      : record_(record), readers_(readers), sleep_(sleep), last_network_(now()) {}

  void run() {
    Clock::duration wait = kFirstSample;
    while (sleep_(wait)) {
      if (!step()) return;
      wait = until_due();
    }
  }

 private:
  static Clock::time_point now() { return tavlo::Clock::get().monotonic_now(); }

  bool fresh() const {
    auto asked = int64_t(record_.demand.load());
    return int64_t(tavlo::unix_now()) - asked < kDemandSeconds;
  }

  // How long until the next sample is due as the demand stands now. A phone that starts looking
  // meanwhile ends the wait early.
  Clock::duration until_due() const {
    auto interval = fresh() ? kActiveInterval : kIdleInterval;
    return std::max(Clock::duration::zero(), *last_sample_ + interval - now());
  }

  // Samples when one is due; false when the sampler is to stop.
  bool step() {
    bool wanted = fresh();
    if (!last_sample_) {
      active_ = wanted;
      if (active_ && !activate()) return false;
      sample();
      return true;
    }
    auto since = now() - *last_sample_;
    if (wanted) {
      if (since < kActiveInterval) return true;
      if (!active_) {
        active_ = true;
        if (!activate()) return false;
      }
    } else {
      if (since < kIdleInterval) return true;
      active_ = false;
    }
    sample();
    return true;
  }

  // A phone started looking: its chart starts afresh, and the readers get a start point.
  bool activate() {
    {
      std::lock_guard lock(record_.mutex);
      record_.snapshot.history = History{};
    }
    readers_.prime();
    last_network_ = now();
    return sleep_(kPrimingPause);
  }

  void sample() {
    Clock::time_point start = now();
    Clock::time_point network_time = now();
    double interval = std::max(kShortestNetworkInterval,
                               std::chrono::duration<double>(network_time - last_network_).count());
    last_network_ = network_time;
    Measurement m = readers_.measure(interval);

    std::optional<std::vector<DiskInfo>> disks;
    if (!last_disks_ || now() - *last_disks_ >= kDiskInterval) {
      disks = readers_.disks();
      last_disks_ = now();
    }

    HistoryPoint point{m.total,
                       m.gpu,
                       m.memory.total > 0 ? m.memory.used / m.memory.total : 0,
                       m.rx,
                       m.tx,
                       m.sensors.cpu_temp,
                       m.sensors.power.system};
    {
      std::lock_guard lock(record_.mutex);
      SamplerSnapshot& snapshot = record_.snapshot;
      if (active_) push_history(snapshot.history, point, kHistoryPoints);
      if (!last_trend_ || now() - *last_trend_ >= kTrendInterval) {
        push_history(snapshot.trend, point, kTrendPoints);
        last_trend_ = now();
      }
      snapshot.sensors = std::move(m.sensors);
      snapshot.cores = std::move(m.cores);
      snapshot.total = m.total;
      snapshot.e_cores = record_.e_cores;
      snapshot.memory = std::move(m.memory);
      if (disks) snapshot.disks = std::move(*disks);
      snapshot.gpu = m.gpu;
      snapshot.rx = m.rx;
      snapshot.tx = m.tx;
    }
    last_sample_ = start;
  }

  SamplerRecord& record_;
  SampleReaders& readers_;
  const SamplerSleep& sleep_;
  bool active_ = false;
  std::optional<Clock::time_point> last_sample_;
  Clock::time_point last_network_;
  std::optional<Clock::time_point> last_disks_;
  std::optional<Clock::time_point> last_trend_;
};

}  // namespace

void push_history(History& history, const HistoryPoint& point, std::size_t capacity) {
  push_bounded(history.cpu, point.cpu, capacity);
  push_bounded(history.gpu, point.gpu, capacity);
  push_bounded(history.mem, point.mem, capacity);
  push_bounded(history.rx, point.rx, capacity);
  push_bounded(history.tx, point.tx, capacity);
  if (point.temp) push_bounded(history.temp, *point.temp, capacity);
  if (point.power) push_bounded(history.power, *point.power, capacity);
}

Json serialize_cpu_usage(double total, const std::vector<double>& cores, uint32_t e_cores) {
  Json core_loads = Json::array();
  for (double core : cores) core_loads.push_back(number_or_null(core));
  Json out;
  out["total"] = number_or_null(total);
  out["cores"] = std::move(core_loads);
  out["eCores"] = e_cores;
  return out;
}

Json serialize_history(const History& history) {
  Json out;
  out["cpu"] = number_array(history.cpu);
  out["gpu"] = number_array(history.gpu);
  out["mem"] = number_array(history.mem);
  out["rx"] = number_array(history.rx);
  out["tx"] = number_array(history.tx);
  out["temp"] = number_array(history.temp);
  out["power"] = number_array(history.power);
  return out;
}

Json serialize_net_rates(double rx, double tx) {
  Json out;
  out["rx"] = number_or_null(rx);
  out["tx"] = number_or_null(tx);
  return out;
}

void note_stats_demand(SamplerRecord& record) {
  uint64_t now = tavlo::unix_now();
  uint64_t before = record.demand.exchange(now);
  // Only then may the sampler be resting for a minute; while a phone looks it wakes every 2 s.
  if (int64_t(now) - int64_t(before) >= kDemandSeconds) record.wakeup.wake();
}

std::unique_ptr<SampleReaders> machine_readers() {
  return std::make_unique<MachineReaders>();
}

void run_sampler(SamplerRecord& record, SampleReaders& readers, const SamplerSleep& sleep) {
  Sampler(record, readers, sleep).run();
}

SamplerThread::SamplerThread(std::shared_ptr<SamplerRecord> record) : record_(std::move(record)) {
  try {
    thread_ = std::thread([record = record_] {
      pthread_setname_np(pthread_self(), "sampler");
      auto readers = machine_readers();
      run_sampler(*record, *readers, [&](Clock::duration d) { return record->wakeup.wait(d); });
    });
  } catch (const std::exception& e) {
    core::abnormal_end(std::string("sampler thread: ") + e.what());
  }
}

SamplerThread::~SamplerThread() {
  record_->wakeup.stop();
  thread_.join();
}

}  // namespace tavlod::telemetry
