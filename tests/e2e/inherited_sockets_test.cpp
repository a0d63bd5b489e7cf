// A program either of ours starts holds none of its sockets: neither its listeners nor a peer's
// connection, which would otherwise outlive a restart of the program that owns them.

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/e2e/app_bundle.h"
#include "tests/e2e/paired_home.h"
#include "tests/phone/https_client.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {
namespace {

using namespace std::chrono_literals;
using testing::AppBundle;
using testing::connectLoopback;
using testing::Daemon;
using testing::eventually;
using testing::readText;
using testing::receiveAll;
using testing::sendAll;
using testing::TempDir;
using testing::TempHome;
using testing::wait_for_port;
namespace fs = std::filesystem;
using phone::HttpsClient;

// A fake outside tool, put in `tools` as `name`, that writes down the descriptors it was started
// with and prints `output`.
class DescriptorLister {
 public:
  DescriptorLister(const std::string& tools, const std::string& name, const std::string& output)
      : listing_(fs::path(tools) / "descriptors") {
    fs::path tool = fs::path(tools) / name;
    std::ofstream(tool) << "#!/bin/sh\nls -l /proc/$$/fd > " << listing_ << ".part && mv "
                        << listing_ << ".part " << listing_ << "\necho '" << output << "'\n";
    fs::permissions(tool, fs::perms::owner_all);
  }

  // Waits for the tool to have run and checks that it held its standard descriptors and no
  // socket.
  void expect_no_socket() const {
    ASSERT_TRUE(eventually([&] { return fs::exists(listing_); }));
    std::string descriptors = readText(listing_);
    EXPECT_NE(descriptors.find(" 0 -> "), std::string::npos) << descriptors;
    EXPECT_EQ(descriptors.find("socket:"), std::string::npos) << descriptors;
  }

 private:
  fs::path listing_;
};

TEST(InheritedSockets, TheDaemonsTailscaleProbeHoldsNoneOfItsSockets) {
  TempDir tools;
  DescriptorLister tailscale(tools.path(), "tailscale", R"({"BackendState":"Stopped"})");
  TempDir home;
  const std::string token = "e2e-bearer-token";
  write_paired_phones(home.path(), {{"0000000000e2", token, true, 4102444800, "", 0, "", ""}});
  Daemon daemon(home.path(), {{"TAVLO_TOOLS_DIR", tools.path()}});
  ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort));
  ASSERT_TRUE(wait_for_port(loopback::kDaemonPort));

  // A paired phone's hello looks for Tailscale while the phone's connection is open.
  auto phone = HttpsClient::connect_tls(loopback::kDefaultPhonePort);
  ASSERT_TRUE(phone) << phone.error().message;
  auto hello = (*phone)->request("GET", "/api/hello", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ(hello->status, 200u);
  tailscale.expect_no_socket();
}

TEST(InheritedSockets, TheAppsFileIndexerHoldsNoneOfItsSockets) {
  TempDir tools;
  DescriptorLister indexer(tools.path(), "mdfind", "");
  ::setenv("TAVLO_TOOLS_DIR", tools.path().c_str(), 1);
  TempHome home;
  AppBundle bundle(home.path(), R"([ "$1" = access-code ] && echo e2e-c0de)");
  bundle.launch();

  // A search asks the indexer while the asking connection is open.
  int fd = connectLoopback(loopback::kLocalApiPort, 30s);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd,
                      "GET /api/fs/search?q=ab HTTP/1.1\r\nHost: 127.0.0.1:8781\r\n"
                      "X-Access-Code: e2e-c0de\r\nConnection: close\r\n\r\n"));
  std::string answer = receiveAll(fd).bytes;
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  indexer.expect_no_socket();
}

}  // namespace
}  // namespace tavlo::e2e
