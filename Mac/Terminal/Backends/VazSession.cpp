/*
 * Runs one terminal block on Vaz's server over two connections: control requests, and a data
 * WebSocket with the terminal's bytes. open connects and finds or creates the block; start then
 * attaches, takes ownership and gets a ticket for the stream. The stream has to begin with a
 * greeting that carries the nonce for filter_. After it, bytes gather in snapshot_ until that is
 * rendered, and later ones pass through output to the client. lost, detach and finishClosing all
 * end in teardown. State is shared between callbacks without locks, so calls belong on the one
 * queue.
 */
#include "Mac/Terminal/Backends/VazSession.h"

#include <algorithm>

#include "Mac/Core/AppLog.h"
#include "Mac/Terminal/Backends/Vaz.h"
#include "Mac/Terminal/Backends/VazSnapshot.h"
#include "common/encoding.h"
#include "common/files.h"

namespace tavlo {
namespace {

using Json = nlohmann::json;

constexpr const char* kShellFlavor = "com.superlogical.terminal.shell";
constexpr const char* kWrite = "com.superlogical.terminal.write";
constexpr const char* kResize = "com.superlogical.terminal.resize";
constexpr const char* kTitle = "com.superlogical.terminal.title";
// The greeting that opens the data stream: its first byte, and where its nonce sits.
constexpr unsigned char kGreeting = 0x81;
constexpr std::size_t kGreetingSize = 32;
// The nonce takes the last 8 of the 32 bytes (24 to 31), so the check against kGreetingSize also
// covers reading it.
constexpr std::size_t kNonceAt = 24;
constexpr std::size_t kTicketSize = 16;

// The result points into object and is good only as long as that is. A key whose value is JSON
// null gives a pointer, not nullptr.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto value = object.find(key);
  return value == object.end() ? nullptr : &*value;
}

// A value of another type reads the same as a missing one, so callers handle malformed replies and
// absent keys in one branch.
std::optional<std::string> text(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

const Json* list(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value && value->is_array() ? value : nullptr;
}

// The first text of a non-empty list of texts.
std::optional<std::string> firstText(const Json* texts) {
  // The whole list is checked, so ["a", 1] gives nothing although its first item is text.
  if (!texts || texts->empty() ||
      !std::all_of(texts->begin(), texts->end(), [](const Json& v) { return v.is_string(); }))
    return std::nullopt;
  return (*texts)[0].get<std::string>();
}

// A ticket of "data.connect": URL-safe base64, padded or not; 16 bytes.
std::optional<std::string> ticketOf(const std::string& text) {
  // Put back into the standard alphabet and padded for base64_decode: 16 bytes come as 22
  // characters without padding, and two "=" make that 24.
  std::string standard = text;
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  while (standard.size() % 4 != 0) standard.push_back('=');
  auto bytes = base64_decode(standard);
  if (!bytes || bytes->size() != kTicketSize) return std::nullopt;
  return bytes;
}

// How the open of one session goes: it finishes once, and a finish without a session closes the
// control connection.
struct Opening {
  bool finished = false;
  std::shared_ptr<VazControl> control;
  VazSession::Done done;

  void finish(std::shared_ptr<VazSession> session, bool gone) {
    if (finished) return;
    finished = true;
    // finished is already set, so a close handler that calls finish again returns at once. Moving
    // control out also breaks the ring in which the opening holds the control connection and its
    // close handler holds the opening.
    auto keep = std::move(control);
    control.reset();
    if (!session) keep->close();
    std::exchange(done, nullptr)(std::move(session), gone);
  }
};

}  // namespace

VazSession::VazSession(std::string id, std::string sessionID, bool reattached,
                       std::shared_ptr<VazControl> control,
                       std::weak_ptr<TerminalSessionHost> server,
                       boost::asio::any_io_executor queue, int cols, int rows)
    : id_(std::move(id)),
      reattached_(reattached),
      sessionID_(std::move(sessionID)),
      control_(std::move(control)),
      server_(std::move(server)),
      queue_(std::move(queue)),
      cols_(cols),
      rows_(rows) {}

void VazSession::open(const std::optional<std::string>& block, const VazPlacement& placement,
                      const std::optional<std::string>& cwd, int cols, int rows,
                      std::weak_ptr<TerminalSessionHost> server, boost::asio::any_io_executor queue,
                      Done done) {
  auto opening = std::make_shared<Opening>();
  opening->done = std::move(done);
  // Until start puts its own handler in place, a closed connection ends the opening as a failure
  // that leaves open whether the block still exists.
  auto control = VazControl::make(queue, [opening] { opening->finish(nullptr, false); });
  opening->control = control;

  // The lambdas below copy what they capture, since open returns long before the replies arrive.
  auto make = [=](std::string sessionID, std::string blockID, bool reattached) {
    auto session = std::make_shared<VazSession>(std::move(blockID), std::move(sessionID),
                                                reattached, control, server, queue, cols, rows);
    // This callback keeps the session alive while it opens: start's own callbacks hold it weakly,
    // and nobody else has it until done gets it.
    session->start([opening, session](bool ok) { opening->finish(ok ? session : nullptr, false); });
  };
  Json layout = {
      {"block",
       {{"flavor", kShellFlavor},
        {"options",
         {{"cwd", cwd.value_or(home_dir())}, {"size", {{"columns", cols}, {"rows", rows}}}}}}}};
  // A tab (a new Vaz window) in session `id`.
  auto placeTab = [=](const std::string& id) {
    // The reply to the attach isn't awaited; whether the tab opened is judged by the reply to
    // session.new_window alone.
    control->call("session.attach", {{"session_id", id}}, [](auto, auto) {});
    control->call("session.new_window", {{"session_id", id}, {"layout", layout}, {"focus", false}},
                  [=](std::optional<Json> payload, std::optional<std::string> error) {
                    auto first = payload ? firstText(list(*payload, "block_ids")) : std::nullopt;
                    if (!first) {
                      log("vaz: couldn't open a tab: " + error.value_or("?"));
                      opening->finish(nullptr, false);
                      return;
                    }
                    make(id, *first, false);
                  });
  };
  auto createSession = [=](const std::optional<std::string>& label) {
    // The braces make a list holding one window object; with one pair fewer, initial_windows would
    // be the object itself.
    Json request = {{"initial_windows", {{{"layout", layout}}}}};
    if (label) request["label"] = *label;
    control->call("session.create", request,
                  [=](std::optional<Json> payload, std::optional<std::string> error) {
                    std::optional<std::string> id;
                    std::optional<std::string> first;
                    if (payload) {
                      id = text(*payload, "session_id");
                      const Json* windows = list(*payload, "initial_windows");
                      if (windows && !windows->empty() && (*windows)[0].is_object())
                        first = firstText(list((*windows)[0], "block_ids"));
                    }
                    // Both ids are needed: the session's for each later request, and the block's
                    // as this session's own id.
                    if (!id || !first) {
                      log("vaz: couldn't create a session: " + error.value_or("?"));
                      opening->finish(nullptr, false);
                      return;
                    }
                    make(*id, *first, false);
                  });
  };

  control->connect([=](bool connected) {
    if (!connected) {
      opening->finish(nullptr, false);
      return;
    }
    if (block) {
      control->call("target.resolve", {{"kinds", {"block"}}, {"queries", {*block}}},
                    [=](std::optional<Json> payload, std::optional<std::string> error) {
                      // A failed request says nothing about the block, so gone stays false and the
                      // caller may try a new block. Below, an answer that doesn't resolve it to a
                      // session reports gone as true.
                      if (error) {
                        opening->finish(nullptr, false);
                        return;
                      }
                      const Json* results = list(*payload, "results");
                      if (results && !results->empty() && (*results)[0].is_object() &&
                          text((*results)[0], "status") == "resolved") {
                        const Json* target = member((*results)[0], "target");
                        auto sessionID = target ? text(*target, "session_id") : std::nullopt;
                        if (sessionID) {
                          make(*sessionID, *block, true);
                          return;
                        }
                      }
                      opening->finish(nullptr, true);
                    });
      return;
    }
    switch (placement.kind) {
      case VazPlacement::Kind::tab:
        placeTab(placement.session);
        return;
      case VazPlacement::Kind::newSession:
        createSession(std::nullopt);
        return;
      case VazPlacement::Kind::iPhone:
        control->call("session.list", Json::object(),
                      [=](std::optional<Json> payload, std::optional<std::string>) {
                        const Json* sessions = payload ? list(*payload, "sessions") : nullptr;
                        if (sessions) {
                          for (const auto& session : *sessions) {
                            // A session without a label gives nullopt here, which doesn't equal
                            // kPhoneLabel, so it is skipped.
                            if (text(session, "label") != kPhoneLabel) continue;
                            if (auto id = text(session, "session_id")) {
                              placeTab(*id);
                              return;
                            }
                            // The first session with the label settles it: if it has no id, the
                            // search stops and a new session is created.
                            break;
                          }
                        }
                        createSession(std::string(kPhoneLabel));
                      });
        return;
    }
  });
}

void VazSession::start(std::function<void(bool)> report) {
  std::weak_ptr<VazSession> weak = weak_from_this();
  // Takes over from the handler of the opening. It holds the session weakly because the session
  // owns control_, and a strong pointer would keep both alive for good.
  control_->setOnClose([weak] {
    if (auto self = weak.lock()) self->lost("Vaz closed the connection.");
  });
  control_->call(
      "session.attach", {{"session_id", sessionID_}},
      [weak, report](std::optional<Json> payload, std::optional<std::string> error) {
        auto self = weak.lock();
        if (!payload || !self) {
          log("vaz: attach failed: " + error.value_or("?"));
          report(false);
          return;
        }
        // Has to come before takeOwnership, which copies myClient_ into owner_.
        self->myClient_ = text(*payload, "client_id");
        self->takeOwnership();
        // The title isn't waited for: data.connect goes out right after, and a missing or empty
        // title leaves title_ as it was.
        self->blockCall(kTitle, Json::object(), [weak](std::optional<Json> payload, auto) {
          auto self = weak.lock();
          auto title = payload ? text(*payload, "title") : std::nullopt;
          if (self && title && !title->empty()) self->title_ = *title;
        });
        self->control_->call(
            "data.connect",
            {{"session_id", self->sessionID_},
             {"block_id", self->id_},
             {"data_ref_id", "terminal"},
             {"subprotocol", kDataProtocol}},
            [weak, report](std::optional<Json> payload, std::optional<std::string> error) {
              auto self = weak.lock();
              auto given = payload ? text(*payload, "ticket") : std::nullopt;
              auto ticket = given ? ticketOf(*given) : std::nullopt;
              if (!self || !ticket) {
                log("vaz: no data ticket: " + error.value_or("?"));
                report(false);
                return;
              }
              // The caller attaches its connection before anything can arrive on the stream.
              report(true);
              self->openStream(*ticket);
            });
      });
}

// Requests to the block itself carry their arguments one level down, under "args", beside the ids
// of the session and block.
void VazSession::blockCall(const std::string& method, Json args, VazControl::Reply reply) {
  control_->call(method, {{"session_id", sessionID_}, {"block_id", id_}, {"args", std::move(args)}},
                 std::move(reply));
}

void VazSession::takeOwnership() {
  control_->call("session.own_block",
                 {{"session_id", sessionID_}, {"block_ids", {id_}}, {"mode", "take"}},
                 [](auto, auto) {});
  blockCall(kResize, {{"columns", cols_}, {"rows", rows_}}, [](auto, auto) {});
  // Set without waiting for the answer, so the next write doesn't take the block again. A later
  // "resize" message puts in the owner Vaz reports.
  owner_ = myClient_;
}

void VazSession::openStream(const std::string& ticket) {
  data_ = VazControl::webSocket(queue_, Vaz::socket(), "/api/data", kDataProtocol);
  // The socket's own handler gets a weak pointer, since a strong one would make the socket keep
  // itself alive.
  std::weak_ptr<WebSocketClient> socket = data_;
  std::weak_ptr<VazSession> weak = weak_from_this();
  data_->onOpen = [socket, ticket] {
    // The first thing sent is 17 bytes: a 0x01 byte and the 16 bytes of the ticket.
    if (auto ws = socket.lock()) ws->sendData("\x01" + ticket);
  };
  data_->onMessage = [weak](WebSocketClient::Message message) {
    // Text messages are ignored; the stream's data is binary.
    auto* binary = std::get_if<WebSocketClient::Binary>(&message);
    auto self = weak.lock();
    if (self && binary) self->received(std::move(binary->bytes));
  };
  data_->onClose = [weak](bool) {
    if (auto self = weak.lock()) self->streamEnded();
  };
  // Started only once all three handlers are set, so no event can find one missing.
  data_->start();
}

void VazSession::received(std::string bytes) {
  // filter_ is empty until the greeting has come, which makes the first message the greeting
  // whatever it holds.
  if (!filter_) {
    if (bytes.size() < kGreetingSize || static_cast<unsigned char>(bytes[0]) != kGreeting) {
      // The refusal's second byte is shown as its status, or 0 when the message is too short to
      // have one.
      int status = bytes.size() < 2 ? 0 : static_cast<unsigned char>(bytes[1]);
      lost("Vaz refused the terminal stream (" + std::to_string(status) + ").");
      return;
    }
    uint64_t nonce = 0;
    // Read from the last byte down, so the lowest byte comes first in the stream: 2A 00 00 00 00
    // 00 00 00 gives 42. The filter compares nonces as text, hence the decimal string.
    for (int i = 7; i >= 0; --i)
      nonce =
          nonce << 8 | static_cast<unsigned char>(bytes[kNonceAt + static_cast<std::size_t>(i)]);
    filter_.emplace(std::to_string(nonce));
    snapshot_ = std::make_shared<VazSnapshot>();
    std::weak_ptr<VazSession> weak = weak_from_this();
    snapshot_->run(queue_, [weak](std::optional<std::string> rendered, std::string rest) {
      if (auto self = weak.lock()) self->snapshotDone(rendered, rest);
    });
    return;
  }
  if (snapshot_) {
    // Bytes that arrive while the snapshot is running are added to it, so they can't reach the
    // client ahead of the replay.
    snapshot_->append(bytes);
    return;
  }
  output(bytes);
}

void VazSession::snapshotDone(const std::optional<std::string>& rendered, const std::string& rest) {
  // Cleared first, so that bytes arriving from now on go straight to output. The rendered screen
  // is sent before the rest, which came after it in the stream and still has to pass the filter
  // for messages.
  snapshot_.reset();
  if (rendered) send(TermMessage::replay, *rendered);
  if (!rest.empty()) output(rest);
}

void VazSession::streamEnded() {
  // Comes before lost, because lost tears the session down and send drops everything after that.
  if (snapshot_) snapshot_->finish();
  if (torn_ || closing_) return;
  // After the program's exit the end of the stream is expected, so it closes the client without an
  // error.
  if (ended_)
    lost(std::nullopt);
  else
    lost("The terminal stream from Vaz ended.");
}

void VazSession::output(std::string_view bytes) {
  if (!filter_) return;
  auto result = filter_->process(bytes);
  if (!result.output.empty()) send(TermMessage::output, result.output);
  for (const auto& message : result.messages) {
    auto type = text(message, "type");
    if (type == "resize") {
      // A message without an owner clears owner_, and write then doesn't try to take the block
      // back.
      owner_ = text(message, "owner");
    } else if (type == "child_exited") {
      ended_ = true;
      const Json* code = member(message, "exit_code");
      // A missing or non-integer code is reported as 0.
      long long exitCode = code && code->is_number_integer() ? code->get<long long>() : 0;
      log("terminal " + id_ + ": exited in Vaz (" + std::to_string(exitCode) + ")");
      sendJSON(TermMessage::exited, {{"code", exitCode}});
    }
  }
}

void VazSession::lost(const std::optional<std::string>& message) {
  // While closing_ is set, terminate's own chain of replies brings the session to its end, and a
  // dropped stream must not show as an error.
  if (torn_ || closing_) return;
  auto client = client_.lock();
  if (client && message && !ended_) {
    client->sendError(TermError{"vaz", message->c_str()});
  }
  if (client) client->close();
  teardown();
}

void VazSession::teardown() {
  if (torn_) return;
  // Set before anything is closed, so close handlers that lead back here return at once.
  torn_ = true;
  // The server may let go of its reference in ended, and this one keeps the object alive until the
  // function returns.
  auto keep = shared_from_this();
  if (snapshot_) snapshot_->finish();
  if (data_ && !data_->closed()) data_->close();
  control_->close();
  if (auto server = server_.lock()) server->ended(*this);
}

void VazSession::send(TermMessage type, std::string_view payload) {
  if (torn_) return;
  auto client = client_.lock();
  if (client && !client->isClosed()) client->send(type, payload);
}

void VazSession::sendJSON(TermMessage type, const Json& payload) {
  if (torn_) return;
  auto client = client_.lock();
  if (client && !client->isClosed()) client->sendJSON(type, payload);
}

void VazSession::attach(const std::shared_ptr<TerminalConnection>& connection) {
  auto previous = client_.lock();
  // Switched before the previous connection is told: if that one then calls detach, it no longer
  // matches client_ and can't tear down the session under its successor.
  client_ = connection;
  if (previous && previous != connection) previous->takenOver();
  if (auto server = server_.lock()) server->changed();
}

void VazSession::detach(const TerminalConnection& connection) {
  // Only the current connection's leaving counts. It ends this attachment, but no close request is
  // sent, so the block stays in Vaz.
  if (client_.lock().get() != &connection) return;
  client_.reset();
  teardown();
}

void VazSession::write(std::string_view bytes) {
  // Typing takes the block back from another client, and takeOwnership also sends this side's size
  // again. If either id is unknown, ownership is left alone.
  if (owner_ && myClient_ && *owner_ != *myClient_) takeOwnership();
  // A JSON string has to be valid UTF-8, so bytes that aren't are replaced.
  blockCall(kWrite, {{"data", utf8_lossy(bytes)}}, [](auto, auto) {});
}

void VazSession::resize(int cols, int rows) {
  // The raised values are kept as well as sent, because takeOwnership sends them again.
  cols_ = std::max(cols, kMinCols);
  rows_ = std::max(rows, kMinRows);
  blockCall(kResize, {{"columns", cols_}, {"rows", rows_}}, [](auto, auto) {});
}

// Closes the block, or the whole window when one is given, then clears away the session if that
// left it empty and it carries kPhoneLabel. The steps run one after another, each from the reply
// to the one before, and each path with the session still alive ends in finishClosing.
void VazSession::terminate(const std::optional<std::string>& window) {
  closing_ = true;
  std::weak_ptr<VazSession> weak = weak_from_this();
  // The outcome of the close isn't looked at; the list of blocks shows what is left.
  auto afterClose = [weak](auto, auto) {
    auto self = weak.lock();
    if (!self) return;
    self->control_->call(
        "session.list_blocks", {{"session_id", self->sessionID_}},
        [weak](std::optional<Json> payload, auto) {
          auto self = weak.lock();
          if (!self) return;
          const Json* blocks = payload ? list(*payload, "blocks") : nullptr;
          // A failed listing counts like a non-empty one, so a session is destroyed only when Vaz
          // has said that it has no blocks.
          if (!blocks || !blocks->empty()) {
            self->finishClosing();
            return;
          }
          self->control_->call(
              "session.list", Json::object(), [weak](std::optional<Json> payload, auto) {
                auto self = weak.lock();
                if (!self) return;
                const Json* sessions = payload ? list(*payload, "sessions") : nullptr;
                if (sessions) {
                  for (const auto& session : *sessions) {
                    // The label is looked up afresh from Vaz, since the session keeps only its id.
                    // One with another label is left standing even when empty.
                    if (text(session, "session_id") != self->sessionID_) continue;
                    if (text(session, "label") == kPhoneLabel) {
                      self->control_->call("session.destroy", {{"session_id", self->sessionID_}},
                                           [weak](auto, auto) {
                                             if (auto self = weak.lock()) self->finishClosing();
                                           });
                      return;
                    }
                    break;
                  }
                }
                self->finishClosing();
              });
        });
  };
  if (window)
    control_->call("session.close_window", {{"session_id", sessionID_}, {"window_id", *window}},
                   afterClose);
  else
    control_->call("block.close", {{"session_id", sessionID_}, {"block_id", id_}}, afterClose);
}

void VazSession::finishClosing() {
  // The client hears of one exit at most: if "child_exited" has already reported the real code, no
  // 0 follows. It has to be sent before teardown, after which sendJSON does nothing.
  if (!ended_) {
    ended_ = true;
    sendJSON(TermMessage::exited, {{"code", 0}});
  }
  teardown();
}

}  // namespace tavlo
