#pragma once

// The stream server's state that its sessions share: the I/O threads, the main strand, the
// blocking pool, the roles and the status. Included by the server and its sessions only.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include "Mac/Core/AccessCode.h"
#include "Mac/Core/LoopbackListener.h"
#include "Mac/Core/Runtime.h"
#include "Mac/Screen/StreamServer.h"

namespace tavlo {

class StreamSession;

class StreamServer::Impl : public std::enable_shared_from_this<StreamServer::Impl> {
 public:
  explicit Impl(Options options)
      : options(std::move(options)),
        clock(this->options.clock ? *this->options.clock : Clock::get()),
        main(boost::asio::make_strand(Runtime::shared().io())),
        tasks(Runtime::shared().blocking()),
        viewingQueue(boost::asio::make_strand(tasks)) {
    if (!this->options.accessCode) this->options.accessCode = [] { return AccessCode::value(); };
  }

  const StreamHooks& hooks() const { return options.hooks; }

  void runOnMain(std::function<void()> work) {
    if (options.hooks.mainQueue)
      options.hooks.mainQueue(std::move(work));
    else
      boost::asio::post(main, std::move(work));
  }

  void start() {
    boost::asio::post(main, [self = shared_from_this()] { self->startListening(); });
  }

  bool registerSession(const std::shared_ptr<StreamSession>& session, bool control);
  void sessionClosed(const std::shared_ptr<StreamSession>& session);
  void setPaused(bool paused);
  std::shared_ptr<StreamSession> registeredControl() {
    std::lock_guard guard(lock);
    return control;
  }

  // Changes one field of the status; a real change notifies `onStatus` on the main queue.
  template <class Change>
  void updateStatus(Change change) {
    StreamStatus next;
    {
      std::lock_guard guard(lock);
      next = status;
      change(next);
      if (next == status) return;
      status = next;
    }
    // The callback in force when the notification runs gets it.
    runOnMain([weak = weak_from_this(), next] {
      auto self = weak.lock();
      if (!self) return;
      std::function<void(const StreamStatus&)> callback;
      {
        std::lock_guard guard(self->lock);
        callback = self->onStatus;
      }
      if (callback) callback(next);
    });
  }

  void shutdown();
  // Adds one input batch to the totals of `StreamServer::inputTotals()`.
  static void countInput(int64_t events, double micros);

  Options options;
  Clock& clock;
  // Stands in for the main queue of the server: the listener, its retries. A strand of the
  // runtime's I/O context, as every session's queue is.
  boost::asio::strand<boost::asio::io_context::executor_type> main;
  // Blocking work: waking the displays, starting a capture or the sound. The runtime's pool.
  boost::asio::thread_pool& tasks;
  // Keeps the display-wake calls of all sessions in order, so an end never overtakes its start.
  boost::asio::strand<boost::asio::thread_pool::executor_type> viewingQueue;

  std::shared_ptr<LoopbackListener> listener;  // main only
  std::atomic<uint16_t> boundPort{0};
  std::atomic<bool> paused{false};

  // Guards the roles, the session table, the status and its callback. Held for no call out of the
  // server (a session, a capture or a hook), which may come back to it.
  std::mutex lock;
  std::shared_ptr<StreamSession> video;
  std::shared_ptr<StreamSession> control;
  std::unordered_map<const StreamSession*, std::shared_ptr<StreamSession>> open;
  // Sessions whose closing the server is still handling.
  int settling = 0;
  // Told whenever a session's closing has been handled.
  std::condition_variable allClosed;
  StreamStatus status;
  std::function<void(const StreamStatus&)> onStatus;

 private:
  void startListening();
};

}  // namespace tavlo
