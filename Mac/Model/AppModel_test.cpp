/*
 * Checks what the app model asks of its services and its daemon, and what it shows in return, with
 * recorders and a fake HTTP daemon in their place. A test sets the reply the fake will give,
 * triggers a refresh or an action, then spins until the callback or the expected state arrives.
 * The replies are shared between the test body and the fake's route handlers, so both sides take
 * one mutex. Models poll once an hour unless a test asks for less, which lets tests count requests
 * exactly. Stored settings and the log live in a temporary home, so a second model in the same
 * test sees what the first one left.
 */
#include "Mac/Model/AppModel.h"

#include <unistd.h>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "platform/defaults/defaults.h"
#include "tests/fake_app/fake_app.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Device = AppModel::Device;
using testing::countOf;
using testing::FakeReply;
using testing::FakeRequest;
using testing::RecordingServices;
using testing::spinFor;
using testing::spinUntil;

constexpr const char* kCode = "model-test-code";
// A status reply with this pid tells the model that the daemon already watches this process. Any
// other pid, or none, makes the model send a hello, so tests that don't want one put this in their
// replies.
const std::string kPid = std::to_string(::getpid());

FakeReply reply(int status, std::string body, std::string contentType = "application/json",
                std::chrono::milliseconds delay = 0ms) {
  FakeReply out;
  out.status = status;
  out.content_type = std::move(contentType);
  out.body = std::move(body);
  out.delay = delay;
  return out;
}

// A model driven by recorded services and a fake daemon on a free port.
class AppModelTest : public ::testing::Test {
 protected:
  // The status and action handlers read the members when a request comes in, so a reply set later
  // in a test applies from the next request on, without a new route.
  AppModelTest() {
    testing::ensureApplication();
    daemon_.route("GET", "/local/status", [this](const FakeRequest&) {
      std::lock_guard guard(mutex_);
      return reply(statusCode_, statusBody_);
    });
    daemon_.route("POST", "/local/app/hello", reply(200, "{}"));
    // Both actions answer with the same reply, so setActionReply serves switching and revoking
    // alike.
    for (const char* action : {"/local/device-shell", "/local/device-revoke"}) {
      daemon_.route("POST", action, [this](const FakeRequest&) {
        std::lock_guard guard(mutex_);
        return actionReply_;
      });
    }
  }

  // Models made in one test share the services, the client and the stored settings, which is how
  // tests imitate a later launch. The short restart delay keeps the poll after a restart within a
  // test's patience.
  std::unique_ptr<AppModel> makeModel(std::chrono::milliseconds interval = 1h) {
    AppModel::Options options;
    options.services = services_;
    options.daemon = &client_;
    options.refreshInterval = interval;
    options.restartPollDelay = 20ms;
    return std::make_unique<AppModel>(options);
  }
  // A model whose first refresh pass has ended.
  std::unique_ptr<AppModel> startedModel() {
    // A request alone would not do: the fake records it before the model has applied the reply.
    // Where a test starts several models, the count also includes earlier ones, and it is the new
    // model's running() that proves its pass.
    auto model = makeModel();
    EXPECT_TRUE(
        spinUntil([&] { return requestsTo("/local/status") >= 1 && model->server().running(); }));
    return model;
  }

  // Body and code change under one lock, so a poll never gets the new body with the old code.
  void setStatus(std::string body, int code = 200) {
    std::lock_guard guard(mutex_);
    statusBody_ = std::move(body);
    statusCode_ = code;
  }
  void setActionReply(FakeReply reply) {
    std::lock_guard guard(mutex_);
    actionReply_ = std::move(reply);
  }
  // Waits for the pass to end, so the caller can check the model's state straight away. A hello
  // that the pass gives rise to is not waited for.
  void refresh(AppModel& model) {
    bool finished = false;
    model.server().refresh([&] { finished = true; });
    ASSERT_TRUE(spinUntil([&] { return finished; }));
  }
  // Keeps the order in which the fake recorded the requests, so back() is the latest one, also
  // when earlier cases of the same test used the path.
  std::vector<FakeRequest> requestsFor(const std::string& path) const {
    std::vector<FakeRequest> out;
    for (auto& request : daemon_.requests()) {
      if (request.path == path) out.push_back(request);
    }
    return out;
  }
  std::size_t requestsTo(const std::string& path) const { return requestsFor(path).size(); }

  // The order of these members counts: the client takes its port from the fake, so the fake must
  // be constructed first. Port 0 lets the system choose, and port() tells the result.
  testing::TempHome home_;
  testing::FakeApp daemon_{kCode, 0};
  DaemonClient client_{{daemon_.port(), [] { return std::string(kCode); }}};
  std::shared_ptr<RecordingServices> services_ = std::make_shared<RecordingServices>();
  std::mutex mutex_;
  // The default reply describes a healthy daemon that watches this process and has no devices, so
  // a model started on it runs and sends no hello.
  std::string statusBody_ = R"({"version":"1.0","appPid":)" + kPid + R"(,"devices":[]})";
  int statusCode_ = 200;
  FakeReply actionReply_ = reply(200, "{}");
};

// The half second checks that fractions survive parsing. It is exact in binary, so comparing with
// kitchen() for equality is sound.
const std::string kKitchen =
    R"({"id":"d1","name":"Kitchen iPad","kind":"ipad","lastSeen":1700000000.5,"shell":false})";
const std::string kKitchenOn =
    R"({"id":"d1","name":"Kitchen iPad","kind":"ipad","lastSeen":1700000000.5,"shell":true})";

// A status reply that names this process and lists `devices`.
std::string statusListing(const std::string& devices) {
  // No version is given, so a model that reads this shows an empty one. The devices go in as raw
  // JSON, without their own brackets.
  return R"({"appPid":)" + kPid + R"(,"devices":[)" + devices + "]}";
}

// What the model should make of kKitchen, or of kKitchenOn when `shell` is true.
Device kitchen(bool shell = false) {
  return Device{"d1", "Kitchen iPad", AppModel::Date(std::chrono::duration<double>(1700000000.5)),
                shell, "ipad"};
}

TEST_F(AppModelTest, StartsItsServicesInOrderThenPollsTheDaemon) {
  auto model = makeModel();
  // The constructor makes these calls before it returns, since nothing has spun yet. The login
  // item comes last and belongs to a first launch: the fresh home holds no record of an earlier
  // offer.
  EXPECT_EQ(services_->calls,
            (std::vector<std::string>{"stream", "local API", "displays", "home assistant",
                                      "monitors", "terminal", "ensure", "login item on"}));
  EXPECT_TRUE(platform::Defaults::standard().boolValue("loginItemOffered"));
  EXPECT_TRUE(model->general().launchAtLogin());
  // The first poll's reply can't have been applied before the test spins, so a new model starts as
  // not running.
  EXPECT_FALSE(model->server().running());

  ASSERT_TRUE(spinUntil([&] { return model->server().running(); }));
  auto status = requestsFor("/local/status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].method, "GET");
  EXPECT_EQ(status[0].header("X-Access-Code"), kCode);
  EXPECT_EQ(model->server().version(), "1.0");
}

TEST_F(AppModelTest, ASecondCopyMigratesAndStartsNothing) {
  // Migration has to find a folder to work on. The new folder must exist afterwards, even though
  // this copy goes on to quit.
  std::filesystem::create_directories(home_.path() + "/Library/Application Support/Quorvant");
  services_->other = "/Applications/Tavlo.app";

  // At 10 ms a refresh loop would poll some thirty times in the 300 ms below, so an empty request
  // list shows that no loop was started.
  auto model = makeModel(10ms);
  const std::string quits =
      "  another Tavlo is running (/Applications/Tavlo.app); this copy quits\n";
  ASSERT_TRUE(spinUntil([&] { return countOf(home_.logText(), quits) >= 1; }));
  // Then some refresh periods more, in which nothing else may happen.
  spinFor(300ms);

  EXPECT_EQ(countOf(home_.logText(), quits), 1);
  EXPECT_TRUE(std::filesystem::exists(home_.path() + "/Library/Application Support/Tavlo"));
  EXPECT_TRUE(services_->calls.empty());
  EXPECT_TRUE(daemon_.requests().empty());
  // The offer must stay open: a copy that quits has not made it, and recording it would take it
  // from the copy that stays.
  EXPECT_FALSE(platform::Defaults::standard().boolValue("loginItemOffered"));
}

// The cases run in order on one model and build on each other. The second and third expect version
// "2.0" and the kitchen iPad because the first put them there and an unusable reply leaves them
// alone; moving a case changes what the next ones should see.
TEST_F(AppModelTest, ReadsTheDaemonsStatusReply) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool running;
    std::string version;
    std::vector<Device> devices;
    bool hello;
  };
  // What remains of a device when its fields are missing or of the wrong type: a default name, the
  // zero date, the shell off and no kind.
  Device bare{"d2", "iPhone", AppModel::Date(), false, std::nullopt};
  // Any JSON object counts as a running daemon, even with status 500. One bad entry empties the
  // whole device list rather than being skipped. The pid plus 2^32 has the same low 32 bits as the
  // real pid, so a comparison after narrowing to 32 bits would wrongly match and send no hello.
  std::vector<Case> cases = {
      {"complete",
       200,
       R"({"version":"2.0","appPid":)" + kPid + R"(,"devices":[)" + kKitchen + "]}",
       true,
       "2.0",
       {kitchen()},
       false},
      {"not an object keeps the last devices", 200, "[]", false, "2.0", {kitchen()}, false},
      {"not JSON", 200, "<html>", false, "2.0", {kitchen()}, false},
      {"fields absent or of another type",
       200,
       R"({"version":2,"devices":[{"id":"d2","shell":"yes","kind":null,"lastSeen":"x"}]})",
       true,
       "",
       {bare},
       true},
      {"appPid null",
       200,
       R"({"version":"2.0","appPid":null,"devices":[]})",
       true,
       "2.0",
       {},
       true},
      {"another appPid",
       200,
       R"({"appPid":)" + std::to_string(::getpid() + 1) + "}",
       true,
       "",
       {},
       true},
      {"appPid beyond 32 bits",
       200,
       R"({"appPid":)" + std::to_string(int64_t(::getpid()) + (int64_t(1) << 32)) + "}",
       true,
       "",
       {},
       true},
      {"appPid as text", 200, R"({"appPid":")" + kPid + R"("})", true, "", {}, true},
      {"a device that is not an object",
       200,
       R"({"appPid":)" + kPid + R"(,"devices":[)" + kKitchen + ",5]}",
       true,
       "",
       {},
       false},
      {"any status with an object",
       500,
       R"({"error":"broken","appPid":)" + kPid + "}",
       true,
       "",
       {},
       false},
  };
  auto model = startedModel();
  std::size_t hellos = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setStatus(c.body, c.status);
    refresh(*model);
    EXPECT_EQ(model->server().running(), c.running);
    EXPECT_EQ(model->server().version(), c.version);
    EXPECT_EQ(model->devices().list(), c.devices);
    // The hello goes out apart from the refresh. Waiting for it here ties it to its case, before
    // the next reply is set.
    if (c.hello) {
      ++hellos;
      EXPECT_TRUE(spinUntil([&] { return requestsTo("/local/app/hello") == hellos; }));
    }
  }
  // Gives a hello that should not have been sent time to arrive. Five cases expect one, so a sixth
  // request fails the count below.
  spinFor(200ms);
  auto hello = requestsFor("/local/app/hello");
  ASSERT_EQ(hello.size(), hellos);
  EXPECT_EQ(json::parse(hello[0].body), json({{"pid", ::getpid()}, {"paused", false}}));
  // The client leaves the header out when a request has no content type, as the hello's has none,
  // although its body is JSON.
  EXPECT_EQ(hello[0].header("content-type"), std::nullopt);
  EXPECT_EQ(hello[0].header("X-Access-Code"), kCode);
}

TEST_F(AppModelTest, TellsTheDaemonOfThePauseAtOnceAndAgainWhileItHoldsAnother) {
  auto model = startedModel();
  auto hellos = [&] { return requestsFor("/local/app/hello"); };
  // Comparing the dumped text keeps a missing value apart from false: without the key this gives
  // "null".
  auto pausedIn = [](const FakeRequest& request) {
    return json::parse(request.body, nullptr, false).value("paused", json()).dump();
  };
  ASSERT_TRUE(hellos().empty()) << "the daemon watches this process and says nothing of a pause";

  model->general().setPaused(true);
  ASSERT_TRUE(spinUntil([&] { return hellos().size() == 1; }));
  EXPECT_EQ(pausedIn(hellos()[0]), "true");

  // A daemon that holds another value (it missed the hello) hears it again on the next poll.
  setStatus(R"({"appPid":)" + kPid + R"(,"paused":false})");
  refresh(*model);
  ASSERT_TRUE(spinUntil([&] { return hellos().size() == 2; }));
  EXPECT_EQ(pausedIn(hellos()[1]), "true");

  // Once it agrees, the next hello is the one of the next change.
  setStatus(R"({"appPid":)" + kPid + R"(,"paused":true})");
  refresh(*model);
  model->general().setPaused(false);
  // Waiting for at least three and then requiring exactly three catches a surplus hello: had the
  // agreeing poll sent one, this change would bring the count to four.
  ASSERT_TRUE(spinUntil([&] { return hellos().size() >= 3; }));
  auto all = hellos();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(pausedIn(all[2]), "false");
}

TEST_F(AppModelTest, ObserversHearOnlyOfChanges) {
  auto model = startedModel();
  int devicesChanged = 0, versionChanged = 0, pausedChanged = 0;
  QObject::connect(&model->devices(), &DevicesModel::listChanged, [&] { ++devicesChanged; });
  QObject::connect(&model->server(), &ServerModel::versionChanged, [&] { ++versionChanged; });
  QObject::connect(&model->general(), &GeneralModel::pausedChanged, [&] { ++pausedChanged; });

  setStatus(R"({"version":"1.1","appPid":)" + kPid + R"(,"devices":[)" + kKitchen + "]}");
  refresh(*model);
  // The second pass reads the same reply, so it must not signal again. The first one changed both
  // the version, from 1.0 to 1.1, and the list, from none to one.
  refresh(*model);
  EXPECT_EQ(devicesChanged, 1);
  EXPECT_EQ(versionChanged, 1);

  services_->calls.clear();
  // Repeating the value raises no second signal, but the services are still told each time. That
  // is why the calls below come in two equal pairs while the counter stays at one.
  model->general().setPaused(true);
  model->general().setPaused(true);
  EXPECT_EQ(pausedChanged, 1);
  EXPECT_EQ(services_->calls,
            (std::vector<std::string>{"access code", "pause", "access code", "pause"}));
  model->general().setPaused(false);
  EXPECT_EQ(services_->calls.back(), "resume");
  EXPECT_EQ(pausedChanged, 2);
}

TEST_F(AppModelTest, PausedPersistsAcrossLaunches) {
  // This model is gone at the end of the statement, so the pause can reach the next one through
  // the stored setting and not through memory.
  makeModel()->general().setPaused(true);
  EXPECT_TRUE(platform::Defaults::standard().boolValue("paused"));

  services_->calls.clear();
  auto next = makeModel();
  EXPECT_TRUE(next->general().paused());
  // The stream and terminal servers are started as paused instead of being paused afterwards. No
  // login item call follows, because the first model already made the offer.
  EXPECT_EQ(services_->calls,
            (std::vector<std::string>{"stream paused", "local API", "displays", "home assistant",
                                      "monitors", "terminal paused", "ensure"}));
}

TEST_F(AppModelTest, AFailedSwitchFlipsBackAndSaysWhy) {
  struct Case {
    const char* name;
    FakeReply reply;
    bool on;
    std::string error;
  };
  // The daemon's text is used when "error" is a string. Otherwise the message falls back to the
  // HTTP status, as in "error 500" for a body that isn't JSON.
  std::vector<Case> cases = {
      {"daemon's error", reply(404, R"({"error":"no such device"})"), true,
       "Couldn't turn Terminal & Files on for Kitchen iPad: no such device"},
      {"body not JSON", reply(500, "oops", "text/plain"), true,
       "Couldn't turn Terminal & Files on for Kitchen iPad: error 500"},
      {"error not a string", reply(400, R"({"error":7})"), false,
       "Couldn't turn Terminal & Files off for Kitchen iPad: error 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The daemon lists the opposite of what the case asks for, and goes on doing so, so flipping
    // back and polling again lead to the same value.
    setStatus(statusListing(c.on ? kKitchen : kKitchenOn));
    auto model = startedModel();
    setActionReply(c.reply);
    bool finished = false;
    model->devices().setShell(model->devices().list()[0], c.on, [&] { finished = true; });
    // Nothing has spun since the call, so the switch shows its new value and the device is busy
    // before the daemon has answered.
    EXPECT_EQ(model->devices().list()[0].shell, c.on);
    EXPECT_EQ(model->devices().busy(), std::set<std::string>{"d1"});

    ASSERT_TRUE(spinUntil([&] { return finished; }));
    EXPECT_EQ(model->devices().list()[0].shell, !c.on);
    EXPECT_EQ(model->devices().error(), c.error);
    EXPECT_TRUE(model->devices().busy().empty());
    // The fake keeps the requests of earlier cases too, so this case's request is the last.
    auto sent = requestsFor("/local/device-shell").back();
    EXPECT_EQ(json::parse(sent.body), json({{"id", "d1"}, {"on", c.on}}));
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.header("X-Access-Code"), kCode);
  }
}

TEST_F(AppModelTest, ASwitchThatWorksClearsTheLastErrorAndPollsAgain) {
  setStatus(statusListing(kKitchen));
  auto model = startedModel();
  setActionReply(reply(404, R"({"error":"no such device"})"));
  bool finished = false;
  model->devices().setShell(kitchen(), true, [&] { finished = true; });
  ASSERT_TRUE(spinUntil([&] { return finished; }));
  ASSERT_TRUE(model->devices().error());

  setActionReply(reply(200, "{}"));
  // Set before the action, because the poll that follows a successful switch takes its list from
  // here. With the old listing it would turn the switch off again.
  setStatus(statusListing(kKitchenOn));
  // Taken before the action so that its own poll can be counted. The callback comes after that
  // poll, so the total is already one higher when the wait ends.
  auto polls = requestsTo("/local/status");
  finished = false;
  model->devices().setShell(kitchen(), true, [&] { finished = true; });
  ASSERT_TRUE(spinUntil([&] { return finished; }));
  EXPECT_EQ(model->devices().error(), std::nullopt);
  EXPECT_EQ(model->devices().list(), std::vector<Device>{kitchen(true)});
  EXPECT_EQ(requestsTo("/local/status"), polls + 1);
}

TEST_F(AppModelTest, RevokingTreatsAnUnknownDeviceAsRevoked) {
  struct Case {
    const char* name;
    FakeReply reply;
    bool removed;
    std::optional<std::string> error;
  };
  // "No such device" means the goal is reached: the device goes from the list and no error is
  // shown. Other failures keep it and say why.
  std::vector<Case> cases = {
      {"revoked", reply(200, "{}"), true, std::nullopt},
      {"already gone", reply(404, R"({"error":"no such device"})"), true, std::nullopt},
      {"refused", reply(500, R"({"error":"disk full"})"), false,
       "Couldn't revoke Kitchen iPad: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setStatus(statusListing(kKitchen));
    auto model = startedModel();
    // The daemon's list is not read again until the poll that follows the action.
    setStatus("down", 503);
    setActionReply(c.reply);
    // Records the list's length at each change signal, which shows whether the revoke itself
    // removed the device.
    std::vector<std::size_t> sizes;
    QObject::connect(&model->devices(), &DevicesModel::listChanged,
                     [&] { sizes.push_back(model->devices().list().size()); });
    bool finished = false;
    model->devices().revoke(kitchen(), [&] { finished = true; });
    ASSERT_TRUE(spinUntil([&] { return finished; }));
    EXPECT_EQ(model->devices().error(), c.error);
    // The first change is the one that counts. Without any signal the list still holds its one
    // device, so a refused revoke yields 1 and a successful one 0.
    EXPECT_EQ(sizes.empty() ? 1u : sizes.front(), c.removed ? 0u : 1u);
    EXPECT_EQ(json::parse(requestsFor("/local/device-revoke").back().body), json({{"id", "d1"}}));
  }
}

TEST_F(AppModelTest, WithTheDaemonDownActionsSayTheServerIsNotRunning) {
  // Nothing listens on the daemon's port in this test's network namespace.
  DaemonClient nowhere({loopback::kDaemonPort, [] { return std::string(kCode); }});
  AppModel::Options options;
  options.services = services_;
  options.daemon = &nowhere;
  options.refreshInterval = 1h;
  // Must be set before the model exists, since its first refresh already asks for it.
  services_->problem = "tavlod exited with status 1: port 8777 is in use";
  AppModel model(options);
  // The first refresh finds nothing listening and takes the problem from the service manager.
  ASSERT_TRUE(spinUntil([&] { return !model.server().problem().empty(); }));
  EXPECT_FALSE(model.server().running());
  // The reason its manager and its log give is shown with it.
  EXPECT_EQ(model.server().problem(), "tavlod exited with status 1: port 8777 is in use");

  bool finished = false;
  model.devices().revoke(kitchen(), [&] { finished = true; });
  ASSERT_TRUE(spinUntil([&] { return finished; }));
  // The client reports a failed connection as "could not connect: ..."; the user gets this plainer
  // sentence in its place.
  EXPECT_EQ(model.devices().error(), "Couldn't revoke Kitchen iPad: the server isn't running");
  finished = false;
  model.devices().setShell(kitchen(), true, [&] { finished = true; });
  ASSERT_TRUE(spinUntil([&] { return finished; }));
  EXPECT_EQ(model.devices().error(),
            "Couldn't turn Terminal & Files on for Kitchen iPad: the server isn't running");
}

// Each step from the lost server on leaves the earlier states in force and adds one that outranks
// them. From highest to lowest: screen viewed, terminal open, paused, server not running. With
// none of these, a paired device decides between idle and waiting.
TEST_F(AppModelTest, TheMenuBarShowsTheFirstStateThatHolds) {
  auto model = startedModel();
  auto show = [&] { return model->menuBarImage() + " | " + model->menuBarDescription(); };
  EXPECT_EQ(show(), "MenuBarWaiting | Tavlo: no iPhone paired yet");

  setStatus(statusListing(kKitchen));
  refresh(*model);
  EXPECT_EQ(show(), "MenuBarReady | Tavlo: idle");

  // This is not JSON, so the server counts as stopped while the device stays listed. The
  // description must then come from the server's state and not from the list.
  setStatus("down");
  refresh(*model);
  EXPECT_EQ(model->devices().list().size(), 1u);
  EXPECT_EQ(show(), "MenuBarWaiting | Tavlo: server not running");

  model->general().setPaused(true);
  EXPECT_EQ(show(), "MenuBarPaused | Tavlo: remote access paused");

  // The callback only hands the number over; the model shows it once its own thread gets to run,
  // hence the wait.
  services_->onChange(1);
  ASSERT_TRUE(spinUntil([&] { return model->terminals() == 1; }));
  EXPECT_EQ(show(), "MenuBarInUse | Tavlo: an iPhone has a terminal open");

  StreamStatus viewing;
  viewing.viewing = true;
  viewing.target = "the screen";
  // Status callbacks may come from any thread, so this one does. The join makes sure that the call
  // has returned before the test waits for its effect.
  std::thread([&] { services_->onStatus(viewing); }).join();
  ASSERT_TRUE(spinUntil([&] { return model->stream().viewing; }));
  EXPECT_EQ(show(), "MenuBarInUse | Tavlo: your screen is being viewed");
}

TEST_F(AppModelTest, DeviceSymbols) {
  struct Case {
    std::optional<std::string> kind;
    const char* name;
    const char* symbol;
  };
  // A given kind decides alone and must match exactly: "iPad" gives the phone symbol even for a
  // device named Kitchen iPad. The name is searched, ignoring case, when there is no kind.
  // Whatever is not recognised gets the phone symbol.
  for (const auto& c :
       {Case{std::nullopt, "Kitchen ipad", "ipad"}, Case{std::nullopt, "KITCHEN IPAD", "ipad"},
        Case{std::nullopt, "Anna's phone", "iphone"}, Case{"ipad", "x", "ipad"},
        Case{"iPad", "Kitchen iPad", "iphone"}, Case{"duo", "x", "iphone.duo"},
        Case{"watch", "x", "iphone"}}) {
    Device device{"d", c.name, {}, false, c.kind};
    EXPECT_EQ(device.symbol(), c.symbol) << c.name << " " << c.kind.value_or("-");
  }
}

TEST_F(AppModelTest, OpenAtLoginIsOfferedOnceAndFailuresAreShown) {
  // Set before the model is made, because the offer is part of its construction and has to fail
  // there.
  services_->loginFailure = "not allowed";
  auto first = makeModel();
  EXPECT_FALSE(first->general().launchAtLogin());
  EXPECT_EQ(first->general().launchAtLoginError(), "Couldn't turn on Open at login: not allowed");
  EXPECT_EQ(countOf(home_.logText(), "  launch at login: not allowed\n"), 1);

  // From here on the service accepts the change. A success must also clear the message of the
  // earlier failure.
  services_->loginFailure.reset();
  first->general().setLaunchAtLogin(true);
  EXPECT_TRUE(first->general().launchAtLogin());
  EXPECT_EQ(first->general().launchAtLoginError(), std::nullopt);
  first->general().setLaunchAtLogin(false);
  EXPECT_FALSE(first->general().launchAtLogin());

  services_->calls.clear();
  auto later = makeModel();
  EXPECT_FALSE(later->general().launchAtLogin());
  // The first launch used up the offer although it failed, and the user has since turned the item
  // off. A new launch must respect that and not turn it on.
  EXPECT_EQ(std::count(services_->calls.begin(), services_->calls.end(), "login item on"), 0);
}

TEST_F(AppModelTest, TheRefreshLoopKeepsPollingAndFollowsThePermissions) {
  auto model = makeModel(20ms);
  // One request could be the poll at start; three show that the loop sets itself up again after
  // each pass.
  ASSERT_TRUE(spinUntil([&] { return requestsTo("/local/status") >= 3; }));
  EXPECT_TRUE(model->permissions().screenRecording());

  // The recorder changes without telling the model, as when the user edits the system's settings.
  // A later pass has to notice.
  services_->screen = false;
  services_->disk = true;
  services_->loginItem = false;
  ASSERT_TRUE(spinUntil([&] { return !model->permissions().screenRecording(); }));
  ASSERT_TRUE(spinUntil(
      [&] { return model->permissions().fullDiskAccess() && !model->general().launchAtLogin(); }));
}

TEST_F(AppModelTest, RestartingTheServerPollsAgainSoonAfter) {
  auto model = startedModel();
  // The regular interval is an hour, so one more poll can come from nothing but the restart and
  // its 20 ms delay.
  auto polls = requestsTo("/local/status");
  model->server().restart();
  EXPECT_EQ(services_->calls.back(), "restart");
  ASSERT_TRUE(spinUntil([&] { return requestsTo("/local/status") == polls + 1; }));
}

// The goodbye marks this process as leaving for as long as it lives, and hellos are dropped from
// then on. Tests that expect a hello must run before this one.
TEST_F(AppModelTest, GoodbyeWaitsForTheDaemonAtMostOneSecond) {
  AppWatch::post(client_, "goodbye", /*wait=*/true);
  // No spinning is needed: with `wait` set, the call blocks until the reply is in, so the fake has
  // already recorded the request.
  auto goodbye = requestsFor("/local/app/goodbye");
  ASSERT_EQ(goodbye.size(), 1u);
  EXPECT_EQ(goodbye[0].method, "POST");
  EXPECT_EQ(json::parse(goodbye[0].body), json({{"pid", ::getpid()}}));
  EXPECT_EQ(goodbye[0].header("content-type"), std::nullopt);

  // The stand-in counts a reply once it has written it, which may be just after the app read it.
  ASSERT_TRUE(
      testing::eventually([&] { return daemon_.replies_finished() == daemon_.requests().size(); }));
  daemon_.route("POST", "/local/app/goodbye", reply(200, "{}", "application/json", 4s));
  // Taken once earlier replies have settled. An unchanged count after the next goodbye then proves
  // that the call returned while the four-second reply was still pending.
  auto finished = daemon_.replies_finished();
  AppWatch::post(client_, "goodbye", /*wait=*/true);
  // The wait ended long before the slow reply could.
  EXPECT_EQ(daemon_.replies_finished(), finished);
}

}  // namespace
}  // namespace tavlo
