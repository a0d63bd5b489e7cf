/*
 * Adapts the app's WebSocket client to the task interface. The client works on a strand, while its
 * message and close events are posted to the GUI thread through one shared set of callbacks. A
 * shared atomic flag joins the two sides: closing sets it, and each posted event reads it just
 * before running.
 */
#include "Mac/HomeAssistant/WebSocketTask.h"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "Mac/Core/Runtime.h"
#include "Mac/Core/WebSocketClient.h"

namespace tavlo {

namespace {

namespace asio = boost::asio;

constexpr auto kConnectLimit = std::chrono::seconds(15);
// The upgrade, and a close handshake, may each take this long.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
constexpr uint16_t kGoingAway = 1001;

class Task final : public WebSocketTask {
 public:
  Task(const WebSocketAddress& address, Events events)
      : queue_(asio::make_strand(Runtime::shared().io())) {
    WebSocketClient::Options options;
    options.target = address.target;
    options.host = address.host + ":" + std::to_string(address.port);
    options.connectLimit = kConnectLimit;
    options.upgradeLimit = kHandshakeLimit;
    options.closeLinger = kHandshakeLimit;
    client_ = WebSocketClient::overTcp(queue_, address.host, address.port, address.secure,
                                       std::move(options));
    auto shared = std::make_shared<Events>(std::move(events));
    // The handlers hold the shared callbacks and flag, not the task, so they can still run after
    // the task is destroyed.
    client_->onMessage = [shared, closed = closed_](WebSocketClient::Message message) {
      if (auto* text = std::get_if<WebSocketClient::Text>(&message)) {
        deliver(closed, [shared, text = std::move(text->text)]() mutable {
          if (shared->text) shared->text(std::move(text));
        });
      } else {
        deliver(closed, [shared] {
          if (shared->binary) shared->binary();
        });
      }
    };
    client_->onClose = [shared, closed = closed_](bool) {
      deliver(closed, [shared] {
        if (shared->failed) shared->failed();
      });
    };
    // Started last, so both handlers are in place before the first event.
    client_->start();
  }

  ~Task() override { close(); }

  void send(std::string text) override {
    // Nothing is sent before the upgrade: the server's greeting comes first.
    asio::dispatch(queue_, [client = client_, text = std::move(text)]() mutable {
      // Tested on the strand when the send runs; text that comes too early is dropped, not kept.
      if (client->opened()) client->sendText(std::move(text));
    });
  }

  void close() override {
    // Only the first call acts, so the destructor does nothing after an explicit close. The flag
    // is set before the client closes, which also holds back the resulting failure event.
    if (closed_->exchange(true)) return;
    client_->close(kGoingAway);
  }

 private:
  // Hands `event` to the GUI thread unless this side has closed the connection by then.
  static void deliver(std::shared_ptr<std::atomic<bool>> closed, std::function<void()> event) {
    Runtime::onMain([closed = std::move(closed), event = std::move(event)] {
      // Read on the GUI thread, so events still queued when close() is called are dropped too.
      if (!*closed) event();
    });
  }

  asio::strand<asio::io_context::executor_type> queue_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<WebSocketClient> client_;
};

}  // namespace

std::shared_ptr<WebSocketTask> WebSocketTask::open(const WebSocketAddress& address, Events events) {
  return std::make_shared<Task>(address, std::move(events));
}

}  // namespace tavlo
