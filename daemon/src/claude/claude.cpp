#include "daemon/src/claude/claude.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>

namespace tavlod::claude {

int run_claude_setup(const std::string&, const std::string&) {
  std::fputs("claude-setup: not available yet\n", stderr);
  return 1;
}

void run_claude_hook() {
  // Claude Code writes the whole event and waits for us to read it: drain it so it never blocks.
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace tavlod::claude
