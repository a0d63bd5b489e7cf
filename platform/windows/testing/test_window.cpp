// A small X program for tests: one top-level window with the title, place and size it is given,
// and a way of answering the window manager's request to close it:
//   test_window <title> <x> <y> <width> <height> [close|ask|stay|no-close|dialog]
//   close     closes (the default)
//   ask       opens a dialog of the window, as an editor asks about unsaved changes, and stays
//   stay      ignores the request
//   no-close  offers no close request at all
//   dialog    a dialog window (not a standard one) that closes
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <xcb/xcb.h>

#include "platform/x11/x11.h"

namespace {

using platform::x11::intern;

// ICCCM's WM_SIZE_HINTS: the user chose the position and the size, so the manager keeps both.
constexpr uint32_t kUserPosition = 1;
constexpr uint32_t kUserSize = 2;

xcb_window_t makeWindow(xcb_connection_t* connection, xcb_screen_t* screen,
                        const std::string& title, int x, int y, int width, int height) {
  xcb_window_t window = xcb_generate_id(connection);
  uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, int16_t(x), int16_t(y),
                    uint16_t(width), uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  std::string wm_class = std::string("test_window") + '\0' + "TestWindow" + '\0';
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING,
                      8, uint32_t(wm_class.size()), wm_class.data());
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING,
                      8, uint32_t(title.size()), title.data());
  uint32_t hints[18] = {kUserPosition | kUserSize, uint32_t(x), uint32_t(y), uint32_t(width),
                        uint32_t(height)};
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                      XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  uint32_t pid = uint32_t(::getpid());
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, intern(connection, "_NET_WM_PID"),
                      XCB_ATOM_CARDINAL, 32, 1, &pid);
  return window;
}

void setDialog(xcb_connection_t* connection, xcb_window_t window) {
  xcb_atom_t dialog = intern(connection, "_NET_WM_WINDOW_TYPE_DIALOG");
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window,
                      intern(connection, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &dialog);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) return 2;
  std::string title = argv[1];
  std::string mode = argc == 7 ? argv[6] : "close";
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  xcb_window_t window = makeWindow(connection, screen, title, std::atoi(argv[2]),
                                   std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  xcb_atom_t protocols = intern(connection, "WM_PROTOCOLS");
  xcb_atom_t deleteWindow = intern(connection, "WM_DELETE_WINDOW");
  if (mode != "no-close") {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, protocols, XCB_ATOM_ATOM, 32, 1,
                        &deleteWindow);
  }
  if (mode == "dialog") setDialog(connection, window);
  xcb_map_window(connection, window);
  xcb_flush(connection);
  bool asked = false;
  while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
    bool closeRequest =
        (event->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
        reinterpret_cast<xcb_client_message_event_t*>(event)->window == window &&
        reinterpret_cast<xcb_client_message_event_t*>(event)->data.data32[0] == deleteWindow;
    free(event);
    if (!closeRequest) continue;
    if (mode == "stay") continue;
    if (mode == "ask") {
      if (asked) continue;
      asked = true;
      xcb_window_t question = makeWindow(connection, screen, "Save changes?", 0, 0, 120, 60);
      setDialog(connection, question);
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, question, XCB_ATOM_WM_TRANSIENT_FOR,
                          XCB_ATOM_WINDOW, 32, 1, &window);
      xcb_map_window(connection, question);
      xcb_flush(connection);
      continue;
    }
    break;
  }
  xcb_disconnect(connection);
  return 0;
}
