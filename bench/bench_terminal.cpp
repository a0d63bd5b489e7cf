// Throughput of a terminal's output through the terminal server to a client, against reading the
// same command's output straight from a pseudo-terminal, in one run.
//
//   bench_terminal [megabytes]   (default 200: `head -c 200M /dev/zero | base64`)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Mac/Terminal/Pty.h"
#include "Mac/Terminal/TerminalProtocol.h"
#include "Mac/Terminal/TerminalServer.h"
#include "bench/free_port.h"
#include "tests/phone/terminal_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kCode = "bench-access-code";

struct Run {
  std::size_t bytes = 0;
  double seconds = 0;
  double megabytesPerSecond() const { return bytes / 1e6 / seconds; }
};

std::string command(int megabytes) {
  return "head -c " + std::to_string(megabytes) + "M /dev/zero | base64";
}

// The baseline: the command's output read straight from the pseudo-terminal's master side.
Run direct(int megabytes) {
  auto start = Clock::now();
  auto child = tavlo::Pty::spawn("/bin/sh", {"sh", "-c", command(megabytes)},
                                 {"PATH=/usr/bin:/bin"}, "/", 80, 24);
  if (!child) {
    std::fprintf(stderr, "can't start the command on a pseudo-terminal\n");
    std::exit(1);
  }
  Run run;
  std::string buffer(65536, '\0');
  for (;;) {
    ssize_t n = ::read(child->master, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the command has ended
    run.bytes += std::size_t(n);
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(child->master);
  ::waitpid(child->pid, nullptr, 0);
  return run;
}

// The same command typed into a terminal of the server, its output counted by a client.
Run throughServer(int megabytes) {
  uint16_t port = tavlo::bench::freePort();
  tavlo::TerminalServer server({port, [] { return std::string(kCode); }});
  server.start();
  auto client = tavlo::phone::TerminalClient::connect(port);
  if (!client.ok()) {
    std::fprintf(stderr, "can't reach the terminal server: %s\n", client.error().message.c_str());
    std::exit(1);
  }
  client->keepOutput(false);
  client->authenticate(kCode);
  client->sendJSON(uint8_t(tavlo::TermMessage::open), nlohmann::json::object());
  if (!client->nextOfType(uint8_t(tavlo::TermMessage::opened))) {
    std::fprintf(stderr, "the terminal server opened no terminal\n");
    std::exit(1);
  }
  std::size_t before = client->outputBytes();
  auto start = Clock::now();
  client->send(uint8_t(tavlo::TermMessage::input), "exec sh -c '" + command(megabytes) + "'\n");
  // The terminal ends with the command: its type 35 follows the last output.
  if (!client->nextOfType(uint8_t(tavlo::TermMessage::exited), std::chrono::minutes(10))) {
    std::fprintf(stderr, "the terminal did not end\n");
    std::exit(1);
  }
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.bytes = client->outputBytes() - before;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int megabytes = argc > 1 ? std::atoi(argv[1]) : 200;
  if (megabytes <= 0) megabytes = 200;
  // A home of its own, so that the login shell reads no personal start-up files.
  auto home =
      std::filesystem::temp_directory_path() / ("bench-terminal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);

  Run baseline = direct(megabytes);
  Run served = throughServer(megabytes);
  std::filesystem::remove_all(home);

  std::printf("command: %s\n", command(megabytes).c_str());
  std::printf("pty directly:         %10zu bytes in %6.3f s = %8.1f MB/s\n", baseline.bytes,
              baseline.seconds, baseline.megabytesPerSecond());
  std::printf("through the server:   %10zu bytes in %6.3f s = %8.1f MB/s\n", served.bytes,
              served.seconds, served.megabytesPerSecond());
  std::printf("ratio server/direct:  %.2f\n",
              served.megabytesPerSecond() / baseline.megabytesPerSecond());
  return 0;
}
