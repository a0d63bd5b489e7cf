#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace tavlo {

// The home folder: $HOME when it is set and valid UTF-8, else "" (paths below it are then
// relative to the working folder, as the daemon's rules say).
std::string home_dir();
// `Library/Application Support/Tavlo` under the home folder.
std::string app_support_dir();
// `Library/Logs` under the home folder.
std::string logs_dir();
// `Library/Caches/Tavlo` under the home folder.
std::string caches_dir();
// An absolute path with empty and "." components dropped and each ".." taking back one component
// (never above the root), with no trailing "/"; only the text is looked at, no link is followed.
std::string standardise_path(std::string_view absolute);
// Joins a folder and a relative path with one "/"; an empty folder gives the path as it stands.
std::string join_path(std::string_view folder, std::string_view relative);

// The path that names this process's open file `fd` (its entry under /proc/self/fd), through
// which a file made without a name (O_TMPFILE) is linked into a folder.
std::string descriptor_path(int fd);

// Creates `path` and its missing parents with `mode` (before the umask).
Result<void> make_dirs(const std::string& path, mode_t mode = 0777);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk, renames it over `path`
// and flushes the folder, so that a crash leaves either the old file or the new one.
Result<void> write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// An open file descriptor, closed when its owner lets it go.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  // Closes the descriptor held so far and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Whether the open regular file `fd` holds what its reported size says. A file reported empty
// that still gives bytes when read (those of /proc and /sys, made up as they are read) has no
// size to send it by: a download refuses it as not a file.
bool size_is_honest(int fd, uint64_t reported_size);

enum class ReadStatus { kOk, kNotFound, kError };
struct ReadResult {
  ReadStatus status = ReadStatus::kError;
  std::string bytes;
  Error error;
  // The bytes are the tail of a longer file (`RegularFileLimit::tail`).
  bool cut = false;
};
// Reads a whole file, telling "not found" apart from every other failure.
ReadResult read_file(const std::string& path);

// How much of a regular file `read_regular_file` takes.
struct RegularFileLimit {
  // At most this many bytes are read.
  std::size_t max_bytes = 0;
  // A larger file gives its last `max_bytes` bytes instead of failing (a log's or a transcript's
  // newest part).
  bool tail = false;
  // A symbolic link at `path` itself is followed (the links in the folders above it always are).
  bool follow_link = false;
};
// Reads a file named from outside (a phone, another program) that must be a regular file: opened
// without waiting (a FIFO with no writer, a device) and checked on the open descriptor, so
// nothing swapped in after a check is read. Fails with ENOENT for a missing file, ELOOP for a link
// when links are not followed, EINVAL for anything but a regular file, and EFBIG for a file over
// the limit when the tail is not wanted. A file reporting no size (those of /proc) is read to the
// limit and no further.
ReadResult read_regular_file(const std::string& path, const RegularFileLimit& limit);

}  // namespace tavlo
