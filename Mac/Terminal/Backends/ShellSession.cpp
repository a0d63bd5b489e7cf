#include "Mac/Terminal/Backends/ShellSession.h"

#include <fcntl.h>
#include <pwd.h>
// glibc 2.36's header declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "Mac/Core/AppLog.h"
#include "Mac/Core/HomePath.h"
#include "Mac/Core/Runtime.h"
#include "Mac/Terminal/Backends/Pty.h"
#include "Mac/Terminal/Environment.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/files.h"
#include "platform/processes/processes.h"

namespace tavlo {
namespace {

constexpr const char* kFallbackShell = "/bin/zsh";
constexpr const char* kFallbackTitle = "zsh";
// Reads of kReadSize bytes in one go before the terminal queue serves others.
constexpr int kReadsPerTurn = 16;

// The login shell of the user the app runs as.
std::string loginShell() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_shell || !*found->pw_shell) {
    return kFallbackShell;
  }
  return found->pw_shell;
}

// The app's environment as a terminal program should see it: a colour terminal of our own, the
// user's language, and none of the variables that tie a process to the app's launch.
std::vector<std::string> terminalEnvironment(const std::string& shell, const std::string& home) {
  auto vars = processEnvironment();
  vars["TERM"] = "xterm-256color";
  vars["COLORTERM"] = "truecolor";
  vars.try_emplace("LANG", "en_US.UTF-8");
  vars["SHELL"] = shell;
  vars["HOME"] = home;
  vars["TERM_PROGRAM"] = "Tavlo";
  // TMUX and TMUX_PANE name the tmux server the app was started from: a tmux client on this
  // terminal must reach the user's own server instead.
  for (const char* name : {"XPC_SERVICE_NAME", "__CFBundleIdentifier",
                           "OP_BIOMETRIC_UNLOCK_ENABLED", "TMUX", "TMUX_PANE"})
    vars.erase(name);
  return environmentEntries(vars);
}

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::shared_ptr<ShellSession> ShellSession::make(boost::asio::any_io_executor executor, int cols,
                                                 int rows, std::weak_ptr<TerminalSessionHost> host,
                                                 std::optional<std::string> id,
                                                 std::optional<Program> program,
                                                 std::function<void()> onClose) {
  std::string shell = loginShell();
  std::string home = home_dir();
  if (!program) program = Program{shell, {"-" + baseName(shell)}};

  auto child =
      Pty::spawn(program->path, program->argv, terminalEnvironment(shell, home), home, cols, rows);
  if (!child) return nullptr;
  int pidfd = ::pidfd_open(child->pid, 0);
  if (pidfd < 0) {
    // Without a pidfd the exit cannot be watched; the child has not been reaped, so its pid is
    // still ours to signal.
    log("terminal: can't watch the terminal's process: " +
        system_error("pidfd_open", errno).message);
    ::kill(child->pid, SIGKILL);
    ::waitpid(child->pid, nullptr, 0);
    ::close(child->master);
    return nullptr;
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  ::fcntl(child->master, F_SETFL, ::fcntl(child->master, F_GETFL) | O_NONBLOCK);

  std::shared_ptr<ShellSession> session(new ShellSession(std::move(executor), std::move(host),
                                                         id.value_or(hex_lower(random_bytes(4))),
                                                         child->pid, child->master, pidfd));
  session->onClose_ = std::move(onClose);
  session->armRead();
  session->exitWatch_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                 [weak = session->weak_from_this()](boost::system::error_code ec) {
                                   auto self = weak.lock();
                                   if (!ec && self) self->exited();
                                 });
  log("terminal " + session->id_ + ": " + program->path + " (pid " + std::to_string(child->pid) +
      ")");
  return session;
}

ShellSession::ShellSession(boost::asio::any_io_executor executor,
                           std::weak_ptr<TerminalSessionHost> host, std::string id, pid_t pid,
                           int master, int pidfd)
    : id_(std::move(id)),
      created_(Clock::get().wall_now()),
      pid_(pid),
      masterFd_(master),
      host_(std::move(host)),
      master_(executor, master),
      exitWatch_(executor, pidfd),
      killTimer_(executor) {}

ShellSession::~ShellSession() {
  // A session leaves normally through exited(); one dropped while its program still runs (the
  // server shutting down) must not leave the program behind or its zombie unreaped.
  if (!exited_ && exitWatch_.is_open()) {
    ::pidfd_send_signal(exitWatch_.native_handle(), SIGKILL, nullptr, 0);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string_view ShellSession::scrollback() const {
  std::string_view all = output_;
  return all.substr(all.size() - std::min(all.size(), kScrollbackLimit));
}

std::string ShellSession::title() const {
  if (masterFd_ >= 0) {
    pid_t group = ::tcgetpgrp(masterFd_);
    if (group > 0) {
      if (auto name = platform::processes::command_name(group)) return *name;
    }
  }
  return kFallbackTitle;
}

std::string ShellSession::cwd() const {
  return tildeHome(platform::processes::working_folder(pid_).value_or(""), home_dir());
}

void ShellSession::attach(const std::shared_ptr<TerminalConnection>& connection) {
  if (auto previous = client_.lock(); previous && previous != connection) previous->takenOver();
  client_ = connection;
  if (!output_.empty() && !connection->isClosed())
    connection->send(TermMessage::replay, scrollback());
  changed();
  resumeReading();
}

void ShellSession::detach(const TerminalConnection& connection) {
  if (client_.lock().get() != &connection) return;
  client_.reset();
  changed();
  resumeReading();
}

void ShellSession::armRead() {
  if (reading_ || waitingForClient_ || !master_.is_open()) return;
  reading_ = true;
  master_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                     [weak = weak_from_this()](boost::system::error_code ec) {
                       auto self = weak.lock();
                       if (!self) return;
                       self->reading_ = false;
                       if (!ec) self->readAvailable(false);
                     });
}

void ShellSession::readAvailable(bool draining) {
  if (!master_.is_open()) return;
  int fd = master_.native_handle();
  // A terminal hands over a few KiB per read: what one wake-up reads goes out as one frame, up to
  // kReadSize, so a fast program costs a frame and a write per batch rather than per read.
  std::size_t unsent = output_.size();
  auto flush = [&] {
    sendOutput(unsent);
    unsent = output_.size();
  };
  for (int reads = 0;; ++reads) {
    if (!draining && reads == kReadsPerTurn) {
      // Other terminals and connections get their turn before this one reads on.
      flush();
      armRead();
      return;
    }
    if (output_.size() - unsent >= kReadSize) flush();
    if (!draining && unsent == output_.size()) {
      if (auto client = liveClient(); client && client->isCongested()) {
        // The phone is behind: leave the output in the terminal, so the program waits for the
        // phone instead of the app buffering without bound.
        waitingForClient_ = true;
        client->whenDrained([weak = weak_from_this()] {
          if (auto self = weak.lock()) self->resumeReading();
        });
        return;
      }
    }
    // Read apart and appended: growing the output by a whole read's room would clear that room
    // first, on every read.
    ssize_t n = ::read(fd, readBuffer_.data(), kReadSize - (output_.size() - unsent));
    // Kept before the send below, whose socket write can leave an errno of its own.
    int error = n < 0 ? errno : 0;
    if (n > 0) output_.append(readBuffer_.data(), std::size_t(n));
    if (error == EINTR) continue;
    if (n <= 0) {
      flush();
      // EAGAIN: wait for more. EIO or end of file: every holder of the terminal's other side is
      // gone; the process's exit ends the session.
      if (error == EAGAIN && !draining) armRead();
      return;
    }
  }
}

std::shared_ptr<TerminalConnection> ShellSession::liveClient() const {
  auto client = client_.lock();
  if (client && client->isClosed()) client.reset();
  return client;
}

void ShellSession::sendOutput(std::size_t from) {
  if (from == output_.size()) return;
  if (auto client = liveClient())
    client->send(TermMessage::output, std::string_view(output_).substr(from));
  if (output_.size() > 2 * kScrollbackLimit) output_.erase(0, output_.size() - kScrollbackLimit);
}

void ShellSession::resumeReading() {
  if (!waitingForClient_) return;
  waitingForClient_ = false;
  // The terminal is full of output and its program stopped: it may say nothing new for a long
  // while, so what it holds is read at once instead of waiting to be told it is readable.
  boost::asio::post(master_.get_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock(); self && !self->waitingForClient_) self->readAvailable(false);
  });
}

void ShellSession::write(std::string_view bytes) {
  if (!master_.is_open() || bytes.empty()) return;
  if (input_.size() - inputWritten_ + bytes.size() > kInputLimit) {
    if (!droppingInput_) {
      log("terminal " + id_ + ": the terminal isn't taking input; dropping " +
          std::to_string(bytes.size()) + " bytes");
      droppingInput_ = true;
    }
    return;
  }
  input_.append(bytes);
  if (!waitingToWrite_) flushInput();
}

void ShellSession::flushInput() {
  int fd = master_.native_handle();
  while (inputWritten_ < input_.size()) {
    ssize_t n = ::write(fd, input_.data() + inputWritten_, input_.size() - inputWritten_);
    if (n > 0) {
      inputWritten_ += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      waitingToWrite_ = true;
      master_.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                         [weak = weak_from_this()](boost::system::error_code ec) {
                           auto self = weak.lock();
                           if (!self) return;
                           self->waitingToWrite_ = false;
                           if (!ec) self->flushInput();
                         });
      return;
    }
    // The terminal refuses input for good (its other side is gone): drop what is left.
    break;
  }
  input_.clear();
  inputWritten_ = 0;
  droppingInput_ = false;
}

void ShellSession::resize(int cols, int rows) {
  if (master_.is_open()) Pty::setSize(master_.native_handle(), cols, rows);
}

void ShellSession::terminate(const std::optional<std::string>&) {
  if (exited_) return;
  if (onClose_) {
    log("terminal: closing " + id_);
    Runtime::detached(onClose_);
    return;
  }
  // As a terminal window that closes does: SIGHUP to the program, and its terminal hung up. A
  // shell between two commands can take the signal and still go back to reading its terminal
  // (bash does, now and then, while it redraws its prompt); a hung-up terminal ends that read.
  ::pidfd_send_signal(exitWatch_.native_handle(), SIGHUP, nullptr, 0);
  hangUp();
  killTimer_.expires_after(kKillDelay);
  killTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->exited_) return;
    ::pidfd_send_signal(self->exitWatch_.native_handle(), SIGKILL, nullptr, 0);
  });
}

void ShellSession::exited() {
  exited_ = true;
  // The pidfd can turn readable a moment before the child is a zombie, so a WNOHANG wait may
  // still find nothing; the child has exited, so this wait ends at once.
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  readAvailable(/*draining=*/true);
  int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  log("terminal " + id_ + ": exited (" + std::to_string(code) + ")");
  if (auto client = client_.lock(); client && !client->isClosed()) {
    client->sendJSON(TermMessage::exited, {{"code", code}});
    client->close();
  }
  teardown();
  if (auto host = host_.lock()) host->ended(*this);
}

void ShellSession::hangUp() {
  boost::system::error_code ignored;
  master_.close(ignored);
  masterFd_ = -1;
}

void ShellSession::teardown() {
  boost::system::error_code ignored;
  killTimer_.cancel();
  hangUp();
  exitWatch_.close(ignored);
}

void ShellSession::changed() {
  if (auto host = host_.lock()) host->changed();
}

}  // namespace tavlo
