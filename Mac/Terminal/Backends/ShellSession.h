#pragma once

#include <sys/types.h>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Mac/Terminal/TerminalSession.h"

namespace tavlo {

// A program on a pseudo-terminal of this Mac: the user's login shell, or a given program. It
// outlives the phone's connection: output is read and kept as scrollback while nobody is attached,
// and a later attach replays it. The session ends when its program does.
// Lives on the terminal queue: every member is called there, and its descriptors deliver there.
class ShellSession : public TerminalSession, public std::enable_shared_from_this<ShellSession> {
 public:
  struct Program {
    std::string path;
    std::vector<std::string> argv;
  };

  // The most output one frame carries.
  static constexpr std::size_t kReadSize = 65536;
  // The output kept for a later attach.
  static constexpr std::size_t kScrollbackLimit = 524288;
  // Input waiting for a terminal that is not reading; beyond it a frame's input is dropped.
  static constexpr std::size_t kInputLimit = 1 << 20;
  static constexpr auto kKillDelay = std::chrono::seconds(2);

  // Starts `program` (the user's login shell when none) in the home folder on a new
  // pseudo-terminal of `cols` by `rows`. `id` defaults to 8 random lower-case hexadecimal
  // characters. `onClose`, when given, is how `terminate` ends the terminal instead of signalling
  // the program (a tmux client's window is closed in tmux, and the client then exits); it runs
  // on the blocking pool. Nothing when the terminal or the process cannot be made.
  static std::shared_ptr<ShellSession> make(boost::asio::any_io_executor executor, int cols,
                                            int rows, std::weak_ptr<TerminalSessionHost> host,
                                            std::optional<std::string> id = std::nullopt,
                                            std::optional<Program> program = std::nullopt,
                                            std::function<void()> onClose = nullptr);
  ~ShellSession() override;

  const std::string& id() const override { return id_; }
  std::chrono::system_clock::time_point created() const override { return created_; }
  std::shared_ptr<TerminalConnection> client() const override { return client_.lock(); }
  // The name of the terminal's foreground program; "zsh" when it cannot be read.
  std::string title() const override;
  // The working folder of the session's own process (not of the foreground program), with the
  // home folder written as "~"; "" when it cannot be read.
  std::string cwd() const override;
  bool answersQueries() const override { return true; }

  void attach(const std::shared_ptr<TerminalConnection>& connection) override;
  void detach(const TerminalConnection& connection) override;
  // Queues input and writes it as the terminal takes it, in order, without ever blocking the
  // terminal thread.
  void write(std::string_view bytes) override;
  void resize(int cols, int rows) override;
  // `onClose` when the session has one; otherwise SIGHUP and a hung-up terminal now, SIGKILL
  // after kKillDelay when the program is still running.
  void terminate(const std::optional<std::string>& window) override;

  pid_t pid() const { return pid_; }
  // The stored output: at most kScrollbackLimit bytes, the most recent ones.
  std::string_view scrollback() const;

 private:
  ShellSession(boost::asio::any_io_executor executor, std::weak_ptr<TerminalSessionHost> host,
               std::string id, pid_t pid, int master, int pidfd);

  void armRead();
  // Reads until the terminal has nothing more, or (unless `draining`) the client falls behind.
  void readAvailable(bool draining);
  // The client, unless it has closed.
  std::shared_ptr<TerminalConnection> liveClient() const;
  // Sends the output from offset `from` on to the client as one frame, and keeps the scrollback.
  void sendOutput(std::size_t from);
  void resumeReading();
  void flushInput();
  void exited();
  // Closes the terminal's master side: the program's terminal is hung up.
  void hangUp();
  void teardown();
  void changed();

  std::string id_;
  std::chrono::system_clock::time_point created_;
  pid_t pid_;
  int masterFd_;  // owned by master_; -1 once the terminal is hung up
  std::weak_ptr<TerminalSessionHost> host_;
  std::weak_ptr<TerminalConnection> client_;
  std::function<void()> onClose_;
  boost::asio::posix::stream_descriptor master_;
  // A pidfd: it turns readable when the child exits, and signals sent through it can never reach
  // another process that reused the pid.
  boost::asio::posix::stream_descriptor exitWatch_;
  boost::asio::steady_timer killTimer_;

  // Output, trimmed from the front only once it holds twice the limit, so that trimming costs
  // little per read; the scrollback is its last kScrollbackLimit bytes.
  std::string output_;
  std::vector<char> readBuffer_ = std::vector<char>(kReadSize);
  bool reading_ = false;
  bool waitingForClient_ = false;

  std::string input_;
  std::size_t inputWritten_ = 0;
  bool waitingToWrite_ = false;
  bool droppingInput_ = false;

  bool exited_ = false;
};

}  // namespace tavlo
