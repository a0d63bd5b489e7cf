#include "daemon/src/http/watchdog.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tavlod::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = Watchdog::Clock;

// A watchdog on a context of its own that records when its expiry ran.
struct Watched {
  asio::io_context io;
  std::vector<Clock::time_point> expiries;
  std::optional<Watchdog> watchdog;

  Watched() {
    watchdog.emplace(io.get_executor(), [this] {
      expiries.push_back(Clock::now());
      io.stop();
    });
  }

  // Runs until the expiry, or at most until `bound` has passed on a timer of the same context:
  // a watchdog that is due fires before that timer.
  void run(Clock::duration bound = 10s) {
    asio::steady_timer stop(io, bound);
    stop.async_wait([this](boost::system::error_code ec) {
      if (!ec) io.stop();
    });
    io.run();
  }
};

TEST(Watchdog, RunsItsExpiryOnceTheLimitInForcePasses) {
  struct Case {
    const char* name;
    std::vector<Clock::duration> limits;  // set one after the other, the last in force
  };
  for (const auto& c :
       {Case{"one limit", {20ms}}, Case{"moved later", {10ms, 60ms}},
        Case{"moved earlier", {1h, 20ms}}, Case{"earlier, then later again", {1h, 10ms, 50ms}}}) {
    Watched watched;
    Clock::time_point deadline;
    for (auto limit : c.limits) {
      deadline = Clock::now() + limit;
      watched.watchdog->expires_at(deadline);
    }
    watched.run();
    ASSERT_EQ(watched.expiries.size(), 1u) << c.name;
    EXPECT_GE(watched.expiries.front(), deadline) << c.name << ": ran before its limit";
    EXPECT_TRUE(watched.watchdog->expired()) << c.name;
  }
}

TEST(Watchdog, NeverRunsItsExpiryWithoutALimitOrOnceDestroyed) {
  Watched lifted;
  lifted.watchdog->expires_after(10ms);
  lifted.watchdog->expires_never();
  lifted.run(100ms);
  EXPECT_TRUE(lifted.expiries.empty());
  EXPECT_FALSE(lifted.watchdog->expired());

  // A limit set again after being lifted holds.
  lifted.io.restart();
  lifted.watchdog->expires_after(10ms);
  lifted.run();
  EXPECT_EQ(lifted.expiries.size(), 1u);

  Watched destroyed;
  destroyed.watchdog->expires_after(10ms);
  destroyed.watchdog.reset();
  destroyed.run(100ms);
  EXPECT_TRUE(destroyed.expiries.empty());
}

}  // namespace
}  // namespace tavlod::http
