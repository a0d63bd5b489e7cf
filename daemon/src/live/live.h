#pragma once

// The phone's push channel `/ws/live`: the phone names the topics it wants, the daemon recomputes
// each on its own period and pushes a topic only when its value changed. Log target
// `tavlod::live`.
//
// Wire format, daemon to phone:
//   topic message (binary): 1 byte L | L bytes topic name | raw DEFLATE (level 1) of the payload,
//     where the payload is the value as compact JSON with the keys of every object in byte order,
//     or exactly {"locked":true} for a withheld topic;
//   heartbeat (text): "hb", after 4 s without any message.
// Phone to daemon: text messages, JSON objects with "elevation", "subscribe" and "refresh".
// What no phone sends ends the channel with a close message whose status says why (RFC 6455
// section 7.4.1): a binary message 1003, JSON nested too deep to read 1007, a topic list of more
// than 256 names 1008, a message over 64 KiB or of so many frames that their framing alone is
// that large 1009. Text that is no JSON object is ignored.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/src/app_link/app_pause.h"
#include "daemon/src/http/http.h"
#include "daemon/src/security/elevations.h"
#include "daemon/src/status/status.h"
#include "daemon/src/telemetry/views.h"

namespace tavlod::claude {
class NowState;
}
namespace tavlod::devtools {
struct DevOverviewCache;
}

namespace tavlod::live {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kMaxPhoneMessage = 64 * 1024;
inline constexpr std::chrono::milliseconds kTick{250};
inline constexpr std::chrono::seconds kHeartbeatAfter{4};
// Producers' results wait in a queue of this many; further producers wait for room.
inline constexpr std::size_t kResultQueue = 32;
inline constexpr std::string_view kLockedPayload = R"({"locked":true})";

// The period of a topic, or nothing for a name that is no topic (names match case-sensitively).
std::optional<std::chrono::seconds> topic_interval(std::string_view topic);
// Every topic's name.
std::vector<std::string_view> topic_names();
// Whether the topic is withheld ({"locked":true}) until the phone proves a live elevation.
bool is_withheld(std::string_view topic);

// Adds to `into` every element of `array` that is a string naming a topic; skips the rest.
void collect_topics(const nlohmann::json& array, std::set<std::string>& into);

// The subscribed topics that may start now: not running, and never run or due by `now`.
std::vector<std::string> due_topics(const std::set<std::string>& subscribed,
                                    const std::set<std::string>& in_flight,
                                    const std::map<std::string, Instant>& next_due, Instant now);

// A copy of `value` with the members of every object, at every depth, ordered by key compared as
// byte strings; arrays keep their order.
nlohmann::ordered_json sort_json_keys(const nlohmann::ordered_json& value);

// The change hash of a payload: SipHash-1-3 with zero keys over the text's length as 8 bytes
// little-endian, then its bytes.
uint64_t payload_hash(std::string_view text);

// A topic message: the topic's length byte, the topic, and the payload in raw DEFLATE level 1.
// Nothing when zlib fails: a message without its payload would read as a wrong value.
std::optional<std::string> pack_live_message(std::string_view topic, std::string_view payload);

// What a session draws on. The daemon's sources read the status sources and the elevation
// grants; tests give their own.
class LiveSources {
 public:
  virtual ~LiveSources() = default;
  // The topic's current value, or nothing when it cannot be had this time.
  virtual boost::asio::awaitable<std::optional<nlohmann::ordered_json>> topic_value(
      std::string topic) = 0;
  // Whether `token` is a live elevation grant of the device; with `slide` the check extends it.
  virtual bool check_elevation(std::string_view device_id, std::string_view token, bool slide) = 0;
};

// What the topics' values come from: assembled once at start, never changed.
struct TopicSources {
  status::StatusSources status;
  telemetry::TelemetryServices telemetry;
  std::shared_ptr<claude::NowState> now;
  std::shared_ptr<devtools::DevOverviewCache> dev_overview;
  // While it says paused, every topic but "capabilities" gives no value; none means never paused.
  std::shared_ptr<const app_link::AppPause> app_pause;
};

std::shared_ptr<LiveSources> daemon_sources(TopicSources sources,
                                            std::shared_ptr<security::Elevations> elevations);

// The value of a topic from the daemon's own sources, or nothing (unknown name, source without
// an answer, a source this daemon does not have, or remote access paused).
boost::asio::awaitable<std::optional<nlohmann::ordered_json>> live_topic_value(TopicSources sources,
                                                                               std::string topic);

// GET of an app path for a topic value: 3 seconds for sending and the reply's head, and only a
// 2xx reply whose body is JSON counts.
boost::asio::awaitable<std::optional<nlohmann::ordered_json>> mac_get_json_timed(
    const app_link::AppLink& app, std::string path);

// Runs one channel on an open WebSocket until the phone's stream ends, a send fails or the phone
// sends what ends the channel. Sets the message limit itself. Producers still running when it ends
// finish without effect.
boost::asio::awaitable<void> live_session(http::WebSocket& socket, std::string device_name,
                                          std::string device_id,
                                          std::shared_ptr<LiveSources> sources);

}  // namespace tavlod::live
