#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/notifications/notifications.h"

namespace tavlo {

// Keeps the notifications programs post to this computer's desktop in the notification database
// that `NotificationsFeed` reads, in the tables and record format the Mac's notification service
// uses, so that the feed and its live push read them as they would on a Mac. Each notification
// is a record of the posting program (its desktop-file id when it gave one, else its name) with
// its title and body; records older than the feed's three days are dropped as new ones come.
//
// Thread-safe: records are written on the bus monitor's thread, one at a time; `problem` may be
// read from any thread.
class NotificationRecorder {
 public:
  static NotificationRecorder& shared();

  // Starts listening on the session bus; without one, or when the bus refuses, nothing is
  // recorded and `problem` says why. Once only.
  void start();
  // Why no notification is being recorded; nothing while they are.
  std::optional<std::string> problem() const;

  // Writes `posted` into the database at `path`, making the database when there is none.
  static Result<void> record(const std::string& path,
                             const platform::notifications::Posted& posted);
  // Makes the database at `path` with its tables, when they are not there yet.
  static Result<void> prepare(const std::string& path);

 private:
  void setProblem(std::optional<std::string> problem);

  mutable std::mutex mutex_;
  bool started_ = false;
  std::optional<std::string> problem_ = "Tavlo isn't listening for notifications yet";
  std::unique_ptr<platform::notifications::BusMonitor> monitor_;
};

}  // namespace tavlo
