// A small X application for tests: one top-level window with the WM_CLASS, title and process id
// it is given, which closes when the window manager asks (WM_DELETE_WINDOW).
//   fake_x_app <instance> <class> <title>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <xcb/xcb.h>

namespace {

// The 0 for only_if_exists makes the server create a name it does not know yet, so XCB_ATOM_NONE
// comes back only when the request fails.
xcb_atom_t intern(xcb_connection_t* connection, const char* name) {
  auto* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
  xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
  free(reply);
  return atom;
}

}  // namespace

// Exits with 2 on a wrong argument count, 1 without a display, and 0 after a close request or when
// the connection ends.
int main(int argc, char** argv) {
  if (argc != 4) return 2;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  // xcb_connect returns a connection object even when it fails, so the error has to be asked for.
  if (xcb_connection_has_error(connection)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  xcb_window_t window = xcb_generate_id(connection);
  // The values must stand in the order of their mask bits, lowest first: background pixel, then
  // event mask.
  uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 10, 10, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  // Built as a std::string so that its size counts both NULs: "kate" and "Kate" make 10 bytes.
  std::string wm_class = std::string(argv[1]) + '\0' + argv[2] + '\0';
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING,
                      8, uint32_t(wm_class.size()), wm_class.data());
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING,
                      8, uint32_t(std::strlen(argv[3])), argv[3]);
  uint32_t pid = uint32_t(::getpid());
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, intern(connection, "_NET_WM_PID"),
                      XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_atom_t protocols = intern(connection, "WM_PROTOCOLS");
  xcb_atom_t delete_window = intern(connection, "WM_DELETE_WINDOW");
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, protocols, XCB_ATOM_ATOM, 32, 1,
                      &delete_window);
  // Mapped only after the properties are set, so the window manager finds them when it first
  // handles the window.
  xcb_map_window(connection, window);
  // Requests are buffered; without the flush the wait below could block before the window ever
  // appears.
  xcb_flush(connection);
  while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
    // The top bit marks events sent by another client, so a ClientMessage (33) arrives as 161 and
    // the mask restores 33. The result is kept in a variable because the event is freed before the
    // loop acts on it.
    bool close =
        (event->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
        reinterpret_cast<xcb_client_message_event_t*>(event)->data.data32[0] == delete_window;
    free(event);
    if (close) break;
  }
  xcb_disconnect(connection);
  return 0;
}
