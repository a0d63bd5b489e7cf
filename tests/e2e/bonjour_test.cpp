// The daemon's Bonjour advertisement, run as the real program against a private avahi-daemon.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/services/avahi.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"

namespace tavlo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_services::PrivateAvahi;
using testing::Daemon;
using testing::TempDir;

TEST(Bonjour, AdvertisesThePhonePortUnderTheComputerName) {
  PrivateAvahi avahi;
  auto started = avahi.start_bus();
  ASSERT_TRUE(started) << started.error().message;
  started = avahi.start_avahi();
  ASSERT_TRUE(started) << started.error().message;

  TempDir home;
  TempDir root;
  fs::create_directories(fs::path(root.path()) / "etc");
  std::ofstream(fs::path(root.path()) / "etc/machine-info") << "PRETTY_HOSTNAME=\"Anna’s Mac\"\n";
  const fs::path folder = fs::path(home.path()) / "Library/Application Support/Tavlo";
  fs::create_directories(folder);
  std::ofstream(folder / "server.json")
      << R"({"keepAwake": false, "macId": "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0", "paired": []})";

  // The bus address reaches the daemon through the environment the test now has.
  Daemon daemon(home.path(), {{"TAVLOD_PORT", "8800"}, {"TAVLO_SYSTEM_ROOT", root.path()}});
  ASSERT_TRUE(daemon.wait_ready(8800)) << daemon.process().out() << daemon.process().err();

  auto found = avahi.browse_until(
      "_tavlo._tcp", [](const auto& services) { return !services.empty(); }, 20s);
  ASSERT_EQ(found.size(), 1u) << daemon.process().out();
  EXPECT_EQ(found[0].name, "Anna’s Mac");
  EXPECT_EQ(found[0].port, 8800);
  ASSERT_EQ(found[0].txt.size(), 4u);
  EXPECT_EQ(found[0].txt[0], "id=0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0");
  EXPECT_EQ(found[0].txt[1], "v=1");
  EXPECT_EQ(found[0].txt[2], "name=Anna’s Mac");
  EXPECT_TRUE(found[0].txt[3].starts_with("host=") && found[0].txt[3].ends_with(".local"));
  // The DNS-SD library's notice about itself stays out of the daemon's log file.
  EXPECT_EQ(daemon.process().err().find("WARNING"), std::string::npos) << daemon.process().err();

  // The advertisement runs on a thread of its own, named for it.
  bool named = false;
  for (const auto& task :
       fs::directory_iterator("/proc/" + std::to_string(daemon.process().pid()) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named = named || name == "bonjour";
  }
  EXPECT_TRUE(named);
  EXPECT_TRUE(daemon.process().wait_for_out(" INFO advertising _tavlo._tcp as \"Anna’s Mac\"\n"))
      << daemon.process().out();
}

}  // namespace
}  // namespace tavlo::e2e
