/*
 * Wraps XCB calls for opening a display, reading atoms, properties and window frames, and listing
 * or defining monitors. Queries send a request and block for its reply, which a `Reply` frees; a
 * failed request becomes an empty or null result, and the error itself is dropped. The display
 * list merges what the server reports with displays added by this process, which sit in one
 * mutex-guarded layout shared by all connections. Calls that change something wait for no answer
 * and end with a flush. RandR requests need the extension to be present, so `randr_monitors` has
 * to be asked first.
 */
#include "platform/x11/x11.h"

#include <sys/uio.h>

#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace platform::x11 {

using tavlo::Rect;

Connection open_display(const std::string& name, int* screen_number) {
  Connection connection(xcb_connect(name.empty() ? nullptr : name.c_str(), screen_number));
  // xcb_connect returns an object even when it fails, and that object must be disconnected too;
  // `connection` already owns it here.
  if (xcb_connection_has_error(connection.get())) return nullptr;
  return connection;
}

xcb_screen_t* screen_at(xcb_connection_t* connection, int number) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // `rem` counts the screens left, this one included. With two screens, number 1 takes one step
  // and leaves 1, while number 2 leaves 0 and gives null. The result points into the connection's
  // own data and must not outlive it.
  for (int i = 0; it.rem > 0 && i < number; ++i) xcb_screen_next(&it);
  return it.rem > 0 ? it.data : nullptr;
}

xcb_atom_t intern(xcb_connection_t* connection, const char* name) {
  // The 0 asks for the atom to be created if missing.
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::string atom_name(xcb_connection_t* connection, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> reply(
      xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr));
  if (!reply) return "";
  // The name in the reply has no terminating zero, so its length must be passed.
  return std::string(xcb_get_atom_name_name(reply.get()),
                     xcb_get_atom_name_name_length(reply.get()));
}

bool has_extension(xcb_connection_t* connection, xcb_extension_t* extension) {
  // XCB caches this answer and owns it, so it is not held in a `Reply`, which would free it.
  const auto* data = xcb_get_extension_data(connection, extension);
  return data && data->present;
}

bool randr_monitors(xcb_connection_t* connection) {
  // Must come first: XCB shuts down the whole connection when a request is made for an extension
  // the server lacks.
  if (!has_extension(connection, &xcb_randr_id)) return false;
  Reply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
      connection, xcb_randr_query_version(connection, 1, 5), nullptr));
  return version && (version->major_version > 1 || version->minor_version >= 5);
}

std::optional<std::string> property(xcb_connection_t* connection, xcb_window_t window,
                                    xcb_atom_t name, xcb_atom_t type) {
  // `intern` gives this when it fails, so its result can be passed straight in without sending an
  // invalid request.
  if (name == XCB_ATOM_NONE) return std::nullopt;
  // The length is counted in 32-bit units; 1 MiB is far beyond any name or client list.
  constexpr uint32_t kLongest = 1 << 18;
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, name, type, 0, kLongest), nullptr));
  // A missing property is reported with type XCB_ATOM_NONE. The last check matters when `type` is
  // itself XCB_ATOM_NONE, since the two would then be equal.
  if (!reply || reply->type != type || reply->type == XCB_ATOM_NONE) return std::nullopt;
  auto data = static_cast<const char*>(xcb_get_property_value(reply.get()));
  // The value's length in bytes (value_len counts items of `format` bits).
  return std::string(data, std::size_t(xcb_get_property_value_length(reply.get())));
}

std::vector<uint32_t> words(const std::optional<std::string>& bytes) {
  std::vector<uint32_t> out;
  // An empty vector's data() may be null, which memcpy must never be given, even for no bytes.
  if (!bytes || bytes->size() < 4) return out;
  // Bytes that do not fill a word are dropped: 10 bytes give 2 words, and 8 bytes are copied.
  out.resize(bytes->size() / 4);
  std::memcpy(out.data(), bytes->data(), out.size() * 4);
  return out;
}

namespace {

// The mutex guards both lists. `server` without a value means that the real server is asked.
struct Layout {
  std::mutex mutex;
  std::vector<Monitor> added;
  std::optional<std::vector<Monitor>> server;
};

Layout& layout() {
  // Never destroyed, so threads still running while the process exits can go on using it.
  static Layout* instance = new Layout;
  return *instance;
}

}  // namespace

void add_logical_monitor(const Monitor& monitor) {
  std::lock_guard lock(layout().mutex);
  auto& added = layout().added;
  // An id is kept once: adding it again replaces the old entry and moves it to the end.
  std::erase_if(added, [&](const Monitor& m) { return m.id == monitor.id; });
  added.push_back(monitor);
}

void remove_logical_monitor(uint32_t id) {
  std::lock_guard lock(layout().mutex);
  std::erase_if(layout().added, [&](const Monitor& m) { return m.id == id; });
}

void set_server_monitors_for_testing(std::optional<std::vector<Monitor>> server) {
  std::lock_guard lock(layout().mutex);
  layout().server = std::move(server);
}

std::vector<Monitor> monitors(xcb_connection_t* connection, xcb_screen_t* screen, bool randr) {
  std::vector<Monitor> list;
  std::vector<Monitor> added;
  {
    // The lists are copied so that the lock is not held during the round trip to the server below.
    std::lock_guard lock(layout().mutex);
    added = layout().added;
    if (layout().server) list = *layout().server;
  }
  // An empty test layout counts as none, so the server is asked in that case too.
  if (list.empty() && randr) {
    // The 1 asks for active monitors only, unlike the 0 in `monitor_infos`.
    Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
        connection, xcb_randr_get_monitors(connection, screen->root, 1), nullptr));
    if (reply) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        const auto* info = it.data;
        // The outputs follow the record in the reply, so the first may be read only when there is
        // one. This choice of id must agree with `MonitorInfo::id`.
        list.push_back(
            {info->nOutput > 0 ? xcb_randr_monitor_info_outputs(info)[0] : info->name, info->name,
             Rect{double(info->x), double(info->y), double(info->width), double(info->height)},
             info->primary != 0});
      }
    }
  }
  // Also reached when the RandR request failed. It comes before the added displays are appended,
  // so they never take the place of the whole screen.
  if (list.empty()) {
    list.push_back({screen->root, XCB_ATOM_NONE,
                    Rect{0, 0, double(screen->width_in_pixels), double(screen->height_in_pixels)},
                    true});
  }
  list.insert(list.end(), added.begin(), added.end());
  return list;
}

// Reports only what the server holds, without the added displays or the test layout. An empty list
// may also mean that the request failed.
std::vector<MonitorInfo> monitor_infos(xcb_connection_t* connection, xcb_window_t root) {
  std::vector<MonitorInfo> list;
  Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
      connection, xcb_randr_get_monitors(connection, root, 0), nullptr));
  if (!reply) return list;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const auto* info = it.data;
    const auto* outputs = xcb_randr_monitor_info_outputs(info);
    // The outputs are copied because the reply they lie in is freed on return.
    list.push_back(
        {info->name, info->primary != 0, info->automatic != 0,
         std::vector<uint32_t>(outputs, outputs + info->nOutput),
         Rect{double(info->x), double(info->y), double(info->width), double(info->height)},
         info->width_in_millimeters, info->height_in_millimeters});
  }
  return list;
}

void set_monitor(xcb_connection_t* connection, xcb_window_t root, const MonitorInfo& monitor) {
  // Sent as raw bytes: this libxcb miscounts the length of its own SetMonitor request, and the
  // server closes the connection.
  struct Head {
    uint8_t major;
    uint8_t minor;
    uint16_t length;
    uint32_t window;
    xcb_randr_monitor_info_t info;
  };
  // The struct is copied out as the request itself, so it must have no padding: 8 bytes of header
  // and window, then 24 of monitor.
  static_assert(sizeof(Head) == 32);
  // The server refuses a name already in use, so the monitor of that name goes first.
  xcb_randr_delete_monitor(connection, root, monitor.name);
  // Whole words, as the protocol counts them: two outputs make 8 + 2 = 10 words, or 40 bytes.
  std::vector<uint32_t> words(sizeof(Head) / 4 + monitor.outputs.size());
  // Zeroed, which leaves `automatic` at 0.
  Head head{};
  // The server assigns an extension's major opcode at run time, so it is looked up on this
  // connection.
  head.major = xcb_get_extension_data(connection, &xcb_randr_id)->major_opcode;
  head.minor = XCB_RANDR_SET_MONITOR;
  head.length = uint16_t(words.size());
  head.window = root;
  head.info.name = monitor.name;
  head.info.primary = monitor.primary;
  head.info.nOutput = uint16_t(monitor.outputs.size());
  head.info.x = int16_t(monitor.bounds.x);
  head.info.y = int16_t(monitor.bounds.y);
  head.info.width = uint16_t(monitor.bounds.width);
  head.info.height = uint16_t(monitor.bounds.height);
  head.info.width_in_millimeters = monitor.millimetres_wide;
  head.info.height_in_millimeters = monitor.millimetres_high;
  std::memcpy(words.data(), &head, sizeof(head));
  // The outputs start right after the head, at word 8.
  std::copy(monitor.outputs.begin(), monitor.outputs.end(), words.begin() + sizeof(Head) / 4);
  // xcb_send_request may use the two parts before the first as its own.
  iovec parts[3] = {};
  parts[2].iov_base = words.data();
  parts[2].iov_len = words.size() * 4;
  // One part, the extension, the request's number, and 1 for a request that has no reply.
  xcb_protocol_request_t protocol = {1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  // Raw means that XCB does not fill in the opcodes and length, which is why `head` carries them.
  xcb_send_request(connection, XCB_REQUEST_RAW, &parts[2], &protocol);
  // Without this the request could stay in XCB's output buffer.
  xcb_flush(connection);
}

void tell_manager(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window,
                  xcb_atom_t type, const std::array<uint32_t, 5>& data) {
  // XCB always sends 32 bytes from this address, so the whole event is zeroed first.
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = type;
  // Five words are exactly the 20 bytes of data a client message carries.
  std::copy(data.begin(), data.end(), event.data.data32);
  // The event goes to clients that selected either mask on the root, and a window manager must
  // select the redirect one to manage windows.
  xcb_send_event(connection, 0, root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(connection);
}

std::optional<Rect> frame_of(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window) {
  // Both requests leave before either reply is awaited, so they cost one round trip instead of
  // two.
  auto geometry_cookie = xcb_get_geometry(connection, window);
  auto translate_cookie = xcb_translate_coordinates(connection, window, root, 0, 0);
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(connection, geometry_cookie, nullptr));
  Reply<xcb_translate_coordinates_reply_t> origin(
      xcb_translate_coordinates_reply(connection, translate_cookie, nullptr));
  // Both replies are collected before this check, so neither is left waiting in the connection.
  // The window may vanish between the two requests, so either can fail alone.
  if (!geometry || !origin) return std::nullopt;
  // The position comes from the translation because the geometry's own x and y are relative to the
  // parent, which may be a frame made by the window manager.
  return Rect{double(origin->dst_x), double(origin->dst_y), double(geometry->width),
              double(geometry->height)};
}

}  // namespace platform::x11
