/*
 * Checks the TXT encoding by itself, and registering and browsing against a private bus and Avahi
 * daemon. The fixture starts only the bus, so a test that does not call `start_avahi` exercises
 * the failure when no daemon answers. Registrations are driven on the test's own thread by
 * `await_reply`, which polls and processes until the recorded reply arrives. Browse results arrive
 * on the browser's thread and pass to the test through `Reports`.
 */
#include "platform/dnssd/dnssd.h"

#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/services/avahi.h"

namespace platform::dnssd {
namespace {

using namespace std::chrono_literals;
using tavlo::test_services::PrivateAvahi;
using Services = std::vector<PrivateAvahi::Service>;

TEST(TxtRecord, WireForm) {
  // The entries are 5, 3 and 5 bytes long, and with a length byte each that makes 16.
  EXPECT_EQ(txt_record({{"id", "AB"}, {"v", "1"}, {"host", ""}}),
            std::string("\x05id=AB\x03v=1\x05host=", 16));
  EXPECT_EQ(txt_record({}), "");

  // 255 bytes is the most one entry can hold; a record that cannot be built is empty.
  const std::string value(253, 'x');
  // "k", "=" and 253 bytes of value make 255, the length byte 0xff; the extra "y" below makes 256.
  EXPECT_EQ(txt_record({{"k", value}}),
            "\xff"
            "k=" +
                value);
  EXPECT_EQ(txt_record({{"k", value + "y"}}), "");
  EXPECT_EQ(txt_record({{"a=b", "1"}}), "");
  // The explicit length keeps the NUL inside the key; built from a plain C string it would be just
  // "a".
  EXPECT_EQ(txt_record({{std::string("a\0b", 3), "1"}}), "");
}

// Processes results until the registration's reply arrived or `limit` passed.
std::optional<std::pair<ErrorCode, std::string>> await_reply(
    Registration& registration, std::optional<std::pair<ErrorCode, std::string>>& reply,
    std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // `reply` refers to the variable that the registration's callback fills during `process_result`,
  // so the loop ends as soon as the callback has run. Polling in steps of 100 ms lets the deadline
  // be noticed when nothing arrives.
  while (!reply && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{registration.socket_fd(), POLLIN, 0};
    if (::poll(&readable, 1, 100) == 1) {
      EXPECT_EQ(registration.process_result(), 0);
    }
  }
  return reply;
}

class DnssdTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(avahi_.start_bus()) << "needs a private network namespace"; }

  RegisterReply record_reply() {
    return [this](ErrorCode error, std::string_view name) {
      // The name is copied into a string because the view is only good for the duration of the
      // callback.
      reply_ = std::pair(error, std::string(name));
    };
  }

  PrivateAvahi avahi_;
  std::optional<std::pair<ErrorCode, std::string>> reply_;
};

TEST_F(DnssdTest, RegisteredServiceIsFoundAndWithdrawnWithItsRegistration) {
  auto started = avahi_.start_avahi();
  ASSERT_TRUE(started) << started.error().message;

  // The curly apostrophe and the blank check that a name beyond plain ASCII comes back unchanged,
  // and the quotes in the TXT value check the same there.
  const std::string name = "Anna’s Studio";
  auto result =
      register_service(name, "_tavlotest._tcp", 8777,
                       txt_record({{"id", "1"}, {"name", "Anna’s \"Studio\""}}), record_reply());
  ASSERT_EQ(result.index(), 0u) << std::get<1>(result);
  auto registration = std::move(std::get<0>(result));
  auto reply = await_reply(*registration, reply_, 15s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, 0);
  EXPECT_EQ(reply->second, name);

  Services found = avahi_.browse_until(
      "_tavlotest._tcp", [](const Services& s) { return !s.empty(); }, 15s);
  ASSERT_EQ(found.size(), 1u) << avahi_.avahi_log();
  EXPECT_EQ(found[0].name, name);
  EXPECT_EQ(found[0].port, 8777);
  EXPECT_EQ(found[0].txt, (std::vector<std::string>{"id=1", "name=Anna’s \"Studio\""}));

  // Destroying the registration is the only step taken to withdraw the service; the browse must
  // then come up empty.
  registration.reset();
  found = avahi_.browse_until(
      "_tavlotest._tcp", [](const Services& s) { return s.empty(); }, 15s);
  EXPECT_TRUE(found.empty());
}

TEST_F(DnssdTest, RegisteringWithoutTheServiceFails) {
  // The bus runs but no daemon is on it, so the call itself fails and gives the error code instead
  // of a registration.
  auto result = register_service("Studio", "_tavlotest._tcp", 8777, "", record_reply());
  ASSERT_EQ(result.index(), 1u);
  EXPECT_LT(std::get<1>(result), 0);
}

// A restart of the DNS-SD service ends the registration: processing fails (after the reply told of
// the failure), and a new registration is needed and works once the service is back.
TEST_F(DnssdTest, RestartOfTheServiceFailsProcessing) {
  ASSERT_TRUE(avahi_.start_avahi());
  auto result = register_service("Studio", "_tavlotest._tcp", 8777, "", record_reply());
  ASSERT_EQ(result.index(), 0u);
  auto registration = std::move(std::get<0>(result));
  ASSERT_TRUE(await_reply(*registration, reply_, 15s));
  // Cleared so that the check after the loop proves a second reply, the one that tells of the lost
  // daemon.
  reply_.reset();

  avahi_.stop_avahi();
  std::optional<ErrorCode> failure;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!failure && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{registration->socket_fd(), POLLIN, 0};
    if (::poll(&readable, 1, 100) != 1) continue;
    // Results processed without an error are passed over; the first failing one ends the wait.
    if (ErrorCode error = registration->process_result(); error != 0) failure = error;
  }
  ASSERT_TRUE(failure);
  ASSERT_TRUE(reply_);
  EXPECT_NE(reply_->first, 0);
  // The broken registration goes before the daemon returns, so the service found at the end can
  // only come from the new one.
  registration.reset();

  ASSERT_TRUE(avahi_.start_avahi());
  reply_.reset();
  result = register_service("Studio", "_tavlotest._tcp", 8777, "", record_reply());
  ASSERT_EQ(result.index(), 0u);
  registration = std::move(std::get<0>(result));
  ASSERT_TRUE(await_reply(*registration, reply_, 15s));
  EXPECT_EQ(reply_->first, 0);
  EXPECT_EQ(avahi_
                .browse_until(
                    "_tavlotest._tcp", [](const Services& s) { return !s.empty(); }, 15s)
                .size(),
            1u)
      << avahi_.avahi_log();
}

// The browser's reports, for a test thread to wait on.
class Reports {
 public:
  BrowseReply reply() {
    return [this](const std::vector<FoundService>& services) {
      // Runs on the browser's thread while the test may be waiting or reading, so the lock guards
      // both the copy and the count.
      std::lock_guard lock(mutex_);
      latest_ = services;
      ++count_;
      changed_.notify_all();
    };
  }
  // Waits until the latest report satisfies `done`; the latest report either way.
  std::vector<FoundService> await(const std::function<bool(const std::vector<FoundService>&)>& done,
                                  std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so a report that came earlier counts too. On a
    // timeout the latest report is still returned, and the caller's own check fails with its
    // contents.
    changed_.wait_for(lock, limit, [&] { return done(latest_); });
    return latest_;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FoundService> latest_;
  int count_ = 0;
};

std::vector<std::string> names(const std::vector<FoundService>& services) {
  std::vector<std::string> out;
  for (const auto& service : services) out.push_back(service.name);
  // Services are reported in the order they were discovered, which may vary between runs.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DnssdTest, BrowsingFindsResolvesAndLosesOtherProgramsServices) {
  ASSERT_TRUE(avahi_.start_avahi());
  // Declared before the browser and so destroyed after it: the browser's thread has ended by the
  // time the object its reply writes to goes away.
  Reports reports;
  auto result = browse("_tavlotest._tcp", reports.reply());
  ASSERT_EQ(result.index(), 0u) << std::get<1>(result);
  auto browser = std::move(std::get<0>(result));

  // "flag" has no "=" and "e=" has nothing after it; both must come out with an empty value.
  ASSERT_TRUE(avahi_.publish(
      "_tavlotest._tcp", {"Home", "", 8123, {"base_url=http://home.local:8123", "flag", "e="}}));
  auto found = reports.await([](const auto& s) { return s.size() == 1; });
  ASSERT_EQ(found.size(), 1u) << avahi_.avahi_log();
  EXPECT_EQ(found[0].name, "Home");
  EXPECT_EQ(found[0].port, 8123);
  EXPECT_FALSE(found[0].host.empty());
  // (avahi-publish does not keep the order of its command line.)
  auto txt = found[0].txt;
  std::sort(txt.begin(), txt.end());
  EXPECT_EQ(txt, (std::vector<std::pair<std::string, std::string>>{
                     {"base_url", "http://home.local:8123"}, {"e", ""}, {"flag", ""}}));

  // Another type is not reported; a second instance of this one is.
  ASSERT_TRUE(avahi_.publish("_other._tcp", {"Elsewhere", "", 80, {}}));
  // Published after the service of the other type, so that the exact comparison of names below
  // would show "Elsewhere" if it were reported.
  ASSERT_TRUE(avahi_.publish("_tavlotest._tcp", {"Cabin", "", 8124, {}}));
  found = reports.await([](const auto& s) { return s.size() == 2; });
  EXPECT_EQ(names(found), (std::vector<std::string>{"Cabin", "Home"}));

  avahi_.unpublish();
  EXPECT_TRUE(reports.await([](const auto& s) { return s.empty(); }).empty());

  // Once destroyed, nothing more is reported.
  browser.reset();
  // Read after the browser is gone, when the count can no longer move by itself.
  int reported = reports.count();
  ASSERT_TRUE(avahi_.publish("_tavlotest._tcp", {"Late", "", 8125, {}}));
  // Waits until another browse sees "Late". Without that proof that the service was there to be
  // found, an unchanged count would say nothing.
  EXPECT_EQ(avahi_
                .browse_until(
                    "_tavlotest._tcp", [](const Services& s) { return !s.empty(); }, 15s)
                .size(),
            1u);
  EXPECT_EQ(reports.count(), reported);
}

TEST_F(DnssdTest, BrowsingWithoutTheServiceFails) {
  auto result = browse("_tavlotest._tcp", [](const auto&) {});
  ASSERT_EQ(result.index(), 1u);
  EXPECT_LT(std::get<1>(result), 0);
}

}  // namespace
}  // namespace platform::dnssd
