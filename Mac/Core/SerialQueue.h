#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tavlo {

// A serial queue on a dedicated thread, for the media work that blocks at the frame rate
// (capture, encoder); everything else runs on the runtime (Runtime.h). One thread of its own runs
// the posted tasks one at a time, in the order of their due times (posting order among equal
// times), and repeating timers on the same thread.
// Everything a class confines to "its queue" is touched only by tasks of that queue.
//
// Destroying the queue drops the tasks not yet run and waits for the one running. When the
// destructor runs on the queue itself (the last owner let go inside a task), the thread instead
// finishes that task and ends on its own; a task therefore holds (strongly) whatever it works on.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> task);

  // A repeating timer; `cancel()` stops it from any thread (a run already started finishes).
  class Timer {
   public:
    void cancel() { cancelled_ = true; }
    bool cancelled() const { return cancelled_; }

   private:
    std::atomic<bool> cancelled_{false};
  };
  // Runs `body` every `interval`, the first time one interval from now, until cancelled.
  std::shared_ptr<Timer> every(std::chrono::nanoseconds interval, std::function<void()> body);

  // Whether the calling thread is this queue's thread.
  bool isCurrent() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tavlo
