#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace tavlo {

// The app's one runtime. UI state lives on the Qt GUI thread (the main actor); sockets, timers
// and serial queues (strands) run on two I/O contexts: the terminal server, which a phone waits on
// for every keystroke's echo, on one served by a thread of its own, and the app's other sockets on
// one served by a few threads; work that may block for long (files, child processes, launchctl)
// runs on one blocking pool. Made on first use and kept for the life of the process: work may
// still be running while it exits.
//
// Handing work to the GUI thread: `onMain` when the work touches only what lives as long as the
// process (a service's `shared()`), or finds out for itself whether what it changes still exists;
// `ModelRelay` (Mac/Model) when it is for one model object that may be destroyed first, since the
// relay drops the work once the model's destructor has closed it. Work due later takes a timer,
// never a sleep: on the GUI thread a single-shot Qt timer that dies with its owner (`Schedule`,
// `timerSchedule`); on a serial queue a `steady_timer` on that strand, which its owner can cancel;
// `later` only for a one-off that nothing needs to cancel or outlive.
class Runtime {
 public:
  static Runtime& shared();

  // The I/O context of the local API, the stream server, Home Assistant, the daemon client and the
  // app's other sockets. Handlers on it never block; a serial queue is a strand made on it.
  boost::asio::io_context& io();
  // The I/O context of the terminal server, served by one thread. Handlers on it never block, nor
  // wait for a handler on `io()`.
  boost::asio::io_context& interactive();
  // The blocking pool.
  boost::asio::thread_pool& blocking();

  // Runs `job` on the blocking pool: a detached task.
  static void detached(std::function<void()> job);
  // Runs `work` on the GUI thread. Without a Qt application (tools, tests without one) it runs
  // where it is handed over.
  static void onMain(std::function<void()> work);
  // Runs `work` on the GUI thread and returns once it has run: how a handler on another thread
  // reads and changes a model. On the GUI thread itself, or without a Qt application, it runs at
  // once.
  static void onMainAndWait(std::function<void()> work);
  // Runs `work` once `delay` has passed: on the GUI thread with `onMain`, otherwise on the
  // blocking pool.
  static void later(std::chrono::milliseconds delay, std::function<void()> work,
                    bool onMain = false);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  Runtime();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavlo
