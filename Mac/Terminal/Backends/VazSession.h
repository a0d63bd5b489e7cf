#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "Mac/Terminal/Backends/VazControl.h"
#include "Mac/Terminal/Backends/VazMessageFilter.h"
#include "Mac/Terminal/TerminalSession.h"

namespace tavlo {

class WebSocketClient;
class VazSnapshot;

// A terminal that is one block of Vaz: a shell pane in a window of a Vaz session. Opening one
// finds an existing block by its id, or has Vaz make a shell block in a new tab of a session, in a
// new session, or in the phone's own session (labelled "iPhone", made when missing). Attaching
// claims the block's size and input for this control connection and opens the block's data
// stream: a snapshot of its screen, rendered for the phone as the replay, then live output with
// Vaz's in-band messages taken out.
//
// The session serves one phone connection and does not outlive it: when its client detaches it
// closes both connections to Vaz and leaves the server's table; the block runs on in Vaz, and a
// later open with its id gets a fresh snapshot. Lives on the terminal queue: every member is
// called there, and the control connection, the data stream and the snapshot report there.
class VazSession : public TerminalSession, public std::enable_shared_from_this<VazSession> {
 public:
  static constexpr const char* kDataProtocol = "vaz.data.terminal.v1";
  static constexpr const char* kPhoneLabel = "iPhone";
  static constexpr int kMinCols = 20;
  static constexpr int kMinRows = 5;

  // With a session, it is started and its data stream is being opened. Without one, `gone` is
  // true only when Vaz answered that the asked block does not exist.
  using Done = std::function<void(std::shared_ptr<VazSession> session, bool gone)>;

  // Opens the block `block`, or (without one) a new shell block at `placement` in `cwd` (the home
  // folder when none), sized `cols` by `rows`. `done` runs exactly once, on `queue`.
  static void open(const std::optional<std::string>& block, const VazPlacement& placement,
                   const std::optional<std::string>& cwd, int cols, int rows,
                   std::weak_ptr<TerminalSessionHost> server, boost::asio::any_io_executor queue,
                   Done done);

  const std::string& id() const override { return id_; }
  std::chrono::system_clock::time_point created() const override { return created_; }
  std::shared_ptr<TerminalConnection> client() const override { return client_.lock(); }
  std::string title() const override { return title_; }
  std::string cwd() const override { return ""; }
  bool answersQueries() const override { return false; }

  void attach(const std::shared_ptr<TerminalConnection>& connection) override;
  void detach(const TerminalConnection& connection) override;
  void write(std::string_view bytes) override;
  void resize(int cols, int rows) override;
  // Closes Vaz's window `window`, or the block itself; the phone's own Vaz session goes too once
  // its last block is gone. Reported as type 35 with code 0 unless the shell's exit was.
  void terminate(const std::optional<std::string>& window) override;

  // Whether the block existed before and was found by its id.
  bool reattached() const { return reattached_; }

  VazSession(std::string id, std::string sessionID, bool reattached,
             std::shared_ptr<VazControl> control, std::weak_ptr<TerminalSessionHost> server,
             boost::asio::any_io_executor queue, int cols, int rows);

 private:
  void start(std::function<void(bool)> report);
  void takeOwnership();
  void blockCall(const std::string& method, nlohmann::json args, VazControl::Reply reply);
  void openStream(const std::string& ticket);
  void received(std::string bytes);
  void snapshotDone(const std::optional<std::string>& rendered, const std::string& rest);
  void streamEnded();
  void output(std::string_view bytes);
  void lost(const std::optional<std::string>& message);
  void finishClosing();
  void teardown();
  void send(TermMessage type, std::string_view payload);
  void sendJSON(TermMessage type, const nlohmann::json& payload);

  std::string id_;
  std::chrono::system_clock::time_point created_ = std::chrono::system_clock::now();
  bool reattached_;
  std::weak_ptr<TerminalConnection> client_;
  std::string title_ = "zsh";
  std::string sessionID_;
  std::shared_ptr<VazControl> control_;
  std::weak_ptr<TerminalSessionHost> server_;
  boost::asio::any_io_executor queue_;
  std::shared_ptr<WebSocketClient> data_;
  std::optional<VazMessageFilter> filter_;
  std::shared_ptr<VazSnapshot> snapshot_;
  std::optional<std::string> myClient_;
  std::optional<std::string> owner_;
  int cols_, rows_;
  bool ended_ = false;
  bool closing_ = false;
  bool torn_ = false;
};

}  // namespace tavlo
