#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/displays/display_watch.h"
#include "platform/x11/x11.h"

namespace platform::displays {
namespace {

class X11DisplayWatch final : public DisplayWatch {
 public:
  // Takes `stop`, an event descriptor whose count ends the watch.
  X11DisplayWatch(x11::Connection connection, std::function<void()> changed, int stop)
      : connection_(std::move(connection)),
        changed_(std::move(changed)),
        stop_(stop),
        thread_([this] { run(); }) {}

  ~X11DisplayWatch() override {
    uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
  }

 private:
  void run() {
    xcb_connection_t* c = connection_.get();
    pollfd fds[] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {stop_, POLLIN, 0}};
    while (!xcb_connection_has_error(c)) {
      // Whatever the last look left queued counts as well.
      bool seen = false;
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        seen = true;
        std::free(event);
      }
      if (seen) changed_();
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
    }
  }

  x11::Connection connection_;
  std::function<void()> changed_;
  int stop_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DisplayWatch> DisplayWatch::start(std::function<void()> changed) {
  int number = 0;
  auto connection = x11::open_display("", &number);
  if (!connection) return nullptr;
  xcb_connection_t* c = connection.get();
  xcb_screen_t* screen = x11::screen_at(c, number);
  if (!screen || !x11::has_extension(c, &xcb_randr_id)) return nullptr;
  // Asking for the version tells the server which events this client understands.
  x11::randr_monitors(c);
  // RandR tells of outputs, CRTCs and the screen; a monitor defined anew reconfigures the root
  // window instead.
  xcb_randr_select_input(c, screen->root,
                         XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                             XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &structure);
  xcb_flush(c);
  int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) return nullptr;
  return std::make_unique<X11DisplayWatch>(std::move(connection), std::move(changed), stop);
}

}  // namespace platform::displays
