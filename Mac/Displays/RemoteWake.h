#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

class QTimer;

namespace tavlo {

class Displays;

// Wakes sleeping displays when a phone starts viewing the screen, and puts them back to sleep
// once the last viewer has gone, unless somebody has used the Mac meanwhile. Lives on the GUI
// thread.
class RemoteWake {
 public:
  // A viewing session, known by the identity of the stream server's session object.
  using Session = uintptr_t;

  struct Options {
    // Default: `Displays::shared()`.
    Displays* displays = nullptr;
    // After a wake, looks this many times whether the displays are awake, waiting `checkEvery`
    // after each look that finds them still asleep, then waits `afterWake`.
    int checks = 40;
    std::chrono::milliseconds checkEvery{100};
    std::chrono::milliseconds afterWake{500};
    // From the last session's end to the return to sleep.
    std::chrono::milliseconds countdown{20000};
    // The local user counts as away after this long without input.
    std::chrono::milliseconds idleNeeded{15000};
  };

  // The virtual display's count of viewing sessions, told once per session.
  struct VirtualScreen {
    std::function<void()> sessionStarted;
    std::function<void()> sessionEnded;
  };

  static RemoteWake& shared();
  RemoteWake();
  explicit RemoteWake(Options options);
  ~RemoteWake();
  RemoteWake(const RemoteWake&) = delete;
  RemoteWake& operator=(const RemoteWake&) = delete;

  // A viewing session begins: wakes sleeping displays, and calls `done` once they are awake or
  // the wait is over (about 4.5 s at most). The stream server starts capturing after it.
  void starting(Session session, std::function<void()> done);
  // A viewing session has closed.
  void ended(Session session);
  // A still frame is about to be taken: while no session is open, puts off the return to sleep.
  void frameRequested();

  // `starting` and `ended` for a caller on another thread (the stream server's queue): the first
  // returns once the session may start capturing, the second at once.
  void startingFromWorker(Session session);
  void endedFromWorker(Session session);

  void setVirtualScreen(VirtualScreen screen) { virtualScreen_ = std::move(screen); }

  // Whether this woke the displays for viewing and has not yet decided on their return to sleep.
  bool wokeForRemote() const { return wokeForRemote_; }
  // Whether the return to sleep is counting down.
  bool counting() const;
  // When the countdown under way ends; nothing while none counts down.
  std::optional<std::chrono::steady_clock::time_point> sleepsAt() const;

 private:
  void check(int made, std::function<void()> done);
  void scheduleSleep();
  void countdownOver();

  Options options_;
  std::set<Session> sessions_;
  bool wokeForRemote_ = false;
  std::unique_ptr<QTimer> sleepTask_;
  std::chrono::steady_clock::time_point sleepAt_{};
  VirtualScreen virtualScreen_;
  // Expires with this object, so waits that end later find it gone.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace tavlo
