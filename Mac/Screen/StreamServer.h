#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Mac/Screen/StreamHooks.h"
#include "common/clock.h"
#include "common/loopback.h"

namespace tavlo {

// What the menu shows about the stream server.
struct StreamStatus {
  bool viewing = false;  // a video session has opened a capture and not yet closed
  std::string
      target;  // what is being watched: a display's or an app's name, "the screen", "a window"
  bool listening = false;            // the listener is ready
  std::optional<std::string> error;  // why the server is not listening

  bool operator==(const StreamStatus&) const = default;
};

// The app's loopback server for the screen stream on 127.0.0.1:8780. Every connection is one
// session; the first frame must carry the access code. At most one video session (the picture,
// probes, statistics) and one control session (pointer, sound, clipboard, notifications) are
// registered at a time: a newer one closes the older one of its role, and a new video session also
// closes the control session.
//
// Threads: the listener runs on the server's own serial queue and each session has a serial queue
// for its reads, ticks and closing, all strands of the app's runtime; the session table and roles
// are guarded by one recursive mutex. Every public member is thread-safe.
class StreamServer {
 public:
  struct Options {
    uint16_t port = loopback::kStreamPort;
    // The access code every connection must present first; empty refuses every connection.
    // Default: `AccessCode::value()`.
    std::function<std::string()> accessCode;
    // The clock the pacing, probe and report rules read. Default: `Clock::get()`.
    Clock* clock = nullptr;
    StreamHooks hooks;
    // How often every session ticks: its probes, keep-alives and clipboard polls fall due on
    // ticks, by `clock`.
    std::chrono::milliseconds tickPeriod{30};
    // How long after "paused" (or a refused open) a session is closed.
    std::chrono::milliseconds failCloseDelay{200};
    // How long after a listener failure the server tries to listen again.
    std::chrono::milliseconds listenRetry{3000};
    // How long the destructor waits for the sessions to finish closing.
    std::chrono::milliseconds closeLimit{2000};
  };

  // Input events received over all sessions since the app started, and the time spent on them.
  struct InputTotals {
    int64_t events = 0;
    double micros = 0;
  };

  // The app's server, on `loopback::kStreamPort`, with `systemStreamHooks()`.
  static StreamServer& shared();

  explicit StreamServer(Options options);
  // Closes every session and the listener, and waits until their closing has been handled.
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Starts listening; does nothing while a listener exists. A listener that fails is retried
  // after `listenRetry`.
  void start();

  // Remote access paused by the user. Pausing sends "paused" to the video session (closed
  // `failCloseDelay` later) and closes the control session; while paused, opens and input are
  // refused.
  bool paused() const;
  void setPaused(bool paused);

  // Called on the main queue with each new status.
  void setOnStatus(std::function<void(const StreamStatus&)> onStatus);
  StreamStatus status() const;

  // The one injector shared by all sessions (and the input route); may be null.
  std::shared_ptr<StreamInput> input() const;
  // The bound port while listening; 0 otherwise.
  uint16_t port() const;
  static InputTotals inputTotals();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavlo
