#pragma once

// Waits for the GUI thread's work in tests: runs its events until a condition holds.

#include <chrono>
#include <functional>
#include <thread>

#include <QCoreApplication>

namespace tavlo::testing {

// The application object that the GUI thread's timers and queued calls need, made once per test
// program.
inline void ensureApplication() {
  static int argc = 1;
  static char name[] = "tavlo_tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// Runs the GUI thread's events until `done` holds; false when 10 s pass first.
inline bool spinUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tavlo::testing
