/*
 * Puts the daemon's hooks into Claude Code's settings file, takes them out or reports on them, and
 * also serves as the command those hooks run. Setup reads the file into an ordered JSON tree,
 * scans it for hooks that are its own, edits the tree in memory and writes it back whole, so the
 * user's other keys keep their order. The hook side reads one event from standard input, turns it
 * into a report and posts it to the daemon over loopback with the access code. The two sides meet
 * only in the command text, which setup writes and later recognises.
 */
#include "daemon/src/claude/claude.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "common/encoding.h"
#include "common/files.h"
#include "common/json.h"
#include "common/loopback.h"
#include "common/process.h"
#include "daemon/src/security/security.h"

namespace tavlod::claude {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Where the daemon lives when it cannot learn its own path.
constexpr const char* kDefaultExecutable = "/Applications/Tavlo.app/Contents/MacOS/tavlod";
// Seconds, written into every hook entry as its `timeout`.
constexpr int kHookTimeout = 5;
// A hook event is one JSON object of the session's latest turn; more than this is no event.
constexpr std::size_t kHookInputLimit = 16 * 1024 * 1024;
// The hook is done within the 5 seconds Claude Code gives it: 2 s each to connect, send and read.
constexpr int kHookStepMilliseconds = 2000;
// The reply is received once, up to this many bytes, and thrown away, so its length needs no care.
constexpr std::size_t kReplyBytes = 256;

// The path ends up in JSON, and a strict dump throws on bytes that are not UTF-8, so they are
// replaced here first.
std::string own_executable() {
  auto self = tavlo::own_executable();
  if (!self || self->empty()) return kDefaultExecutable;
  return tavlo::utf8_lossy(*self);
}

// ---- claude-setup ------------------------------------------------------------------------------

std::string settings_file(const std::string& folder) {
  std::string base = folder;
  // Only a leading "~/" is expanded: "~/.claude" becomes the home folder plus "/.claude", as
  // substr(1) keeps the slash. A bare "~" is taken as a folder of that name.
  if (folder.size() >= 2 && folder.starts_with("~/")) base = tavlo::home_dir() + folder.substr(1);
  return base.empty() ? "settings.json" : tavlo::join_path(base, "settings.json");
}

// The hook entry Claude Code runs for one event.
ordered_json hook_entry(const std::string& command) {
  ordered_json hook;
  hook["type"] = "command";
  hook["command"] = command;
  hook["timeout"] = kHookTimeout;
  ordered_json entry;
  entry["hooks"] = ordered_json::array({hook});
  return entry;
}

// Looks a key up without creating it, which operator[] would do. The pointer goes into the tree
// itself: ordered_json keeps an object's members in a vector, so adding or erasing a key in the
// same object can leave it dangling.
ordered_json* member_of(ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The event's array of hook groups under root["hooks"], when both are there with those types.
ordered_json* event_groups(ordered_json& settings, const char* event) {
  auto* hooks = member_of(settings, "hooks");
  auto* groups = hooks ? member_of(*hooks, event) : nullptr;
  return groups && groups->is_array() ? groups : nullptr;
}

// A hook with no `command` string is never ours, so remove_own_hooks leaves it in place.
bool is_own_hook(const ordered_json& hook) {
  auto command = tavlo::json_string(hook, "command");
  return command && is_own_hook_command(*command);
}

// `events` lists the events that have a hook of ours. `current` turns false only when such a
// hook's command differs from today's, so it stays true when there are none; read it together with
// `events`.
struct Scan {
  ordered_json events = ordered_json::array();
  bool current = true;
};

// Takes a copy because event_groups wants a mutable tree; nothing in it is changed.
Scan scan(ordered_json settings, const std::string& command) {
  Scan result;
  for (const char* event : kHookEvents) {
    auto* groups = event_groups(settings, event);
    if (!groups) continue;
    std::optional<std::string> first_own;
    for (const auto& group : *groups) {
      const auto* inner = tavlo::json_array(group, "hooks");
      if (!inner) continue;
      for (const auto& hook : *inner) {
        auto text = tavlo::json_string(hook, "command");
        if (text && is_own_hook_command(*text)) {
          // The first hook of ours stands for the whole event; later ones are not compared.
          first_own = *text;
          break;
        }
      }
      if (first_own) break;
    }
    if (!first_own) continue;
    result.events.push_back(event);
    // An entry that names the daemon at an earlier path still counts as present for its event, but
    // no longer as current.
    if (*first_own != command) result.current = false;
  }
  return result;
}

// The folder a path lies in ("." for a bare name).
std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/settings.json" the slash is at 0 and substr would give an empty path, hence the root
  // case.
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes `settings` over the file at `path`: a backup of the old file beside it first, then the
// new text through a temporary file of the old file's mode (0600 for a new one; the file may hold
// API keys) renamed into place. A `path` that is a link is written through to the file it names,
// so the link stays. Gives the failure's message.
std::optional<std::string> write_claude_settings(const std::string& path,
                                                 const ordered_json& settings) {
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  std::string target = path;
  if (exists) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      char resolved[PATH_MAX];
      if (::realpath(path.c_str(), resolved)) target = resolved;
    }
    // An existing file that can't be read or backed up stops the write before the target is
    // touched. The backup lies beside `path`, even when that is a link, and its name is fixed, so
    // it holds the file as it was before the latest change.
    auto old = tavlo::read_file(target);
    tavlo::Result<void> saved =
        old.status == tavlo::ReadStatus::kOk
            ? tavlo::write_file_atomic(path + ".tavlo-backup", old.bytes, st.st_mode & 07777)
            : tavlo::Result<void>(old.error);
    if (!saved) {
      return "couldn't back up " + path + ": " + std::string(std::strerror(saved.error().code));
    }
  } else if (auto made = tavlo::make_dirs(folder_of(path)); !made) {
    return std::string(std::strerror(made.error().code));
  }
  // The mask keeps the permission bits of st_mode and drops the file type: 0100644 gives 0644.
  auto written =
      tavlo::write_file_atomic(target, settings.dump(2) + "\n", exists ? st.st_mode & 07777 : 0600);
  if (!written) return std::string(std::strerror(written.error().code));
  return std::nullopt;
}

// Prints one compact line and hands `status` back, so a caller can report and return in one
// statement. A path may hold bytes that are not UTF-8; the replace handler keeps dump from
// throwing on them.
int print_report(const ordered_json& report, int status) {
  std::string line = report.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return status;
}

ordered_json error_report(const std::string& message) {
  ordered_json report;
  report["error"] = message;
  return report;
}

// ---- claude-hook -------------------------------------------------------------------------------

// Standard input to its end; nothing when it holds more than `limit` bytes.
std::optional<std::string> read_all(int fd, std::size_t limit) {
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      // Checked before appending, so `text` never grows past the limit; input of exactly `limit`
      // bytes is still accepted.
      if (text.size() + std::size_t(n) > limit) return std::nullopt;
      text.append(buffer, std::size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return text;
    }
  }
}

// Sends `body` to the daemon's loopback router, waiting at most 2 s for each step.
void post_report(const std::string& body, const std::string& code) {
  // Non-blocking at first, so that poll can put a limit on the connect.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(tavlo::loopback::kDaemonPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd ready{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // A refused connect also makes the socket ready, so poll's answer alone proves nothing;
    // SO_ERROR tells whether the connect succeeded.
    connected = ::poll(&ready, 1, kHookStepMilliseconds) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  if (connected) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The send and receive timeouts work on blocking calls, which is why O_NONBLOCK was cleared
    // just before. 2000 ms gives 2 whole seconds; a step that is not a multiple of 1000 would lose
    // its remainder here.
    timeval limit{kHookStepMilliseconds / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request = "POST /local/claude HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(tavlo::loopback::kDaemonPort) +
                          "\r\nContent-Type: application/json\r\nX-Access-Code: " + code +
                          "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
    std::string_view rest = request;
    while (!rest.empty()) {
      // One send may take only part of the request, so the loop goes on with the rest.
      // MSG_NOSIGNAL turns a connection closed by the daemon into an error instead of a SIGPIPE
      // that would end the process.
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(std::size_t(n));
    }
    char reply[kReplyBytes];
    [[maybe_unused]] ssize_t ignored = ::recv(fd, reply, sizeof reply, 0);
  }
  ::close(fd);
}

}  // namespace

// The command is run by a shell, so the path must stay one word, spaces included. Double quotes do
// unless the path holds a character that is special inside them; then single quotes are used, and
// each single quote within is closed, escaped and reopened: a$b'c becomes 'a$b'\''c' claude-hook.
std::string claude_hook_command(std::string_view executable) {
  if (executable.find_first_of("\"$`\\") == std::string_view::npos) {
    return "\"" + std::string(executable) + "\" claude-hook";
  }
  std::string quoted = "'";
  for (char c : executable) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "' claude-hook";
}

// Matches by parts of the text, not by equality, so hooks written for another path or with other
// quoting are still found, and can be replaced or removed.
bool is_own_hook_command(std::string_view command) {
  bool ours = command.find("tavlod") != std::string_view::npos ||
              command.find("quorvantd") != std::string_view::npos;
  return ours && command.find("claude-hook") != std::string_view::npos;
}

// Works from the inside out: own hooks leave their group, then groups with an empty `hooks` array
// go, then an event without groups, then `hooks` itself. Hooks of the user's that share a group
// with ours stay, as do parts of an unexpected type.
void remove_own_hooks(ordered_json& settings) {
  auto* hooks = member_of(settings, "hooks");
  if (!hooks || !hooks->is_object()) return;
  for (const char* event : kHookEvents) {
    auto* groups = event_groups(settings, event);
    if (!groups) continue;
    for (auto& group : *groups) {
      auto* inner = member_of(group, "hooks");
      if (!inner || !inner->is_array()) continue;
      inner->erase(std::remove_if(inner->begin(), inner->end(), is_own_hook), inner->end());
    }
    groups->erase(std::remove_if(groups->begin(), groups->end(),
                                 [](const ordered_json& group) {
                                   const auto* inner = tavlo::json_array(group, "hooks");
                                   return inner && inner->empty();
                                 }),
                  groups->end());
    // This shifts the events stored after it, so each round looks its groups up afresh.
    if (groups->empty()) hooks->erase(event);
  }
  if (hooks->empty()) settings.erase("hooks");
}

// Removing first makes a repeated install harmless: each event ends up with one entry of ours,
// carrying the present command, after the user's own groups.
void install_hooks(ordered_json& settings, const std::string& command) {
  remove_own_hooks(settings);
  if (!member_of(settings, "hooks")) settings["hooks"] = ordered_json::object();
  // Looked up only after the key has been added, since adding it can move the members of
  // `settings`.
  auto* hooks = member_of(settings, "hooks");
  if (!hooks->is_object()) return;
  for (const char* event : kHookEvents) {
    if (!member_of(*hooks, event)) (*hooks)[event] = ordered_json::array();
    auto& groups = (*hooks)[event];
    if (groups.is_array()) groups.push_back(hook_entry(command));
  }
}

int run_claude_setup(const std::string& action, const std::string& folder) {
  std::string path = settings_file(folder);
  const std::string command = claude_hook_command(own_executable());

  ordered_json settings = ordered_json::object();
  auto read = tavlo::read_file(path);
  // A missing or blank file counts as {}. So does one that exists but can't be read; an install
  // then fails at the backup in write_claude_settings and leaves it as it was.
  if (read.status == tavlo::ReadStatus::kOk && !tavlo::trim_white_space(read.bytes).empty()) {
    // Text that is not UTF-8 cannot be JSON: refused like any other invalid file, never replaced.
    settings = tavlo::is_valid_utf8(read.bytes) ? tavlo::parse_json<ordered_json>(read.bytes)
                                                : ordered_json(ordered_json::value_t::discarded);
    // Valid JSON with another top level, such as [], is refused here too, because the edits need
    // an object.
    if (!settings.is_object()) {
      return print_report(error_report(path + " isn't valid JSON; Tavlo won't change it"), 1);
    }
  }
  Scan found = scan(settings, command);

  if (action == "preview") {
    // Built from nothing rather than from the user's settings, so it shows just what an install
    // adds. `adds` is sent as indented text, not as nested JSON.
    ordered_json adds;
    adds["hooks"] = ordered_json::object();
    for (const char* event : kHookEvents) {
      adds["hooks"][event] = ordered_json::array({hook_entry(command)});
    }
    ordered_json report;
    report["file"] = path;
    report["adds"] = adds.dump(2);
    return print_report(report, 0);
  }
  if (action == "status") {
    struct stat st {};
    ordered_json report;
    report["file"] = path;
    report["exists"] = ::stat(path.c_str(), &st) == 0;
    report["events"] = found.events;
    // True only when every event in kHookEvents has a hook of ours; the commands may still be
    // outdated, which `current` tells.
    report["installed"] = found.events.size() == std::size(kHookEvents);
    report["current"] = found.current;
    report["command"] = command;
    return print_report(report, 0);
  }
  if (action == "install" || action == "remove") {
    if (action == "install") {
      install_hooks(settings, command);
    } else {
      remove_own_hooks(settings);
    }
    if (auto failure = write_claude_settings(path, settings)) {
      return print_report(error_report(*failure), 1);
    }
    ordered_json ok;
    ok["ok"] = true;
    return print_report(ok, 0);
  }
  return print_report(error_report("unknown action"), 1);
}

// Each step that yields nothing ends the hook quietly, with no error passed on to Claude Code. The
// keychain is asked only once the input has proved to be worth a report.
void run_claude_hook() {
  auto input = read_all(STDIN_FILENO, kHookInputLimit);
  if (!input) return;
  auto report = hook_input_report(*input);
  if (!report) return;
  // The daemon takes reports only with the access code; without one there is no daemon to tell.
  auto code = security::keychain_get(security::kAccessCodeAccount);
  if (code.status != platform::keychain::ItemStatus::kFound) return;
  post_report(report->dump(-1, ' ', false, json::error_handler_t::replace), code.data);
}

}  // namespace tavlod::claude
