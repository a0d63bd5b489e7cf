#include "Mac/API/LocalAPI.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "Mac/API/RequestHead.h"
#include "Mac/Core/AccessCode.h"
#include "Mac/Core/AppLog.h"
#include "Mac/Core/LoopbackListener.h"
#include "Mac/Core/Runtime.h"
#include "common/encoding.h"
#include "common/json.h"
#include "common/remote_pause.h"

namespace tavlo {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Bytes asked for per receive, for request heads and bodies and for `APIStream::readBody`.
constexpr std::size_t kReceiveSize = 64 * 1024;
// A plain request (head and body) is held in memory whole; a connection whose buffer passes this
// without a whole request is dropped. Large transfers use the stream routes.
constexpr std::size_t kBufferLimit = 64 * 1024 * 1024;
// After a response the server stops sending and reads what the peer still sends, for at most this
// long and this much, before it closes: closing with unread bytes makes the kernel send a reset,
// which can destroy the response before the peer has read it (an early 403 leaves the body
// unread).
constexpr auto kDrainLimit = std::chrono::seconds(2);
constexpr std::size_t kDrainBytes = 16 * 1024 * 1024;

std::string_view wholeReason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 416:
      return "Range Not Satisfiable";
    case 423:
      return "Locked";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string_view streamedReason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    default:
      return "Status";
  }
}

// Every response head: the status line, a Content-Type when one is given, the length, the lines
// every response carries, then `extra` in its order.
std::string responseHead(int status, std::string_view reason,
                         std::optional<std::string_view> contentType, uint64_t length,
                         const HeaderList& extra) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (contentType) out += "Content-Type: " + std::string(*contentType) + "\r\n";
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  out += "X-Served-By: Tavlo\r\nConnection: close\r\n";
  for (const auto& [name, value] : extra) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

std::string wholeResponseBytes(const APIResponse& response) {
  return responseHead(response.status, wholeReason(response.status), response.contentType,
                      response.body.size(), response.headers) +
         response.body;
}

APIResponse errorResponse(std::string_view message, int status) {
  return APIResponse::json({{"error", std::string(message)}}, status);
}

}  // namespace

// ---- Server state ----------------------------------------------------------------------------

struct LocalAPI::Impl {
  explicit Impl(Options opts) : options(std::move(opts)) {
    if (!options.accessCode) options.accessCode = [] { return AccessCode::value(); };
  }

  // Closes the listener and every connection, then waits for the handlers and stream callbacks
  // still running; any that come after are dropped.
  void stop();

  // Runs `job` (a handler, or a stream's callback) through `executor`, the blocking pool or a
  // serial queue on it, counted for `stop`; nothing once the server is stopping.
  template <class Executor>
  static void runHandler(const std::shared_ptr<Impl>& server, const Executor& executor,
                         std::function<void()> job) {
    {
      std::lock_guard lock(server->handlersMutex);
      if (server->stopping) return;
      ++server->handlersRunning;
    }
    asio::post(executor, [server, job = std::move(job)] {
      job();
      std::lock_guard lock(server->handlersMutex);
      --server->handlersRunning;
      server->handlersDone.notify_all();
    });
  }

  bool accepts(const std::string& code) {
    // The expected code is asked only for requests that carry one.
    return !code.empty() && AccessCode::matches(code, options.accessCode());
  }

  // Whether a request to `path` is refused because remote access is paused.
  bool pausedFor(std::string_view path) {
    std::function<bool()> check;
    {
      std::shared_lock lock(routesMutex);
      check = paused;
    }
    return check && remote_pause::refuses(path) && check();
  }

  // A copy of the handler under `key` in `table` (`routes` or `streamRoutes`).
  template <class Table>
  std::optional<typename Table::mapped_type> find(const Table& table, const std::string& key) {
    std::shared_lock lock(routesMutex);
    auto found = table.find(key);
    if (found == table.end()) return std::nullopt;
    return found->second;
  }

  Options options;
  // The local API's queue: the listener and every connection live on this strand of the runtime's
  // I/O context.
  asio::strand<asio::io_context::executor_type> queue{asio::make_strand(Runtime::shared().io())};
  // Handlers and stream callbacks running on the runtime's blocking pool; `stop` waits for them.
  std::mutex handlersMutex;
  std::condition_variable handlersDone;
  int handlersRunning = 0;
  bool stopping = false;

  std::shared_mutex routesMutex;
  std::map<std::string, Handler> routes;
  std::map<std::string, StreamHandler> streamRoutes;
  // Under `routesMutex` too: it is set once, with the routes.
  std::function<bool()> paused;

  // The queue only.
  std::shared_ptr<LoopbackListener> listener;
  // Open connections, so that stopping the server closes them; each leaves as it goes away, which
  // may be on any thread.
  std::mutex connectionsMutex;
  std::unordered_map<const APIStream::Connection*, std::weak_ptr<APIStream::Connection>>
      connections;
};

// ---- Connection ------------------------------------------------------------------------------

// One accepted connection: reads one request, then either answers it or becomes a stream's
// connection. Lives on the local API's queue; kept alive by its pending operations. A stream's
// handler and callbacks run on a serial queue of the blocking pool instead: they read and write
// files, which may block for as long as a stuck disk or mount makes them.
class APIStream::Connection : public std::enable_shared_from_this<APIStream::Connection> {
 public:
  Connection(tcp::socket socket, std::weak_ptr<LocalAPI::Impl> server)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        streamQueue_(asio::make_strand(Runtime::shared().blocking())),
        server_(std::move(server)) {}

  ~Connection() {
    if (auto server = server_.lock()) {
      std::lock_guard lock(server->connectionsMutex);
      server->connections.erase(this);
    }
  }

  void start() {
    if (auto server = server_.lock()) {
      std::lock_guard lock(server->connectionsMutex);
      server->connections[this] = weak_from_this();
    }
    armIdleDeadline();
    receive();
  }

  // Closes at once, dropping what is still queued (the server is going away).
  void abort() { close(); }

  // Queues bytes for sending; `done` learns whether they went out.
  void write(std::string bytes, std::function<void(bool)> done) {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes),
                                            done = std::move(done)]() mutable {
      self->writes_.push_back({std::move(bytes), std::move(done), false});
      if (!self->writing_) self->writeNext();
    });
  }

  // Closes the connection once every queued write has been sent.
  void end() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->writes_.push_back({{}, nullptr, true});
      if (!self->writing_) self->writeNext();
    });
  }

  void respond(const APIResponse& response) {
    write(wholeResponseBytes(response), nullptr);
    end();
  }

  void readBody(std::function<void(std::optional<std::string>)> callback) {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(),
                                            callback = std::move(callback)]() mutable {
      auto chunk = std::make_shared<std::string>(kReceiveSize, '\0');
      self->socket_.async_read_some(
          asio::buffer(*chunk),
          [self, chunk, callback = std::move(callback)](error_code ec, std::size_t n) mutable {
            std::optional<std::string> bytes;
            if (n > 0) {
              chunk->resize(n);
              bytes = std::move(*chunk);
            }
            self->runOnStreamQueue(
                [callback = std::move(callback), bytes = std::move(bytes), ended = ec || n == 0] {
                  if (bytes) callback(*bytes);
                  if (ended) callback(std::nullopt);
                });
          });
    });
  }

 private:
  enum class State { kReading, kDispatched, kClosing, kClosed };

  struct PendingWrite {
    std::string bytes;
    std::function<void(bool)> done;
    bool end = false;
  };

  void armIdleDeadline() {
    auto server = server_.lock();
    if (!server) return;
    timer_.expires_after(server->options.idleLimit);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->state_ != State::kReading) return;
      if (self->timer_.expiry() > asio::steady_timer::clock_type::now()) return;
      if (self->bytesWaiting()) return self->armIdleDeadline();
      self->stopWaiting();
    });
  }

  // Whether the peer has sent bytes that still wait in the kernel: a silence limit that passes
  // while they do has not seen silence (a loaded machine may be slow to read them).
  bool bytesWaiting() {
    error_code failed;
    return socket_.available(failed) > 0 && !failed;
  }

  // Ends the wait for the peer once a silence limit has passed: the pending read is cancelled, and
  // its completion closes the connection unless it had already brought bytes, which a read
  // finished just before the limit and still queued behind it may have.
  void stopWaiting() {
    error_code ignored;
    socket_.cancel(ignored);
  }

  void receive() {
    std::size_t old = buffer_.size();
    buffer_.resize(old + kReceiveSize);
    socket_.async_read_some(asio::buffer(buffer_.data() + old, kReceiveSize),
                            [self = shared_from_this(), old](error_code ec, std::size_t n) {
                              self->buffer_.resize(old + n);
                              self->received(ec);
                            });
  }

  void received(error_code ec) {
    if (state_ != State::kReading) return;
    auto server = server_.lock();
    if (!server) return;
    // Parsing comes before the end-of-data test, so a request whose last bytes arrive together
    // with the peer's end is still served.
    if (serve(*server)) return;
    if (ec || buffer_.size() > kBufferLimit) {
      close();
      return;
    }
    armIdleDeadline();
    receive();
  }

  // Answers or hands off the request once enough of it is there; false to read on.
  bool serve(LocalAPI::Impl& server) {
    if (!head_ && !headFailed_) {
      auto end = std::string_view(buffer_).find(kHeadEnd, searchFrom_);
      if (end == std::string_view::npos) {
        searchFrom_ = buffer_.size() < kHeadEnd.size() ? 0 : buffer_.size() - kHeadEnd.size();
        return false;
      }
      head_ = parseRequestHead(buffer_, end);
      // A request line without a target gets no response; the connection is read on until the
      // peer finishes, fails, goes silent or passes the buffer limit.
      headFailed_ = !head_;
    }
    if (!head_) return false;

    if (!checked_) {
      checked_ = true;
      // The caller is checked as soon as the head is there, before a single body byte is read,
      // and before the route is looked up, with the daemon's rules: one Host that names this
      // machine, no Origin (a web page's request), one access code, the right one.
      const auto& headers = head_->request.headers;
      auto host = headers.find("host");
      if (head_->hosts != 1 || !loopback::is_loopback_host(host->second))
        return refuse(errorResponse("loopback only", 403));
      if (head_->origin || head_->codes != 1 || !server.accepts(head_->code))
        return refuse(errorResponse("forbidden", 403));
      std::string key = head_->request.method + " " + head_->request.path;
      auto stream = server.find(server.streamRoutes, key);
      if (!stream) handler_ = server.find(server.routes, key);
      if (!stream && !handler_) return refuse(errorResponse("not found", 404));
      // Whatever reaches the app while the daemon did not yet know of the pause, or from a caller
      // that skipped the daemon's check, is refused here too.
      if (server.pausedFor(head_->request.path))
        return refuse(errorResponse(remote_pause::kMessage, remote_pause::kStatus));
      if (stream) {
        handOff(std::move(*stream));
        return true;
      }
    }

    std::size_t available = buffer_.size() - head_->bodyStart;
    if (available < head_->length) return false;
    APIRequest request = std::move(head_->request);
    // Bytes after the declared body are ignored.
    request.body = buffer_.substr(head_->bodyStart, std::size_t(head_->length));
    // Plain routes read their body as JSON; one nested too deep to hold safely goes no further.
    if (!json_depth_within(request.body)) {
      log("local API: refused a JSON body nested deeper than " + std::to_string(kJsonDepthLimit) +
          " levels: " + request.method + " " + request.path);
      return refuse(errorResponse("invalid JSON", 400));
    }
    dispatch(std::move(request));
    return true;
  }

  bool refuse(const APIResponse& response) {
    state_ = State::kDispatched;
    timer_.cancel();
    respond(response);
    return true;
  }

  void handOff(LocalAPI::StreamHandler handler) {
    state_ = State::kDispatched;
    timer_.cancel();
    auto stream = std::make_shared<APIStream>(shared_from_this(), buffer_.substr(head_->bodyStart),
                                              head_->length, head_->request.headers);
    APIRequest request = std::move(head_->request);
    buffer_.clear();
    buffer_.shrink_to_fit();
    runOnStreamQueue([self = shared_from_this(), handler = std::move(handler),
                      request = std::move(request), stream] {
      try {
        handler(request, stream);
      } catch (const std::exception& e) {
        log("local API: " + request.method + " " + request.path + " failed: " + e.what());
        self->end();
      }
    });
  }

  void dispatch(APIRequest request) {
    state_ = State::kDispatched;
    timer_.cancel();
    buffer_.clear();
    buffer_.shrink_to_fit();
    auto server = server_.lock();
    if (!server) return;
    LocalAPI::Impl::runHandler(
        server, Runtime::shared().blocking().get_executor(),
        [self = shared_from_this(), handler = std::move(*handler_), request = std::move(request)] {
          APIResponse response;
          try {
            response = handler(request);
          } catch (const std::exception& e) {
            // A handler reports its failures as responses; an exception is a bug, and it must
            // not take the app down with it.
            log("local API: " + request.method + " " + request.path + " failed: " + e.what());
            response = errorResponse("internal error", 500);
          }
          self->respond(response);
        });
  }

  // Runs the stream handler or one of its callbacks after those handed over before it.
  void runOnStreamQueue(std::function<void()> job) {
    if (auto server = server_.lock())
      LocalAPI::Impl::runHandler(server, streamQueue_, std::move(job));
  }

  void writeNext() {
    if (writes_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    if (writes_.front().end) {
      writes_.clear();
      writing_ = false;
      drainAndClose();
      return;
    }
    asio::async_write(socket_, asio::buffer(writes_.front().bytes),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        auto done = std::move(self->writes_.front().done);
                        self->writes_.pop_front();
                        if (done) self->runOnStreamQueue([done, sent = !ec] { done(sent); });
                        self->writeNext();
                      });
  }

  // Sends the end of our side, then reads and drops what the peer still sends (bounded) before
  // closing, so that the peer reads the whole response instead of a reset.
  void drainAndClose() {
    if (state_ == State::kClosing || state_ == State::kClosed) return;
    state_ = State::kClosing;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    armDrainTimer();
    drain(std::make_shared<std::string>(kReceiveSize, '\0'), 0);
  }

  // The drain ends when the peer has been silent for kDrainLimit, not after a fixed total time:
  // a busy machine may deliver a large body slowly, and the byte cap bounds the work anyway.
  void armDrainTimer() {
    timer_.expires_after(kDrainLimit);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      // A wait that ended as a read re-armed the timer is over, not expired.
      if (ec || self->timer_.expiry() > asio::steady_timer::clock_type::now()) return;
      if (self->bytesWaiting()) return self->armDrainTimer();
      self->stopWaiting();
    });
  }

  void drain(std::shared_ptr<std::string> scratch, std::size_t drained) {
    socket_.async_read_some(asio::buffer(*scratch), [self = shared_from_this(), scratch, drained](
                                                        error_code ec, std::size_t n) {
      if (ec || drained + n > kDrainBytes) {
        self->close();
        return;
      }
      self->armDrainTimer();
      self->drain(scratch, drained + n);
    });
  }

  void close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    timer_.cancel();
    error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::strand<asio::thread_pool::executor_type> streamQueue_;
  std::weak_ptr<LocalAPI::Impl> server_;
  State state_ = State::kReading;

  std::string buffer_;
  std::size_t searchFrom_ = 0;
  std::optional<RequestHead> head_;
  bool headFailed_ = false;
  bool checked_ = false;
  std::optional<LocalAPI::Handler> handler_;

  std::deque<PendingWrite> writes_;
  bool writing_ = false;
};

void LocalAPI::Impl::stop() {
  std::promise<void> closed;
  asio::post(queue, [this, &closed] {
    if (listener) listener->stop();
    std::vector<std::shared_ptr<APIStream::Connection>> open;
    {
      std::lock_guard lock(connectionsMutex);
      for (auto& [key, weak] : connections)
        if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
    for (auto& connection : open) connection->abort();
    closed.set_value();
  });
  closed.get_future().wait();
  std::unique_lock lock(handlersMutex);
  stopping = true;
  handlersDone.wait(lock, [this] { return handlersRunning == 0; });
}

// ---- Request, response and stream ------------------------------------------------------------

nlohmann::json APIRequest::bodyObject() const {
  return json_object_or_empty<nlohmann::json>(body);
}

APIResponse APIResponse::json(const nlohmann::ordered_json& value, int status) {
  APIResponse response;
  response.status = status;
  response.contentType = "application/json";
  try {
    response.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::ordered_json::exception& e) {
    log(std::string("local API: couldn't write a JSON response: ") + e.what());
    response.status = 500;
    response.body = R"({"error":"internal error"})";
  }
  return response;
}

APIStream::APIStream(std::shared_ptr<Connection> connection, std::string initial, uint64_t length,
                     std::map<std::string, std::string> headers)
    : initial(std::move(initial)),
      length(length),
      headers(std::move(headers)),
      connection_(std::move(connection)) {}

void APIStream::head(int status, const HeaderList& extra, uint64_t length) {
  connection_->write(responseHead(status, streamedReason(status), std::nullopt, length, extra),
                     nullptr);
}

void APIStream::send(std::string bytes, std::function<void(bool)> then) {
  connection_->write(std::move(bytes), std::move(then));
}

void APIStream::readBody(std::function<void(std::optional<std::string>)> callback) {
  connection_->readBody(std::move(callback));
}

void APIStream::finish() {
  connection_->end();
}

// ---- LocalAPI --------------------------------------------------------------------------------

LocalAPI& LocalAPI::shared() {
  // Never destroyed: handlers may still be running on the pool while the process exits.
  static auto* api = new LocalAPI(Options{});
  return *api;
}

LocalAPI::LocalAPI(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

LocalAPI::~LocalAPI() {
  impl_->stop();
}

void LocalAPI::route(const std::string& method, const std::string& path, Handler handler) {
  std::unique_lock lock(impl_->routesMutex);
  impl_->routes[method + " " + path] = std::move(handler);
}

void LocalAPI::streamRoute(const std::string& method, const std::string& path,
                           StreamHandler handler) {
  std::unique_lock lock(impl_->routesMutex);
  impl_->streamRoutes[method + " " + path] = std::move(handler);
}

std::vector<std::string> LocalAPI::routes() const {
  std::shared_lock lock(impl_->routesMutex);
  std::vector<std::string> listed;
  for (const auto& [key, handler] : impl_->routes) listed.push_back(key);
  for (const auto& [key, handler] : impl_->streamRoutes) listed.push_back(key);
  std::sort(listed.begin(), listed.end());
  return listed;
}

void LocalAPI::refuseWhilePaused(std::function<bool()> paused) {
  std::unique_lock lock(impl_->routesMutex);
  impl_->paused = std::move(paused);
}

void LocalAPI::respond(APIStream& stream, const APIResponse& response) {
  stream.connection_->respond(response);
}

void LocalAPI::start() {
  auto listen = [impl = impl_] {
    if (!impl->listener) {
      LoopbackListener::Options options;
      options.port = impl->options.port;
      options.retryDelay = impl->options.restartDelay;
      LoopbackListener::Events events;
      events.listening = [](uint16_t port) {
        log("local API listening on 127.0.0.1:" + std::to_string(port));
      };
      events.failed = [](const error_code& failure, LoopbackListener::Stage stage, bool) {
        if (stage == LoopbackListener::Stage::open)
          log("local API couldn't start: " + failure.message());
        else
          log("local API failed: " + failure.message() + "; retrying");
      };
      events.accepted = [weak = std::weak_ptr<Impl>(impl)](tcp::socket socket) {
        if (weak.lock()) std::make_shared<APIStream::Connection>(std::move(socket), weak)->start();
      };
      impl->listener = LoopbackListener::make(impl->queue, options, std::move(events));
    }
    impl->listener->start();
  };
  // The listener lives on the local API's queue; `start` returns once the attempt is made.
  if (impl_->queue.running_in_this_thread()) return listen();
  std::promise<void> done;
  asio::post(impl_->queue, [&] {
    listen();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace tavlo
