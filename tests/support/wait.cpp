/*
 * Polls against a steady-clock deadline: a caller's condition in a loop here, a port through
 * connectLoopback's own retries.
 */
#include "tests/support/wait.h"

#include <unistd.h>

#include <thread>

#include "tests/support/raw_http.h"

namespace tavlo::testing {

using namespace std::chrono_literals;

bool wait_for_port(uint16_t port, std::chrono::milliseconds limit) {
  // On success the server sees a connection that closes without sending a byte.
  int fd = connectLoopback(port, limit);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Tested before the deadline, so `done` runs at least once even with a zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace tavlo::testing
