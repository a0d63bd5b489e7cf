// Throughput of a terminal's output through the terminal server to a client, and on through the
// real daemon's /ws/terminal bridge to a phone's WebSocket over TLS, against reading the same
// command's output straight from a pseudo-terminal, in one run.
//
//   bench_terminal [megabytes]   (default 200: `head -c 200M /dev/zero | base64`)
//
// Runs itself in a network namespace of its own, so the daemon's and the terminal server's fixed
// ports never meet a running Tavlo.

#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Mac/Terminal/Backends/Pty.h"
#include "Mac/Terminal/TerminalProtocol.h"
#include "Mac/Terminal/TerminalServer.h"
#include "bench/free_port.h"
#include "bench/in_netns.h"
#include "common/clock.h"
#include "tests/e2e/paired_home.h"
#include "tests/e2e/terminal_backend.h"
#include "tests/phone/terminal_client.h"
#include "tests/phone/ws_client.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kCode = "bench-access-code";
constexpr uint16_t kPhonePort = tavlo::testing::kPhonePort;
constexpr const char* kDeviceId = "0000000000b1";
constexpr const char* kToken = "bench-token-of-a-phone-at-a-terminal-00000";
constexpr const char* kElevation = "bench-elevation-of-the-terminal-phone";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_terminal: %s\n", what.c_str());
  std::exit(1);
}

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
  if (!child) fail("can't start the command on a pseudo-terminal");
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

// The same command typed into a new terminal of `client`, which has been let in: the output
// counted until the terminal ends with the command.
Run typed(tavlo::phone::TerminalClient& client, int megabytes) {
  client.keepOutput(false);
  client.sendJSON(uint8_t(tavlo::TermMessage::open), nlohmann::json::object());
  if (!client.nextOfType(uint8_t(tavlo::TermMessage::opened))) {
    fail("the terminal server opened no terminal");
  }
  std::size_t before = client.outputBytes();
  auto start = Clock::now();
  client.send(uint8_t(tavlo::TermMessage::input), "exec sh -c '" + command(megabytes) + "'\n");
  // The terminal ends with the command: its type 35 follows the last output.
  if (!client.nextOfType(uint8_t(tavlo::TermMessage::exited), std::chrono::minutes(10))) {
    fail("the terminal did not end");
  }
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.bytes = client.outputBytes() - before;
  return run;
}

// A client of the terminal server on a port of its own, as the daemon's bridge connects.
Run throughServer(int megabytes) {
  uint16_t port = tavlo::bench::freePort();
  tavlo::TerminalServer server({port, [] { return std::string(kCode); }});
  server.start();
  auto client = tavlo::phone::TerminalClient::connect(port);
  if (!client.ok()) fail("can't reach the terminal server: " + client.error().message);
  client->authenticate(kCode);
  return typed(*client, megabytes);
}

// A phone paired in `home`, elevated and allowed terminals, on its /ws/terminal WebSocket to the
// real daemon over TLS; the terminal server listens where the daemon's bridge goes, with the
// daemon's access code.
Run throughDaemon(int megabytes, const std::string& home) {
  auto now = int64_t(tavlo::unix_now());
  tavlo::e2e::FixturePhone phone;
  phone.id = kDeviceId;
  phone.token = kToken;
  phone.shell = true;
  phone.last_seen = now;
  tavlo::e2e::write_paired_phones(home, {phone});
  tavlo::e2e::write_elevation_grants(home, {{kElevation, kDeviceId, now + 3600, now}});
  std::string code = tavlo::e2e::access_code_of(home);
  if (code.empty()) fail("the daemon gave no access code");

  tavlo::TerminalServer server({tavlo::terminalPort, [code] { return code; }});
  server.start();
  tavlo::testing::Daemon daemon(home);
  if (!daemon.wait_ready(kPhonePort)) fail("the daemon did not start: " + daemon.process().err());

  tavlo::phone::WsClient::Options options;
  options.headers = {{"authorization", std::string("Bearer ") + kToken},
                     {"x-elevation", kElevation}};
  auto socket = tavlo::phone::WsClient::connect(kPhonePort, "/ws/terminal", options);
  if (!socket) fail("the daemon refused the terminal: " + socket.error().message);
  auto client = tavlo::phone::TerminalClient::overWebSocket(std::move(*socket));
  return typed(client, megabytes);
}

}  // namespace

int main(int argc, char** argv) {
  tavlo::bench::runInOwnNetworkNamespace(argc, argv);
  int megabytes = argc > 1 ? std::atoi(argv[1]) : 200;
  if (megabytes <= 0) megabytes = 200;
  // A home of its own, so that the login shell reads no personal start-up files; the daemon keeps
  // its paired phone there too.
  tavlo::testing::TempDir home;
  // The local shell is what is measured, whatever terminal backends this machine has.
  tavlo::e2e::chooseBackend(home.path(), "shell");

  Run baseline = direct(megabytes);
  Run served = throughServer(megabytes);
  Run bridged = throughDaemon(megabytes, home.path());

  auto line = [](const char* name, const Run& run) {
    std::printf("%-32s %10zu bytes in %7.3f s = %8.1f MB/s\n", name, run.bytes, run.seconds,
                run.megabytesPerSecond());
  };
  std::printf("command: %s\n", command(megabytes).c_str());
  line("pty directly:", baseline);
  line("through the server:", served);
  line("through the daemon over TLS:", bridged);
  std::printf("ratio server/direct:  %.2f\n",
              served.megabytesPerSecond() / baseline.megabytesPerSecond());
  std::printf("ratio daemon/direct:  %.2f\n",
              bridged.megabytesPerSecond() / baseline.megabytesPerSecond());
  return 0;
}
