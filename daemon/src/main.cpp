#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/src/claude/claude.h"
#include "daemon/src/security/security.h"
#include "daemon/src/server/startup.h"
#include "daemon/src/telemetry/sensors.h"

namespace {

constexpr std::string_view kUsage =
    "usage: tavlod [command]\n"
    "\n"
    "Without a command tavlod is the server that the Tavlo app keeps running: HTTPS for the\n"
    "iPhone on port 8777 (or TAVLOD_PORT) and the app's router on 127.0.0.1:8779. One server\n"
    "runs per user; a second one exits with status 1 and changes nothing.\n"
    "\n"
    "commands:\n"
    "  serve                         run the server, as without a command\n"
    "  access-code                   print the access code of the app's router\n"
    "  probe [smc-all]               print what the temperature and power sensors read\n"
    "  claude-setup [action] [file]  show or change the Claude Code hooks\n"
    "  claude-hook                   pass a Claude Code hook event (standard input) to the app\n"
    "  help, --help, -h              print this and exit\n";

void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

// tavlod is a one-shot tool when its first argument names a sub-command, and the server launchd
// keeps alive without one. Sub-commands run before logging is set up, so their standard output
// carries only what they print themselves; a word that is no command makes nothing, since a
// mistyped one would otherwise start a server and create its keys.
int main(int argc, char** argv) {
  tavlod::server::prepare_process();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string_view command = args.empty() ? std::string_view() : std::string_view(args[0]);

  if (command == "probe") return tavlod::telemetry::run_probe(args);
  if (command == "claude-setup") {
    std::exit(tavlod::claude::run_claude_setup(args.size() > 1 ? args[1] : "",
                                               args.size() > 2 ? args[2] : ""));
  }
  if (command == "access-code") {
    auto code = tavlod::security::access_code();
    if (!code) {
      std::fprintf(stderr, "tavlod: %s\n", code.error().message.c_str());
      return 1;
    }
    std::string line = *code + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (command == "claude-hook") {
    tavlod::claude::run_claude_hook();
    return 0;
  }
  if (command == "help" || command == "--help" || command == "-h") {
    print(stdout, kUsage);
    return 0;
  }
  if (!args.empty() && command != "serve") {
    print(stderr, "tavlod: unknown command \"" + args[0] + "\"\n\n" + std::string(kUsage));
    return 2;
  }
  return tavlod::server::run_server();
}
