#pragma once

// Simulated monitors handed to the monitor controller in place of the machine's DDC/CI channels:
// a hub that monitors are plugged into, whose channels answer real DDC/CI packets at once (their
// waits are not taken), and that can be unplugged whole.

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Mac/Monitors/DDCChannel.h"
#include "Mac/Monitors/Monitors.h"
#include "platform/i2c/testing/simulated_monitor.h"

namespace tavlo::testing {

using platform::i2c::testing::SimulatedMonitor;

// Thread-safe: the controller lists the channels on its job queue while a test plugs and
// unplugs on its own thread.
class MonitorHub {
 public:
  // A monitor named `name` (as its EDID gives it, with the serial number `serial`) answering with
  // `features` and `capabilities`.
  std::shared_ptr<SimulatedMonitor> plug(std::string name,
                                         std::map<uint8_t, SimulatedMonitor::Feature> features,
                                         std::string capabilities, std::string serial = {}) {
    auto monitor = std::make_shared<SimulatedMonitor>(std::move(features), std::move(capabilities));
    std::lock_guard guard(state_->mutex);
    state_->plugged.push_back({std::move(name), std::move(serial), monitor});
    return monitor;
  }

  // Every monitor goes quiet, and the hub lists no channel any more.
  void unplug() {
    std::lock_guard guard(state_->mutex);
    for (auto& plugged : state_->plugged)
      plugged.monitor->set_fault(SimulatedMonitor::Fault::kSilent);
    state_->plugged.clear();
  }

  // The controller's channel source: a fresh channel to each plugged monitor, in plugging order.
  Monitors::ChannelSource source() const {
    return [state = state_] {
      std::lock_guard guard(state->mutex);
      std::vector<std::shared_ptr<DDCChannel>> channels;
      for (auto& plugged : state->plugged) {
        channels.push_back(std::make_shared<DDCChannel>(
            plugged.name, std::make_unique<SharedBus>(plugged.monitor),
            [](std::chrono::milliseconds) {}, plugged.serial));
      }
      return channels;
    };
  }

 private:
  // A channel owns its bus; the hub keeps the monitor behind it.
  class SharedBus final : public platform::i2c::Bus {
   public:
    explicit SharedBus(std::shared_ptr<SimulatedMonitor> monitor) : monitor_(std::move(monitor)) {}
    bool write(uint8_t chip, uint8_t offset, std::span<const uint8_t> bytes) override {
      return monitor_->write(chip, offset, bytes);
    }
    bool read(uint8_t chip, uint8_t offset, std::span<uint8_t> into) override {
      return monitor_->read(chip, offset, into);
    }

   private:
    std::shared_ptr<SimulatedMonitor> monitor_;
  };

  struct Plugged {
    std::string name;
    std::string serial;
    std::shared_ptr<SimulatedMonitor> monitor;
  };
  struct State {
    std::mutex mutex;
    std::vector<Plugged> plugged;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tavlo::testing
