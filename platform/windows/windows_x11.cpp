// Windows and screens through the X window manager: EWMH client messages to the root window for
// everything the manager decides (frames, minimising, full screen, focus), ICCCM's WM_DELETE_WINDOW
// for closing, and RandR monitors for the screens.
#include <algorithm>
#include <array>
#include <cmath>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "platform/windows/windows.h"
#include "platform/x11/x11.h"

namespace platform::windows {

using tavlo::Rect;

namespace {

// ICCCM's WM_STATE of a minimised window.
constexpr uint32_t kIconicState = 3;
// _NET_WM_STATE actions.
constexpr uint32_t kStateRemove = 0;
constexpr uint32_t kStateAdd = 1;
// The source of every request: a pager or other tool acting for the user, which window managers
// honour at once (a source of 1 would be an application, subject to focus-stealing rules).
constexpr uint32_t kUserSource = 2;
// _NET_MOVERESIZE_WINDOW's first word: the gravity in bits 0-7 (NorthWest: x and y place the
// frame's outer top-left corner), x, y, width and height present (bits 8-11), the source in bits
// 12-15.
constexpr uint32_t kNorthWestGravity = 1;
// Works out to 0x1 | 0xf00 | 0x2000 = 0x2f01.
constexpr uint32_t kMoveResizeFlags = kNorthWestGravity | (0xf << 8) | (kUserSource << 12);

// Moves an automatic monitor by reconfiguring the CRTC behind its first output. False means that
// the monitor has no output, the output has no CRTC, or the server did not accept the change.
bool moveOutput(xcb_connection_t* c, xcb_window_t root, const x11::MonitorInfo& monitor) {
  // A monitor the server made for an output moves with the output's CRTC, which keeps its mode,
  // rotation and outputs.
  if (monitor.outputs.empty()) return false;
  x11::Reply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
      c, xcb_randr_get_output_info(c, monitor.outputs.front(), XCB_CURRENT_TIME), nullptr));
  if (!output || output->crtc == XCB_NONE) return false;
  x11::Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
      c, xcb_randr_get_crtc_info(c, output->crtc, XCB_CURRENT_TIME), nullptr));
  if (!crtc) return false;
  // The request replaces the CRTC's whole configuration, so mode, rotation and outputs are read
  // first and sent back unchanged; only x and y differ.
  x11::Reply<xcb_randr_set_crtc_config_reply_t> set(xcb_randr_set_crtc_config_reply(
      c,
      xcb_randr_set_crtc_config(c, output->crtc, XCB_CURRENT_TIME, crtc->timestamp,
                                int16_t(monitor.bounds.x), int16_t(monitor.bounds.y), crtc->mode,
                                crtc->rotation, xcb_randr_get_crtc_info_outputs_length(crtc.get()),
                                xcb_randr_get_crtc_info_outputs(crtc.get())),
      nullptr));
  if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS) return false;
  // RandR has one primary output per screen, so naming this one takes the role from the previous
  // one.
  if (monitor.primary) xcb_randr_set_output_primary(c, root, monitor.outputs.front());
  return true;
}

}  // namespace

// The state behind a `Desktop`, with the property reads its methods share. `open` hands it over
// only once both the connection and the screen are there, so the methods don't check for them.
// Nothing read from the server is kept here: each query asks again.
struct Desktop::Impl {
  x11::Connection connection;
  xcb_screen_t* screen = nullptr;
  bool randr = false;

  xcb_connection_t* get() const { return connection.get(); }
  xcb_window_t root() const { return screen->root; }
  xcb_atom_t atom(const char* name) const { return x11::intern(get(), name); }

  // Callers take an empty list to mean that the window or the manager doesn't say.
  std::vector<uint32_t> words(xcb_window_t window, const char* name, xcb_atom_t type) const {
    return x11::words(x11::property(get(), window, atom(name), type));
  }
  bool hasAtom(xcb_window_t window, const char* property, const char* value) const {
    auto atoms = words(window, property, XCB_ATOM_ATOM);
    return std::count(atoms.begin(), atoms.end(), atom(value)) > 0;
  }

  void tellManager(xcb_window_t window, const char* type, std::array<uint32_t, 5> data) const {
    x11::tell_manager(get(), root(), window, atom(type), data);
  }

  // Tells the manager's own clients from other ids, such as those of panels it doesn't list or
  // windows already gone. 0 stands for no window and never matches.
  bool isClient(uint32_t window) const {
    auto list = words(root(), "_NET_CLIENT_LIST", XCB_ATOM_WINDOW);
    return window != 0 && std::count(list.begin(), list.end(), window) > 0;
  }

  std::string title(xcb_window_t window) const {
    // The UTF-8 title of EWMH is preferred; ICCCM's older WM_NAME serves programs that set nothing
    // else.
    if (auto name = x11::property(get(), window, atom("_NET_WM_NAME"), atom("UTF8_STRING")))
      return *name;
    return x11::property(get(), window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING).value_or("");
  }

  // Either sign is enough: the EWMH hidden state, or ICCCM's WM_STATE, whose first word is the
  // state.
  bool minimized(xcb_window_t window) const {
    if (hasAtom(window, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN")) return true;
    auto state = words(window, "WM_STATE", atom("WM_STATE"));
    return !state.empty() && state.front() == kIconicState;
  }

  uint32_t transientFor(xcb_window_t window) const {
    auto owner = words(window, "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW);
    return owner.empty() ? 0 : owner.front();
  }

  // The decorations around the client: left, right, top, bottom.
  std::array<double, 4> extents(xcb_window_t window) const {
    auto sizes = words(window, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
    // A window without the full set of four counts as undecorated, so its frame equals its client
    // area.
    if (sizes.size() < 4) return {0, 0, 0, 0};
    return {double(sizes[0]), double(sizes[1]), double(sizes[2]), double(sizes[3])};
  }

  // The work area of the current desktop; the whole root window when the manager gives none.
  Rect workArea() const {
    Rect whole{0, 0, double(screen->width_in_pixels), double(screen->height_in_pixels)};
    auto areas = words(root(), "_NET_WORKAREA", XCB_ATOM_CARDINAL);
    auto current = words(root(), "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL);
    std::size_t desktop = current.empty() ? 0 : current.front();
    // Each desktop has four words. Desktop 1 uses words 4 to 7, so at least 8 must be there; with
    // no current desktop given, the first one is used.
    if (areas.size() < (desktop + 1) * 4) return whole;
    const uint32_t* area = &areas[desktop * 4];
    return Rect{double(area[0]), double(area[1]), double(area[2]), double(area[3])};
  }
};

Desktop::Desktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Desktop::~Desktop() {
  // A server may drop what a closing connection sent but it has not read yet.
  sync();
}

std::unique_ptr<Desktop> Desktop::open() {
  auto impl = std::make_unique<Impl>();
  int screen_number = 0;
  impl->connection = x11::open_display("", &screen_number);
  if (!impl->connection) return nullptr;
  impl->screen = x11::screen_at(impl->get(), screen_number);
  if (!impl->screen) return nullptr;
  impl->randr = x11::randr_monitors(impl->get());
  // The constructor is private, so std::make_unique can't reach it.
  return std::unique_ptr<Desktop>(new Desktop(std::move(impl)));
}

std::vector<uint32_t> Desktop::clients() const {
  return impl_->words(impl_->root(), "_NET_CLIENT_LIST", XCB_ATOM_WINDOW);
}

std::optional<WindowInfo> Desktop::info(uint32_t window) const {
  // Properties of windows the manager doesn't list are not reported, even if the window exists.
  if (!impl_->isClient(window)) return std::nullopt;
  WindowInfo info;
  info.id = window;
  auto pid = impl_->words(window, "_NET_WM_PID", XCB_ATOM_CARDINAL);
  info.pid = pid.empty() ? 0 : pid_t(pid.front());
  info.title = impl_->title(window);
  info.minimized = impl_->minimized(window);
  info.fullScreen = impl_->hasAtom(window, "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN");
  info.transientFor = impl_->transientFor(window);
  auto types = impl_->words(window, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM);
  // The types are listed in order of preference, so only the first one decides.
  bool normal = types.empty() || types.front() == impl_->atom("_NET_WM_WINDOW_TYPE_NORMAL");
  info.standard = normal && info.transientFor == 0;
  auto allowed = impl_->words(window, "_NET_WM_ALLOWED_ACTIONS", XCB_ATOM_ATOM);
  // A missing list means that the manager sets no limits, so every action counts as allowed.
  auto allows = [&](const char* action) {
    return allowed.empty() || std::count(allowed.begin(), allowed.end(), impl_->atom(action)) > 0;
  };
  info.canMinimize = allows("_NET_WM_ACTION_MINIMIZE");
  info.canFullScreen = allows("_NET_WM_ACTION_FULLSCREEN");
  return info;
}

std::vector<uint32_t> Desktop::dialogsOf(uint32_t window) const {
  std::vector<uint32_t> dialogs;
  for (uint32_t client : clients()) {
    // Only direct dialogs are found: a dialog of a dialog belongs to its own owner. A window that
    // names itself as owner is left out.
    if (client != window && impl_->transientFor(client) == window) dialogs.push_back(client);
  }
  return dialogs;
}

uint32_t Desktop::activeWindow() const {
  auto active = impl_->words(impl_->root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
  return active.empty() ? 0 : active.front();
}

std::optional<Rect> Desktop::frame(uint32_t window) const {
  auto client = x11::frame_of(impl_->get(), impl_->root(), window);
  if (!client) return std::nullopt;
  auto [left, right, top, bottom] = impl_->extents(window);
  // Grows the client's rectangle by the decorations. A client at (100, 120) of 300 x 200 with
  // extents 1, 1, 20, 5 has the frame (99, 100) of 302 x 225.
  return Rect{client->x - left, client->y - top, client->width + left + right,
              client->height + top + bottom};
}

// The reverse of `frame` for the size: a frame 302 wide with borders of 1 and 1 asks for a client
// 300 wide. The size never goes below 1, as X windows can't be empty. Positions pass through
// int32_t, so a negative one keeps its sign in the unsigned word: -10 is sent as 0xfffffff6.
void Desktop::setFrame(uint32_t window, const Rect& frame) const {
  auto [left, right, top, bottom] = impl_->extents(window);
  // The manager takes the client's size and places the frame's corner by the gravity.
  auto width = std::max(1.0, frame.width - left - right);
  auto height = std::max(1.0, frame.height - top - bottom);
  impl_->tellManager(window, "_NET_MOVERESIZE_WINDOW",
                     {kMoveResizeFlags, uint32_t(int32_t(frame.x)), uint32_t(int32_t(frame.y)),
                      uint32_t(width), uint32_t(height)});
}

void Desktop::setMinimized(uint32_t window, bool minimized) const {
  if (minimized) {
    impl_->tellManager(window, "WM_CHANGE_STATE", {kIconicState, 0, 0, 0, 0});
  } else {
    // Mapping a minimised window brings it back (ICCCM).
    xcb_map_window(impl_->get(), window);
    xcb_flush(impl_->get());
  }
}

void Desktop::setFullScreen(uint32_t window, bool fullScreen) const {
  // The words are the action, up to two states to change (the second unused here) and the source.
  impl_->tellManager(window, "_NET_WM_STATE",
                     {fullScreen ? kStateAdd : kStateRemove,
                      impl_->atom("_NET_WM_STATE_FULLSCREEN"), 0, kUserSource, 0});
}

void Desktop::activate(uint32_t window) const {
  // The map request goes out before the activation on the same connection, so the server handles
  // it first.
  if (impl_->minimized(window)) setMinimized(window, false);
  impl_->tellManager(window, "_NET_ACTIVE_WINDOW", {kUserSource, XCB_CURRENT_TIME, 0, 0, 0});
}

// Goes straight to the window, not through the manager. True means that the request was sent, not
// that the window closed: the program may ask the user first or ignore it.
bool Desktop::close(uint32_t window) const {
  xcb_atom_t deleteWindow = impl_->atom("WM_DELETE_WINDOW");
  auto offered = impl_->words(window, "WM_PROTOCOLS", XCB_ATOM_ATOM);
  if (!std::count(offered.begin(), offered.end(), deleteWindow)) return false;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = impl_->atom("WM_PROTOCOLS");
  event.data.data32[0] = deleteWindow;
  event.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers the event to the client that created the window,
  // whatever events that client has selected.
  xcb_send_event(impl_->get(), 0, window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(impl_->get());
  return true;
}

std::vector<Screen> Desktop::screens() const {
  std::vector<Screen> list;
  Rect work = impl_->workArea();
  for (const auto& monitor : x11::monitors(impl_->get(), impl_->screen, impl_->randr)) {
    Screen screen;
    screen.id = monitor.id;
    screen.name =
        monitor.name == XCB_ATOM_NONE ? "Screen" : x11::atom_name(impl_->get(), monitor.name);
    screen.frame = monitor.bounds;
    // One work area covers the whole root window, so each screen gets its share by intersection.
    // With a work area from (0, 30) of 3200 x 1050, a screen at (1920, 0) of 1280 x 1024 keeps
    // (1920, 30) of 1280 x 994.
    screen.visible = monitor.bounds.intersection(work);
    screen.primary = monitor.primary;
    list.push_back(std::move(screen));
  }
  return list;
}

// Works in two passes. The first changes only local copies, so a refusal leaves the server
// untouched; the second shifts the copies and sends them.
Arranged Desktop::arrange(const std::vector<std::pair<uint32_t, tavlo::Point>>& origins) const {
  xcb_connection_t* c = impl_->get();
  auto monitors = x11::monitor_infos(c, impl_->root());
  std::optional<uint32_t> primary;
  for (const auto& [display, origin] : origins) {
    auto monitor = std::find_if(monitors.begin(), monitors.end(),
                                [&](const auto& m) { return m.id() == display; });
    if (monitor == monitors.end()) return {Arranged::Outcome::refused, display};
    monitor->bounds.x = double(std::lround(origin.x));
    monitor->bounds.y = double(std::lround(origin.y));
    // Decided on the rounded point and before the shift, which may move this display away from 0:
    // (0.4, -0.3) counts as the origin. If several are placed there, the last one listed wins; if
    // none is, the primary flags stay as they were.
    if (monitor->bounds.x == 0 && monitor->bounds.y == 0) primary = display;
  }
  if (monitors.empty()) return {Arranged::Outcome::notApplied, 0};
  // The minimum is taken over all monitors, including those not listed. With displays at 0 and
  // -1280, left is -1280: the first moves to 1280 and the second to 0, and the first stays
  // primary.
  double left = monitors.front().bounds.x;
  double top = monitors.front().bounds.y;
  for (const auto& monitor : monitors) {
    left = std::min(left, monitor.bounds.x);
    top = std::min(top, monitor.bounds.y);
  }
  bool applied = true;
  for (auto& monitor : monitors) {
    monitor.bounds.x -= left;
    monitor.bounds.y -= top;
    if (primary) monitor.primary = monitor.id() == *primary;
    // The root window is not resized here, so a monitor that would reach past it stays where it
    // was while the others are still handled. Ending exactly at the edge is allowed: 1920 + 1280
    // fits a width of 3200.
    if (monitor.bounds.maxX() > impl_->screen->width_in_pixels ||
        monitor.bounds.maxY() > impl_->screen->height_in_pixels) {
      applied = false;
      continue;
    }
    if (monitor.automatic) {
      // The move comes first in the expression, so that it still runs after an earlier monitor has
      // failed; `applied` stays false from the first failure on.
      applied = moveOutput(c, impl_->root(), monitor) && applied;
    } else {
      // A client-defined monitor has no CRTC to move; it is defined again with its new bounds.
      // This call gives no result, so it doesn't affect the outcome.
      x11::set_monitor(c, impl_->root(), monitor);
    }
  }
  // Lets a read that follows, from this or another connection, see the new arrangement.
  sync();
  return {applied ? Arranged::Outcome::applied : Arranged::Outcome::notApplied, 0};
}

void Desktop::sync() const {
  // The server handles a connection's requests in order, so the reply to this harmless query shows
  // that all earlier ones are done. The content of the reply is not used.
  free(xcb_get_input_focus_reply(impl_->get(), xcb_get_input_focus(impl_->get()), nullptr));
}

}  // namespace platform::windows
