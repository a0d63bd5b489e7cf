#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/src/telemetry/facts.h"
#include "daemon/src/telemetry/sensors.h"
#include "daemon/src/telemetry/wakeup.h"

// The sampler: one current picture of the machine's load and health (processor, GPU, memory,
// network, disks, sensors) with two short histories for the phone's charts, produced by the
// thread "sampler". It samples every 2 seconds while a phone looks (someone asked for the system
// figures within the last 60 seconds) and once a minute otherwise, sleeping in between until the
// next sample is due or a phone starts looking. Log target `tavlod::telemetry`.
namespace tavlod::telemetry {

// Points per series: the short history holds about 3 minutes at 2 seconds, the long one (the
// trend) about an hour at one point a minute.
inline constexpr std::size_t kHistoryPoints = 90;
inline constexpr std::size_t kTrendPoints = 60;

// Seven series of the main figures, each first-in-first-out, oldest first. `temp` and `power`
// get a point only when the sample had that figure, so they can be shorter than the others.
struct History {
  std::deque<double> cpu;
  std::deque<double> gpu;
  std::deque<double> mem;  // used memory over total memory
  std::deque<double> rx;
  std::deque<double> tx;
  std::deque<double> temp;   // the processor's temperature
  std::deque<double> power;  // the whole system's power
};

// The values of one sample for `push_history`.
struct HistoryPoint {
  double cpu = 0;
  double gpu = 0;
  double mem = 0;
  double rx = 0;
  double tx = 0;
  std::optional<double> temp;
  std::optional<double> power;
};

// Appends `point` to each series (`temp` and `power` only when present) and drops the oldest
// values beyond `capacity`.
void push_history(History& history, const HistoryPoint& point, std::size_t capacity);

// {"total", "cores": [...], "eCores"}.
nlohmann::ordered_json serialize_cpu_usage(double total, const std::vector<double>& cores,
                                           uint32_t e_cores);
// {"cpu": [...], "gpu", "mem", "rx", "tx", "temp", "power"}, oldest first.
nlohmann::ordered_json serialize_history(const History& history);
// {"rx", "tx"}, bytes per second.
nlohmann::ordered_json serialize_net_rates(double rx, double tx);

// The figures of the last sample; all empty or zero until the first one.
struct SamplerSnapshot {
  SensorData sensors;
  std::vector<double> cores;  // load of each logical processor, 0..1
  double total = 0;           // load of all processors together, 0..1
  uint32_t e_cores = 0;
  MemoryStats memory;
  std::vector<DiskInfo> disks;  // refreshed at most every 30 seconds
  History history;              // short history: one point per sample while a phone looks
  History trend;                // long history: at most one point a minute
  double gpu = 0;               // 0..1
  double rx = 0;                // bytes per second received
  double tx = 0;                // bytes per second sent
};

// Shared by reference between the thread "sampler", which alone writes the snapshot, and its
// readers (request handlers, the live channel, alerts), which lock `mutex` only to copy.
struct SamplerRecord {
  SamplerRecord(std::string cpu_model, uint32_t e_cores)
      : cpu_model(std::move(cpu_model)), e_cores(e_cores) {}

  const std::string cpu_model;  // processor name, "Mac" when unknown; set once
  const uint32_t e_cores;       // efficiency cores, 0 when unknown; set once
  // Unix seconds of the last request for system figures: the sampler measures often only while
  // it is recent. Written by readers without the lock.
  std::atomic<uint64_t> demand{0};
  // Ends the sampler's minute-long rest when a phone starts looking, and stops the thread.
  Wakeup wakeup;

  std::mutex mutex;
  SamplerSnapshot snapshot;  // guarded by `mutex`
};

// Marks that a phone looks at the system figures now (Unix seconds of tavlo::Clock), and wakes
// the sampler when nobody had looked for a minute.
void note_stats_demand(SamplerRecord& record);

// What one sample measures.
struct Measurement {
  std::vector<double> cores;
  double total = 0;
  double rx = 0;
  double tx = 0;
  MemoryStats memory;
  double gpu = 0;
  SensorData sensors;
};

// What a sample reads. The sampler's own readers read the machine; tests give theirs.
class SampleReaders {
 public:
  virtual ~SampleReaders() = default;
  // Refreshes the processor and network counters and reads the sensors once, so that the next
  // measurement's loads, rates and energy figures start from here.
  virtual void prime() = 0;
  // Processor loads since the previous refresh, network rates over `network_interval` seconds
  // since the previous refresh, memory, GPU load and sensors.
  virtual Measurement measure(double network_interval) = 0;
  virtual std::vector<DiskInfo> disks() = 0;
};

// The machine's processor times (/proc/stat), interfaces (/proc/net/dev) and sensor sources,
// each read once now (opening the sensors logs which ones opened). Only Ethernet and wireless
// interfaces count, the counterparts of the Mac's "en" ones: names beginning "en", "eth" or "wl".
std::unique_ptr<SampleReaders> machine_readers();

// Waits up to `duration`, or less when a phone starts looking; false when the sampler is to stop
// instead.
using SamplerSleep = std::function<bool(std::chrono::steady_clock::duration duration)>;

// The sampler's loop: the first sample a quarter of a second after start, then each one when the
// demand says it is due (see the file comment); after each wait, cut short or not, it looks at
// the demand afresh. Runs until `sleep` says stop. Reads the time of tavlo::Clock.
void run_sampler(SamplerRecord& record, SampleReaders& readers, const SamplerSleep& sleep);

// The thread "sampler" over the machine's readers, waiting on the record's wakeup; started at
// construction; destruction stops it within a moment and joins it. When no thread can be started
// the process ends abnormally ("sampler thread").
class SamplerThread {
 public:
  explicit SamplerThread(std::shared_ptr<SamplerRecord> record);
  ~SamplerThread();
  SamplerThread(const SamplerThread&) = delete;
  SamplerThread& operator=(const SamplerThread&) = delete;

 private:
  std::shared_ptr<SamplerRecord> record_;
  std::thread thread_;
};

}  // namespace tavlod::telemetry
