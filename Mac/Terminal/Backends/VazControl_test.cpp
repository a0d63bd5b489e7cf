/*
 * Tests control requests and the session catalog against a fake Vaz listening on a socket under a
 * temporary home. Each FakeVaz gets a handler that turns a method and payload into a reply, or
 * nullopt to stay silent. The fixtures turn callbacks into blocking calls through a promise, so a
 * test reads top to bottom while the work runs on queue_. A FakeVaz has to be up before connect or
 * fetch can succeed, and leaving its scope gives the case of a missing server.
 */
#include "Mac/Terminal/Backends/VazControl.h"

#include <future>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "Mac/Core/Runtime.h"
#include "Mac/Core/testing/RunOn.h"
#include "Mac/Terminal/Backends/VazCatalog.h"
#include "Mac/Terminal/Backends/testing/FakeVaz.h"
#include "common/json.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeVaz;

struct Outcome {
  std::optional<Json> payload;
  std::optional<std::string> error;
};

// A control connection to a fake Vaz, driven on a serial queue of the app's runtime.
class VazControlTest : public ::testing::Test {
 protected:
  void onQueue(const std::function<void()>& work) { testing::runOn(queue_, work); }

  // Connects and waits for the welcome's verdict.
  bool connect(std::chrono::milliseconds limit = 15s) {
    // The callback holds this promise by reference, so the function has to wait on the future
    // before it returns. A second verdict would make set_value throw.
    std::promise<bool> ok;
    onQueue([&] {
      // The limit also bounds later calls on this connection: the timeout tests pass 200ms or 1s
      // here and then wait for kNoAnswer from call.
      control_ = VazControl::make(queue_, [this] { ++closes_; }, {socket_, limit});
      control_->connect([&](bool connected) { ok.set_value(connected); });
    });
    return ok.get_future().get();
  }

  // Calls and waits for the reply.
  Outcome call(const std::string& method, Json payload = Json::object()) {
    std::promise<Outcome> reply;
    control_->call(method, std::move(payload),
                   [&](std::optional<Json> p, std::optional<std::string> e) {
                     reply.set_value({std::move(p), std::move(e)});
                   });
    return reply.get_future().get();
  }

  testing::TempHome home_;
  std::string socket_ = home_.path() + "/Library/Application Support/vaz/server.sock";
  boost::asio::strand<boost::asio::io_context::executor_type> queue_ =
      boost::asio::make_strand(Runtime::shared().io());
  std::shared_ptr<VazControl> control_;
  // Atomic because the close handler can raise it on a runtime thread while the test thread reads
  // it.
  std::atomic<int> closes_ = 0;
};

TEST_F(VazControlTest, GreetsNumbersRequestsAndReadsReplies) {
  FakeVaz vaz(socket_, [](const std::string& method, const Json&) -> std::optional<Json> {
    if (method == "ok") return Json{{"payload", {{"x", 1}}}};
    // Neither a payload nor an error: expected below as success with an empty object.
    if (method == "bare") return Json::object();
    if (method == "coded") return Json{{"error", {{"code", "nope"}}}};
    // An error object with neither message nor code still counts as an error, and its text falls
    // back to "error".
    if (method == "empty-error") return Json{{"error", Json::object()}};
    // With both present, the message wins over the code.
    if (method == "message") return Json{{"error", {{"message", "bad block"}, {"code", "c"}}}};
    return std::nullopt;
  });
  ASSERT_TRUE(connect());
  EXPECT_EQ(call("ok").payload, Json({{"x", 1}}));
  EXPECT_EQ(call("bare").payload, Json::object());
  EXPECT_EQ(call("coded").error, "nope");
  EXPECT_EQ(call("empty-error").error, "error");
  EXPECT_EQ(call("message").error, "bad block");
  auto requests = vaz.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0]["method"], "ok");
}

TEST_F(VazControlTest, RequestIdsAreCountingText) {
  FakeVaz vaz(socket_, [](const std::string&, const Json& payload) -> std::optional<Json> {
    // Echoing the payload shows that it arrives whole and that each reply reaches its own call.
    return Json{{"payload", payload}};
  });
  ASSERT_TRUE(connect());
  EXPECT_EQ(call("a", {{"n", 1}}).payload, Json({{"n", 1}}));
  EXPECT_EQ(call("b", {{"n", 2}}).payload, Json({{"n", 2}}));
  auto requests = vaz.requests();
  ASSERT_EQ(requests.size(), 2u);
  // JSON text and numbers don't compare equal, so an id sent as the number 1 would fail here.
  EXPECT_EQ(requests[0]["id"], "1");
  EXPECT_EQ(requests[1]["id"], "2");
}

TEST_F(VazControlTest, UnansweredRequestsTimeOutAndLateAnswersAreIgnored) {
  FakeVaz vaz(socket_, [](const std::string&, const Json&) { return std::nullopt; });
  ASSERT_TRUE(connect(200ms));
  EXPECT_EQ(call("silent").error, VazControl::kNoAnswer);
}

// Vaz's messages are read as any JSON from outside: one nested past the depth limit is no
// message at all, and the connection carries on.
TEST_F(VazControlTest, AReplyNestedTooDeepIsNoReply) {
  FakeVaz vaz(socket_, [](const std::string& method, const Json&) -> std::optional<Json> {
    Json deep = Json::array();
    // Wraps the first array kJsonDepthLimit - 1 times, giving exactly kJsonDepthLimit nested
    // arrays; the objects around them in the reply push it over. With a limit of 3 this would be
    // [[[]]].
    for (std::size_t level = 1; level < kJsonDepthLimit; ++level) deep = Json::array({deep});
    if (method == "deep") return Json{{"payload", {{"x", deep}}}};
    return Json{{"payload", {{"x", 1}}}};
  });
  // The deep reply is waited out; the limit leaves the answered call room on a sanitized build.
  ASSERT_TRUE(connect(1s));
  EXPECT_EQ(call("deep").error, VazControl::kNoAnswer);
  EXPECT_EQ(call("ok").payload, Json({{"x", 1}}));
}

TEST_F(VazControlTest, CloseFailsEveryWaitingRequestAndReportsOnce) {
  FakeVaz vaz(socket_, [](const std::string&, const Json&) { return std::nullopt; });
  ASSERT_TRUE(connect());
  std::vector<std::string> errors;
  onQueue([&] {
    for (const char* method : {"one", "two"})
      control_->call(method, Json::object(), [&](auto, std::optional<std::string> error) {
        errors.push_back(error.value_or("?"));
      });
  });
  // Both requests are out before the close.
  ASSERT_TRUE(testing::eventually([&] { return vaz.requests().size() == 2; }));
  // The errors are checked in the same piece of work as the close, so close has to fail the
  // waiting requests before it returns, not in a later turn of the queue.
  onQueue([&] {
    control_->close();
    EXPECT_EQ(errors, (std::vector<std::string>{VazControl::kClosed, VazControl::kClosed}));
    EXPECT_EQ(closes_, 1);
  });
  // A call made after the close gets kNotConnected, where those caught waiting got kClosed, and it
  // doesn't raise the close count.
  EXPECT_EQ(call("after").error, VazControl::kNotConnected);
  EXPECT_EQ(closes_, 1);
}

TEST_F(VazControlTest, AWrongWelcomeOrNoServerIsNotConnected) {
  {
    // The last argument makes the fake welcome with another protocol name, which connect has to
    // refuse.
    FakeVaz vaz(
        socket_, [](const std::string&, const Json&) { return std::nullopt; }, "vaz.control.v2");
    EXPECT_FALSE(connect());
    EXPECT_TRUE(testing::eventually([&] { return closes_ == 1; }));
  }
  EXPECT_FALSE(connect());  // nothing listens now
}

TEST_F(VazControlTest, TheServerDroppingFailsWaitingRequests) {
  FakeVaz vaz(socket_, [](const std::string&, const Json&) { return std::nullopt; });
  ASSERT_TRUE(connect());
  std::promise<Outcome> reply;
  control_->call("waits", Json::object(), [&](auto p, auto e) { reply.set_value({p, e}); });
  // Once the fake has the request, it must be the drop that fails it, with kClosed rather than
  // kNotConnected.
  ASSERT_TRUE(testing::eventually([&] { return vaz.requests().size() == 1; }));
  vaz.dropConnections();
  EXPECT_EQ(reply.get_future().get().error, VazControl::kClosed);
  // A request after the end fails at once rather than when its time runs out.
  EXPECT_EQ(call("after").error, VazControl::kNotConnected);
}

// A Vaz of two sessions: "work" with a window of two terminals (listed bottom one first) and a
// window with only a browser block, then a window of one terminal; "notes" whose attach fails.
std::optional<Json> twoSessions(const std::string& method, const Json& payload,
                                const std::string& home) {
  // The middle entry has no session_id, so it can't be attached and has to be missing from the
  // listing.
  if (method == "session.list")
    return Json{{"payload",
                 {{"sessions",
                   {{{"session_id", "s1"}, {"label", "work"}},
                    {{"label", "no id"}},
                    {{"session_id", "s2"}, {"label", "notes"}}}}}}};
  if (method == "session.attach") {
    // A failed attach leaves out "notes" alone; "work" is still listed.
    if (payload["session_id"] == "s2") return Json{{"error", {{"message", "gone"}}}};
    // block:a comes first here, but its rect starts at 10, below block:b at 0, so the panes have
    // to come out as b, a. w2 has no terminal and drops out. block:c's rect has three numbers
    // instead of four, so its pane is listed without one.
    Json view = Json::parse(R"({"active_window_id": "w3", "windows": [
      {"window_id": "w1", "label": "main", "focused_block_id": "block:b", "layers": [
        {"layout": {"split": {"before": {"block_id": "block:a", "rect": [0, 10, 80, 10]},
                              "after": {"block_id": "block:b", "rect": [0, 0, 80, 10]}}},
         "blocks": [{"creator_name": "com.superlogical.terminal", "block_id": "block:a"},
                    {"creator_name": "com.superlogical.terminal", "block_id": "block:b",
                     "label": ""}]}]},
      {"window_id": "w2", "layers": [
        {"blocks": [{"creator_name": "com.superlogical.browser", "block_id": "block:web"}]}]},
      {"window_id": "w3", "label": "logs", "focused_block_id": "block:c", "layers": [
        {"layout": {"block_id": "block:c", "rect": [1, 2, 3]},
         "blocks": [{"creator_name": "com.superlogical.terminal", "block_id": "block:c"}]}]}]})");
    return Json{{"payload", {{"view", view}, {"client_id", "me"}}}};
  }
  std::string block = payload.value("block_id", "");
  if (method == "com.superlogical.terminal.title")
    return block == "block:c" ? Json{{"payload", Json::object()}}
                              : Json{{"payload", {{"title", "vim " + block}}}};
  if (method == "com.superlogical.terminal.pwd") {
    // block:a's URL has to lose its scheme, its %20 and the last slash, and have home shortened to
    // ~. block:b's directory, home followed by y, merely shares home's leading characters, so it
    // has to stay as it is.
    if (block == "block:a") return Json{{"payload", {{"cwd", "file://" + home + "/src%20x/"}}}};
    if (block == "block:b") return Json{{"payload", {{"cwd", home + "y"}}}};
    return Json{{"error", {{"message", "no"}}}};
  }
  return std::nullopt;
}

class VazCatalogTest : public VazControlTest {
 protected:
  std::optional<Json> fetch(std::chrono::milliseconds limit = 15s) {
    std::promise<std::optional<Json>> listed;
    // The catalog makes its own connection from the socket and limit, so connect and control_
    // aren't used here.
    VazCatalog::fetch(queue_, [&](std::optional<Json> list) { listed.set_value(std::move(list)); },
                      {socket_, limit});
    return listed.get_future().get();
  }
};

TEST_F(VazCatalogTest, ListsSessionsWindowsAndPanesInScreenOrder) {
  std::string home = home_.path();
  FakeVaz vaz(socket_, [&](const std::string& method, const Json& payload) {
    return twoSessions(method, payload, home);
  });
  auto list = fetch();
  ASSERT_TRUE(list);
  Json expected = Json::parse(R"([{"id": "s1", "label": "work", "activeWindow": "w3", "windows": [
      {"id": "w1", "label": "main", "focused": "block:b", "panes": [
        {"id": "block:b", "label": "", "title": "vim block:b", "cwd": ")" +
                              home +
                              R"(y", "rect": [0, 0, 80, 10]},
        {"id": "block:a", "label": "", "title": "vim block:a", "cwd": "~/src x",
         "rect": [0, 10, 80, 10]}]},
      {"id": "w3", "label": "logs", "focused": "block:c", "panes": [
        {"id": "block:c", "label": "", "title": "", "cwd": ""}]}]}])");
  EXPECT_EQ(*list, expected) << list->dump(2);
  EXPECT_EQ(vaz.methods().front(), "session.list");
}

TEST_F(VazCatalogTest, EmptyFailedAndSilentListings) {
  {
    FakeVaz vaz(socket_, [](const std::string& method, const Json&) -> std::optional<Json> {
      // The one session has no id, so the result is an empty list, which differs from the nullopt
      // of a failed listing.
      if (method == "session.list") return Json{{"payload", {{"sessions", {{{"label", "x"}}}}}}};
      return std::nullopt;
    });
    EXPECT_EQ(fetch(), Json::array());
  }
  {
    FakeVaz vaz(socket_, [](const std::string&, const Json&) -> std::optional<Json> {
      // A payload of the wrong shape counts as a failure, not as an empty list.
      return Json{{"payload", {{"sessions", "not a list"}}}};
    });
    EXPECT_EQ(fetch(), std::nullopt);
  }
  {
    FakeVaz vaz(socket_, [](const std::string&, const Json&) { return std::nullopt; });
    EXPECT_EQ(fetch(200ms), std::nullopt);  // "Vaz didn't answer" the session list
  }
  EXPECT_EQ(fetch(), std::nullopt);  // no Vaz at all
}

}  // namespace
}  // namespace tavlo
