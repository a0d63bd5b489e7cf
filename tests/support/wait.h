#pragma once

// Waits on what a program does that a test cannot be told of: a condition that comes to hold, a
// port that comes to accept connections. Each looks every 20 ms until its limit passes.

#include <chrono>
#include <cstdint>
#include <functional>

namespace tavlo::testing {

// Waits until `done` holds; false after `limit`.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(15));

// Waits until 127.0.0.1:`port` accepts a TCP connection; false after `limit`.
bool wait_for_port(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tavlo::testing
