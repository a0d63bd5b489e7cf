#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace tavlo::test_services {

// A PulseAudio server of the test's own: no configuration of the machine's, one null sink as the
// default output (so its monitor is the default monitor source), and its socket in a folder of
// its own. PULSE_SERVER points this process, and the programs it starts, at it. Everything started
// is stopped when the object goes.
class PrivatePulse {
 public:
  PrivatePulse();
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  // Starts the server and waits until it serves.
  Result<void> start();
  // Loads a module into the running server, as `pactl load-module` does: the module's name, then
  // its arguments ("sink_name=desk", "sink_properties=device.bus=usb", ...). Null sinks and
  // sources stand in for the devices of a real machine.
  Result<void> load_module(const std::vector<std::string>& arguments);
  // The server's address, as PULSE_SERVER takes it.
  std::string server() const { return "unix:" + dir_ + "/native"; }

  // Plays a sine tone of `hertz` at half of full scale into the default sink, from a thread of
  // its own, until `stop_tone` or the end of the object.
  Result<void> play_tone(double hertz);
  void stop_tone();

  // What the server wrote to its standard error so far.
  std::string log() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::atomic<bool> playing_{false};
  std::thread player_;
};

}  // namespace tavlo::test_services
