// A program the daemon starts holds none of the daemon's sockets: neither its listeners nor a
// phone's connection, which would otherwise outlive a restart of the daemon in that program.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/e2e/paired_home.h"
#include "tests/phone/https_client.h"

namespace tavlo::e2e {
namespace {

namespace fs = std::filesystem;
using phone::HttpsClient;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(InheritedSockets, TheTailscaleProbeStartsWithoutTheDaemonsSockets) {
  // A Tailscale tool that writes down the descriptors it was started with.
  TempDir tools;
  fs::path listing = fs::path(tools.path()) / "descriptors";
  fs::path tool = fs::path(tools.path()) / "tailscale";
  std::ofstream(tool) << "#!/bin/sh\nls -l /proc/$$/fd > " << listing << ".part && mv " << listing
                      << ".part " << listing << "\necho '{\"BackendState\":\"Stopped\"}'\n";
  fs::permissions(tool, fs::perms::owner_all);

  TempDir home;
  const std::string token = "e2e-bearer-token";
  write_paired_phones(home.path(), {{"0000000000e2", token, true, 4102444800, "", 0, "", ""}});
  Daemon daemon(home.path(), {{"TAVLO_TOOLS_DIR", tools.path()}});
  ASSERT_TRUE(daemon.wait_ready(kPhonePort));
  ASSERT_TRUE(wait_for_port(kLoopbackPort));

  // A paired phone's hello looks for Tailscale while the phone's connection is open.
  auto phone = HttpsClient::connect_tls(kPhonePort);
  ASSERT_TRUE(phone) << phone.error().message;
  auto hello = (*phone)->request("GET", "/api/hello", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ(hello->status, 200u);

  ASSERT_TRUE(eventually([&] { return fs::exists(listing); }));
  std::string descriptors = read_file(listing);
  EXPECT_NE(descriptors.find(" 0 -> "), std::string::npos) << descriptors;
  EXPECT_EQ(descriptors.find("socket:"), std::string::npos) << descriptors;
}

}  // namespace
}  // namespace tavlo::e2e
