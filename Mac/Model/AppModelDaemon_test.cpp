// The app model against the real daemon: both share one home folder, and with it the access code.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/Model/AppModel.h"
#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using json = nlohmann::json;
using Device = AppModel::Device;

// The stored pairing and the expected device share this id, so the lookup by id in the later calls
// matches what the daemon loaded.
constexpr const char* kDeviceId = "a1b2c3d4e5f60718";

// Pairs one phone by hand, as the daemon keeps its paired devices.
void writePairing(const std::string& home) {
  auto folder = std::filesystem::path(home) / "Library/Application Support/Tavlo";
  std::filesystem::create_directories(folder);
  // The shell entry is null, not true, and the test still expects the model to list this phone
  // with its shell on: a pairing without a stored choice counts as allowed.
  json device = {{"id", kDeviceId},    {"name", "Test Phone"},  {"tokenHash", ""},
                 {"seKey", ""},        {"created", 1700000000}, {"lastSeen", 1700000000},
                 {"shell", nullptr},   {"filesGrant", nullptr}, {"filesGrantExpires", 0},
                 {"phoneId", nullptr}, {"kind", "iphone"}};
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // the daemon can read it.
  std::ofstream(folder / "server.json")
      << json({{"keepAwake", false}, {"macId", ""}, {"paired", json::array({device})}}).dump();
}

// Runs one device action to its end.
void finish(const std::function<void(std::function<void()>)>& action) {
  bool done = false;
  action([&] { done = true; });
  ASSERT_TRUE(testing::spinUntil([&] { return done; }));
}

// The order matters: the pairing and the access code must exist in the home folder before the
// daemon starts there.
TEST(AppModelWithDaemon, FillsItsDevicesInOnePassAndActsOnThem) {
  testing::TempHome home;
  writePairing(home.path());
  auto code = testing::run(testing::tavlod_path(), {"access-code"}, {{"HOME", home.path()}}).out;
  while (!code.empty() && code.back() == '\n') code.pop_back();
  testing::Daemon daemon(home.path());
  // With the one-hour interval below, a first poll that came too early would not be repeated in
  // time.
  ASSERT_TRUE(testing::wait_for_port(loopback::kDaemonPort));

  testing::ensureApplication();
  DaemonClient client({loopback::kDaemonPort, [code] { return code; }});
  AppModel::Options options;
  options.services = std::make_shared<testing::RecordingServices>();
  options.daemon = &client;
  options.refreshInterval = std::chrono::hours(1);
  AppModel model(options);

  ASSERT_TRUE(testing::spinUntil([&] { return model.server().running(); }));
  Device phone{kDeviceId, "Test Phone", AppModel::Date(std::chrono::seconds(1700000000)), true,
               "iphone"};
  EXPECT_EQ(model.devices().list(), std::vector<Device>{phone});
  EXPECT_EQ(model.server().version(), "1.0.0");

  // The callback comes after the poll that follows the action, so the list checked next has been
  // through the daemon's own reply.
  finish([&](auto done) { model.devices().setShell(phone, false, done); });
  EXPECT_EQ(model.devices().error(), std::nullopt);
  EXPECT_FALSE(model.devices().list().at(0).shell);

  // This id is in no pairing, so the daemon refuses the switch and its words end the message.
  Device ghost{"ghost", "Ghost Phone", {}, false, std::nullopt};
  finish([&](auto done) { model.devices().setShell(ghost, true, done); });
  EXPECT_EQ(model.devices().error(),
            "Couldn't turn Terminal & Files on for Ghost Phone: no such device");
  // The same refusal counts as success when revoking, which also clears the error the switch left.
  finish([&](auto done) { model.devices().revoke(ghost, done); });
  EXPECT_EQ(model.devices().error(), std::nullopt);

  finish([&](auto done) { model.devices().revoke(phone, done); });
  EXPECT_EQ(model.devices().error(), std::nullopt);
  EXPECT_TRUE(model.devices().list().empty());
}

}  // namespace
}  // namespace tavlo
