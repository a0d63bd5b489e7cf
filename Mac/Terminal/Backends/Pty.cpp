#include "Mac/Terminal/Backends/Pty.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <algorithm>

#include "common/process.h"

namespace tavlo {
namespace {

constexpr int kLargestSize = 65535;

winsize windowSize(int cols, int rows) {
  winsize size{};
  size.ws_col = static_cast<unsigned short>(std::clamp(cols, Pty::kMinCols, kLargestSize));
  size.ws_row = static_cast<unsigned short>(std::clamp(rows, Pty::kMinRows, kLargestSize));
  return size;
}

std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::optional<Pty::Child> Pty::spawn(const std::string& path, const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env, const std::string& cwd,
                                     int cols, int rows) {
  // Everything the child touches is made before the fork: between fork and exec in a threaded
  // program only async-signal-safe calls are allowed.
  std::vector<char*> c_argv = cStrings(argv);
  std::vector<char*> c_env = cStrings(env);
  winsize size = windowSize(cols, rows);

  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // The app's listeners, connections and other terminals must not live on in the shell: a
    // listening socket held by a child would keep a restarted app from binding its port.
    prepare_exec_in_child();
    // When the folder is gone the program still starts, in the folder it inherited.
    [[maybe_unused]] int moved = ::chdir(cwd.c_str());
    ::execve(path.c_str(), c_argv.data(), c_env.data());
    ::_exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  return Child{pid, master};
}

void Pty::setSize(int master, int cols, int rows) {
  winsize size = windowSize(cols, rows);
  ::ioctl(master, TIOCSWINSZ, &size);
}

}  // namespace tavlo
