#include "daemon/src/app_link/spares.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "daemon/src/app_link/app_client.h"
#include "daemon/src/app_link/forward.h"
#include "daemon/src/core/runtime.h"

namespace tavlod::app_link {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long a test waits for an event before it fails; never a measure of speed.
constexpr auto kPatience = 20s;

// An app that answers like the real one, one request per connection and then closes, and shows
// what became of each connection: what arrived on it and whether the client closed it. A test can
// make it end its side of the connections that are waiting for a request, as the app does to a
// silent connection, or cut off the next request without a reply.
class ConnectionsApp {
 public:
  struct Connection {
    std::string request;  // the head and body received
    bool answered = false;
    bool closed_by_client = false;
  };

  ConnectionsApp() : acceptor_(context_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(context_, accept(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~ConnectionsApp() {
    context_.stop();
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Waits until `done` holds for the connections so far; false when it never does.
  bool wait(const std::function<bool(const std::vector<Connection>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return done(connections_); });
  }
  std::vector<Connection> connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }

  // Ends the app's side of every connection that has not sent a request, keeping it open to see
  // the client close it.
  void end_silent_connections() {
    asio::post(context_, [this] {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < sockets_.size(); ++i) {
        boost::system::error_code ignored;
        if (connections_[i].request.empty())
          sockets_[i]->shutdown(tcp::socket::shutdown_send, ignored);
      }
    });
  }

  // The next request is read whole and its connection closed without a reply.
  void cut_next_request() {
    std::lock_guard lock(mutex_);
    cut_next_ = true;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      std::size_t index;
      {
        std::lock_guard lock(mutex_);
        index = sockets_.size();
        sockets_.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        connections_.emplace_back();
      }
      changed_.notify_all();
      asio::co_spawn(context_, serve(index, sockets_[index]), asio::detached);
    }
  }

  // Bodies here are small and always carry their length.
  static bool complete(const std::string& request) {
    auto head_end = request.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::size_t length = 0;
    auto field = request.find("Content-Length: ");
    if (field != std::string::npos && field < head_end) {
      length = std::stoul(request.substr(field + 16));
    }
    return request.size() >= head_end + 4 + length;
  }

  asio::awaitable<void> serve(std::size_t index, std::shared_ptr<tcp::socket> socket) {
    std::string received;
    char piece[4096];
    for (;;) {
      auto [ec, got] = co_await socket->async_read_some(asio::buffer(piece), kTuple);
      if (ec) {
        update([&] { connections_[index].closed_by_client = true; });
        co_return;
      }
      received.append(piece, got);
      if (complete(received)) break;
    }
    bool cut = false;
    update([&] {
      connections_[index].request = received;
      cut = std::exchange(cut_next_, false);
    });
    if (!cut) {
      static constexpr std::string_view kReply =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      co_await asio::async_write(*socket, asio::buffer(kReply), kTuple);
      update([&] { connections_[index].answered = true; });
    }
    boost::system::error_code ignored;
    socket->close(ignored);
  }

  template <class Change>
  void update(Change change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<Connection> connections_;
  bool cut_next_ = false;
};

// Counts the client's connects, and can hold new ones back for good: a request that waited on a
// connect would then never finish.
struct Connects {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int connected = 0;
  bool hold = false;

  bool wait_connected(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return connected >= count; });
  }
  int started_count() {
    std::lock_guard lock(mutex);
    return started;
  }
};

asio::awaitable<boost::system::error_code> counted_connect(std::shared_ptr<Connects> connects,
                                                           AppSocket& socket,
                                                           tcp::endpoint endpoint) {
  bool held;
  {
    std::lock_guard lock(connects->mutex);
    ++connects->started;
    held = connects->hold;
  }
  if (held) {
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await never.async_wait(kTuple);
    co_return asio::error::operation_aborted;
  }
  auto [ec] = co_await socket.async_connect(endpoint, kTuple);
  {
    std::lock_guard lock(connects->mutex);
    ++connects->connected;
  }
  connects->changed.notify_all();
  co_return ec;
}

struct Outcome {
  unsigned status = 0;
  std::string body;
  std::string error;
};

asio::awaitable<Outcome> exchange(const AppClient& client, AppRequest request) {
  Outcome outcome;
  auto reply = co_await client.send(std::move(request));
  if (!reply) {
    outcome.error = reply.error().message;
    co_return outcome;
  }
  outcome.status = reply->status;
  auto body = co_await reply->read_all();
  if (body) outcome.body = *body;
  co_return outcome;
}

AppRequest phone_request(std::string method, std::string body = "") {
  AppRequest request;
  request.method = std::move(method);
  request.target = "/api/state";
  request.body = std::move(body);
  request.spare = true;
  return request;
}

// A client of `app` on one worker, whose connects are counted.
class Spares : public ::testing::Test {
 protected:
  // Starts over with a new app, worker and count of connects.
  void start_over() {
    workers_ = std::make_unique<core::Workers>(1);
    app_ = std::make_unique<ConnectionsApp>();
    connects_ = std::make_shared<Connects>();
  }

  void use_client(std::chrono::milliseconds spare_idle) {
    client_ = std::make_unique<AppClient>(
        AppClient::Limits{10s, 10s, spare_idle}, app_->port(),
        [connects = connects_](AppSocket& socket, tcp::endpoint endpoint) {
          return counted_connect(connects, socket, endpoint);
        });
  }

  Outcome send(AppRequest request) {
    auto done =
        asio::co_spawn(workers_->first(), exchange(*client_, std::move(request)), asio::use_future);
    if (done.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the request never finished";
      return {};
    }
    return done.get();
  }

  // Sends a first request and waits until the spare it leaves is ready: the spare's connect has
  // returned, and the worker parks it before it runs anything else.
  void leave_a_spare() {
    ASSERT_EQ(send(phone_request("GET")).status, 200u);
    ASSERT_TRUE(connects_->wait_connected(2));
    ASSERT_TRUE(app_->wait([](const auto& connections) { return connections.size() == 2; }))
        << "the app has accepted the spare";
  }

  // Waits until the worker has run what was posted to it so far: a spare asked for has begun
  // to open.
  void settle() { asio::post(workers_->first(), asio::use_future).wait(); }

  // Waits until the app has answered the request on its connection `index`.
  bool answered(std::size_t index) {
    return app_->wait([&](const auto& connections) {
      return connections.size() > index && connections[index].answered;
    });
  }

  std::unique_ptr<ConnectionsApp> app_ = std::make_unique<ConnectionsApp>();
  std::shared_ptr<Connects> connects_ = std::make_shared<Connects>();
  std::unique_ptr<AppClient> client_;
  std::unique_ptr<core::Workers> workers_ = std::make_unique<core::Workers>(1);
};

TEST_F(Spares, APhonesRequestsGoOnTheSpareWithoutWaitingForAConnect) {
  use_client(1h);
  leave_a_spare();

  // From here on no connect ever finishes: the next request can only succeed on the spare.
  connects_->hold = true;
  auto second = send(phone_request("GET"));
  EXPECT_EQ(second.status, 200u) << second.error;
  EXPECT_EQ(second.body, "ok");
  settle();
  EXPECT_EQ(connects_->started_count(), 3) << "the spare taken is replaced at once";

  EXPECT_TRUE(answered(0));
  EXPECT_TRUE(answered(1)) << "the second request went on the spare, the app's second connection";
  EXPECT_EQ(app_->connections().size(), 2u);
}

TEST_F(Spares, RequestsInARowEachGetAConnectionOfTheirOwn) {
  use_client(1h);
  constexpr int kRequests = 6;
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(send(phone_request("POST", "{\"n\":" + std::to_string(i) + "}")).status, 200u);
  }
  ASSERT_TRUE(app_->wait([&](const auto& connections) {
    return std::count_if(connections.begin(), connections.end(),
                         [](const auto& connection) { return connection.answered; }) == kRequests;
  }));
  // Whichever connection a request found, spare or new, it had that connection to itself.
  std::multiset<std::string> bodies;
  for (const auto& connection : app_->connections()) {
    if (connection.answered) bodies.insert(connection.request.substr(connection.request.find("{")));
  }
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(bodies.count("{\"n\":" + std::to_string(i) + "}"), 1u) << i;
  }
  EXPECT_LE(connects_->started_count(), 2 * kRequests);
}

// Only requests that change nothing go again when the app closes their spare before answering; a
// body it may have acted on is never sent twice.
TEST_F(Spares, ARequestTheAppCutOffOnItsSpareGoesAgainOnlyWhenItChangesNothing) {
  struct Case {
    const char* method;
    std::string body;
    bool resent;
  };
  for (const Case& c : {Case{"GET", "", true}, Case{"HEAD", "", true},
                        Case{"POST", "{\"focus\":1}", false}, Case{"DELETE", "", false}}) {
    SCOPED_TRACE(c.method);
    start_over();
    use_client(1h);
    leave_a_spare();

    app_->cut_next_request();
    auto outcome = send(phone_request(c.method, c.body));
    auto connections = app_->connections();
    int received = 0;
    // The first request's connection is the app's first; its spare, the second.
    for (std::size_t i = 1; i < connections.size(); ++i) {
      if (connections[i].request.starts_with(c.method)) ++received;
    }
    if (c.resent) {
      EXPECT_EQ(outcome.status, 200u) << outcome.error;
      EXPECT_EQ(received, 2);
    } else {
      EXPECT_EQ(outcome.error, "reading the app's reply failed: end of stream");
      EXPECT_EQ(received, 1);
    }
  }
}

TEST_F(Spares, ASpareTheAppClosedIsDroppedAndTheNextRequestGoesOnANewConnection) {
  use_client(1h);
  leave_a_spare();

  app_->end_silent_connections();
  ASSERT_TRUE(app_->wait([](const auto& connections) {
    return connections.size() == 2 && connections[1].closed_by_client;
  })) << "the client drops the spare as soon as the app has ended it";

  auto outcome = send(phone_request("POST", "{\"sent\":\"once\"}"));
  EXPECT_EQ(outcome.status, 200u) << outcome.error;
  ASSERT_TRUE(answered(2));
  auto connections = app_->connections();
  EXPECT_TRUE(connections[1].request.empty());
  EXPECT_NE(connections[2].request.find("{\"sent\":\"once\"}"), std::string::npos);
}

TEST_F(Spares, ASpareNobodyTakesIsClosedAfterItsIdleTime) {
  use_client(50ms);
  leave_a_spare();
  EXPECT_TRUE(app_->wait([](const auto& connections) {
    return connections.size() == 2 && connections[1].closed_by_client;
  }));

  EXPECT_EQ(send(phone_request("GET")).status, 200u);
  EXPECT_TRUE(answered(2)) << "a new connection, not the closed spare";
}

TEST_F(Spares, TheWorkersEndClosesItsSpare) {
  use_client(1h);
  leave_a_spare();
  workers_.reset();
  EXPECT_TRUE(app_->wait([](const auto& connections) {
    return connections.size() == 2 && connections[1].closed_by_client;
  }));
}

// The daemon's own calls (the state poller, pairing, capabilities) never open spares, nor does a
// client that keeps none: an idle daemon holds no connection to the app.
TEST_F(Spares, NoSpareIsOpenedButForAPhonesRequestOnAClientThatKeepsThem) {
  struct Case {
    const char* what;
    std::chrono::milliseconds spare_idle;
    std::function<asio::awaitable<void>(const AppLink&)> call;
    int connects;
  };
  auto own_call = [](const AppLink& link) -> asio::awaitable<void> {
    co_await mac_request(link, "GET", "/api/state", std::nullopt, "");
  };
  auto phone_call = [](const AppLink& link) -> asio::awaitable<void> {
    co_await proxy_to_mac(link, "GET", "/api/state", std::nullopt, std::nullopt, "");
  };
  for (const Case& c : {Case{"the daemon's own call", 1h, own_call, 1},
                        Case{"a phone's request, no spares kept", 0ms, phone_call, 1},
                        Case{"a phone's request", 1h, phone_call, 2}}) {
    SCOPED_TRACE(c.what);
    start_over();
    use_client(c.spare_idle);
    AppLink link{"code", *client_};
    auto done = asio::co_spawn(workers_->first(), c.call(link), asio::use_future);
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
    settle();
    EXPECT_EQ(connects_->started_count(), c.connects);
  }
}

}  // namespace
}  // namespace tavlod::app_link
