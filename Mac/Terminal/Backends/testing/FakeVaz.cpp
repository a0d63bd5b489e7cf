/*
 * Runs a WebSocket server on a Unix socket inside the test process, with one thread that accepts
 * and one more for each connection. A connection to the data path is a byte stream steered by the
 * test through setData, sendData and endData; any other one exchanges JSON requests and responses
 * through the given answer function. The mutex guards the state that the test and these threads
 * share, and the condition variable wakes data streams when there is something to send or a reason
 * to end.
 */
#include "Mac/Terminal/Backends/testing/FakeVaz.h"

#include <sys/socket.h>
#include <unistd.h>
#include <condition_variable>
#include <deque>
#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tavlo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Local = asio::local::stream_protocol;
using Json = nlohmann::json;

struct FakeVaz::Impl {
  std::string socketPath;
  Answer answer;
  std::string protocol;
  asio::io_context io;
  Local::acceptor acceptor{io};
  std::thread acceptThread;
  mutable std::mutex mutex;
  std::vector<std::thread> connections;
  std::vector<int> fds;
  std::vector<Json> requests;
  bool stopping = false;
  std::condition_variable changed;
  Data data;
  std::vector<std::string> tickets;
  std::deque<std::string> outgoing;  // for the data streams
  bool ending = false;               // until the next setData

  // One block's data stream: the ticket, the greeting, the opening pieces, then what the test
  // sends, until it ends the stream or the server stops.
  void serveData(websocket::stream<Local::socket&>& ws) {
    ws.binary(true);
    beast::flat_buffer ticket;
    ws.read(ticket);
    Data opening;
    {
      std::lock_guard lock(mutex);
      tickets.push_back(beast::buffers_to_string(ticket.data()));
      // Copied under the lock, so a later setData() does not change the opening of a stream
      // already being served.
      opening = data;
    }
    ws.write(asio::buffer(opening.greeting.empty() ? greeting(kNonce) : opening.greeting));
    for (const auto& piece : opening.opening) ws.write(asio::buffer(piece));
    for (;;) {
      std::unique_lock lock(mutex);
      // The predicate is checked again on every wake-up, so neither a spurious one nor a notify
      // sent before the wait goes wrong.
      changed.wait(lock, [&] { return stopping || ending || !outgoing.empty(); });
      if (stopping) return;
      // Queued pieces come before the check for the end, so what was sent before endData() still
      // goes out. The queue is shared: with several streams open, each piece goes to just one of
      // them. The lock is released before the write, so a slow client does not block the test's
      // calls.
      if (!outgoing.empty()) {
        std::string bytes = std::move(outgoing.front());
        outgoing.pop_front();
        lock.unlock();
        ws.write(asio::buffer(bytes));
        continue;
      }
      lock.unlock();
      ws.close(websocket::close_code::normal);
      beast::flat_buffer rest;
      boost::system::error_code ec;
      while (!ec) ws.read(rest, ec);
      return;
    }
  }

  void serve(Local::socket socket) {
    // Forgets the descriptor before the socket closes it, so that dropConnections never reaches
    // a descriptor number reused by someone else.
    struct Forget {
      Impl* impl;
      int fd;
      ~Forget() {
        std::lock_guard lock(impl->mutex);
        std::erase(impl->fds, fd);
      }
    } forget{this, socket.native_handle()};
    try {
      beast::flat_buffer buffer;
      // The upgrade request is read by hand because its target decides which protocol to offer,
      // and the decorator has to be set before accept() builds the response.
      beast::http::request<beast::http::string_body> request;
      beast::http::read(socket, buffer, request);
      websocket::stream<Local::socket&> ws(socket);
      bool isData = request.target() == "/api/data";
      std::string offered = isData ? "vaz.data.terminal.v1" : protocol;
      ws.set_option(
          websocket::stream_base::decorator([offered](websocket::response_type& response) {
            response.set(beast::http::field::sec_websocket_protocol, offered);
          }));
      ws.accept(request);
      if (isData) {
        serveData(ws);
        return;
      }
      ws.text(true);
      ws.write(asio::buffer(Json{{"type", "welcome"}, {"protocol", protocol}}.dump()));
      for (;;) {
        beast::flat_buffer message;
        ws.read(message);
        Json object = Json::parse(beast::buffers_to_string(message.data()), nullptr, false);
        if (!object.is_object() || object.value("type", "") != "request") continue;
        std::string method = object.value("method", "");
        Json payload = object.value("payload", Json::object());
        {
          // Recorded before the answer goes out, so a client that has its response finds the
          // request in requests(). The lock ends with this block: the answer function may call
          // back into this object, but it can also run on several connection threads at once.
          std::lock_guard lock(mutex);
          requests.push_back({{"id", object["id"]}, {"method", method}, {"payload", payload}});
        }
        auto body = answer(method, payload);
        // Without a body the request stays recorded but gets no response.
        if (!body) continue;
        Json response = *body;
        response["type"] = "response";
        response["id"] = object["id"];
        ws.text(true);
        ws.write(asio::buffer(response.dump()));
      }
    } catch (const std::exception&) {
      // The client went away, or the server stops.
    }
  }
};

FakeVaz::FakeVaz(std::string socketPath, Answer answer, std::string protocol)
    : impl_(std::make_shared<Impl>()) {
  impl_->socketPath = std::move(socketPath);
  impl_->answer = std::move(answer);
  impl_->protocol = std::move(protocol);
  // The directory has to exist before bind() creates the socket file, and a file left at that path
  // would make bind() fail, so it is removed first. Listening starts before the constructor
  // returns, so a client can connect right away.
  std::filesystem::create_directories(std::filesystem::path(impl_->socketPath).parent_path());
  ::unlink(impl_->socketPath.c_str());
  impl_->acceptor.open(Local());
  impl_->acceptor.bind(Local::endpoint(impl_->socketPath));
  impl_->acceptor.listen();
  impl_->acceptThread = std::thread([impl = impl_] {
    for (;;) {
      Local::socket socket(impl->io);
      boost::system::error_code ec;
      impl->acceptor.accept(socket, ec);
      std::lock_guard lock(impl->mutex);
      // The connection that the destructor makes to wake accept() ends here, as stopping is
      // already set.
      if (ec || impl->stopping) return;
      impl->fds.push_back(socket.native_handle());
      impl->connections.emplace_back(
          [impl, s = std::make_shared<Local::socket>(std::move(socket))]() mutable {
            impl->serve(std::move(*s));
          });
    }
  });
}

FakeVaz::~FakeVaz() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the lock, so a data stream cannot miss it between testing its predicate and going
    // to sleep. The accept thread is joined before the connections are dropped, so no new one can
    // appear after that. The connection threads are joined without the lock, because each needs it
    // to take its descriptor off the list.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  boost::system::error_code ignored;
  // Wakes the blocked accept.
  Local::socket poke(impl_->io);
  poke.connect(Local::endpoint(impl_->socketPath), ignored);
  impl_->acceptThread.join();
  dropConnections();
  for (auto& thread : impl_->connections) thread.join();
  ::unlink(impl_->socketPath.c_str());
}

void FakeVaz::dropConnections() {
  std::lock_guard lock(impl_->mutex);
  // shutdown() wakes a thread blocked in a read or write but leaves the descriptor open; closing
  // it stays with the thread that owns the socket.
  for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
}

std::string FakeVaz::greeting(uint64_t nonce, unsigned char status) {
  std::string out(32, '\0');
  out[0] = static_cast<char>(0x81);
  out[1] = static_cast<char>(status);
  // The nonce goes into bytes 24 to 31, lowest byte first: 0x0102 puts 0x02 at 24 and 0x01 at 25.
  // The bytes from 2 to 23 stay zero.
  for (int i = 0; i < 8; ++i) out[24 + i] = static_cast<char>((nonce >> (8 * i)) & 0xFF);
  return out;
}

void FakeVaz::setData(Data data) {
  std::lock_guard lock(impl_->mutex);
  impl_->data = std::move(data);
  // Lets streams stay open again after an earlier endData().
  impl_->ending = false;
}

std::vector<std::string> FakeVaz::tickets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tickets;
}

void FakeVaz::sendData(std::string bytes) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->outgoing.push_back(std::move(bytes));
  }
  impl_->changed.notify_all();
}

void FakeVaz::endData() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->ending = true;
  }
  impl_->changed.notify_all();
}

std::vector<Json> FakeVaz::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::string> FakeVaz::methods() const {
  std::vector<std::string> out;
  // requests() returns a copy made under the lock, so the loop runs without holding it.
  for (const auto& request : requests()) out.push_back(request["method"]);
  return out;
}

}  // namespace tavlo::testing
