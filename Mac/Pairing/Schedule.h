#pragma once

#include <chrono>
#include <functional>

class QObject;

namespace tavlo {

// Runs `work` once on the GUI thread after `delay`; a delay of zero or less runs it at the next
// turn of the event loop. What was scheduled cannot be taken back: its owner ignores work that
// has gone stale when it runs.
using Schedule = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;

// The app's: a single-shot Qt timer that dies with `context`.
Schedule timerSchedule(QObject* context);

}  // namespace tavlo
