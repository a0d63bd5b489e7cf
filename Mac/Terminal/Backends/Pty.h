#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

namespace tavlo {

// A child program on a pseudo-terminal of its own.
class Pty {
 public:
  struct Child {
    pid_t pid = -1;
    int master = -1;  // the master side, close-on-exec, blocking; the caller owns it
  };

  // The smallest window a terminal gets, whatever the phone asks for.
  static constexpr int kMinCols = 20;
  static constexpr int kMinRows = 5;

  // Forks `path` with `argv` and `env` ("NAME=value" strings) on a new pseudo-terminal, which
  // becomes the child's controlling terminal and its standard input, output and error. The child
  // starts in `cwd` with default signal dispositions, an empty signal mask and no descriptors but
  // the terminal; when `path` cannot be executed it exits with status 127. Nothing when the
  // pseudo-terminal or the fork cannot be made.
  static std::optional<Child> spawn(const std::string& path, const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env, const std::string& cwd,
                                    int cols, int rows);

  // Sets the window size of the terminal on `master`, raised to the minimums above and held at
  // 65,535 (the sizes travel in 16 bits).
  static void setSize(int master, int cols, int rows);
};

}  // namespace tavlo
