#include "Mac/Model/DaemonClient.h"

#include <unistd.h>
#include <condition_variable>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "Mac/Core/AccessCode.h"
#include "Mac/Core/Runtime.h"

namespace tavlo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// The daemon's replies are small JSON documents; anything larger is not its answer.
constexpr std::size_t kReplyLimit = 16 * 1024 * 1024;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<Result<LocalReply>> exchange(uint16_t port, std::string code,
                                             LocalRequest request) {
  auto verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) co_return Error{"unknown method " + request.method};
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(request.timeout);
  auto [connected] =
      co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kTuple);
  if (connected) co_return Error{"could not connect: " + connected.message()};

  http::request<http::string_body> message{verb, request.path, 11};
  message.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  message.set(loopback::kAccessCodeHeader, code);
  if (!request.contentType.empty()) message.set(http::field::content_type, request.contentType);
  if (request.body) {
    message.body() = std::move(*request.body);
    message.prepare_payload();
  }
  auto [sent, sentBytes] = co_await http::async_write(stream, message, kTuple);
  if (sent) co_return Error{"could not send: " + sent.message()};

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kReplyLimit);
  auto [read, readBytes] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (read) co_return Error{"no reply: " + read.message()};
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  auto reply = parser.release();
  co_return LocalReply{int(reply.result_int()), std::move(reply.body())};
}

}  // namespace

struct DaemonClient::Impl {
  Options options;
  // Set when the client goes away: replies that arrive later are not handed on. `doneMutex` makes
  // the destructor wait for a `done` that is running.
  std::mutex doneMutex;
  bool closed = false;
};

DaemonClient& DaemonClient::shared() {
  // Never destroyed: the goodbye at quit may still be on its way while the process ends.
  static auto* client = new DaemonClient(Options{});
  return *client;
}

DaemonClient::DaemonClient(Options options) : impl_(std::make_shared<Impl>()) {
  if (!options.accessCode) options.accessCode = [] { return AccessCode::value(); };
  impl_->options = std::move(options);
}

DaemonClient::~DaemonClient() {
  std::lock_guard guard(impl_->doneMutex);
  impl_->closed = true;
}

void DaemonClient::send(LocalRequest request, Done done) {
  asio::co_spawn(
      Runtime::shared().io(),
      [impl = impl_, request = std::move(request),
       done = std::move(done)]() mutable -> asio::awaitable<void> {
        auto reply =
            co_await exchange(impl->options.port, impl->options.accessCode(), std::move(request));
        std::lock_guard guard(impl->doneMutex);
        if (!impl->closed) done(std::move(reply));
      },
      asio::detached);
}

void AppWatch::post(const std::string& event, bool wait) {
  post(DaemonClient::shared(), event, wait);
}

namespace {

// The hellos still on their way, and whether the goodbye was said. A hello that reached the
// daemon after the goodbye would register a process about to end, which the daemon then opens
// again as one that ended without quitting: the goodbye waits for the hellos under way, and no
// hello follows it.
struct Presence {
  std::mutex mutex;
  std::condition_variable changed;
  int hellos = 0;
  bool leaving = false;
};

Presence& presence() {
  static Presence* shared = new Presence;
  return *shared;
}

void postPresence(DaemonClient& client, const std::string& event, const nlohmann::json& body,
                  bool wait) {
  struct Ended {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
  };
  bool hello = event == "hello";
  auto& state = presence();
  {
    std::unique_lock lock(state.mutex);
    if (hello) {
      if (state.leaving) return;
      ++state.hellos;
    } else if (event == "goodbye") {
      state.leaving = true;
      state.changed.wait_for(lock, AppWatch::kLimit, [&] { return state.hellos == 0; });
    }
  }
  auto ended = std::make_shared<Ended>();
  LocalRequest request{"POST", "/local/app/" + event, body.dump(), "", AppWatch::kLimit};
  client.send(std::move(request), [ended, hello, &state](Result<LocalReply>) {
    if (hello) {
      std::lock_guard guard(state.mutex);
      --state.hellos;
      state.changed.notify_all();
    }
    std::lock_guard guard(ended->mutex);
    ended->ended = true;
    ended->changed.notify_all();
  });
  if (!wait) return;
  std::unique_lock lock(ended->mutex);
  ended->changed.wait_for(lock, AppWatch::kLimit, [&] { return ended->ended; });
}

}  // namespace

void AppWatch::post(DaemonClient& client, const std::string& event, bool wait) {
  postPresence(client, event, {{"pid", ::getpid()}}, wait);
}

void AppWatch::hello(DaemonClient& client, bool paused) {
  postPresence(client, "hello", {{"pid", ::getpid()}, {"paused", paused}}, false);
}

}  // namespace tavlo
