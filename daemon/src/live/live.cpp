#include "daemon/src/live/live.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock.h"
#include "common/json.h"
#include "common/siphash.h"
#include "daemon/src/app_link/forward.h"
#include "daemon/src/claude/now.h"
#include "daemon/src/core/log.h"
#include "daemon/src/devtools/overview.h"
#include "daemon/src/security/security.h"
#include "daemon/src/status/capabilities.h"
#include "daemon/src/status/status.h"
#include "daemon/src/telemetry/alerts.h"
#include "daemon/src/telemetry/maintenance.h"

namespace tavlod::live {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "tavlod::live";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kAppFetchLimit{3};

struct TopicPeriod {
  std::string_view topic;
  std::chrono::seconds period;
  bool withheld;
};

constexpr std::array<TopicPeriod, 15> kTopics{{
    {"now", std::chrono::seconds(2), false},
    {"dev", std::chrono::seconds(15), false},
    {"apps", std::chrono::seconds(2), false},
    {"state", std::chrono::seconds(1), false},
    {"sound", std::chrono::seconds(3), false},
    {"system", std::chrono::seconds(2), false},
    {"alerts", std::chrono::seconds(5), false},
    {"remote", std::chrono::seconds(1), true},
    {"update", std::chrono::seconds(30), false},
    {"services", std::chrono::seconds(10), false},
    {"processes", std::chrono::seconds(2), false},
    {"batteries", std::chrono::seconds(60), false},
    {"maintenance", std::chrono::seconds(120), false},
    {"capabilities", std::chrono::seconds(30), false},
    {"notifications", std::chrono::seconds(1), true},
}};

const TopicPeriod* find_topic(std::string_view topic) {
  auto it = std::find_if(kTopics.begin(), kTopics.end(),
                         [topic](const TopicPeriod& entry) { return entry.topic == topic; });
  return it == kTopics.end() ? nullptr : &*it;
}

// ---- The session -------------------------------------------------------------------------------

using CloseCode = http::WebSocket::CloseCode;

// A "subscribe" or "refresh" list may name each topic many times over, and names that are no
// topic, but no phone lists more than this.
constexpr std::size_t kMaxListedTopics = 256;

struct PhoneText {
  std::string text;
};
// The phone sent a binary message: it speaks text on this channel.
struct PhoneBinary {};
struct TopicResult {
  std::string topic;
  std::optional<std::string> payload;
};
struct Tick {};

// Everything the session waits for comes through one queue, so that nothing that has arrived is
// ever dropped by a wait that is given up.
using Event = std::variant<PhoneText, PhoneBinary, TopicResult, Tick>;
using EventQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

// One channel's state, owned by its session; the session's three loops run on one strand.
struct Session {
  std::string device_name;
  std::string device_id;
  std::shared_ptr<LiveSources> sources;
  std::shared_ptr<EventQueue> events;

  std::set<std::string> subscribed;
  std::map<std::string, Instant> next_due;
  std::set<std::string> in_flight;
  std::map<std::string, uint64_t> last_hash;
  std::string elevation_token;
  std::optional<bool> state_available;  // unknown until the first "state" result
  Instant last_sent;
  bool tick_queued = false;
};

bool lists_too_many(const nlohmann::json& message, std::string_view key) {
  const auto* list = tavlo::json_array(message, key);
  return list && list->size() > kMaxListedTopics;
}

// The phone's wire rules: "elevation", then "subscribe", then "refresh"; anything else is ignored.
// Gives the close code when the message is one no phone sends, which ends the channel: JSON
// nested too deep to read, or a topic list far longer than there are topics.
std::optional<CloseCode> apply_phone_message(Session& session, std::string_view text, Instant now) {
  if (!tavlo::json_depth_within(text)) return CloseCode::kInvalidPayload;
  auto message = tavlo::parse_json<nlohmann::json>(text);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  if (lists_too_many(message, "subscribe") || lists_too_many(message, "refresh")) {
    return CloseCode::kPolicyViolation;
  }

  if (auto token = tavlo::json_string(message, "elevation")) {
    if (*token != session.elevation_token) {
      session.elevation_token = *token;
      for (const auto& entry : kTopics) {
        std::string topic(entry.topic);
        if (entry.withheld && session.subscribed.contains(topic)) session.next_due[topic] = now;
      }
    }
  }
  if (const auto* subscribe = tavlo::json_array(message, "subscribe")) {
    std::set<std::string> topics;
    collect_topics(*subscribe, topics);
    for (const auto& topic : topics) {
      if (session.subscribed.contains(topic)) continue;
      session.next_due[topic] = now;
      session.last_hash.erase(topic);
    }
    session.subscribed = std::move(topics);
  }
  if (const auto* refresh = tavlo::json_array(message, "refresh")) {
    for (const auto& element : *refresh) {
      if (element.is_string() && session.subscribed.contains(element.get<std::string>())) {
        session.next_due[element.get<std::string>()] = now;
      }
    }
  }
  return std::nullopt;
}

asio::awaitable<void> live_producer(std::string topic, std::shared_ptr<LiveSources> sources,
                                    std::shared_ptr<EventQueue> events, bool unlocked) {
  // (GCC 12 mishandles temporaries and conditions around co_await: results go to named locals.)
  std::optional<std::string> payload;
  if (!unlocked) {
    payload = std::string(kLockedPayload);
  } else {
    std::optional<Json> value = co_await sources->topic_value(topic);
    if (value)
      payload = sort_json_keys(*value).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Fails once the session is gone; the result is then dropped.
  Event result = TopicResult{std::move(topic), std::move(payload)};
  boost::system::error_code no_error;
  co_await events->async_send(no_error, std::move(result), kAwait);
}

asio::awaitable<void> read_phone(http::WebSocket& socket, Session& session) {
  for (;;) {
    auto message = co_await socket.read();
    if (!message) co_return;
    Event event = PhoneBinary{};
    if (message->kind == http::WebSocket::Kind::kText) event = PhoneText{std::move(message->data)};
    boost::system::error_code no_error;
    auto [ec] = co_await session.events->async_send(no_error, std::move(event), kAwait);
    if (ec) co_return;
  }
}

// Queues a tick every 250 ms, the first at once. A tick that finds the last one still queued is
// skipped, so a busy session does not burst afterwards.
asio::awaitable<void> run_ticks(Session& session) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(deadline);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec) co_return;
    if (!session.tick_queued && session.events->try_send(boost::system::error_code{}, Tick{})) {
      session.tick_queued = true;
    }
    auto now = std::chrono::steady_clock::now();
    while (deadline <= now) deadline += kTick;
  }
}

asio::awaitable<bool> send_result(http::WebSocket& socket, Session& session, TopicResult result) {
  auto& clock = tavlo::Clock::get();
  session.in_flight.erase(result.topic);
  if (result.topic == "state") {
    bool available = result.payload.has_value();
    if (session.state_available != available) {
      session.state_available = available;
      session.next_due["capabilities"] = clock.monotonic_now();
    }
  }
  // Nothing to send keeps the last hash, so the phone keeps the last value it got.
  if (!result.payload || !session.subscribed.contains(result.topic)) co_return true;
  uint64_t hash = payload_hash(*result.payload);
  auto last = session.last_hash.find(result.topic);
  if (last != session.last_hash.end() && last->second == hash) co_return true;
  auto message = pack_live_message(result.topic, *result.payload);
  if (!message) {
    // The phone keeps its last value and the topic is tried again on its next round.
    core::log::warn(kTarget, "could not compress the {} topic", result.topic);
    co_return true;
  }
  auto sent = co_await socket.write(http::WebSocket::Kind::kBinary, *message);
  if (!sent) co_return false;
  session.last_hash[result.topic] = hash;
  session.last_sent = clock.monotonic_now();
  co_return true;
}

asio::awaitable<bool> on_tick(http::WebSocket& socket, Session& session) {
  session.tick_queued = false;
  auto& clock = tavlo::Clock::get();
  Instant now = clock.monotonic_now();
  auto executor = co_await asio::this_coro::executor;
  for (const auto& topic :
       due_topics(session.subscribed, session.in_flight, session.next_due, now)) {
    session.next_due[topic] = now + *topic_interval(topic);
    session.in_flight.insert(topic);
    bool unlocked = true;
    if (is_withheld(topic)) {
      // Watching the screen ("remote") extends the grant; reading notifications does not.
      bool slide = topic == "remote";
      unlocked =
          session.sources->check_elevation(session.device_id, session.elevation_token, slide);
    }
    asio::co_spawn(executor, live_producer(topic, session.sources, session.events, unlocked),
                   asio::detached);
  }
  if (now - session.last_sent >= kHeartbeatAfter) {
    auto sent = co_await socket.write(http::WebSocket::Kind::kText, "hb");
    if (!sent) co_return false;
    session.last_sent = clock.monotonic_now();
  }
  co_return true;
}

// Handles events until a send to the phone fails, or the phone sends what ends the channel.
asio::awaitable<void> serve_events(http::WebSocket& socket, Session& session) {
  for (;;) {
    auto [ec, event] = co_await session.events->async_receive(kAwait);
    if (ec) co_return;
    bool open = true;
    std::optional<CloseCode> refusal;
    if (auto* text = std::get_if<PhoneText>(&event)) {
      refusal = apply_phone_message(session, text->text, tavlo::Clock::get().monotonic_now());
    } else if (std::holds_alternative<PhoneBinary>(event)) {
      refusal = CloseCode::kUnsupportedData;
    } else if (auto* result = std::get_if<TopicResult>(&event)) {
      open = co_await send_result(socket, session, std::move(*result));
    } else {
      open = co_await on_tick(socket, session);
    }
    if (refusal) {
      core::log::debug(kTarget,
                       "live feed of '{}' closed with {}: the phone sent what no phone does",
                       core::log::escape(session.device_name), int(*refusal));
      co_await socket.close(*refusal);
      co_return;
    }
    if (!open) co_return;
  }
}

// ---- The daemon's sources ----------------------------------------------------------------------

class DaemonSources final : public LiveSources {
 public:
  DaemonSources(TopicSources sources, std::shared_ptr<security::Elevations> elevations)
      : sources_(std::move(sources)), elevations_(std::move(elevations)) {}

  asio::awaitable<std::optional<Json>> topic_value(std::string topic) override {
    return live_topic_value(sources_, std::move(topic));
  }

  bool check_elevation(std::string_view device_id, std::string_view token, bool slide) override {
    return elevations_->check(device_id, token, slide);
  }

 private:
  TopicSources sources_;
  std::shared_ptr<security::Elevations> elevations_;
};

// The "remote" value: the displays without the pointer's position, the windows, and the running
// apps ({"apps": []} when only that fetch failed).
asio::awaitable<std::optional<Json>> remote_value(std::shared_ptr<const app_link::AppLink> app) {
  auto displays_fetch = mac_get_json_timed(*app, "/api/screen/displays");
  auto windows_fetch = mac_get_json_timed(*app, "/api/screen/windows");
  auto apps_fetch = mac_get_json_timed(*app, "/api/apps/running");
  auto [displays, windows, apps] =
      co_await (std::move(displays_fetch) && std::move(windows_fetch) && std::move(apps_fetch));
  if (!displays || !displays->is_object() || !windows) co_return std::nullopt;
  displays->erase("pointer");
  Json value;
  value["displays"] = std::move(*displays);
  value["windows"] = std::move(*windows);
  value["apps"] = apps ? std::move(*apps) : Json{{"apps", Json::array()}};
  co_return value;
}

}  // namespace

std::optional<std::chrono::seconds> topic_interval(std::string_view topic) {
  const auto* entry = find_topic(topic);
  if (!entry) return std::nullopt;
  return entry->period;
}

std::vector<std::string_view> topic_names() {
  std::vector<std::string_view> names;
  for (const auto& entry : kTopics) names.push_back(entry.topic);
  return names;
}

bool is_withheld(std::string_view topic) {
  const auto* entry = find_topic(topic);
  return entry && entry->withheld;
}

void collect_topics(const nlohmann::json& array, std::set<std::string>& into) {
  if (!array.is_array()) return;
  for (const auto& element : array) {
    if (element.is_string() && find_topic(element.get_ref<const std::string&>())) {
      into.insert(element.get<std::string>());
    }
  }
}

std::vector<std::string> due_topics(const std::set<std::string>& subscribed,
                                    const std::set<std::string>& in_flight,
                                    const std::map<std::string, Instant>& next_due, Instant now) {
  std::vector<std::string> due;
  for (const auto& topic : subscribed) {
    if (in_flight.contains(topic)) continue;
    auto it = next_due.find(topic);
    if (it == next_due.end() || it->second <= now) due.push_back(topic);
  }
  return due;
}

Json sort_json_keys(const Json& value) {
  if (value.is_array()) {
    Json sorted = Json::array();
    for (const auto& element : value) sorted.push_back(sort_json_keys(element));
    return sorted;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string, Json>> members;
  members.reserve(value.size());
  for (const auto& [key, member] : value.items()) members.emplace_back(key, sort_json_keys(member));
  // std::string compares as unsigned bytes: the common prefix decides, else the shorter comes
  // first.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json sorted = Json::object();
  for (auto& [key, member] : members) sorted[key] = std::move(member);
  return sorted;
}

uint64_t payload_hash(std::string_view text) {
  std::array<char, 8> length{};
  uint64_t size = text.size();
  for (std::size_t i = 0; i < length.size(); ++i) length[i] = char((size >> (8 * i)) & 0xff);
  tavlo::SipHasher13 hasher;
  hasher.write(std::string_view(length.data(), length.size()));
  hasher.write(text);
  return hasher.finish();
}

std::optional<std::string> pack_live_message(std::string_view topic, std::string_view payload) {
  std::string message;
  message.push_back(char(uint8_t(topic.size())));
  message.append(topic);

  z_stream stream{};
  // Negative window bits: raw DEFLATE, without the zlib header and trailer.
  if (deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  stream.avail_in = uInt(payload.size());
  std::size_t bound = deflateBound(&stream, uLong(payload.size()));
  std::size_t start = message.size();
  message.resize(start + bound);
  stream.next_out = reinterpret_cast<Bytef*>(message.data() + start);
  stream.avail_out = uInt(bound);
  // With room for the bound the whole payload fits in one call.
  int result = deflate(&stream, Z_FINISH);
  message.resize(start + stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  return message;
}

std::shared_ptr<LiveSources> daemon_sources(TopicSources sources,
                                            std::shared_ptr<security::Elevations> elevations) {
  return std::make_shared<DaemonSources>(std::move(sources), std::move(elevations));
}

asio::awaitable<std::optional<Json>> mac_get_json_timed(const app_link::AppLink& app,
                                                        std::string path) {
  return status::fetch_app_document(
      app, std::move(path), std::chrono::duration_cast<std::chrono::milliseconds>(kAppFetchLimit));
}

asio::awaitable<std::optional<Json>> live_topic_value(TopicSources sources, std::string topic) {
  // Paused, the channel stays open but shows nothing of the Mac: a withheld topic sends nothing,
  // as a source without an answer, so the phone keeps what it had and no new wire form (such as
  // the elevation lock, which would ask for a grant that cannot help) appears. What the Mac
  // offers stays, as GET /api/capabilities does.
  if (sources.app_pause && sources.app_pause->paused() && topic != "capabilities") {
    co_return std::nullopt;
  }
  const auto& app = sources.status.app;
  const auto& telemetry = sources.telemetry;
  std::optional<Json> value;
  if (topic == "system") {
    value = status::system_snapshot(sources.status);
  } else if (topic == "capabilities") {
    value = co_await status::build_capabilities(*app);
  } else if (topic == "state" || topic == "sound" || topic == "update" ||
             topic == "notifications") {
    std::string path = "/api/" + topic;
    value = co_await mac_get_json_timed(*app, std::move(path));
  } else if (topic == "remote") {
    value = co_await remote_value(app);
  } else if (topic == "alerts") {
    value = telemetry::list_alerts(*telemetry.alerts);
  } else if (topic == "processes") {
    value = co_await telemetry::process_list_view(telemetry.processes, std::nullopt);
  } else if (topic == "apps") {
    value = co_await telemetry::app_groups_view(telemetry.processes, std::nullopt);
  } else if (topic == "batteries") {
    value = co_await telemetry::battery_view(telemetry.batteries);
  } else if (topic == "maintenance") {
    auto report = co_await telemetry::maintenance_report(telemetry.maintenance, false);
    value = telemetry::maintenance_document(report);
  } else if (topic == "now") {
    value = sources.now->now_items();
  } else if (topic == "dev") {
    value = co_await devtools::read_dev_overview(sources.dev_overview);
  } else if (topic == "services") {
    value = co_await devtools::developer_summary();
  }
  co_return value;
}

asio::awaitable<void> live_session(http::WebSocket& socket, std::string device_name,
                                   std::string device_id, std::shared_ptr<LiveSources> sources) {
  socket.set_max_message_size(kMaxPhoneMessage);
  auto executor = co_await asio::this_coro::executor;
  Session session;
  session.device_name = std::move(device_name);
  session.device_id = std::move(device_id);
  session.sources = std::move(sources);
  session.events = std::make_shared<EventQueue>(executor, kResultQueue);
  session.last_sent = tavlo::Clock::get().monotonic_now();
  core::log::debug(kTarget, "live feed opened for '{}'", core::log::escape(session.device_name));

  // The first of the three to end ends the session: the phone's stream (end or error), or a
  // failed send. The others are cancelled where they stand.
  auto reading = read_phone(socket, session);
  auto ticking = run_ticks(session);
  auto serving = serve_events(socket, session);
  co_await (std::move(reading) || std::move(ticking) || std::move(serving));

  core::log::debug(kTarget, "live feed closed for '{}'", core::log::escape(session.device_name));
  // Producers still running find the queue closed and drop their results.
  session.events->close();
  session.events->cancel();
}

}  // namespace tavlod::live
