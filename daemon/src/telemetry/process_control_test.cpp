// The process views and process control over real processes: programs of a fake Example.app run
// as the test's "own" user (another user than the test's), next to processes of the test's user.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/src/telemetry/process_detail.h"
#include "daemon/src/telemetry/process_rows.h"
#include "daemon/src/telemetry/processes.h"
#include "tests/support/example_app.h"
#include "tests/support/temp_home.h"

namespace tavlod::telemetry {
namespace {

using Json = nlohmann::ordered_json;
using tavlo::testing::ExampleApp;
using tavlo::testing::kOtherUser;

// The daemon's user is kOtherUser here, so the test's own processes are another user's.
class RealProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starting processes as another user needs the superuser";
  }

  Json row_of(const Json& rows, pid_t pid) {
    for (const auto& row : rows) {
      if (row["pid"] == pid) return row;
    }
    return Json();
  }

  Refusal refusal(uint64_t pid, bool force = false) {
    auto outcome = control_process(table_, pid, force);
    if (auto* refused = std::get_if<Refusal>(&outcome)) return *refused;
    return Refusal{200, std::get<std::string>(outcome)};
  }

  tavlo::testing::TempDir dir_;
  ExampleApp example_{dir_.path()};
  ProcessTable table_{kOtherUser};
};

TEST_F(RealProcesses, ListsGroupsAndDetailsAnAppsProcesses) {
  auto helper = ExampleApp::start(example_.helper_program(), kOtherUser);
  auto main = ExampleApp::start(example_.main_program(), kOtherUser);

  auto list = Json(process_list(table_, "  EXAMPLE "));
  auto main_row = row_of(list["cpu"], main->pid());
  auto helper_row = row_of(list["memory"], helper->pid());
  EXPECT_EQ(main_row["name"], "Example");
  EXPECT_EQ(main_row["bundle"], example_.bundle());
  EXPECT_EQ(main_row["app"], true);
  EXPECT_EQ(main_row["mine"], true);
  EXPECT_EQ(main_row["user"], "nobody");
  EXPECT_EQ(main_row["threads"], 1);
  EXPECT_GT(main_row["mem"].get<double>(), 0);  // from ps
  EXPECT_EQ(helper_row["name"], "Example Helper");
  EXPECT_EQ(helper_row["owner"], "Example");
  EXPECT_GT(list["count"].get<int>(), 2);

  // Tests running beside this one may have Example apps of their own; only ours is looked at.
  auto groups = Json(app_groups(table_, "example"));
  Json group;
  for (const auto& entry : groups["cpu"]) {
    if (entry["id"] == example_.bundle()) group = entry;
  }
  EXPECT_EQ(group["name"], "Example");
  EXPECT_EQ(group["kind"], "app");
  EXPECT_EQ(group["mainPid"], main->pid());
  EXPECT_EQ(group["count"], 2);
  EXPECT_EQ(group["mine"], true);

  auto detail = process_detail(table_, uint32_t(helper->pid()));
  ASSERT_TRUE(detail);
  EXPECT_EQ((*detail)["ppid"], ::getpid());
  EXPECT_EQ((*detail)["user"], "nobody");
  EXPECT_EQ((*detail)["name"], "Example Helper");
  EXPECT_EQ((*detail)["path"], example_.helper_program());
  EXPECT_EQ((*detail)["command"], example_.helper_program() + " 300");
  EXPECT_EQ((*detail)["kind"], "helper");
  EXPECT_EQ((*detail)["parent"],
            std::filesystem::read_symlink("/proc/self/exe").filename().string());
  // The app's own Info.plist, not the nested helper's.
  EXPECT_EQ((*detail)["bundleId"], ExampleApp::kIdentifier);
  EXPECT_EQ((*detail)["version"], ExampleApp::kVersion);
  EXPECT_EQ((*detail)["copyright"], ExampleApp::kCopyright);
  EXPECT_EQ((*detail)["framework"], nullptr);
  EXPECT_EQ((*detail)["privateFramework"], false);
  EXPECT_FALSE((*detail)["started"].get<std::string>().empty());
  EXPECT_TRUE((*detail)["elapsed"].get<std::string>().starts_with("00:"));

  EXPECT_FALSE(process_detail(table_, 0));
  EXPECT_FALSE(process_detail(table_, 4294967295u));
}

TEST_F(RealProcesses, QuitsWithTermAndForcesWithKill) {
  auto main = ExampleApp::start(example_.main_program(), kOtherUser);
  auto helper = ExampleApp::start(example_.helper_program(), kOtherUser);

  auto quit = refusal(uint64_t(main->pid()));
  EXPECT_EQ(quit.status, 200u);
  EXPECT_EQ(quit.message, "Example");
  EXPECT_EQ(main->wait_exit(), 128 + SIGTERM);

  // An id beyond the platform's names no process, not the one its low 32 bits name.
  for (uint64_t beyond : {(uint64_t(1) << 32) + uint64_t(helper->pid()),
                          (uint64_t(1) << 63) + uint64_t(helper->pid())}) {
    auto refused = refusal(beyond, true);
    EXPECT_EQ(refused.status, 404u) << beyond;
    EXPECT_EQ(refused.message, "no such process") << beyond;
  }
  EXPECT_FALSE(helper->wait_exit(std::chrono::milliseconds(0)));
  auto forced = refusal(uint64_t(helper->pid()), true);
  EXPECT_EQ(forced.status, 200u);
  EXPECT_EQ(forced.message, "Example Helper");
  EXPECT_EQ(helper->wait_exit(), 128 + SIGKILL);

  // Ended and reaped: nothing is left to quit.
  EXPECT_EQ(refusal(uint64_t(helper->pid())).status, 404u);
}

TEST_F(RealProcesses, RefusesWhatIsNotTheUsersOrIsProtected) {
  // Programs named as the system's own, run as the daemon's user.
  std::string named = dir_.path() + "/tavlod";
  std::filesystem::copy_file("/bin/sleep", named);
  std::filesystem::permissions(named, std::filesystem::perms::all);
  auto daemon_named = ExampleApp::start(named, kOtherUser);
  std::string window = dir_.path() + "/loginwindow";
  std::filesystem::copy_file("/bin/sleep", window);
  std::filesystem::permissions(window, std::filesystem::perms::all);
  auto window_named = ExampleApp::start(window, kOtherUser);
  // The test's own process runs as the superuser, another user than the daemon's here.
  auto someone_elses = ExampleApp::start("/bin/sleep");

  struct Case {
    uint64_t pid;
    unsigned status;
    const char* message;
  };
  for (const auto& c : std::vector<Case>{
           {uint64_t(daemon_named->pid()), 403, "protected process"},
           {uint64_t(window_named->pid()), 403, "protected process"},
           {uint64_t(someone_elses->pid()), 403, "not your process"},
           {1, 403, "not your process"},
           {0, 404, "no such process"},
           {4294967295u, 404, "no such process"},  // would read as -1: every process
           {2147483648u, 404, "no such process"},
           {4194305, 404, "no such process"},  // above the largest id Linux gives
       }) {
    auto refused = refusal(c.pid, true);
    EXPECT_EQ(refused.status, c.status) << c.pid;
    EXPECT_EQ(refused.message, c.message) << c.pid;
  }
  // None of them was signalled.
  for (auto* process : {daemon_named.get(), window_named.get(), someone_elses.get()}) {
    EXPECT_FALSE(process->wait_exit(std::chrono::milliseconds(0)));
  }
}

TEST(SuperuserDaemon, QuitsNothingOfTheSuperusers) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test's processes are the superuser's only as root";
  ProcessTable table(0);
  auto child = ExampleApp::start("/bin/sleep");
  auto outcome = control_process(table, uint64_t(child->pid()), false);
  ASSERT_TRUE(std::holds_alternative<Refusal>(outcome));
  EXPECT_EQ(std::get<Refusal>(outcome).message, "not your process");
  EXPECT_FALSE(child->wait_exit(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tavlod::telemetry
