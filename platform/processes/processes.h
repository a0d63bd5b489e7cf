#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/result.h"

// The machine's processes as the Mac's process calls (proc_listallpids, proc_pidinfo,
// proc_pidpath, KERN_PROCARGS2) report them, read here from /proc. Every reader gives nothing for
// a process that cannot be seen (ended, or hidden from us) and logs nothing.
namespace platform::processes {

// The ids of every process, in the order the system lists them.
std::vector<int32_t> list_pids();

// `value` as a process id, or nothing when no process can have it: 0, and anything beyond the
// platform's ids, which a narrowing conversion would turn into another process's id (or a group,
// or every process).
std::optional<int32_t> process_id(uint64_t value);

// The short record of a process: its parent, its user (the effective user id, as the Mac's short
// record gives it) and its short command name (at most 15 bytes).
struct ShortInfo {
  uint32_t ppid = 0;
  uint32_t uid = 0;
  std::string command;
};
std::optional<ShortInfo> short_info(int32_t pid);

// When the process started, in Unix seconds.
std::optional<int64_t> start_time(int32_t pid);

// The full path of the process's executable (as bytes; may not be UTF-8).
std::optional<std::string> executable_path(int32_t pid);
// The same as the system links it: the path of a file replaced or removed since the process
// started it ends in " (deleted)", so that a check of which program a process runs never takes
// an earlier copy for the file now at that path.
std::optional<std::string> executable_link(int32_t pid);

// The process's short name (at most 15 bytes, as the system keeps it); nothing when it has none.
std::optional<std::string> command_name(int32_t pid);

// The process's working folder (as bytes; may not be UTF-8).
std::optional<std::string> working_folder(int32_t pid);

// The number of the process's threads.
std::optional<int32_t> thread_count(int32_t pid);

// The process's arguments, the first being the name it was started by; nothing when they cannot
// be read, empty for a process without any (a kernel thread).
std::optional<std::vector<std::string>> arguments(int32_t pid);

// One process held by a descriptor of its own: while it is open, the process it names cannot be
// confused with a later one that takes over its id. Checks made after `open` and before `signal`
// through a `Process` that is still `alive` are checks of the same process the signal reaches.
class Process {
 public:
  // Fails for an id of 0 or below (never a group or every process) and for a process that does
  // not exist.
  static tavlo::Result<Process> open(int32_t pid);

  int32_t pid() const { return pid_; }
  // Whether the process still runs (and has not been reaped).
  bool alive() const;
  // Sends `signal` to this process alone.
  tavlo::Result<void> signal(int signal) const;

 private:
  Process(tavlo::UniqueFd fd, int32_t pid) : fd_(std::move(fd)), pid_(pid) {}
  tavlo::UniqueFd fd_;
  int32_t pid_ = 0;
};

}  // namespace platform::processes
