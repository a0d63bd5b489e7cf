#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/src/claude/claude.h"
#include "daemon/src/security/security.h"
#include "daemon/src/server/startup.h"
#include "daemon/src/telemetry/sensors.h"

// tavlod is a one-shot tool when its first argument names a sub-command, and the server launchd
// keeps alive otherwise. Sub-commands run before logging is set up, so their standard output
// carries only what they print themselves.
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
  return tavlod::server::run_server();
}
