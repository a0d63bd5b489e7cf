/*
 * Builds a private X desktop for a test and drives it through one XCB connection. The steps of
 * `start` depend on each other: the server comes up first, then the monitors, then the panel, and
 * the window manager last, so that it finds monitors and panel in place. What the manager has done
 * is read back from properties of the root window, polled until they show the expected state. Test
 * windows are separate processes kept by the object, and they are found again by title in the
 * manager's client list.
 */
#include "platform/windows/testing/test_desktop.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "platform/windows/windows.h"
#include "platform/x11/x11.h"
#include "tests/support/wait.h"

namespace platform::windows::testing {
namespace {

using x11::intern;
using x11::Reply;

// Xvfb pretends to 96 dots per inch; RandR wants each monitor's size in millimetres.
uint32_t millimetres(double pixels) {
  // At 96 dots per inch 1920 pixels give 1920 * 25.4 / 96 = 508 mm.
  return uint32_t(std::lround(pixels * 25.4 / 96));
}

std::vector<uint32_t> rootWords(xcb_connection_t* connection, const char* name, xcb_atom_t type) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  return x11::words(x11::property(connection, screen->root, intern(connection, name), type));
}

}  // namespace

tavlo::Result<std::unique_ptr<TestDesktop>> TestDesktop::start(
    const std::vector<MonitorSpec>& monitors, int panelHeight, const std::string& home) {
  // The screen must reach the furthest right and bottom edges, counted from 0: monitors 1920 wide
  // at x 0 and 1280 wide at x 1920 need 3200 columns.
  double width = 0;
  double height = 0;
  for (const auto& monitor : monitors) {
    width = std::max(width, monitor.bounds.maxX());
    height = std::max(height, monitor.bounds.maxY());
  }
  auto xvfb = platform::capture::testing::Xvfb::start(int(width), int(height));
  if (!xvfb) return xvfb.error();
  // The constructor is private, so std::make_unique can't be used here.
  std::unique_ptr<TestDesktop> desktop(new TestDesktop);
  desktop->xvfb_ = std::move(xvfb.value());
  desktop->home_ = home;
  // Stored before the check, so that the destructor also disconnects a failed connection:
  // xcb_connect returns an object to release even on failure.
  desktop->connection_ = xcb_connect(desktop->xvfb_->display().c_str(), nullptr);
  if (xcb_connection_has_error(desktop->connection_))
    return tavlo::Error{"can't connect to the test's X server"};
  if (!x11::randr_monitors(desktop->connection_))
    return tavlo::Error{"the test's X server has no RandR monitors"};
  desktop->setMonitors(monitors);

  xcb_connection_t* c = desktop->connection_;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (panelHeight > 0) {
    // A dock across the top, as a desktop's panel: the window manager keeps windows off it.
    xcb_window_t panel = xcb_generate_id(c);
    uint32_t values[] = {screen->black_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, panel, screen->root, 0, 0, uint16_t(width),
                      uint16_t(panelHeight), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL, values);
    xcb_atom_t dock = intern(c, "_NET_WM_WINDOW_TYPE_DOCK");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, panel, intern(c, "_NET_WM_WINDOW_TYPE"),
                        XCB_ATOM_ATOM, 32, 1, &dock);
    // The order is left, right, top, bottom, then a start and end for each side. Word 2 reserves
    // the rows at the top; words 8 and 9 are the first and last column of that strip, both
    // inclusive, so a width of 1920 ends at 1919.
    uint32_t strut[12] = {0, 0, uint32_t(panelHeight), 0, 0, 0, 0, 0, 0, uint32_t(width) - 1, 0, 0};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, panel, intern(c, "_NET_WM_STRUT_PARTIAL"),
                        XCB_ATOM_CARDINAL, 32, 12, strut);
    xcb_map_window(c, panel);
    // XCB buffers requests; flushing sends the panel off before openbox is launched.
    xcb_flush(c);
  }
  desktop->windowManager_ = std::make_unique<tavlo::testing::Process>(
      "/usr/bin/openbox", std::vector<std::string>{"--sm-disable"},
      tavlo::testing::EnvChanges{{"DISPLAY", desktop->xvfb_->display()}, {"HOME", home}});
  // The first four words are x, y, width and height of the first desktop's work area. A panel of
  // 30 rows is taken into account once y reads 30; without a panel, y must be 0.
  bool managing = tavlo::testing::eventually([&] {
    auto area = rootWords(c, "_NET_WORKAREA", XCB_ATOM_CARDINAL);
    return area.size() >= 4 && area[1] == uint32_t(panelHeight);
  });
  if (!managing) {
    std::string area;
    for (uint32_t word : rootWords(c, "_NET_WORKAREA", XCB_ATOM_CARDINAL))
      area += " " + std::to_string(word);
    return tavlo::Error{"openbox never took over the test's X server; its work area:" + area +
                        "; it said: " + desktop->windowManager_->err()};
  }
  // A window mapped while openbox is still starting may stay unmanaged: a first window is shown
  // until openbox takes one in, and then goes.
  bool takesWindows = false;
  // Up to three probes, each given five seconds. Every attempt has a process of its own that ends
  // with the loop body, since a window the manager missed is not waited for again.
  for (int attempt = 0; attempt < 3 && !takesWindows; ++attempt) {
    tavlo::testing::Process probe(
        TEST_WINDOW, {"probe", "0", "0", "10", "10"},
        tavlo::testing::EnvChanges{{"DISPLAY", desktop->xvfb_->display()}});
    takesWindows = tavlo::testing::eventually([&] { return desktop->windowTitled("probe") != 0; },
                                              std::chrono::seconds(5));
  }
  if (!takesWindows) return tavlo::Error{"openbox never took in a window"};
  // Waits for the probe to leave the client list, so that a test doesn't start with a stray
  // window.
  tavlo::testing::eventually([&] { return desktop->windowTitled("probe") == 0; });
  return desktop;
}

TestDesktop::~TestDesktop() {
  // Clients go first, then the manager, then this connection. The server outlives them all,
  // because `xvfb_` is the first member declared and so the last destroyed.
  windows_.clear();
  windowManager_.reset();
  if (connection_) xcb_disconnect(connection_);
}

void TestDesktop::setMonitors(const std::vector<MonitorSpec>& monitors) {
  xcb_connection_t* c = connection_;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  Reply<xcb_randr_get_monitors_reply_t> existing(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 0), nullptr));
  for (auto it = xcb_randr_get_monitors_monitors_iterator(existing.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    // Automatic monitors belong to the server; only those defined by a client are deleted. The
    // root window keeps its size.
    if (!it.data->automatic) xcb_randr_delete_monitor(c, screen->root, it.data->name);
  }
  Reply<xcb_randr_get_screen_resources_reply_t> resources(xcb_randr_get_screen_resources_reply(
      c, xcb_randr_get_screen_resources(c, screen->root), nullptr));
  bool outputTaken = false;
  for (const auto& monitor : monitors) {
    x11::MonitorInfo info;
    info.name = intern(c, monitor.name.c_str());
    info.primary = monitor.primary;
    info.bounds = monitor.bounds;
    info.millimetres_wide = millimetres(monitor.bounds.width);
    info.millimetres_high = millimetres(monitor.bounds.height);
    // The first monitor covers the server's output, so that no automatic monitor of that output
    // lies under all the others.
    if (!outputTaken && resources &&
        xcb_randr_get_screen_resources_outputs_length(resources.get()) > 0) {
      info.outputs.push_back(xcb_randr_get_screen_resources_outputs(resources.get())[0]);
      outputTaken = true;
    }
    x11::set_monitor(c, screen->root, info);
  }
  // A round trip: the reply comes only after the server has handled the requests above, so other
  // connections then see the new monitors. XCB allocates the reply, and the caller frees it.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

uint32_t TestDesktop::openWindow(const std::string& title, const tavlo::Rect& client,
                                 const std::string& mode) {
  windows_.push_back(std::make_unique<tavlo::testing::Process>(
      TEST_WINDOW,
      std::vector<std::string>{title, std::to_string(int(client.x)), std::to_string(int(client.y)),
                               std::to_string(int(client.width)),
                               std::to_string(int(client.height)), mode},
      tavlo::testing::EnvChanges{{"DISPLAY", xvfb_->display()}}));
  uint32_t window = 0;
  std::optional<tavlo::Rect> frame;
  // Being listed isn't enough: the frame is also needed for the comparison below.
  tavlo::testing::eventually([&] {
    window = windowTitled(title);
    auto desktop = Desktop::open();
    frame = window && desktop ? desktop->frame(window) : std::nullopt;
    return frame.has_value();
  });
  if (!frame) return 0;
  // A busy window manager may place a new window by its own rules: the frame's corner is put
  // where the test asked.
  if (frame->x != client.x || frame->y != client.y) {
    // Only the corner moves; the frame keeps its size. The wait that follows doesn't decide the
    // result, and the window's number is returned either way.
    Desktop::open()->setFrame(window, {client.x, client.y, frame->width, frame->height});
    tavlo::testing::eventually([&] {
      frame = Desktop::open()->frame(window);
      return frame && frame->x == client.x && frame->y == client.y;
    });
  }
  return window;
}

uint32_t TestDesktop::windowTitled(const std::string& title) const {
  // The first match in the manager's list wins, so windows open together need distinct titles.
  for (uint32_t window : rootWords(connection_, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW)) {
    if (x11::property(connection_, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING) == title)
      return window;
  }
  return 0;
}

}  // namespace platform::windows::testing
