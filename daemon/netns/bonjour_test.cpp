/*
 * Runs the Bonjour thread against a private avahi-daemon and checks two outputs: the services a
 * browse finds and the lines in the log. The fixture lays out a temporary system root, a log file
 * and a message bus; each test starts Avahi itself, so that one of them can begin without it. A
 * test writes the computer name before it starts the thread, then polls until the expected name or
 * log line appears. Teardown stops the thread first, because it uses the log and the directory
 * that are removed after it.
 */
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "daemon/src/core/log.h"
#include "daemon/src/discovery/discovery.h"
#include "tests/services/avahi.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace tavlod::discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavlo::test_services::PrivateAvahi;
using ::testing::HasSubstr;
using Services = std::vector<PrivateAvahi::Service>;

constexpr std::string_view kMacId = "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0";
constexpr auto kLimit = 20s;
// The thread looks at the names and retries this often here, instead of every minute and every
// half minute.
constexpr BonjourTiming kFastTiming{200ms, 200ms};

// Keeps order and repeats, so comparing the whole list also fails when an extra or outdated
// service is still advertised.
std::vector<std::string> names_of(const Services& services) {
  std::vector<std::string> names;
  for (const auto& service : services) names.push_back(service.name);
  return names;
}

// The Bonjour thread against a private avahi-daemon, with the computer name in a fixture
// /etc/machine-info and the log in a file.
class BonjourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories.
    root_ = fs::temp_directory_path() /
            ("bonjour-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "etc");
    ::setenv("TAVLO_SYSTEM_ROOT", root_.c_str(), 1);
    log_file_.open(root_ / "tavlod.log");
    // The log keeps a pointer to this member, so TearDown has to take it back before the fixture
    // is destroyed.
    core::log::install_for_testing(&log_file_);
    auto bus = avahi_.start_bus();
    ASSERT_TRUE(bus) << bus.error().message;
  }
  void TearDown() override {
    // Not joinable when a test ended before start(), for example because Avahi did not come up.
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    core::log::install_for_testing(nullptr);
    fs::remove_all(root_);
  }

  void set_computer_name(const std::string& name) {
    // Written aside and renamed into place, so the polling thread never reads a half-written file.
    // The temporary stream is closed at the end of this statement, before the rename. The name is
    // not escaped here; callers do that.
    std::ofstream(root_ / "etc/machine-info.new") << "PRETTY_HOSTNAME=\"" << name << "\"\n";
    fs::rename(root_ / "etc/machine-info.new", root_ / "etc/machine-info");
  }
  void start(uint16_t port) {
    thread_ = std::jthread([port](std::stop_token stop) {
      run_bonjour(port, std::string(kMacId), kFastTiming, stop);
    });
  }
  std::string log_text() const { return tavlo::read_file((root_ / "tavlod.log").string()).bytes; }
  // Waits until the log holds `text` `times` times.
  bool await_log(const std::string& text, int times = 1) const {
    // Counts from the beginning of the log, so a repeated event needs a higher `times` to be told
    // from its first occurrence.
    return tavlo::testing::eventually(
        [&] { return tavlo::testing::countOf(log_text(), text) >= times; }, kLimit);
  }
  // The wait can end at kLimit without a match, so callers compare the returned names again.
  Services await_names(const std::vector<std::string>& names) {
    return avahi_.browse_until(
        kBonjourServiceType, [&](const Services& found) { return names_of(found) == names; },
        kLimit);
  }

  fs::path root_;
  std::ofstream log_file_;
  PrivateAvahi avahi_;
  // Declared last and so destroyed first: the jthread's destructor stops and joins it while the
  // members above still exist.
  std::jthread thread_;
};

TEST_F(BonjourTest, AdvertisesThePortUnderTheComputerName) {
  ASSERT_TRUE(avahi_.start_avahi());
  const std::string name = "Anna’s " + std::string(70, 'x');
  set_computer_name(name);
  start(8800);

  // A DNS label holds at most 63 bytes. The prefix takes 9, as the curly apostrophe is three bytes
  // in UTF-8, which leaves 54 of the 70 x's.
  const std::string instance = "Anna’s " + std::string(54, 'x');  // 63 bytes
  Services found = await_names({instance});
  ASSERT_EQ(names_of(found), std::vector<std::string>{instance}) << avahi_.avahi_log();
  EXPECT_EQ(found[0].port, 8800);
  const std::string host = bonjour_host_name().value_or("");
  ASSERT_FALSE(host.empty());
  // The TXT record carries the full 79-byte name, although the instance name is cut.
  EXPECT_EQ(found[0].txt, (std::vector<std::string>{"id=" + std::string(kMacId), "v=1",
                                                    "name=" + name, "host=" + host}));
  EXPECT_TRUE(await_log(" INFO advertising _tavlo._tcp as \"" + instance + "\"\n")) << log_text();
}

TEST_F(BonjourTest, RegistersAgainWhenTheMacIsRenamed) {
  ASSERT_TRUE(avahi_.start_avahi());
  set_computer_name("Studio");
  start(8777);
  // The first name must be advertised before the change; otherwise the thread could start with the
  // second name and log no rename.
  ASSERT_EQ(names_of(await_names({"Studio"})), std::vector<std::string>{"Studio"});

  set_computer_name("Kitchen \\\"Mac\\\"");  // Kitchen "Mac"
  EXPECT_TRUE(await_log(" INFO Mac renamed to \"Kitchen \"Mac\"\"; updating Bonjour\n"))
      << log_text();
  Services found = await_names({"Kitchen \"Mac\""});
  ASSERT_EQ(names_of(found), std::vector<std::string>{"Kitchen \"Mac\""});
  EXPECT_EQ(found[0].txt[2], "name=Kitchen \"Mac\"");
}

// Without the DNS-SD service the thread says why, once, and tries again; once the service is
// there it is advertised, and again after the service restarted.
TEST_F(BonjourTest, KeepsTryingUntilTheServiceIsThere) {
  set_computer_name("Studio");
  start(8777);
  const std::string why =
      " WARN Bonjour: can't advertise this Mac: no Avahi daemon answers (error -65537); trying "
      "again until it can\n";
  EXPECT_TRUE(await_log(why)) << log_text();

  // Started well after the first tries: the thread has tried again several times meanwhile.
  ASSERT_TRUE(avahi_.start_avahi());
  EXPECT_EQ(names_of(await_names({"Studio"})), std::vector<std::string>{"Studio"});
  EXPECT_TRUE(await_log("advertising _tavlo._tcp as \"Studio\""));
  // Counted after the registration succeeded, when the failed tries are over: repeated failures
  // must not repeat the warning.
  EXPECT_EQ(tavlo::testing::countOf(log_text(), "Bonjour: can't advertise"), 1) << log_text();

  avahi_.stop_avahi();
  EXPECT_TRUE(await_log(" WARN Bonjour registration failed: -")) << log_text();
  ASSERT_TRUE(avahi_.start_avahi());
  EXPECT_EQ(names_of(await_names({"Studio"})), std::vector<std::string>{"Studio"});
  // The first registration's line is still in the log, so only a second one proves the new
  // registration.
  EXPECT_TRUE(await_log("advertising _tavlo._tcp as \"Studio\"", 2)) << log_text();
}

}  // namespace
}  // namespace tavlod::discovery
