#include "Mac/Terminal/TerminalServer.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "Mac/Core/AccessCode.h"
#include "Mac/Core/AppLog.h"
#include "Mac/Core/FrameConnection.h"
#include "Mac/Core/LoopbackListener.h"
#include "Mac/Core/Runtime.h"
#include "Mac/Terminal/TerminalProvider.h"
#include "common/files.h"
#include "common/frame.h"
#include "common/loopback.h"

namespace tavlo {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Each receive asks for at most this much.
constexpr std::size_t kReceiveSize = 262144;
// Before admission the only frame that counts is the access code, well under 1 KiB.
constexpr std::size_t kAuthFrameLimit = 64 * 1024;
// After admission: opens, resizes and typed or pasted input; a session's own input queue is
// larger.
constexpr std::size_t kFrameLimit = 1 << 20;
// Output flow control: a session stops reading its terminal while more than kCongestedBytes wait
// for the peer, and resumes once no more than kDrainedBytes do.
constexpr std::size_t kCongestedBytes = 1 << 20;
constexpr std::size_t kDrainedBytes = 256 * 1024;
// Frames written in one gathered write.
constexpr std::size_t kFramesPerWrite = 64;
// A closed connection waits this long for its last frames to go out and the peer to hang up.
constexpr auto kCloseLinger = 5s;
constexpr auto kRestartDelay = 3s;

class Connection;
using Done = std::function<void(std::shared_ptr<TerminalSession>, bool reattached)>;

// The server's state; TerminalServer::Impl is this class. Lives on `queue`, the terminal queue (a
// strand of the runtime's interactive context), except `paused`, which any thread may set.
class ServerCore : public TerminalHost, public std::enable_shared_from_this<ServerCore> {
 public:
  explicit ServerCore(TerminalServer::Options options)
      : queue(asio::make_strand(Runtime::shared().interactive())),
        port_(options.port),
        accessCode_(options.accessCode ? std::move(options.accessCode)
                                       : [] { return AccessCode::value(); }) {}

  asio::strand<asio::io_context::executor_type> queue;
  std::atomic<bool> paused{false};
  std::function<void(int)> onChange;

  void listen();
  // Ends every connection and every terminal; `ended` runs once the last terminal is gone.
  void shutdown(std::function<void()> ended);
  void detachAll();

  bool admits(const Frame& frame) const;
  void open(const std::shared_ptr<Connection>& connection, std::string_view payload);
  void list(const std::shared_ptr<Connection>& connection);
  void close(const std::shared_ptr<Connection>& connection, std::string_view payload);
  void removeConnection(const Connection* connection) { connections_.erase(connection); }

  void changed() override;
  void ended(const TerminalSession& session) override;
  asio::any_io_executor terminalQueue() const override { return queue; }
  nlohmann::json entries() const override;

 private:
  // Makes or reopens a terminal through the backend in use; `done` runs on the terminal queue,
  // once the terminal is in the table.
  void openTerminal(const OpenRequest& request, bool reachOnly, Done done);
  void add(const std::shared_ptr<TerminalSession>& session);
  void handOver(const std::shared_ptr<Connection>& connection,
                const std::shared_ptr<TerminalSession>& session, bool reattached, int cols,
                int rows);

  uint16_t port_;
  std::function<std::string()> accessCode_;
  std::function<void()> shutDown_;
  std::shared_ptr<LoopbackListener> listener_;
  std::map<std::string, std::shared_ptr<TerminalSession>> sessions_;
  std::unordered_map<const Connection*, std::shared_ptr<Connection>> connections_;
};

// One TCP connection of the daemon's terminal bridge. Lives on the terminal queue.
class Connection : public TerminalConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, FrameConnection::Strand queue, std::weak_ptr<ServerCore> server)
      : frames_(FrameConnection::make(std::move(queue), std::move(socket),
                                      {.maxPayload = kAuthFrameLimit,
                                       .readSize = kReceiveSize,
                                       .framesPerWrite = kFramesPerWrite,
                                       .linger = kCloseLinger})),
        server_(std::move(server)) {}

  // The session the last type 30 gave this connection; kept after the connection closes.
  std::shared_ptr<TerminalSession> session;
  Utf8Carry input;

  void start() {
    FrameConnection::Events events;
    events.frame = [self = shared_from_this()](Frame& frame) { self->handle(frame); };
    events.ended = [self = shared_from_this()](FrameConnection::End why) {
      switch (why) {
        case FrameConnection::End::frameTooLarge:
          log("terminal: closing a connection that sent a frame over " +
              std::to_string(self->authed_ ? kFrameLimit : kAuthFrameLimit) + " bytes");
          self->close();
          break;
        case FrameConnection::End::peerClosed:
          self->close();
          break;
        case FrameConnection::End::writeFailed:
          self->abort();
          break;
      }
    };
    frames_->start(std::move(events));
  }

  void send(TermMessage type, std::string_view payload) override {
    if (frames_->isClosed()) return;
    if (auto frame = encode_frame(static_cast<uint8_t>(type), payload))
      frames_->send(std::move(*frame));
  }

  bool isClosed() const override { return frames_->isClosed(); }

  // The peer's last frames go out, and the peer gets kCloseLinger to hang up.
  void close() override {
    if (frames_->isClosed()) return;
    auto keep = shared_from_this();
    frames_->closeAfterWrites();
    if (session) session->detach(*this);
    if (auto server = server_.lock()) server->removeConnection(this);
  }

  // Closes at once, without waiting for queued frames (the server is going away).
  void abort() {
    close();
    frames_->closeNow();
  }

  bool isCongested() const override { return frames_->queuedBytes() > kCongestedBytes; }
  void whenDrained(std::function<void()> onDrained) override {
    frames_->whenDrained(kDrainedBytes, std::move(onDrained));
  }

 private:
  void handle(const Frame& frame) {
    auto server = server_.lock();
    if (!server) {
      close();
      return;
    }
    if (!authed_) {
      // Nothing is ever answered before admission: a wrong first frame just ends the connection.
      if (!server->admits(frame)) {
        close();
        return;
      }
      authed_ = true;
      frames_->setMaxPayload(kFrameLimit);
      return;
    }
    auto self = shared_from_this();
    switch (static_cast<TermMessage>(frame.type)) {
      case TermMessage::open:
        server->open(self, frame.payload);
        break;
      case TermMessage::input:
        if (session) session->write(input.take(frame.payload));
        break;
      case TermMessage::resize:
        if (session) {
          auto size = parseResize(frame.payload);
          session->resize(size.cols, size.rows);
        }
        break;
      case TermMessage::list:
        server->list(self);
        break;
      case TermMessage::close:
        server->close(self, frame.payload);
        break;
      default:
        break;
    }
  }

  std::shared_ptr<FrameConnection> frames_;
  std::weak_ptr<ServerCore> server_;
  bool authed_ = false;
};

void ServerCore::listen() {
  if (!listener_) {
    LoopbackListener::Options options;
    options.port = port_;
    options.retryDelay = kRestartDelay;
    options.retryBind = false;
    LoopbackListener::Events events;
    events.listening = [](uint16_t port) {
      log("terminal server listening on 127.0.0.1:" + std::to_string(port));
    };
    events.failed = [](const boost::system::error_code& ec, LoopbackListener::Stage stage, bool) {
      if (stage == LoopbackListener::Stage::accept)
        log("terminal server failed: " + ec.message() + "; retrying");
      else
        log("terminal server couldn't start: " + ec.message());
    };
    events.accepted = [weak = weak_from_this()](tcp::socket socket) {
      auto self = weak.lock();
      if (!self) return;
      auto connection = std::make_shared<Connection>(std::move(socket), self->queue, weak);
      self->connections_.emplace(connection.get(), connection);
      connection->start();
    };
    options.connectionExecutor = [this] { return asio::any_io_executor(queue); };
    listener_ = LoopbackListener::make(queue, options, std::move(events));
  }
  listener_->start();
}

void ServerCore::shutdown(std::function<void()> ended) {
  shutDown_ = std::move(ended);
  if (listener_) listener_->stop();
  auto connections = connections_;
  for (auto& [key, connection] : connections) connection->abort();
  // Sessions leave the table as their terminals end (a program that ignores the hang-up is killed
  // within seconds).
  auto sessions = sessions_;
  for (auto& [id, session] : sessions) session->terminate(std::nullopt);
  if (sessions_.empty() && shutDown_) std::exchange(shutDown_, nullptr)();
}

void ServerCore::detachAll() {
  std::vector<std::shared_ptr<TerminalConnection>> clients;
  for (auto& [id, session] : sessions_)
    if (auto client = session->client()) clients.push_back(std::move(client));
  for (auto& client : clients) client->sendError(kTermPaused);
}

bool ServerCore::admits(const Frame& frame) const {
  auto given = loopback::hello_code(frame);
  return given && AccessCode::matches(*given, accessCode_());
}

void ServerCore::open(const std::shared_ptr<Connection>& connection, std::string_view payload) {
  if (paused) {
    connection->sendError(kTermPaused);
    return;
  }
  OpenRequest request = parseOpen(payload, home_dir());
  if (request.session) {
    if (auto live = sessions_.find(*request.session); live != sessions_.end()) {
      handOver(connection, live->second, true, request.cols, request.rows);
      return;
    }
  }
  std::weak_ptr<Connection> weakConnection = connection;
  openTerminal(request, /*reachOnly=*/false,
               [this, weakConnection, cols = request.cols, rows = request.rows](
                   std::shared_ptr<TerminalSession> session, bool reattached) {
                 if (auto connection = weakConnection.lock())
                   handOver(connection, session, reattached, cols, rows);
               });
}

void ServerCore::openTerminal(const OpenRequest& request, bool reachOnly, Done done) {
  if (sessions_.size() >= TerminalServer::kMaxSessions) {
    done(nullptr, false);
    return;
  }
  TerminalProviders::inUse().open(request, reachOnly, shared_from_this(),
                                  [weak = weak_from_this(), done = std::move(done)](
                                      std::shared_ptr<TerminalSession> session, bool reattached) {
                                    if (auto self = weak.lock(); self && session)
                                      self->add(session);
                                    done(std::move(session), reattached);
                                  });
}

void ServerCore::add(const std::shared_ptr<TerminalSession>& session) {
  sessions_[session->id()] = session;
  changed();
}

void ServerCore::handOver(const std::shared_ptr<Connection>& connection,
                          const std::shared_ptr<TerminalSession>& session, bool reattached,
                          int cols, int rows) {
  if (connection->isClosed()) {
    // The phone left while the terminal was being made: it stays, detached, for a later attach.
    if (session && !session->client()) {
      session->attach(connection);
      session->detach(*connection);
    }
    return;
  }
  if (!session) {
    connection->sendError(reattached ? kTermGone : kTermOpenFailed);
    return;
  }
  // One connection shows one terminal: the earlier one is let go, or its output would run into
  // the new terminal's.
  if (connection->session && connection->session != session)
    connection->session->detach(*connection);
  connection->session = session;
  connection->input.reset();
  connection->sendJSON(TermMessage::opened, {{"session", session->id()},
                                             {"reattached", reattached},
                                             {"answers", session->answersQueries()}});
  session->attach(connection);
  session->resize(cols, rows);
}

nlohmann::json ServerCore::entries() const {
  std::vector<std::shared_ptr<TerminalSession>> ordered;
  for (const auto& [id, session] : sessions_) ordered.push_back(session);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a->created() < b->created(); });
  nlohmann::json out = nlohmann::json::array();
  for (const auto& session : ordered) {
    std::chrono::duration<double> created = session->created().time_since_epoch();
    out.push_back({{"id", session->id()},
                   {"title", session->title()},
                   {"cwd", session->cwd()},
                   {"created", created.count()},
                   {"attached", session->client() != nullptr}});
  }
  return out;
}

void ServerCore::list(const std::shared_ptr<Connection>& connection) {
  std::weak_ptr<Connection> weakConnection = connection;
  TerminalProviders::inUse().list(shared_from_this(), [weakConnection](nlohmann::json payload) {
    if (auto connection = weakConnection.lock())
      connection->sendJSON(TermMessage::sessionList, payload);
  });
}

void ServerCore::close(const std::shared_ptr<Connection>& connection, std::string_view payload) {
  CloseRequest request = parseClose(payload);
  if (!request.session) return;
  if (auto live = sessions_.find(*request.session); live != sessions_.end()) {
    live->second->terminate(request.window);
    return;
  }
  // A terminal from an earlier list, not open here: its backend closes it, whichever backend is in
  // use now, and nothing is reported; or, when it ends only from a session of its own, it is
  // reached through the backend in use and ended there, its end reported on this connection (as
  // code 0 when it cannot be reached).
  const TerminalProvider* owner = TerminalProviders::naming(*request.session);
  if (!owner || owner->closeUnopened(*request.session)) return;
  if (sessions_.size() >= TerminalServer::kMaxSessions) {
    connection->sendJSON(TermMessage::exited, {{"code", 0}});
    return;
  }
  std::weak_ptr<Connection> weakConnection = connection;
  OpenRequest reach;
  reach.session = request.session;
  openTerminal(reach, /*reachOnly=*/true,
               [weakConnection](std::shared_ptr<TerminalSession> session, bool) {
                 auto connection = weakConnection.lock();
                 if (!connection) return;
                 if (!session) {
                   connection->sendJSON(TermMessage::exited, {{"code", 0}});
                   return;
                 }
                 session->attach(connection);
                 session->terminate(std::nullopt);
               });
}

void ServerCore::changed() {
  if (!onChange) return;
  int attached = 0;
  for (const auto& [id, session] : sessions_) attached += session->client() != nullptr;
  onChange(attached);
}

void ServerCore::ended(const TerminalSession& session) {
  auto entry = sessions_.find(session.id());
  if (entry == sessions_.end() || entry->second.get() != &session) return;
  auto keep = entry->second;
  sessions_.erase(entry);
  changed();
  if (sessions_.empty() && shutDown_) std::exchange(shutDown_, nullptr)();
}

}  // namespace

class TerminalServer::Impl : public ServerCore {
 public:
  using ServerCore::ServerCore;
};

TerminalServer& TerminalServer::shared() {
  // Never torn down: the app's terminals live as long as the app.
  static auto* server = new TerminalServer(Options{});
  return *server;
}

TerminalServer::TerminalServer(Options options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

TerminalServer::~TerminalServer() {
  std::promise<void> ended;
  asio::post(impl_->queue,
             [impl = impl_, &ended] { impl->shutdown([&ended] { ended.set_value(); }); });
  ended.get_future().wait();
}

void TerminalServer::start() {
  std::promise<void> done;
  asio::post(impl_->queue, [&] {
    impl_->listen();
    done.set_value();
  });
  done.get_future().wait();
}

void TerminalServer::setPaused(bool paused) {
  impl_->paused = paused;
  if (paused) detachAll();
}

void TerminalServer::detachAll() {
  asio::post(impl_->queue, [impl = impl_] { impl->detachAll(); });
}

void TerminalServer::setOnChange(std::function<void(int)> onChange) {
  asio::post(impl_->queue, [impl = impl_, onChange = std::move(onChange)]() mutable {
    impl->onChange = std::move(onChange);
  });
}

}  // namespace tavlo
