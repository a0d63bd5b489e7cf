#include "Mac/Core/AppLog.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>
#include <string>

#include "common/encoding.h"
#include "common/files.h"

namespace tavlo {
namespace {

std::string iso8601_now() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void write_whole(int fd, const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(std::size_t(n));
  }
}

}  // namespace

void log(std::string_view text) {
  // Lines are made of outside text (file names, paths, what other programs said): escaped
  // whole, no text can end its line early and forge the next one.
  std::string line = iso8601_now() + "  " + escape_for_log(text) + "\n";
  write_whole(STDERR_FILENO, line);
  // The Logs folder is not created: without it the line goes to standard error only. One write
  // with O_APPEND puts each line whole at the end of the file, whichever thread writes it.
  std::string path = logs_dir() + "/Tavlo.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_whole(fd, line);
  ::close(fd);
}

}  // namespace tavlo
