/*
 * Exercises the live channel at two levels: the plain functions that hash, sort, pack and schedule
 * topics, and a whole live_session over a fake WebSocket. In the session tests the coroutine runs
 * on its own thread, while the test thread plays the phone and sets topic values in a source
 * object guarded by a mutex. Periods and heartbeats follow a manual clock that moves only when a
 * test advances it, but waiting for output takes real time. A test should therefore see the
 * expected message or call count before it advances the clock again, or two rounds can merge into
 * one.
 */
#include "daemon/src/live/live.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/clock.h"
#include "daemon/src/http/testing/fake_websocket.h"
#include "tests/phone/live_message.h"
#include "tests/support/wait.h"

namespace tavlod::live {
namespace {

using namespace std::chrono_literals;
using tavlo::testing::eventually;
using Json = nlohmann::ordered_json;
using Kind = http::WebSocket::Kind;

TEST(LiveWire, PayloadHashMatchesReferenceValues) {
  // SipHash-1-3, zero keys, over the 8-byte little-endian length and the text; the values come
  // from an independent implementation.
  EXPECT_EQ(payload_hash(""), 0xbd60acb658c79e45u);
  // A withheld topic carries this same text as its payload while it is locked.
  EXPECT_EQ(payload_hash(R"({"locked":true})"), 0xb381dfc46c8f6a0eu);
  EXPECT_EQ(payload_hash(R"({"a":1})"), 0xec657b62c10d5837u);
}

TEST(LiveWire, SortsKeysAsBytesAtEveryDepth) {
  // Objects inside an array inside an object are sorted too, while array elements keep their
  // places: in "z" the 3 stays second and only "y" and "x" swap.
  auto value = Json::parse(
      R"({"b":1,"\u00e9":1,"a":{"z":[{"y":1,"x":2},3],"B":0},"aa":null,"z":[true,"s"]})");
  // "B" (0x42) sorts before "a", a prefix before its extensions, and "\u00e9" (0xC3 0xA9) last.
  EXPECT_EQ(sort_json_keys(value).dump(),
            R"({"a":{"B":0,"z":[{"x":2,"y":1},3]},"aa":null,"b":1,"z":[true,"s"],)"
            "\"\xc3\xa9\":1}");
  EXPECT_EQ(sort_json_keys(Json("text")), Json("text"));
  EXPECT_EQ(sort_json_keys(Json::array({Json::object({{"b", 1}, {"a", 2}})})).dump(),
            R"([{"a":2,"b":1}])");
}

TEST(LiveWire, PackedMessageIsLengthTopicAndRawDeflate) {
  // 500 copies of a 25-byte piece make 12,500 bytes, so the packed message must stay below 3,125
  // bytes to pass the size check further down.
  std::string payload;
  for (int i = 0; i < 500; ++i) payload += R"({"cpu":0.25,"mem":12345},)";
  auto message = pack_live_message("system", payload);
  ASSERT_TRUE(message);
  // The first byte is the topic's length, 6 for "system", so the topic fills bytes 1 to 6 and the
  // compressed data starts at byte 7.
  ASSERT_GT(message->size(), 7u);
  EXPECT_EQ(uint8_t((*message)[0]), 6);
  auto read = tavlo::phone::read_live_message(*message);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->topic, "system");
  EXPECT_EQ(read->payload, payload);
  EXPECT_LT(message->size(), payload.size() / 4);
  // An empty payload must still give a message that the phone can inflate, to an empty string and
  // not to a failure.
  auto packed_empty = pack_live_message("now", "");
  ASSERT_TRUE(packed_empty);
  auto empty = tavlo::phone::read_live_message(*packed_empty);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payload, "");
}

TEST(LiveWire, KnowsTheFifteenTopicsExactly) {
  std::set<std::string> topics;
  // Case matters, duplicates collapse, and unknown names or other JSON types are skipped without
  // spoiling the list: two of these seven entries remain.
  collect_topics(Json::parse(R"(["remote","remote","bogus",5,"System",null,"system"])"), topics);
  EXPECT_EQ(topics, (std::set<std::string>{"remote", "system"}));
  // An object in place of the list adds nothing and leaves what the set already holds.
  collect_topics(Json::parse(R"({"remote":1})"), topics);
  EXPECT_EQ(topics.size(), 2u);

  struct Case {
    const char* topic;
    // Empty when the name is no topic.
    std::optional<std::chrono::seconds> period;
    bool withheld;
  };
  for (auto [topic, period, withheld] :
       {Case{"now", 2s, false}, Case{"dev", 15s, false}, Case{"state", 1s, false},
        Case{"remote", 1s, true}, Case{"notifications", 1s, true}, Case{"maintenance", 120s, false},
        Case{"capabilities", 30s, false}, Case{"System", std::nullopt, false},
        Case{"", std::nullopt, false}}) {
    EXPECT_EQ(topic_interval(topic), period) << topic;
    EXPECT_EQ(is_withheld(topic), withheld) << topic;
  }
}

TEST(LiveWire, DueTopicsAreIdleAndNotScheduledLater) {
  Instant now{std::chrono::hours(10)};
  std::set<std::string> subscribed{"now", "dev", "apps", "state", "sound"};
  std::set<std::string> in_flight{"dev"};
  // "now" has no entry and counts as due, "dev" is overdue but still in flight, "state" is due at
  // exactly this instant, and "sound" is one millisecond too early.
  std::map<std::string, Instant> next_due{
      {"dev", now - 1s}, {"apps", now - 1s}, {"state", now}, {"sound", now + 1ms}};
  auto due = due_topics(subscribed, in_flight, next_due, now);
  std::sort(due.begin(), due.end());
  EXPECT_EQ(due, (std::vector<std::string>{"apps", "now", "state"}));
}

// ---- Sessions
// ------------------------------------------------------------------------------------

class FakeSources : public LiveSources {
 public:
  // Runs on the session's thread. The call is counted before the value is returned, so wait_calls
  // can come back while the session has yet to handle the result. Nothing is awaited while the
  // mutex is held; the lock must not stay with a suspended coroutine.
  boost::asio::awaitable<std::optional<Json>> topic_value(std::string topic) override {
    std::lock_guard lock(mutex_);
    ++calls_[topic];
    changed_.notify_all();
    auto it = values_.find(topic);
    co_return it == values_.end() ? std::nullopt : it->second;
  }

  // Records the slide flag of each check, so that a test can see which kinds of check were made.
  // While valid_token_ is empty every token is refused, which is also how a test lets a grant
  // lapse.
  bool check_elevation(std::string_view device_id, std::string_view token, bool slide) override {
    std::lock_guard lock(mutex_);
    checks_.push_back(slide);
    return device_id == "dev-1" && !valid_token_.empty() && token == valid_token_;
  }

  // Setting nullopt has the same effect as never setting the topic: topic_value returns no value.
  void set(const std::string& topic, std::optional<Json> value) {
    std::lock_guard lock(mutex_);
    values_[topic] = std::move(value);
  }
  void set_valid_token(std::string token) {
    std::lock_guard lock(mutex_);
    valid_token_ = std::move(token);
  }
  int calls(const std::string& topic) {
    std::lock_guard lock(mutex_);
    return calls_[topic];
  }
  // Returns true once the count is reached or passed, and false after five seconds of real time,
  // whatever the manual clock says.
  bool wait_calls(const std::string& topic, int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return calls_[topic] >= count; });
  }
  std::vector<bool> checks() {
    std::lock_guard lock(mutex_);
    return checks_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::optional<Json>> values_;
  std::map<std::string, int> calls_;
  std::vector<bool> checks_;
  std::string valid_token_;
};

// {"`key`": ["t0", "t1", ...]} with `count` names, none of them a topic.
std::string name_list(const std::string& key, std::size_t count) {
  std::string names;
  for (std::size_t i = 0; i < count; ++i) names += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  return "{\"" + key + "\":[" + names + "]}";
}

// One session on its own thread; the test plays the phone.
class LiveSessionTest : public ::testing::Test {
 protected:
  // The manual clock is in place before the session can read it, and the coroutine is queued
  // before the thread starts, because io_.run() returns at once when it has no work.
  void SetUp() override {
    tavlo::Clock::set_for_testing(&clock_);
    boost::asio::co_spawn(
        io_,
        [this]() -> boost::asio::awaitable<void> {
          co_await live_session(socket_, "Phone", "dev-1", sources_);
          // Set only after live_session has returned; the test thread polls it, hence the atomic.
          ended_ = true;
        },
        boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  // The phone's end lets the session return and io_.run() finish, which the join waits for. The
  // manual clock is taken away only after the join, when the session can no longer read it.
  void TearDown() override {
    socket_.phone_ends();
    thread_.join();
    tavlo::Clock::set_for_testing(nullptr);
  }

  void send(const std::string& text) { socket_.phone_sends(Kind::kText, text); }

  // The next topic message as {topic, inflated payload}, past any heartbeat; nothing when none
  // came in time.
  std::optional<std::pair<std::string, std::string>> next_topic(
      std::chrono::milliseconds wait = 3s) {
    // The wait starts anew for each message, so heartbeats in between can stretch the total beyond
    // it.
    auto message = socket_.next_sent(wait);
    while (message && message->kind == Kind::kText && message->data == "hb") {
      message = socket_.next_sent(wait);
    }
    if (!message) return std::nullopt;
    EXPECT_EQ(message->kind, Kind::kBinary) << message->data;
    auto read = tavlo::phone::read_live_message(message->data);
    // An unreadable message gets a name that no topic has, so the caller's comparison fails
    // instead of seeing silence.
    if (!read) return std::pair<std::string, std::string>{"<not a topic message>", ""};
    return std::pair{read->topic, read->payload};
  }

  // Topic messages of one round, whatever their order.
  std::map<std::string, std::string> next_topics(std::size_t count) {
    // Two messages of one topic leave a single entry with the later payload. When a message is
    // missing the map stays short, and a caller that reads the topic with [] gets an empty string,
    // which matches no expected payload.
    std::map<std::string, std::string> topics;
    for (std::size_t i = 0; i < count; ++i) {
      auto topic = next_topic();
      if (!topic) break;
      topics[topic->first] = topic->second;
    }
    return topics;
  }

  // Takes 600 ms of real time when it succeeds. A heartbeat counts as something sent, so this
  // rules out heartbeats too.
  bool nothing_sent() { return !socket_.next_sent(600ms).has_value(); }

  tavlo::SharedManualClock clock_;
  // Must stay above socket_, which takes its executor from it: members are built in this order and
  // destroyed in reverse.
  boost::asio::io_context io_;
  testing::FakeWebSocket socket_{io_.get_executor()};
  std::shared_ptr<FakeSources> sources_ = std::make_shared<FakeSources>();
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

TEST_F(LiveSessionTest, SendsHeartbeatsOnlyAfterFourQuietSeconds) {
  EXPECT_TRUE(nothing_sent());
  // 3,900 ms is just short of the limit and the next 100 ms reach exactly four seconds, so both
  // sides of it are tested.
  clock_.advance(3900ms);
  EXPECT_TRUE(nothing_sent());
  clock_.advance(100ms);
  auto beat = socket_.next_sent(3s);
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->kind, Kind::kText);
  EXPECT_EQ(beat->data, "hb");
  // The beat itself starts a new quiet period, so a second one needs another four seconds.
  EXPECT_TRUE(nothing_sent());
  clock_.advance(4s);
  EXPECT_EQ(socket_.next_sent(3s)->data, "hb");
  EXPECT_EQ(socket_.max_message(), kMaxPhoneMessage);
}

TEST_F(LiveSessionTest, PushesSubscribedTopicsOnlyWhenTheyChange) {
  // The keys are deliberately out of order: the phone gets them sorted.
  sources_->set("system", Json::parse(R"({"b":1,"a":{"d":1,"c":2}})"));
  sources_->set("processes", Json::parse(R"({"count":3})"));
  send(R"({"subscribe":["system","processes"]})");
  auto first = next_topics(2);
  EXPECT_EQ(first["system"], R"({"a":{"c":2,"d":1},"b":1})");
  EXPECT_EQ(first["processes"], R"({"count":3})");

  // Recomputed on their period, unchanged: nothing goes out, and the sent values count as
  // messages for the heartbeat.
  clock_.advance(2s);
  // Seeing both sources asked again shows that the round did run; without that, silence could mean
  // it had not started.
  ASSERT_TRUE(sources_->wait_calls("system", 2));
  ASSERT_TRUE(sources_->wait_calls("processes", 2));
  EXPECT_TRUE(nothing_sent());

  // Set before the clock moves, so that the round it triggers reads the new value.
  sources_->set("system", Json::parse(R"({"b":2})"));
  clock_.advance(2s);
  auto changed = next_topic();
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (std::pair<std::string, std::string>{"system", R"({"b":2})"}));

  // A refresh recomputes at once; the unchanged value is not sent again.
  int before = sources_->calls("system");
  send(R"({"refresh":["system","alerts"]})");
  ASSERT_TRUE(sources_->wait_calls("system", before + 1));
  EXPECT_TRUE(nothing_sent());
  // "alerts" is not subscribed, so the refresh passes over it without asking its source.
  EXPECT_EQ(sources_->calls("alerts"), 0);
}

TEST_F(LiveSessionTest, ResubscribingStartsOnlyTheNewTopics) {
  sources_->set("system", Json::parse(R"({"v":1})"));
  sources_->set("alerts", Json::parse(R"({"active":[]})"));
  send(R"({"subscribe":["system"]})");
  EXPECT_EQ(next_topic()->first, "system");
  // Only "alerts" is new; "system" keeps its schedule, and the two invalid entries do no harm.
  send(R"({"subscribe":["system","alerts","nonsense",7]})");
  EXPECT_EQ(next_topic()->first, "alerts");
  // The same topics in another order are no change.
  send(R"({"subscribe":["alerts","system"]})");
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(sources_->calls("system"), 1);
  EXPECT_EQ(sources_->calls("alerts"), 1);

  // Dropping a topic stops it; subscribing it again starts it afresh and sends it again.
  send(R"({"subscribe":["alerts"]})");
  // Two seconds would make "system" due if it were still subscribed.
  clock_.advance(2s);
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(sources_->calls("system"), 1);
  send(R"({"subscribe":["alerts","system"]})");
  // The value equals the one sent earlier, so its arrival shows that dropping the topic also
  // forgot what was last sent.
  EXPECT_EQ(*next_topic(), (std::pair<std::string, std::string>{"system", R"({"v":1})"}));
}

TEST_F(LiveSessionTest, WithheldTopicsUnlockWithAnElevationAndLockWhenItLapses) {
  sources_->set("remote", Json::parse(R"({"displays":{}})"));
  sources_->set("notifications", Json::parse(R"({"items":[]})"));
  sources_->set_valid_token("grant");
  send(R"({"subscribe":["remote","notifications"]})");
  auto locked = next_topics(2);
  EXPECT_EQ(locked["remote"], R"({"locked":true})");
  EXPECT_EQ(locked["notifications"], R"({"locked":true})");
  // While the topic is locked its source is not even asked.
  EXPECT_EQ(sources_->calls("remote"), 0);

  // Still locked a second later: the same payload is not sent again.
  clock_.advance(1s);
  EXPECT_TRUE(nothing_sent());

  // The clock stands still here, so it is the elevation message itself that makes the withheld
  // topics due.
  send(R"({"elevation":"grant"})");
  auto open = next_topics(2);
  EXPECT_EQ(open["remote"], R"({"displays":{}})");
  EXPECT_EQ(open["notifications"], R"({"items":[]})");
  // "remote" slides the grant, "notifications" does not.
  auto checks = sources_->checks();
  EXPECT_NE(std::find(checks.begin(), checks.end(), true), checks.end());
  EXPECT_NE(std::find(checks.begin(), checks.end(), false), checks.end());

  // With no valid token the check refuses the grant the phone gave, and the next one-second round
  // locks both topics again.
  sources_->set_valid_token("");
  clock_.advance(1s);
  auto relocked = next_topics(2);
  EXPECT_EQ(relocked["remote"], R"({"locked":true})");
  EXPECT_EQ(relocked["notifications"], R"({"locked":true})");
}

TEST_F(LiveSessionTest, ChangesOfTheAppsStateMakeCapabilitiesDue) {
  sources_->set("state", Json::parse(R"({"monitors":[]})"));
  sources_->set("capabilities", Json::parse(R"({"macApp":true})"));
  send(R"({"subscribe":["state","capabilities"]})");
  EXPECT_EQ(next_topics(2).size(), 2u);
  // The first state result makes capabilities due again at once (its value is unchanged, so
  // nothing more is sent).
  ASSERT_TRUE(sources_->wait_calls("capabilities", 2));

  // The state stays available: capabilities keeps its 30-second period.
  clock_.advance(1s);
  ASSERT_TRUE(sources_->wait_calls("state", 2));
  EXPECT_TRUE(nothing_sent());
  // A third call would mean that each state result triggers capabilities, and not just a change in
  // whether the state has a value.
  EXPECT_EQ(sources_->calls("capabilities"), 2);

  // The app goes away: the state has no value, so capabilities is computed again at once.
  sources_->set("state", std::nullopt);
  sources_->set("capabilities", Json::parse(R"({"macApp":false})"));
  clock_.advance(1s);
  // The first message is already capabilities: a state without a value sends nothing itself.
  auto capabilities = next_topic();
  ASSERT_TRUE(capabilities);
  EXPECT_EQ(*capabilities,
            (std::pair<std::string, std::string>{"capabilities", R"({"macApp":false})"}));
}

TEST_F(LiveSessionTest, IgnoresWhatIsNotACommandAndEndsWithThePhone) {
  sources_->set("system", Json::parse("{}"));
  send("not json");
  send(R"([{"subscribe":["system"]}])");
  send(R"({"subscribe":"system"})");
  // 256 levels are still accepted; this parses, but an array is no command. The case "too_deep"
  // goes one level further and is refused.
  send(std::string(256, '[') + std::string(256, ']'));
  // 256 names are still accepted, here and for a refresh; none is a topic, so nothing starts.
  send(name_list("subscribe", 256));
  send(name_list("refresh", 256));
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(socket_.closes(), 0);
  send(R"({"subscribe":["system"]})");
  EXPECT_EQ(next_topic()->first, "system");

  // TearDown ends the phone's side again, so the fake has to accept a second call.
  socket_.phone_ends();
  EXPECT_TRUE(eventually([&] { return ended_.load(); }));
}

struct RefusedCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  Kind kind;
  std::string data;
  http::WebSocket::CloseCode code;
};

// Googletest calls this to show the parameter; otherwise it would print the struct as raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

// What no phone sends ends the channel with the status RFC 6455 gives for it.
class LiveSessionRefuses : public LiveSessionTest,
                           public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(LiveSessionRefuses, WithACloseMessageOfItsStatus) {
  sources_->set("system", Json::parse("{}"));
  // A working subscription proves that the session is up, so the close that follows comes from the
  // refused message.
  send(R"({"subscribe":["system"]})");
  ASSERT_EQ(next_topic()->first, "system");
  socket_.phone_sends(GetParam().kind, GetParam().data);
  ASSERT_TRUE(socket_.wait_closed(5s));
  EXPECT_EQ(socket_.close_code(), GetParam().code);
  EXPECT_TRUE(eventually([&] { return ended_.load(); }));
}

// "binary" carries a valid command, so only its kind can be the reason. "too_deep_inside" hides
// the depth under an unrelated key beside a valid "subscribe", which shows that the limit covers
// the whole message.
INSTANTIATE_TEST_SUITE_P(
    All, LiveSessionRefuses,
    ::testing::Values(RefusedCase{"binary", Kind::kBinary, R"({"subscribe":["system"]})",
                                  http::WebSocket::CloseCode::kUnsupportedData},
                      RefusedCase{"too_deep", Kind::kText,
                                  std::string(257, '[') + std::string(257, ']'),
                                  http::WebSocket::CloseCode::kInvalidPayload},
                      RefusedCase{"too_deep_inside", Kind::kText,
                                  R"({"subscribe":["system"],"x":)" + std::string(32768, '[') +
                                      std::string(32768, ']') + "}",
                                  http::WebSocket::CloseCode::kInvalidPayload},
                      RefusedCase{"many_topics", Kind::kText, name_list("subscribe", 3000),
                                  http::WebSocket::CloseCode::kPolicyViolation},
                      RefusedCase{"many_refreshed", Kind::kText, name_list("refresh", 257),
                                  http::WebSocket::CloseCode::kPolicyViolation}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveSessionTest, EndsWhenASendFails) {
  sources_->set("system", Json::parse("{}"));
  // Writes fail before anything is sent, so the first topic message is the one that fails, and
  // that alone must end the session.
  socket_.fail_writes();
  send(R"({"subscribe":["system"]})");
  EXPECT_TRUE(eventually([&] { return ended_.load(); }));
}

}  // namespace
}  // namespace tavlod::live
