/*
 * Keeps one WebSocket connection to Home Assistant and ties its switches to the Mac's displays and
 * game mode. openSocket wires the socket's events to handle, which answers the login, subscribes
 * to the configured entities and passes their states through dispatch to the display actions or
 * the game watcher. A failed or silent connection goes through dropAndRetry, which arms a single
 * timer that opens the next one. The test of an address and token runs apart from this, on its own
 * socket. The timers are Qt's, so the code needs a thread with a running event loop.
 */
#include "Mac/HomeAssistant/HomeAssistant.h"

#include <QCollator>
#include <QTimer>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "Mac/Core/AppLog.h"
#include "Mac/Core/FinderOrder.h"
#include "Mac/HomeAssistant/WebSocketTask.h"
#include "common/json.h"

namespace tavlo {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kTokenRefused = "Home Assistant refused the token.";
constexpr const char* kBadAddress = "That address doesn't look right.";
constexpr const char* kTestRefused = "Home Assistant refused this token.";
constexpr const char* kUnreachable = "Couldn't reach Home Assistant at that address.";
// The dot belongs to the prefix, so the whole domain has to match.
constexpr std::string_view kSwitchDomain = "input_boolean.";

// A message without a type gives "", which matches none of the branches that use it.
std::string typeOf(const Json& message) {
  return json_string(message, "type").value_or("");
}

// Sorted as a file browser lists names.
void sortByName(std::vector<HomeAssistant::Entity>& entities) {
  // Entities whose names compare equal keep the order of the reply, thanks to the stable sort.
  QCollator collator = finderCollator();
  std::stable_sort(entities.begin(), entities.end(), [&](const auto& a, const auto& b) {
    return collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
  });
}

// The input_boolean switches among the states of a "get_states" reply.
std::vector<HomeAssistant::Entity> switchesIn(const Json& reply) {
  std::vector<HomeAssistant::Entity> switches;
  const Json* result = json_member(reply, "result");
  // A reply without a result list gives no switches; the connection test then still succeeds, with
  // an empty list.
  if (!result || !result->is_array()) return switches;
  for (const Json& state : *result) {
    auto id = json_string(state, "entity_id");
    if (!id || !id->starts_with(kSwitchDomain)) continue;
    // The id stands in when there is no friendly name, so a switch is never listed without a
    // label.
    std::string name = *id;
    if (const Json* attributes = json_member(state, "attributes")) {
      name = json_string(*attributes, "friendly_name").value_or(*id);
    }
    switches.push_back({*id, name});
  }
  sortByName(switches);
  return switches;
}

// One run of the connection test, on its own connection, answered once.
struct ConnectionTest : std::enable_shared_from_this<ConnectionTest> {
  // Moves forward one step per accepted message: greeting, answer to the token, then the states.
  enum class Step { kGreeting, kAuthAnswer, kStates };

  std::string token;
  std::function<void(HomeAssistant::TestResult)> done;
  std::shared_ptr<WebSocketTask> socket;
  std::unique_ptr<QTimer> limit;
  Step step = Step::kGreeting;

  void finish(HomeAssistant::TestResult result) {
    // An empty done means the run is over, so a late failure, message or timeout cannot answer a
    // second time.
    if (!done) return;
    // Taken out before the socket is closed, so an event set off by the closing already finds the
    // run finished. The callback itself comes last, when the socket and timer have been let go.
    auto answer = std::move(done);
    done = nullptr;
    if (socket) socket->close();
    socket.reset();
    // This may run inside the time limit's own signal: let Qt delete the timer afterwards.
    if (limit) limit.release()->deleteLater();
    answer(std::move(result));
  }

  void fail(const char* why) { finish({std::string(why), {}}); }

  void received(const Json& message) {
    switch (step) {
      // Whatever arrives first is taken as the greeting; its type is not looked at.
      case Step::kGreeting:
        socket->send(Json{{"type", "auth"}, {"access_token", token}}.dump());
        step = Step::kAuthAnswer;
        break;
      case Step::kAuthAnswer:
        // Any answer other than auth_ok counts as a refusal.
        if (typeOf(message) != "auth_ok") return fail(kTestRefused);
        socket->send(Json{{"id", 1}, {"type", "get_states"}}.dump());
        step = Step::kStates;
        break;
      case Step::kStates: {
        const Json* id = json_member(message, "id");
        // 1 is the id given to get_states above. Other messages are passed over and the run goes
        // on waiting, up to the time limit.
        if (!id || !id->is_number_integer() || id->get<int64_t>() != 1) return;
        finish({std::nullopt, switchesIn(message)});
        break;
      }
    }
  }
};

}  // namespace

HomeAssistant& HomeAssistant::shared() {
  // Never deleted, so its timers are not destroyed during static destruction, when Qt may already
  // be gone.
  static HomeAssistant* client = new HomeAssistant();
  return *client;
}

HomeAssistant::HomeAssistant() : HomeAssistant(Timing{}) {}

// Loads the configuration but opens nothing; the token is read and the connection made in start.
// self_ is a shared handle through which socket events find the client.
HomeAssistant::HomeAssistant(Timing timing)
    : timing_(timing),
      config_(HomeAssistantConfig::load()),
      lastHeard_(Clock::now()),
      self_(std::make_shared<HomeAssistant*>(this)) {}

// The handle is cleared before the socket closes, so an event fired by the closing, or later,
// finds no client to call.
HomeAssistant::~HomeAssistant() {
  *self_ = nullptr;
  if (socket_) socket_->close();
}

void HomeAssistant::start() {
  if (started_) return;
  started_ = true;
  timer_ = std::make_unique<QTimer>();
  QObject::connect(timer_.get(), &QTimer::timeout, [this] { keepAlive(); });
  // Runs even when nothing is set up yet: keepAlive returns at once without a socket, and a later
  // reconfigure needs no timer of its own.
  timer_->start(timing_.keepAliveEvery);
  token_ = HomeAssistantConfig::token();
  if (config_ && token_ && !token_->empty()) {
    openSocket();
  } else {
    log("ha: not set up");
  }
}

void HomeAssistant::reconfigure(const std::optional<HomeAssistantConfig>& config,
                                const std::optional<std::string>& token) {
  if (config) {
    config->save();
    // With a configuration, a missing token means "keep the stored one". Without a configuration,
    // the branch below passes the missing token on to setToken.
    if (token) HomeAssistantConfig::setToken(token);
  } else {
    HomeAssistantConfig::remove();
    HomeAssistantConfig::setToken(token);
  }
  config_ = config;
  // Read back from storage, since the argument may be empty while a stored token remains in use.
  token_ = HomeAssistantConfig::token();
  problem_.reset();
  // Has to come before openSocket, which does nothing while a socket exists.
  closeSocket();
  if (connected_) setConnected(false);
  if (config_ && token_ && !token_->empty()) openSocket();
}

// True means the request was handed to the socket, not that the switch turned. A refusal comes
// later as a "result" message, matched by id through changesSent_, and goes to refusedWatcher_.
bool HomeAssistant::setBoolean(const std::string& entity, bool on) {
  if (!connected_) return false;
  int id = nextId();
  changesSent_[id] = entity;
  send(Json{
      {"type", "call_service"},
      {"domain", "input_boolean"},
      {"service", on ? "turn_on" : "turn_off"},
      {"service_data", Json::object()},
      {"target", {{"entity_id", entity}}},
      {"id",
       id}}.dump());
  return true;
}

void HomeAssistant::displaysChanged(bool on) {
  if (config_ && config_->displaysEntity) (void)setBoolean(*config_->displaysEntity, on);
}

void HomeAssistant::openSocket() {
  if (socket_) return;
  if (!config_) return;
  auto address = config_->websocketURL();
  if (!address) return;
  // Gives the new connection the full silent limit; with the old time left in place, the next
  // keepAlive could drop it at once.
  lastHeard_ = Clock::now();
  // Events of a socket that has since been replaced or closed find it is no longer `socket_`.
  auto opened = std::make_shared<std::weak_ptr<WebSocketTask>>();
  // Returns the client only if it still exists and this socket is still its current one. The
  // socket is held weakly because it keeps these callbacks, and a strong pointer would make it own
  // itself. Until open returns, the pointer is empty and events are ignored.
  auto current = [self = std::weak_ptr<HomeAssistant*>(self_), opened]() -> HomeAssistant* {
    auto alive = self.lock();
    if (!alive || !*alive) return nullptr;
    HomeAssistant* client = *alive;
    auto socket = opened->lock();
    return socket && socket == client->socket_ ? client : nullptr;
  };
  WebSocketTask::Events events;
  events.text = [current](std::string text) {
    if (auto* client = current()) client->handle(text);
  };
  events.failed = [current] {
    auto* client = current();
    if (!client) return;
    if (client->connected_) log("ha: connection lost; retrying every 10 s");
    client->dropAndRetry();
  };
  socket_ = WebSocketTask::open(*address, std::move(events));
  *opened = socket_;
}

void HomeAssistant::handle(const std::string& text) {
  // Stamped before the text is parsed, so any text, a reply to a ping included, counts as a sign
  // of life.
  lastHeard_ = Clock::now();
  Json parsed = parse_json<Json>(text);
  if (!parsed.is_object()) return;
  std::string type = typeOf(parsed);
  if (type == "auth_required") {
    send(Json{{"type", "auth"}, {"access_token", token_.value_or("")}}.dump());
  } else if (type == "auth_invalid") {
    log("ha: the token was refused");
    // Stays set across retries until auth_ok arrives or reconfigure is called.
    problem_ = kTokenRefused;
  } else if (type == "auth_ok") {
    problem_.reset();
    log("ha: connected");
    // connected_ is set before the subscription goes out, so whoever onChange_ calls can already
    // use setBoolean.
    setConnected(true);
    Json entities = Json::array();
    if (config_ && config_->displaysEntity) entities.push_back(*config_->displaysEntity);
    if (config_ && config_->gameModeEntity) entities.push_back(*config_->gameModeEntity);
    send(Json{{"type", "subscribe_entities"}, {"entity_ids", entities}, {"id", nextId()}}.dump());
  } else if (type == "result") {
    // A switch Home Assistant would not turn is said in the log and told to whoever believes it
    // turned, so that it pushes again.
    auto id = json_int64(parsed, "id");
    auto sent = id ? changesSent_.find(static_cast<int>(*id)) : changesSent_.end();
    // Results for other requests, such as the subscription, have no entry here and end at this
    // point.
    if (sent == changesSent_.end()) return;
    // The entry is taken out before the watcher runs, because the watcher may call setBoolean and
    // change the map.
    std::string entity = std::move(sent->second);
    changesSent_.erase(sent);
    auto success = json_bool(parsed, "success");
    // Only an explicit false is a refusal; a result without the field is let pass.
    if (success && !*success) {
      std::string why = "unknown";
      if (const Json* error = json_member(parsed, "error")) {
        why = json_string(*error, "message").value_or(why);
      }
      log("ha: a switch change was refused: " + why);
      if (refusedWatcher_) refusedWatcher_(entity);
    }
  } else if (type == "event") {
    const Json* event = json_member(parsed, "event");
    if (!event || !event->is_object()) return;
    // Under "a" come whole states keyed by entity, with the state itself in "s". They are
    // dispatched as initial.
    if (const Json* added = json_member(*event, "a"); added && added->is_object()) {
      for (const auto& [entity, state] : added->items()) {
        if (auto value = json_string(state, "s")) dispatch(entity, *value, true);
      }
    }
    if (const Json* changed = json_member(*event, "c"); changed && changed->is_object()) {
      for (const auto& [entity, change] : changed->items()) {
        // Under "c" come changes, with the new values in "+". A change of attributes alone has no
        // "s" and is not dispatched: for a switch turned off, "+" holds "s" with "off".
        const Json* now = json_member(change, "+");
        if (!now) continue;
        if (auto value = json_string(*now, "s")) dispatch(entity, *value, false);
      }
    }
  }
}

void HomeAssistant::send(const std::string& text) {
  if (socket_) socket_->send(text);
}

void HomeAssistant::dispatch(const std::string& entity, const std::string& state, bool initial) {
  if (!config_) return;
  // If both settings name the same entity, the displays get it and the game watcher does not.
  if (config_->displaysEntity && entity == *config_->displaysEntity) {
    monitorsChanged(state, initial);
  } else if (config_->gameModeEntity && entity == *config_->gameModeEntity) {
    if (gameWatcher_) gameWatcher_(state, initial);
  }
}

void HomeAssistant::monitorsChanged(const std::string& state, bool initial) {
  bool isOn = state == "on";
  bool asleep = displays_.allAsleep && displays_.allAsleep();
  // Equal values mean the switch and the displays disagree. "on" while awake is true against false
  // and returns; "on" while asleep is true against true and goes on to wake; "off" while awake is
  // false against false and goes on to sleep. This also ends the echo of a change sent from here,
  // once the displays have followed.
  if (isOn != asleep) return;
  // On connect the Mac's own state wins: "off" while the displays are awake sends "on" back and
  // leaves the displays alone.
  if (initial) {
    log("ha: monitors said " + state + " on connect; correcting it to " + (asleep ? "off" : "on"));
    (void)setBoolean(*config_->displaysEntity, !asleep);
    return;
  }
  log("ha: monitors -> " + state);
  auto& action = isOn ? displays_.wake : displays_.sleep;
  if (action) action();
}

void HomeAssistant::keepAlive() {
  if (!socket_) return;
  // Applies before login too, so a server that accepts the connection but never speaks is also
  // dropped.
  if (Clock::now() - lastHeard_ > timing_.silentLimit) {
    log("ha: silent for 90 s; reconnecting");
    dropAndRetry();
    return;
  }
  // Pings wait for auth_ok. Their replies renew lastHeard_ on a connection where no switch
  // changes.
  if (connected_) send(Json{{"type", "ping"}, {"id", nextId()}}.dump());
}

void HomeAssistant::dropAndRetry() {
  closeSocket();
  if (connected_) setConnected(false);
  // One retry is pending at a time, and a further failure does not prolong its wait. If
  // reconfigure has opened a socket meanwhile, the retry's openSocket returns without effect.
  if (reconnecting_) return;
  reconnecting_ = true;
  if (!retry_) {
    retry_ = std::make_unique<QTimer>();
    retry_->setSingleShot(true);
    QObject::connect(retry_.get(), &QTimer::timeout, [this] {
      // Cleared first, so that a failure of the new attempt can arm the timer again.
      reconnecting_ = false;
      // The configuration may have been removed while the timer ran.
      if (config_) openSocket();
    });
  }
  retry_->start(timing_.retryAfter);
}

// Leaves connected_ as it is; callers report the loss themselves through setConnected.
void HomeAssistant::closeSocket() {
  if (socket_) socket_->close();
  socket_.reset();
  // A connection's answers end with it.
  changesSent_.clear();
}

void HomeAssistant::setConnected(bool connected) {
  connected_ = connected;
  // Runs on each call, changed or not, which is why callers check connected_ before reporting a
  // loss.
  if (onChange_) onChange_();
}

// Uses the address and token passed in and leaves the live connection and the stored settings
// untouched. done is called once, and for an address that gives no URL already before this
// returns.
void HomeAssistant::test(const std::string& url, const std::string& token,
                         std::function<void(TestResult)> done) {
  HomeAssistantConfig probe{url, std::nullopt, std::nullopt};
  auto address = probe.websocketURL();
  if (!address) {
    done({std::string(kBadAddress), {}});
    return;
  }
  auto run = std::make_shared<ConnectionTest>();
  run->token = token;
  run->done = std::move(done);
  WebSocketTask::Events events;
  events.text = [run](std::string text) {
    if (!run->done) return;
    Json parsed = parse_json<Json>(text);
    // Text that is not JSON suggests that something other than Home Assistant answered. Valid JSON
    // of another shape goes on as an empty object, which no step takes for a success.
    if (parsed.is_discarded()) return run->fail(kUnreachable);
    run->received(parsed.is_object() ? parsed : Json::object());
  };
  events.binary = [run] {
    // A binary message counts as an empty one: it can pass for the greeting, fails the token step
    // and is ignored while waiting for the states.
    if (run->done) run->received(Json::object());
  };
  events.failed = [run] { run->fail(kUnreachable); };
  run->limit = std::make_unique<QTimer>();
  run->limit->setSingleShot(true);
  // The run owns this timer, so a strong pointer in the callback would keep both alive forever.
  // The socket's events hold the run instead.
  QObject::connect(run->limit.get(), &QTimer::timeout, [weak = std::weak_ptr(run)] {
    if (auto alive = weak.lock()) alive->fail(kUnreachable);
  });
  run->limit->start(timing_.testLimit);
  run->socket = WebSocketTask::open(*address, std::move(events));
}

}  // namespace tavlo
