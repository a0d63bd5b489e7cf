#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

class QSocketNotifier;

namespace tavlo {

// How a later copy of the app hands its arguments (the URL commands it was opened with) to the
// copy that runs: a Unix socket beside the single-instance lock, in the user's private
// application support folder. Only the copy that holds the lock listens; a message is the list
// of arguments, each ended by a NUL byte, and ends when the sender closes.
class InstanceChannel {
 public:
  using OnMessage = std::function<void(std::vector<std::string>)>;

  // A message larger than this is dropped whole.
  static constexpr std::size_t kMessageLimit = 64 * 1024;

  // `.app.sock` in the application support folder.
  static std::string defaultPath();

  // Listens at `path` (replacing a socket left there by a copy that ended) and calls `onMessage`
  // on the GUI thread with each message from a process of this user. Needs a Qt application.
  static Result<std::unique_ptr<InstanceChannel>> listen(const std::string& path,
                                                         OnMessage onMessage);
  // Hands `arguments` to the copy listening at `path`; fails when none listens. Blocks briefly.
  static Result<void> send(const std::string& path, const std::vector<std::string>& arguments);

  ~InstanceChannel();
  InstanceChannel(const InstanceChannel&) = delete;
  InstanceChannel& operator=(const InstanceChannel&) = delete;

 private:
  InstanceChannel(int fd, std::string path, OnMessage onMessage);
  void acceptPending();

  int fd_;
  std::string path_;
  std::shared_ptr<OnMessage> onMessage_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tavlo
