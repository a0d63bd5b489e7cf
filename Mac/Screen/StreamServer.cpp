#include "Mac/Screen/StreamServer.h"

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "Mac/Core/AppLog.h"
#include "Mac/Core/LoopbackListener.h"
#include "Mac/Core/Runtime.h"
#include "Mac/Screen/StreamServerImpl.h"
#include "Mac/Screen/StreamSession.h"

namespace tavlo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using namespace std::chrono_literals;

std::mutex inputTotalsMutex;
StreamServer::InputTotals inputTotalsValue;

}  // namespace

// ---- the server ----

void StreamServer::Impl::startListening() {
  if (listener) {
    listener->start();
    return;
  }
  if (options.hooks.media) options.hooks.media->warmUp();
  LoopbackListener::Options listening;
  listening.port = options.port;
  listening.retryDelay = options.listenRetry;
  // Every session runs on a strand of its own.
  listening.connectionExecutor = [] {
    return asio::any_io_executor(asio::make_strand(Runtime::shared().io()));
  };
  LoopbackListener::Events events;
  std::weak_ptr<Impl> weak = weak_from_this();
  events.listening = [weak](uint16_t port) {
    auto self = weak.lock();
    if (!self) return;
    self->boundPort = port;
    log("stream server listening on 127.0.0.1:" + std::to_string(port));
    self->updateStatus([](StreamStatus& s) { s.listening = true; });
    self->updateStatus([](StreamStatus& s) { s.error.reset(); });
  };
  events.failed = [weak](const boost::system::error_code& error, LoopbackListener::Stage stage,
                         bool) {
    auto self = weak.lock();
    if (!self) return;
    if (stage == LoopbackListener::Stage::open) {
      self->updateStatus(
          [&](StreamStatus& s) { s.error = "Can't start the stream server: " + error.message(); });
      return;
    }
    self->boundPort = 0;
    log("stream server failed: " + error.message());
    self->updateStatus([](StreamStatus& s) { s.listening = false; });
    std::string port = std::to_string(self->options.port);
    self->updateStatus([&](StreamStatus& s) {
      s.error = "Can't listen on port " + port + ": another app is using it";
    });
  };
  events.accepted = [weak](tcp::socket socket) {
    auto self = weak.lock();
    if (!self) return;
    Strand queue = *socket.get_executor().target<Strand>();
    auto session = std::make_shared<StreamSession>(queue, std::move(socket), weak, *self);
    {
      std::lock_guard guard(self->lock);
      self->open[session.get()] = session;
    }
    session->start();
  };
  listener = LoopbackListener::make(main, std::move(listening), std::move(events));
  listener->start();
}

bool StreamServer::Impl::registerSession(const std::shared_ptr<StreamSession>& session,
                                         bool asControl) {
  if (paused) return false;
  std::vector<std::shared_ptr<StreamSession>> toClose;
  std::shared_ptr<StreamSession> viewer;
  {
    std::lock_guard guard(lock);
    if (asControl) {
      if (control && control != session) toClose.push_back(control);
      control = session;
      viewer = video;
    } else {
      if (video && video != session) toClose.push_back(video);
      // A new video session also ends the control session: the phone opens it again.
      if (control && control != session) toClose.push_back(control);
      control.reset();
      video = session;
    }
  }
  // The pointer state goes out again, now on the new control session: a capture may send it at
  // once, through registeredControl().
  if (viewer)
    if (auto capture = viewer->capture()) capture->resendCursor();
  for (auto& older : toClose) older->close();
  return true;
}

void StreamServer::Impl::sessionClosed(const std::shared_ptr<StreamSession>& session) {
  bool wasVideo = false;
  {
    std::lock_guard guard(lock);
    ++settling;
    if (video == session) {
      video.reset();
      wasVideo = true;
    }
    open.erase(session.get());
    if (control == session) control.reset();
  }
  if (wasVideo) {
    updateStatus([](StreamStatus& s) { s.viewing = false; });
    updateStatus([](StreamStatus& s) { s.target = ""; });
  }
  // Every session that began viewing ends it, also one replaced by a newer video session:
  // otherwise the displays would count a viewer that is gone.
  if (session->openedCapture() && options.hooks.viewing)
    asio::post(viewingQueue,
               [viewing = options.hooks.viewing, id = session->id()] { viewing->ended(id); });
  {
    std::lock_guard guard(lock);
    --settling;
  }
  allClosed.notify_all();
}

void StreamServer::Impl::setPaused(bool pause) {
  bool was = paused.exchange(pause);
  if (was || !pause) return;
  std::shared_ptr<StreamSession> viewer, controller;
  {
    std::lock_guard guard(lock);
    viewer = video;
    controller = control;
  }
  if (viewer) viewer->fail(StreamSession::kPausedMessage, "paused");
  if (controller) controller->close();
  log("remote access paused");
}

void StreamServer::Impl::shutdown() {
  asio::post(main, [self = shared_from_this()] {
    if (self->listener) self->listener->stop();
  });
  std::vector<std::shared_ptr<StreamSession>> sessions;
  {
    std::lock_guard guard(lock);
    for (auto& [key, session] : open) sessions.push_back(session);
  }
  for (auto& session : sessions) session->close();
  sessions.clear();
  // Closing runs on the sessions' queues; wait for it, and for what it hands on, before the
  // server goes.
  {
    std::unique_lock guard(lock);
    allClosed.wait_for(guard, options.closeLimit, [this] { return open.empty() && settling == 0; });
  }
  // Work already handed to the main strand (status notices, pasteboard reads) runs before the
  // server is gone: it may call the hooks.
  std::promise<void> drained;
  asio::post(main, [&drained] { drained.set_value(); });
  drained.get_future().wait();
  // Sessions still left go away after the lock is released: nothing of theirs runs under it.
  std::unordered_map<const StreamSession*, std::shared_ptr<StreamSession>> left;
  std::shared_ptr<StreamSession> leftVideo, leftControl;
  std::lock_guard guard(lock);
  left.swap(open);
  leftVideo.swap(video);
  leftControl.swap(control);
}

// ---- public face ----

StreamServer& StreamServer::shared() {
  // Lives as long as the process: sessions may still run while static objects are destroyed.
  static StreamServer* server = [] {
    Options options;
    options.hooks = systemStreamHooks();
    return new StreamServer(std::move(options));
  }();
  return *server;
}

StreamServer::StreamServer(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

StreamServer::~StreamServer() {
  impl_->shutdown();
}

void StreamServer::start() {
  impl_->start();
}

bool StreamServer::paused() const {
  return impl_->paused;
}

void StreamServer::setPaused(bool paused) {
  impl_->setPaused(paused);
}

void StreamServer::setOnStatus(std::function<void(const StreamStatus&)> onStatus) {
  std::lock_guard guard(impl_->lock);
  impl_->onStatus = std::move(onStatus);
}

StreamStatus StreamServer::status() const {
  std::lock_guard guard(impl_->lock);
  return impl_->status;
}

std::shared_ptr<StreamInput> StreamServer::input() const {
  return impl_->options.hooks.input;
}

uint16_t StreamServer::port() const {
  return impl_->boundPort;
}

void StreamServer::Impl::countInput(int64_t events, double micros) {
  std::lock_guard guard(inputTotalsMutex);
  inputTotalsValue.events += events;
  inputTotalsValue.micros += micros;
}

StreamServer::InputTotals StreamServer::inputTotals() {
  std::lock_guard guard(inputTotalsMutex);
  return inputTotalsValue;
}

}  // namespace tavlo
