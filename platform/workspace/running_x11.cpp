// Running applications from the X window manager's client list (EWMH), and what the workspace
// does to them: activate, minimise, close, launch.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <map>

#include <xcb/xcb.h>

#include "common/files.h"
#include "common/process.h"
#include "platform/workspace/applications.h"
#include "platform/x11/x11.h"

namespace platform::workspace {
namespace {

// ICCCM's WM_STATE of a minimised window.
constexpr uint32_t kIconicState = 3;

// A connection together with the root window of its screen, which carries the window manager's
// properties and is passed along with messages to it. Each operation below that needs the display
// opens one of its own and drops it on return.
struct Display {
  x11::Connection connection;
  xcb_window_t root = XCB_NONE;

  xcb_connection_t* get() const { return connection.get(); }
  xcb_atom_t atom(const char* name) const { return x11::intern(get(), name); }

  static std::optional<Display> open() {
    int screen_number = 0;
    auto connection = x11::open_display("", &screen_number);
    if (!connection) return std::nullopt;
    xcb_screen_t* screen = x11::screen_at(connection.get(), screen_number);
    if (!screen) return std::nullopt;
    return Display{std::move(connection), screen->root};
  }

  std::vector<uint32_t> words(xcb_window_t window, const char* name, xcb_atom_t type) const {
    return x11::words(x11::property(get(), window, atom(name), type));
  }

  // The window's WM_CLASS: its instance and its class.
  std::pair<std::string, std::string> windowClass(xcb_window_t window) const {
    // The property holds two strings, each ended by a NUL: "kate\0Kate\0" gives {"kate", "Kate"}.
    // Without any NUL the whole value is the instance and the class stays empty; a missing
    // property gives two empty strings.
    auto bytes = x11::property(get(), window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING).value_or("");
    auto nul = bytes.find('\0');
    std::string instance = bytes.substr(0, nul);
    std::string klass = nul == std::string::npos ? "" : bytes.substr(nul + 1);
    if (auto end = klass.find('\0'); end != std::string::npos) klass.resize(end);
    return {instance, klass};
  }

  // Asks the EWMH state first and falls back to ICCCM's WM_STATE, a property whose type is the
  // atom of the same name and whose first word is the state.
  bool minimised(xcb_window_t window) const {
    auto states = words(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
    if (std::count(states.begin(), states.end(), atom("_NET_WM_STATE_HIDDEN"))) return true;
    auto state = words(window, "WM_STATE", atom("WM_STATE"));
    return !state.empty() && state.front() == kIconicState;
  }

  // A client message to the window manager about `window`.
  void tellManager(xcb_window_t window, const char* type, std::array<uint32_t, 5> data) const {
    x11::tell_manager(get(), root, window, atom(type), data);
  }

  // The server handles a connection's requests in order, so once this reply arrives the earlier
  // ones have been processed. Callers need that before the Display goes out of scope, since
  // requests may still sit in the output buffer. The reply is ours to free, and a null one is
  // harmless.
  void sync() const { free(xcb_get_input_focus_reply(get(), xcb_get_input_focus(get()), nullptr)); }
};

std::string lowered(std::string text) {
  // std::tolower is undefined for negative values, which a plain char above 127 may have, hence
  // the cast.
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Two passes let a declared StartupWMClass beat an id wherever the entries stand: for a window of
// class "Code", an entry that names "Code" wins over an earlier one whose id is "code". The second
// pass leaves out entries that name some other class. The result points into `entries` and lives
// no longer than that vector's elements.
const DesktopEntry* entryFor(const std::vector<DesktopEntry>& entries,
                             const std::pair<std::string, std::string>& windowClass) {
  std::string instance = lowered(windowClass.first), klass = lowered(windowClass.second);
  auto matches = [&](const std::string& name) {
    std::string wanted = lowered(name);
    // A window without WM_CLASS has two empty names, which would otherwise match any entry that
    // has no StartupWMClass.
    return !wanted.empty() && (wanted == klass || wanted == instance);
  };
  for (const auto& entry : entries) {
    if (matches(entry.windowClass)) return &entry;
  }
  for (const auto& entry : entries) {
    if (entry.windowClass.empty() && matches(entry.id)) return &entry;
  }
  return nullptr;
}

// The program a command names: as it stands with a "/", else the first executable file of that
// name on PATH.
std::optional<std::string> findProgram(const std::string& name) {
  // Such a path is not checked here; if it does not exist, the spawn reports it.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    auto colon = folders.find(':', start);
    if (colon == std::string::npos) colon = folders.size();
    std::string candidate = tavlo::join_path(folders.substr(start, colon - start), name);
    // Empty parts of PATH are passed over, not taken as the current folder.
    if (colon > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

}  // namespace

std::vector<RunningApplication> running_applications(const std::vector<DesktopEntry>& entries) {
  std::vector<RunningApplication> apps;
  auto display = Display::open();
  if (!display) return apps;
  auto active = display->words(display->root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
  // Maps a process and entry id to a position in `apps`; a position stays valid when push_back
  // reallocates, a pointer would not. One process whose windows match two entries gives two
  // applications.
  std::map<std::pair<pid_t, std::string>, std::size_t> index;
  for (uint32_t window : display->words(display->root, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW)) {
    auto pid = display->words(window, "_NET_WM_PID", XCB_ATOM_CARDINAL);
    const DesktopEntry* entry = entryFor(entries, display->windowClass(window));
    // A window without a process id is left out, as quit would have nothing to signal.
    if (pid.empty() || !entry || entry->background) continue;
    auto key = std::pair{pid_t(pid.front()), entry->id};
    auto found = index.find(key);
    if (found == index.end()) {
      found = index.emplace(key, apps.size()).first;
      // active starts false and hidden true because the lines below fold the windows in with "or"
      // and "and". With one minimised and one visible window, hidden goes from true to true to
      // false.
      apps.push_back({*entry, pid_t(pid.front()), false, true, {}});
    }
    RunningApplication& app = apps[found->second];
    app.windows.push_back(window);
    app.active = app.active || (!active.empty() && active.front() == window);
    // Once one window is visible, the short circuit saves asking the server about the rest.
    app.hidden = app.hidden && display->minimised(window);
  }
  return apps;
}

// True means that the requests were issued, not that the window manager complied; the same holds
// for hide.
bool activate(const RunningApplication& app) {
  auto display = Display::open();
  if (!display || app.windows.empty()) return false;
  for (uint32_t window : app.windows) {
    // Mapping a minimised window brings it back (ICCCM); the manager then shows it.
    if (display->minimised(window)) xcb_map_window(display->get(), window);
  }
  // Source 2: a request on the user's behalf, which window managers honour at once.
  display->tellManager(app.windows.back(), "_NET_ACTIVE_WINDOW", {2, XCB_CURRENT_TIME, 0, 0, 0});
  display->sync();
  return true;
}

bool hide(const RunningApplication& app) {
  auto display = Display::open();
  if (!display || app.windows.empty()) return false;
  for (uint32_t window : app.windows)
    display->tellManager(window, "WM_CHANGE_STATE", {kIconicState, 0, 0, 0, 0});
  display->sync();
  return true;
}

bool quit(const RunningApplication& app, bool force) {
  // Handled before the display is opened, so a forced quit works without one.
  if (force) return ::kill(app.pid, SIGKILL) == 0;
  auto display = Display::open();
  if (!display) return ::kill(app.pid, SIGTERM) == 0;
  xcb_atom_t protocols = display->atom("WM_PROTOCOLS");
  xcb_atom_t deleteWindow = display->atom("WM_DELETE_WINDOW");
  // Starts false for an application without windows, so that it gets SIGTERM instead of being
  // reported as closing.
  bool everyWindowCloses = !app.windows.empty();
  for (uint32_t window : app.windows) {
    auto offered = display->words(window, "WM_PROTOCOLS", XCB_ATOM_ATOM);
    if (!std::count(offered.begin(), offered.end(), deleteWindow)) {
      // The remaining windows are still asked to close, although the process will get SIGTERM
      // afterwards.
      everyWindowCloses = false;
      continue;
    }
    xcb_client_message_event_t event{};
    // The message goes to the window itself, not the root. With an empty event mask the server
    // delivers it to the client that created the window. The first data word names the protocol,
    // the second is the time.
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = protocols;
    event.data.data32[0] = deleteWindow;
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(display->get(), 0, window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
  }
  // Gets the close requests to the server before a SIGTERM may end the process.
  display->sync();
  if (!everyWindowCloses) return ::kill(app.pid, SIGTERM) == 0;
  return true;
}

// An unusable Exec and a program not found on PATH are reported before anything is started. The
// child sees the resolved path as its argv[0], not the name written in the entry.
tavlo::Result<void> launch(const DesktopEntry& entry) {
  auto arguments = exec_arguments(entry.exec);
  if (arguments.empty()) return tavlo::Error{"the entry has no command"};
  auto program = findProgram(arguments.front());
  if (!program) return tavlo::Error{"no program " + arguments.front()};
  return tavlo::start_detached(*program, {arguments.begin() + 1, arguments.end()});
}

}  // namespace platform::workspace
