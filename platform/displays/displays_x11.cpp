// Added displays as rectangles of the X screen that no output shows, listed with the server's
// displays by platform/x11 for this process. Where the screen ends before the rectangle, it is
// grown through RandR when the server allows.
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "platform/displays/displays.h"
#include "platform/x11/x11.h"

namespace platform::displays {
namespace {

using tavlo::Error;
using tavlo::Result;
using x11::Connection;
using x11::Reply;

// Handles two kinds of display, told apart by what their id is. One added here is an entry in the
// list of logical monitors, with its name's atom as id; one that can be switched is a RandR
// output, with the output's id. add() and remove() work on the first kind, setEnabled() on the
// second.
class X11Displays : public Displays {
 public:
  X11Displays(Connection connection, xcb_screen_t* screen)
      : connection_(std::move(connection)), screen_(screen) {}

  // The atom serves as the id, so adding the same name again gives the same id. The new entry is
  // listed only once the area is known to be free and the screen reaches it.
  Result<uint32_t> add(const std::string& name, const tavlo::Rect& frame) override {
    auto* c = connection_.get();
    // The X screen starts at 0,0 and cover() can only extend it to the right and downwards, so a
    // rectangle with a negative origin could never fit.
    if (frame.x < 0 || frame.y < 0 || frame.empty()) return Error{"no room for a display there"};
    xcb_atom_t atom = x11::intern(c, name.c_str());
    if (atom == XCB_ATOM_NONE) return Error{"the X server refused the display's name"};
    // A replaced display makes room for its successor.
    x11::remove_logical_monitor(atom);
    for (const auto& shown : x11::monitors(c, screen_, x11::randr_monitors(c))) {
      const auto& b = shown.bounds;
      // Strict comparisons let displays share an edge: beside one that spans 0 to 1280, a frame
      // with x = 1280 passes, since 1280 < 1280 is false, while x = 1279 overlaps if the rows meet
      // as well.
      bool overlaps =
          frame.x < b.maxX() && b.x < frame.maxX() && frame.y < b.maxY() && b.y < frame.maxY();
      if (overlaps) return Error{"another display shows that part of the X screen"};
    }
    // Rounded up so that a partly covered last pixel is on the screen too: a right edge of 1920.5
    // asks for 1921.
    auto right = uint32_t(std::ceil(frame.maxX()));
    auto bottom = uint32_t(std::ceil(frame.maxY()));
    if (auto grown = cover(right, bottom); !grown) return grown.error();
    x11::add_logical_monitor({atom, atom, frame, false});
    return uint32_t(atom);
  }

  void remove(uint32_t display) override { x11::remove_logical_monitor(display); }

  bool moveWindow(uint32_t window, const tavlo::Rect& frame) override {
    auto* c = connection_.get();
    // Going through int32_t keeps positions left of or above the origin: -5 becomes 0xFFFFFFFB,
    // which the server reads as -5 again. Sizes are at least 1 because X refuses a window of zero
    // width or height.
    uint32_t values[] = {uint32_t(int32_t(frame.x)), uint32_t(int32_t(frame.y)),
                         uint32_t(std::max(1.0, frame.width)),
                         uint32_t(std::max(1.0, frame.height))};
    // The checked request waits for the server's verdict; a null error means the window was
    // configured.
    Reply<xcb_generic_error_t> refused(xcb_request_check(
        c, xcb_configure_window_checked(c, window,
                                        XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y |
                                            XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                                        values)));
    return !refused;
  }

  // Switching off disables the CRTC behind the output, after its position, mode, rotation and
  // outputs are noted, since a disabled CRTC no longer tells them. Switching on goes to
  // switchOn(), which puts the noted values back.
  Result<void> setEnabled(uint32_t display, bool enabled) override {
    auto* c = connection_.get();
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
        xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, screen_->root), nullptr));
    if (!resources) return Error{"the X server has no outputs to switch"};
    Reply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, display, resources->config_timestamp), nullptr));
    if (!output) return Error{"the display is no output of its own; it can't be switched off"};
    if (enabled) return switchOn(display, resources->config_timestamp);
    if (output->crtc == XCB_NONE) return Error{"the display is off already"};
    Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
        c, xcb_randr_get_crtc_info(c, output->crtc, resources->config_timestamp), nullptr));
    if (!crtc) return Error{"the display's controller can't be read"};
    Shown shown{output->crtc, crtc->x, crtc->y, crtc->mode, crtc->rotation, {}};
    auto* outputs = xcb_randr_get_crtc_info_outputs(crtc.get());
    // One CRTC can feed several mirrored outputs; all of them are kept, and all go dark with it.
    shown.outputs.assign(outputs, outputs + xcb_randr_get_crtc_info_outputs_length(crtc.get()));
    // No mode and no outputs is how RandR disables a CRTC. The configuration timestamp lets the
    // server refuse when its set-up has changed since it was read.
    Reply<xcb_randr_set_crtc_config_reply_t> set(xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, shown.crtc, XCB_CURRENT_TIME, resources->config_timestamp, 0,
                                  0, XCB_NONE, XCB_RANDR_ROTATION_ROTATE_0, 0, nullptr),
        nullptr));
    if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
      return Error{"the X server didn't switch the display off"};
    }
    // Noted only after success, so a refused request adds no entry for switchOn() to find.
    switchedOff_[display] = std::move(shown);
    return {};
  }

 private:
  // What a display switched off here showed, to show it again.
  struct Shown {
    xcb_randr_crtc_t crtc = XCB_NONE;
    int16_t x = 0;
    int16_t y = 0;
    xcb_randr_mode_t mode = XCB_NONE;
    uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
    std::vector<xcb_randr_output_t> outputs;
  };

  // Works only from what setEnabled() noted. The entry goes once the server has agreed, so after a
  // failure the call can be repeated.
  Result<void> switchOn(uint32_t display, xcb_timestamp_t configured) {
    auto found = switchedOff_.find(display);
    if (found == switchedOff_.end()) return Error{"the display wasn't switched off here"};
    const Shown& shown = found->second;
    auto* c = connection_.get();
    Reply<xcb_randr_set_crtc_config_reply_t> set(xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, shown.crtc, XCB_CURRENT_TIME, configured, shown.x, shown.y,
                                  shown.mode, shown.rotation, uint32_t(shown.outputs.size()),
                                  shown.outputs.data()),
        nullptr));
    if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
      return Error{"the X server didn't switch the display on again"};
    }
    switchedOff_.erase(found);
    return {};
  }

  // Makes the X screen at least `width` x `height`, within what the server allows.
  Result<void> cover(uint32_t width, uint32_t height) {
    auto* c = connection_.get();
    Reply<xcb_get_geometry_reply_t> root(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, screen_->root), nullptr));
    if (!root) return Error{"the X screen can't be measured"};
    if (width <= root->width && height <= root->height) return {};
    Reply<xcb_randr_get_screen_size_range_reply_t> range(xcb_randr_get_screen_size_range_reply(
        c, xcb_randr_get_screen_size_range(c, screen_->root), nullptr));
    // Neither side ever shrinks: a 1280x720 screen asked for 1920x600 becomes 1920x720.
    uint32_t newWidth = std::max<uint32_t>(width, root->width);
    uint32_t newHeight = std::max<uint32_t>(height, root->height);
    // The server's limits are 16-bit, so passing this test also means that the casts to uint16_t
    // below lose nothing.
    if (!range || newWidth > range->max_width || newHeight > range->max_height) {
      return Error{"the X screen has no room for the display and can't grow"};
    }
    // Keeps the screen's pitch.
    double pitchX = double(screen_->width_in_millimeters) / std::max<uint16_t>(1, root->width);
    double pitchY = double(screen_->height_in_millimeters) / std::max<uint16_t>(1, root->height);
    Reply<xcb_generic_error_t> refused(xcb_request_check(
        c, xcb_randr_set_screen_size_checked(c, screen_->root, uint16_t(newWidth),
                                             uint16_t(newHeight), uint32_t(newWidth * pitchX),
                                             uint32_t(newHeight * pitchY))));
    if (refused) return Error{"the X screen can't grow to hold the display"};
    return {};
  }

  Connection connection_;
  xcb_screen_t* screen_;
  std::map<uint32_t, Shown> switchedOff_;
};

}  // namespace

Result<std::unique_ptr<Displays>> Displays::open() {
  int screen_number = 0;
  Connection connection = x11::open_display("", &screen_number);
  if (!connection) return Error{"no X display"};
  auto* screen = x11::screen_at(connection.get(), screen_number);
  if (!screen) return Error{"no X screen"};
  return std::unique_ptr<Displays>(std::make_unique<X11Displays>(std::move(connection), screen));
}

}  // namespace platform::displays
