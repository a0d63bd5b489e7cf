/*
 * Writes the app's log, obtains the access code and wraps payloads in frames. The code comes from
 * a child process: obtain_access_code() spawns the bundled daemon, reads its standard output
 * through a pipe until it ends or the time runs out, then reaps it. AccessCode::value() does this
 * once per process and shares the result. When no code can be had, the reason goes through log()
 * and the code is empty.
 */
#include "Mac/Stream/Pipeline.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Mac/ServerInstaller.h"
#include "common/encoding.h"
#include "common/files.h"
#include "common/frame.h"

extern char** environ;

namespace tavlo {
namespace {

// How long the app waits for `tavlod access-code` before it gives up and runs without a code.
constexpr auto kAccessCodeLimit = std::chrono::seconds(10);

// Uses gmtime_r because log() is called from any thread and gmtime shares one buffer between them.
// The text is 20 characters, well inside the 32.
std::string iso8601_now() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Loops because write may take only part of the text. An interrupted call is repeated; on another
// error the rest is dropped, as the log has nowhere to report its own failure.
void write_whole(int fd, const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(std::size_t(n));
  }
}

std::string trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string obtain_access_code() {
  auto daemon = ServerInstaller::bundled();
  if (!daemon) {
    log("no bundled tavlod: no access code, so the server can't reach this app");
    return "";
  }
  int out[2];
  // O_CLOEXEC keeps the pipe out of children started by other threads, where a stray write end
  // would hold back the end of file. The dup2 below gives the daemon a standard output without
  // that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    log(std::string("access code: ") + std::strerror(errno));
    return "";
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  char arg0[] = "tavlod";
  char arg1[] = "access-code";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, daemon->c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    // posix_spawn returns its error instead of setting errno.
    log(std::string("access code: ") + std::strerror(spawned));
    return "";
  }

  std::string output;
  // One deadline covers all reads, so a daemon that trickles its output gains no time, and the
  // steady clock ignores changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + kAccessCodeLimit;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds to 0 and counts as timed out. Stopping here also keeps a
    // negative time from poll, which would take it as no limit.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int ready = ::poll(&p, 1, int(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the last write end is closed, which is why the parent closed its own copy
    // right after the spawn.
    if (n <= 0) break;
    output.append(buffer, std::size_t(n));
  }
  ::close(out[0]);
  // Must come before waitpid, which would otherwise block for as long as the daemon hangs.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    log("access code: tavlod did not answer within 10 s");
    return "";
  }
  std::string code = trim(utf8_lossy(output));
  if (code.empty()) {
    // -1 stands for a daemon that did not exit by itself, such as one ended by a signal.
    int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    log("access code: tavlod gave none (exit " + std::to_string(exit_status) + ")");
  }
  return code;
}

}  // namespace

void log(std::string_view text) {
  std::string line = iso8601_now() + "  " + std::string(text) + "\n";
  write_whole(STDERR_FILENO, line);
  // The Logs folder is not created: without it the line goes to standard error only. One write
  // with O_APPEND puts each line whole at the end of the file, whichever thread writes it.
  std::string path = logs_dir() + "/Tavlo.log";
  // The mode counts only when this call creates the file, which then only its owner can read or
  // write.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_whole(fd, line);
  ::close(fd);
}

const std::string& AccessCode::value() {
  static std::once_flag once;
  static std::string code;
  // An empty code is kept too, so a failed first attempt is not repeated until the app starts
  // again.
  std::call_once(once, [] { code = obtain_access_code(); });
  return code;
}

std::optional<std::string> message(uint8_t type, std::string_view payload) {
  return encode_frame(type, payload);
}

}  // namespace tavlo
