#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemon/src/telemetry/facts.h"
#include "daemon/src/telemetry/sensors.h"

// The sampler: one current picture of the machine's load and health (processor, GPU, memory,
// network, disks, sensors) with two short histories for the phone's charts, produced by the
// thread "sampler". Log target `tavlod::telemetry`.
namespace tavlod::telemetry {

// Seven series of the main figures, each first-in-first-out, oldest first. `temp` and `power`
// get a point only when the sample had that figure, so they can be shorter than the others.
struct History {
  std::deque<double> cpu;
  std::deque<double> gpu;
  std::deque<double> mem;
  std::deque<double> rx;
  std::deque<double> tx;
  std::deque<double> temp;
  std::deque<double> power;
};

// The figures of the last sample; all empty or zero until the first one.
struct SamplerSnapshot {
  telemetry::SensorData sensors;
  std::vector<double> cores;  // load of each logical processor, 0..1
  double total = 0;           // load of all processors together, 0..1
  uint32_t e_cores = 0;
  telemetry::MemoryStats memory;
  std::vector<telemetry::DiskInfo> disks;
  History history;  // short history: one point per sample while a phone looks
  History trend;    // long history: at most one point a minute
  double gpu = 0;   // 0..1
  double rx = 0;    // bytes per second received
  double tx = 0;    // bytes per second sent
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

  std::mutex mutex;
  SamplerSnapshot snapshot;  // guarded by `mutex`
};

// The body of the thread "sampler"; never returns. No sampling exists on this platform yet: it
// says so once at INFO and then sleeps, so the snapshot stays empty.
[[noreturn]] void run_sampler(std::shared_ptr<SamplerRecord> record);

}  // namespace tavlod::telemetry
