/*
 * Carries requests and replies as JSON text over one WebSocket. connect() opens it and sends the
 * hello on opening; received() then sorts what comes in, passing the welcome to connected_ and a
 * response to the request with its id in pending_. A request leaves pending_ through its answer,
 * its timer or the end of the connection, and each of these takes the entry out before running the
 * reply, so no second one finds it. call() hops to the executor; the other methods that touch this
 * state must already run there.
 */
#include "Mac/Terminal/Backends/VazControl.h"

#include <boost/asio/post.hpp>

#include "Mac/Terminal/Backends/Vaz.h"
#include "common/json.h"

namespace tavlo {
namespace {

constexpr int kApiRevision = 19;
// Vaz's server names no host; this is the Host header it expects.
constexpr const char* kHost = "vaz";
// A frame or a message larger than this is a protocol error that ends the socket.
constexpr std::size_t kMessageLimit = 64u << 20;

}  // namespace

std::shared_ptr<VazControl> VazControl::make(boost::asio::any_io_executor executor,
                                             std::function<void()> onClose, Options options) {
  return std::make_shared<VazControl>(std::move(executor), std::move(onClose), std::move(options));
}

VazControl::VazControl(boost::asio::any_io_executor executor, std::function<void()> onClose,
                       Options options)
    : executor_(std::move(executor)), options_(std::move(options)), onClose_(std::move(onClose)) {
  if (options_.socketPath.empty()) options_.socketPath = Vaz::socket();
}

std::string VazControl::encode(const Payload& object) {
  try {
    // dump() throws on ill-formed UTF-8 in a string. A request sent as "{}" carries no id, so its
    // timer or the end of the connection answers it.
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

std::shared_ptr<WebSocketClient> VazControl::webSocket(boost::asio::any_io_executor executor,
                                                       std::string socketPath, std::string target,
                                                       std::string subprotocol) {
  WebSocketClient::Options options;
  options.target = std::move(target);
  options.host = kHost;
  options.subprotocol = std::move(subprotocol);
  options.messageLimit = kMessageLimit;
  options.logTag = "vaz";
  return WebSocketClient::overUnixSocket(std::move(executor), std::move(socketPath),
                                         std::move(options));
}

void VazControl::connect(std::function<void(bool)> connected) {
  connected_ = std::move(connected);
  ws_ = webSocket(executor_, options_.socketPath, "/api/control", kProtocol);
  // Weak, as the socket is owned here and stores these handlers; strong pointers would form a
  // cycle.
  std::weak_ptr<VazControl> weak = weak_from_this();
  std::weak_ptr<WebSocketClient> socket = ws_;
  ws_->onOpen = [socket] {
    if (auto ws = socket.lock())
      ws->sendText(encode({{"type", "hello"},
                           {"api_revision", kApiRevision},
                           {"client",
                            {{"kind", "app"},
                             {"platform", "ios"},
                             {"name", "Tavlo (iPhone)"},
                             {"label", "iPhone"}}}}));
  };
  ws_->onMessage = [weak](WebSocketClient::Message message) {
    if (auto self = weak.lock()) self->received(message);
  };
  ws_->onClose = [weak](bool) {
    if (auto self = weak.lock()) self->ended();
  };
  ws_->start();
}

void VazControl::received(const WebSocketClient::Message& message) {
  const auto* text = std::get_if<WebSocketClient::Text>(&message);
  if (!text) return;
  auto object = parse_json<Payload>(text->text);
  if (!object.is_object() || !object.contains("type") || !object["type"].is_string()) return;
  const std::string& type = object["type"].get_ref<const std::string&>();
  if (type == "welcome") {
    bool ok = object.contains("protocol") && object["protocol"] == kProtocol;
    // Taking the callback out makes a second welcome, or the end that close() brings below, find
    // nothing to call.
    if (auto connected = std::exchange(connected_, nullptr)) connected(ok);
    if (!ok) close();
    return;
  }
  if (type != "response" || !object.contains("id") || !object["id"].is_string()) return;
  auto entry = pending_.find(object["id"].get<std::string>());
  // An answer that comes after its timer has fired finds no entry and is dropped.
  if (entry == pending_.end()) return;
  // The entry goes before the reply runs: erasing it destroys and so cancels the timer, and the
  // reply may close the connection, which empties pending_.
  Reply reply = std::move(entry->second.reply);
  pending_.erase(entry);
  if (object.contains("error") && object["error"].is_object()) {
    const auto& error = object["error"];
    // The message wins over the code: {"code": "gone"} alone gives "gone", and an error object
    // with neither gives "error".
    std::string why = "error";
    if (error.contains("message") && error["message"].is_string())
      why = error["message"];
    else if (error.contains("code") && error["code"].is_string())
      why = error["code"];
    reply(std::nullopt, why);
    return;
  }
  // A missing or malformed payload becomes an empty object, so a success still hands the caller a
  // payload.
  auto payload = object.find("payload");
  reply(payload != object.end() && payload->is_object() ? *payload : Payload::object(),
        std::nullopt);
}

void VazControl::ended() {
  // Requests made from now on fail at once instead of waiting out their limit on a dead socket.
  // The socket reporting its end holds itself while it does.
  ws_.reset();
  if (auto connected = std::exchange(connected_, nullptr)) connected(false);
  // Emptied before the replies run, so none of them can disturb the map being walked; the owner
  // hears of the end after them.
  auto waiting = std::move(pending_);
  pending_.clear();
  for (auto& [id, entry] : waiting) entry.reply(std::nullopt, kClosed);
  // A copy: the owner may replace or drop its callback from inside it.
  if (auto onClose = onClose_) onClose();
}

void VazControl::call(std::string method, Payload payload, Reply reply) {
  boost::asio::post(executor_, [self = shared_from_this(), method = std::move(method),
                                payload = std::move(payload), reply = std::move(reply)]() mutable {
    if (!self->ws_) {
      reply(std::nullopt, kNotConnected);
      return;
    }
    std::string id = std::to_string(++self->nextID_);
    auto limit = std::make_unique<boost::asio::steady_timer>(self->executor_);
    limit->expires_after(self->options_.requestLimit);
    limit->async_wait([weak = self->weak_from_this(), id](boost::system::error_code ec) {
      auto control = weak.lock();
      // Erasing the entry cancels the wait, which then arrives here with an error; a timer that
      // had already expired arrives without one and is caught by the lookup.
      if (ec || !control) return;
      auto entry = control->pending_.find(id);
      if (entry == control->pending_.end()) return;
      Reply late = std::move(entry->second.reply);
      control->pending_.erase(entry);
      late(std::nullopt, kNoAnswer);
    });
    // Stored before sending, so a connection that ends during the send still finds the request and
    // fails it.
    self->pending_[id] = {std::move(reply), std::move(limit)};
    self->ws_->sendText(
        encode({{"type", "request"}, {"id", id}, {"method", method}, {"payload", payload}}));
  });
}

void VazControl::close() {
  // Taken out first: calls that follow fail as not connected, a second close() does nothing, and
  // the local pointer keeps the socket alive while it reports its end.
  auto ws = std::move(ws_);
  ws_.reset();
  if (ws && !ws->closed()) ws->close();
}

}  // namespace tavlo
