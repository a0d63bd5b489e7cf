/*
 * Checks the probes and the merged document against a temporary folder tree, and the request to
 * the app against a fake one. The base fixture builds the tree and points two environment
 * variables at it before each test; the derived fixture adds the fake app and runs the coroutine
 * to its end. Tests on the base fixture hand the app's reply over as parsed JSON, so they need no
 * connection. Whole documents are compared as dumped text, which makes the order of the keys part
 * of what is checked.
 */
#include "daemon/src/status/capabilities.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/src/app_link/forward.h"
#include "tests/fake_app/fake_app.h"

namespace tavlod::status {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using tavlo::testing::FakeApp;
using tavlo::testing::FakeReply;
namespace fs = std::filesystem;

// Given both to the fake app and to the client, and compared with the header that arrives.
constexpr const char* kCode = "access-code-for-capability-tests";

// A system root and a home folder of our own: the probes see only what a test puts there.
class CapabilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the final name over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/tavlo-caps-XXXXXX";
    base_ = ::mkdtemp(pattern);
    fs::create_directories(root() + "/usr/bin");
    fs::create_directories(home());
    ::setenv("TAVLO_SYSTEM_ROOT", root().c_str(), 1);
    ::setenv("HOME", home().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TAVLO_SYSTEM_ROOT");
    // Links made by a test are deleted as links; their targets are not followed.
    fs::remove_all(base_);
  }

  // Root and home are siblings, so a file put in one cannot turn up in a search of the other. Both
  // are derived from `base_` and are meaningful only after `SetUp`.
  std::string root() const { return base_ + "/root"; }
  std::string home() const { return base_ + "/home"; }

  // A regular file without any execute bit: still counts as installed.
  static void file(const std::string& path) {
    // An output stream creates the file but not its folders.
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, so the file is written and closed by the end of this statement.
    std::ofstream(path) << "tool";
    ::chmod(path.c_str(), 0644);
  }

  // Set in `SetUp`; everything a test creates lies below it, so removing this one folder cleans
  // up.
  std::string base_;
};

TEST_F(CapabilitiesTest, FindsRegularFilesByNameFirstThenFolder) {
  EXPECT_EQ(find_executable({"tmux"}), std::nullopt);

  file(root() + "/usr/local/bin/tmux");
  EXPECT_EQ(find_executable({"tmux"}), root() + "/usr/local/bin/tmux");

  // A folder or a broken link of the name does not count; a link to a regular file does.
  fs::create_directories(root() + "/opt/homebrew/bin/docker");
  EXPECT_EQ(find_executable({"docker"}), std::nullopt);
  // The name has to be free before a link can be created there; `remove` takes away an empty
  // folder, or a link without its target.
  fs::remove(root() + "/opt/homebrew/bin/docker");
  fs::create_symlink(base_ + "/missing", root() + "/opt/homebrew/bin/docker");
  EXPECT_EQ(find_executable({"docker"}), std::nullopt);
  file(home() + "/.docker/bin/docker");
  // The broken link is still in the first folder: the search passes over it and goes on to the
  // fifth.
  EXPECT_EQ(find_executable({"docker"}), home() + "/.docker/bin/docker");
  fs::remove(root() + "/opt/homebrew/bin/docker");
  fs::create_symlink(root() + "/usr/local/bin/tmux", root() + "/opt/homebrew/bin/docker");
  // The result is the path of the link, not of the file it leads to, and the first folder now
  // beats ~/.docker/bin, where a docker file still lies.
  EXPECT_EQ(find_executable({"docker"}), root() + "/opt/homebrew/bin/docker");

  // The earlier name wins even from the last folder.
  file(home() + "/.kiri/bin/first");
  file(root() + "/opt/homebrew/bin/second");
  EXPECT_EQ(find_executable({"first", "second"}), home() + "/.kiri/bin/first");
}

TEST_F(CapabilitiesTest, WithoutTheAppTheDaemonProbesItsOwnHalf) {
  // A null document is what `build_capabilities` passes on when the app gave no usable reply.
  Json document = capabilities_from(Json());
  EXPECT_EQ(document.dump(),
            R"({"macApp":false,"monitors":null,"gameMode":null,"homeAssistant":null,)"
            R"("permissions":null,"terminal":{"backend":"shell","available":["shell"]},)"
            R"("developer":{"docker":false,"orbstack":false,"colima":false,"herd":false,)"
            R"("valet":false,"homebrew":false},"codingAgents":{"claudeCode":false}})");

  file(root() + "/Applications/Vaz.app/Contents/Helpers/Vaz Server.vaz/Contents/MacOS/vaz");
  file(root() + "/usr/bin/tmux");
  file(root() + "/usr/bin/brew");
  // A plain file where a folder would normally be: this probe takes any kind of entry. There is no
  // Herd.app in the tree, so this path alone makes "herd" true.
  file(home() + "/Library/Application Support/Herd");
  fs::create_directories(home() + "/.claude");
  // The same call as before now gives other results, because the probes look at the disk again
  // each time.
  document = capabilities_from(Json());
  EXPECT_EQ(document["terminal"].dump(), R"({"backend":"vaz","available":["vaz","tmux","shell"]})");
  EXPECT_EQ(document["developer"].dump(),
            R"({"docker":false,"orbstack":false,"colima":false,"herd":true,"valet":false,)"
            R"("homebrew":true})");
  EXPECT_EQ(document["codingAgents"]["claudeCode"], true);
}

TEST_F(CapabilitiesTest, CopiesTheAppsHalfAsItComes) {
  struct Case {
    const char* app;
    const char* expected_head;  // the document up to "developer"
  };
  // In turn: a terminal that is no object is probed here while monitors is still copied; a
  // terminal object is kept although the tree holds no tmux; an array counts as a reply but
  // supplies no members; null counts as no reply.
  for (auto [app, expected] : {
           Case{R"({"terminal":"vaz","monitors":2})",
                R"({"macApp":true,"monitors":2,"gameMode":null,"homeAssistant":null,)"
                R"("permissions":null,"terminal":{"backend":"shell","available":["shell"]})"},
           Case{R"({"monitors":1,"gameMode":true,"homeAssistant":false,)"
                R"("permissions":{"screenRecording":true,"accessibility":false},)"
                R"("terminal":{"backend":"tmux","available":["tmux","shell"]}})",
                R"({"macApp":true,"monitors":1,"gameMode":true,"homeAssistant":false,)"
                R"("permissions":{"screenRecording":true,"accessibility":false},)"
                R"("terminal":{"backend":"tmux","available":["tmux","shell"]})"},
           Case{"[1,2]",
                R"({"macApp":true,"monitors":null,"gameMode":null,"homeAssistant":null,)"
                R"("permissions":null,"terminal":{"backend":"shell","available":["shell"]})"},
           Case{"null",
                R"({"macApp":false,"monitors":null,"gameMode":null,"homeAssistant":null,)"
                R"("permissions":null,"terminal":{"backend":"shell","available":["shell"]})"},
       }) {
    // Only as many characters as the expected text has are compared, which leaves out the
    // developer and agent probes. A shorter document still fails, since `substr` then returns all
    // of it.
    std::string text = capabilities_from(Json::parse(app)).dump();
    EXPECT_EQ(text.substr(0, std::string(expected).size()), expected) << app;
  }
}

// The app's half through the app client, against a stand-in app.
class AppHalfTest : public CapabilitiesTest {
 protected:
  Json build() {
    app_link::AppLink app;
    app.access_code = kCode;
    app.client = app_link::AppClient(app_link::AppClient::Limits{15s, std::nullopt}, app_.port());
    boost::asio::io_context io;
    // This only queues the coroutine; it runs inside `io.run()`. Asking the future first would
    // block this thread for good, as nothing else drives the context. `run` returns once the work
    // is done, so `app`, held by reference, outlives the coroutine.
    auto document = boost::asio::co_spawn(io, build_capabilities(app), boost::asio::use_future);
    io.run();
    return document.get();
  }

  FakeApp app_{kCode, 0};
};

TEST_F(AppHalfTest, TakesOnlyATimelySuccessfulJsonReply) {
  FakeReply good;
  good.body = R"({"monitors":3})";
  app_.route("GET", "/internal/capabilities", good);
  Json document = build();
  EXPECT_EQ(document["macApp"], true);
  EXPECT_EQ(document["monitors"], 3);
  // An assertion that stops the test, because the next line reads element 0.
  ASSERT_EQ(app_.requests().size(), 1u);
  EXPECT_EQ(app_.requests()[0].header("x-access-code"), kCode);

  auto reply = [](int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    FakeReply made;
    made.status = status;
    made.body = std::move(body);
    made.delay = delay;
    return made;
  };
  // One reply for each way to fail: a status outside 2xx despite valid JSON, a body that does not
  // parse, and a good body held back 2500 ms, past the 2000 ms allowed for the head.
  for (const FakeReply& bad : {reply(403, R"({"error":"forbidden"})"), reply(200, "{not json"),
                               reply(200, R"({"monitors":3})", 2500ms)}) {
    app_.route("GET", "/internal/capabilities", bad);
    document = build();
    EXPECT_EQ(document["macApp"], false) << bad.body;
    // Null rather than 3 shows that neither the earlier good reply nor the late one got through.
    EXPECT_TRUE(document["monitors"].is_null());
  }
}

}  // namespace
}  // namespace tavlod::status
