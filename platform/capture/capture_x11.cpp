// The screen on X11: RandR monitors as displays, the window manager's client list (EWMH
// _NET_CLIENT_LIST) as windows, MIT-SHM grabs of the root window or of a window's Composite pixmap,
// XFixes for the pointer.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/capture/capture.h"
#include "platform/capture/scaler.h"
#include "platform/x11/x11.h"

namespace platform::capture {
namespace {

using tavlo::Error;
using tavlo::Result;
using x11::atom_name;
using x11::Connection;
using x11::frame_of;
using x11::has_extension;
using x11::intern;
using x11::property;
using x11::randr_monitors;
using x11::Reply;
using x11::screen_at;
using x11::words;

// Callers get either a live connection or a message, never a dead connection. An empty name
// reaches here when DISPLAY is not set, hence the two wordings of the error.
Result<Connection> connect(const std::string& display_name, int* screen_number) {
  Connection connection = x11::open_display(display_name, screen_number);
  if (!connection) {
    return Error{display_name.empty() ? "no X display (DISPLAY is not set)"
                                      : "can't connect to the X display " + display_name};
  }
  return connection;
}

// Atom numbers are handed out by the X server at run time, so they can't be constants. X11Screen
// looks these up once for its connection and reuses them for each listing.
struct Atoms {
  xcb_atom_t client_list = XCB_ATOM_NONE;
  xcb_atom_t wm_name = XCB_ATOM_NONE;
  xcb_atom_t wm_pid = XCB_ATOM_NONE;
  xcb_atom_t utf8 = XCB_ATOM_NONE;

  void load(xcb_connection_t* connection) {
    client_list = intern(connection, "_NET_CLIENT_LIST");
    wm_name = intern(connection, "_NET_WM_NAME");
    wm_pid = intern(connection, "_NET_WM_PID");
    utf8 = intern(connection, "UTF8_STRING");
  }
};

// The displays with their names; the first is the main one when RandR marks none.
std::vector<Display> displays_of(xcb_connection_t* connection, xcb_screen_t* screen, bool randr) {
  std::vector<Display> displays;
  for (const auto& monitor : x11::monitors(connection, screen, randr)) {
    Display display;
    display.id = monitor.id;
    display.name = monitor.name == XCB_ATOM_NONE ? "screen" : atom_name(connection, monitor.name);
    display.bounds = monitor.bounds;
    display.main = monitor.primary;
    displays.push_back(std::move(display));
  }
  if (std::none_of(displays.begin(), displays.end(), [](const Display& d) { return d.main; })) {
    // front() needs at least one entry, so this relies on x11::monitors giving a non-empty list,
    // with or without RandR.
    displays.front().main = true;
  }
  return displays;
}

// Where a display lies; asks for no names, so that the pointer's many ticks stay cheap.
std::optional<Rect> bounds_of(xcb_connection_t* connection, xcb_screen_t* screen, bool randr,
                              uint32_t display) {
  for (const auto& monitor : x11::monitors(connection, screen, randr)) {
    if (monitor.id == display) return monitor.bounds;
  }
  return std::nullopt;
}

// The steady clock does not jump when the wall clock is set, so the difference between two
// pictures' times is a real duration. The value on its own means nothing.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A shared-memory segment the X server writes grabbed images into.
class ShmBuffer {
 public:
  ~ShmBuffer() { release(); }
  ShmBuffer() = default;
  ShmBuffer(const ShmBuffer&) = delete;
  ShmBuffer& operator=(const ShmBuffer&) = delete;

  // Makes room for `size` bytes. The segment only grows: after a 1920x1080 grab (8294400 bytes) a
  // 1280x720 one (3686400 bytes) reuses it. Growing drops the old contents and changes segment()
  // and data(), so call this before asking for either. After a failure the buffer is empty.
  Result<void> ensure(xcb_connection_t* connection, std::size_t size) {
    if (size <= size_) return {};
    release();
    // The converter's vector code may read a little past the last pixel.
    int id = ::shmget(IPC_PRIVATE, size + Picture::kAlignment, IPC_CREAT | 0600);
    if (id < 0) return tavlo::system_error("shmget", errno);
    void* address = ::shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      // Kept before shmctl, which may overwrite errno.
      int error = errno;
      ::shmctl(id, IPC_RMID, nullptr);
      return tavlo::system_error("shmat", error);
    }
    xcb_shm_seg_t segment = xcb_generate_id(connection);
    // The check waits for the server's answer, so the server has attached, or refused, by the time
    // the segment is marked for removal below.
    Reply<xcb_generic_error_t> error(xcb_request_check(
        connection, xcb_shm_attach_checked(connection, segment, uint32_t(id), 0)));
    // Marked for removal now: the segment goes away when both sides have detached, even if this
    // process dies.
    ::shmctl(id, IPC_RMID, nullptr);
    if (error) {
      ::shmdt(address);
      return Error{"the X server can't share memory with this app (MIT-SHM)"};
    }
    // Set only once the server has attached: release() takes a non-null address_ as the sign that
    // there is something to detach on both sides.
    connection_ = connection;
    segment_ = segment;
    address_ = static_cast<uint8_t*>(address);
    size_ = size;
    return {};
  }

  uint8_t* data() const { return address_; }
  xcb_shm_seg_t segment() const { return segment_; }

  // Does nothing on an empty buffer, so the destructor may follow an earlier release(). That
  // matters in Grabber::run(), which drops the connection right after releasing; a later detach
  // would use a closed connection.
  void release() {
    if (!address_) return;
    xcb_shm_detach(connection_, segment_);
    // Sends the detach at once, since no reply is awaited that would push it out of xcb's output
    // buffer.
    xcb_flush(connection_);
    ::shmdt(address_);
    address_ = nullptr;
    size_ = 0;
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_shm_seg_t segment_ = 0;
  uint8_t* address_ = nullptr;
  std::size_t size_ = 0;
};

// The capture thread and everything it owns. Shared between the Stream object and the thread, so
// that a stop from inside the sink can let the thread finish on its own.
class Grabber {
 public:
  Grabber(std::string display_name, StreamConfig config, FrameSink sink, StopHandler on_stop)
      : display_name_(std::move(display_name)),
        config_(std::move(config)),
        sink_(std::move(sink)),
        on_stop_(std::move(on_stop)) {}

  // Connects and checks what the capture needs, on the caller's thread, so that start() can
  // report failures.
  Result<void> prepare() {
    // The grabber opens its own connection instead of borrowing the one of X11Screen, so the
    // capture thread and the callers of the screen never wait for each other's replies.
    int screen_number = 0;
    auto connection = connect(display_name_, &screen_number);
    if (!connection) return connection.error();
    connection_ = std::move(*connection);
    screen_ = screen_at(connection_.get(), screen_number);
    if (!screen_) return Error{"the X display has no screen " + std::to_string(screen_number)};
    auto* screen = screen_;
    root_ = screen->root;
    randr_ = randr_monitors(connection_.get());
    if (!has_extension(connection_.get(), &xcb_shm_id)) {
      return Error{"the X server offers no shared-memory images (MIT-SHM)"};
    }
    // Grabs are read as 32 bits per pixel; X servers use that for depths 24 and 32.
    for (auto it = xcb_setup_pixmap_formats_iterator(xcb_get_setup(connection_.get())); it.rem > 0;
         xcb_format_next(&it)) {
      // Only the root's depth matters here; formats listed for other depths may have any size. The
      // check keeps the `width * height * 4` size and the `width * 4` stride in grab_once() true.
      if (it.data->depth == screen->root_depth && it.data->bits_per_pixel != 32) {
        return Error{"unsupported pixel format: " + std::to_string(it.data->bits_per_pixel) +
                     " bits per pixel"};
      }
    }
    if (config_.window) {
      if (!has_extension(connection_.get(), &xcb_composite_id)) {
        return Error{"the X server can't capture single windows (no Composite extension)"};
      }
      // A client has to announce the Composite version it speaks before it uses the extension's
      // other requests.
      Reply<xcb_composite_query_version_reply_t> version(xcb_composite_query_version_reply(
          connection_.get(), xcb_composite_query_version(connection_.get(), 0, 4), nullptr));
      // Automatic redirection keeps the window's picture in an off-screen pixmap we can read even
      // where other windows cover it; it ends when this connection closes.
      Reply<xcb_generic_error_t> error(xcb_request_check(
          connection_.get(),
          xcb_composite_redirect_window_checked(connection_.get(), *config_.window,
                                                XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
      // The redirect is a checked request, so a window that no longer exists shows up here, before
      // any thread is started.
      if (error) return Error{"the window is gone"};
    } else {
      auto area = resolve_display(config_);
      if (!area) return area.error();
      display_area_ = *area;
    }
    return {};
  }

  // The body of the capture thread: take a waiting configuration, grab once, sleep until the next
  // tick. It ends when a stop is requested or grab_once() returns false.
  void run() {
    auto next = std::chrono::steady_clock::now();
    while (!stopping_) {
      apply_pending();
      if (!grab_once()) break;
      next += config_.min_interval;
      auto now = std::chrono::steady_clock::now();
      // A late round moves the schedule instead of being made up for. With a 33 ms interval and a
      // grab that took 50 ms, the next tick would lie 17 ms in the past; it becomes now, so one
      // grab follows at once and not a burst.
      if (next < now) next = now;
      std::unique_lock lock(mutex_);
      // The predicate ends the sleep early for a stop or a new configuration, and sends the thread
      // back to sleep after a spurious wake-up.
      wake_.wait_until(lock, next, [this] { return stopping_.load() || pending_.has_value(); });
    }
    // Nothing of the X connection outlives the thread that used it.
    buffers_[0].release();
    // The segments go first because detaching them needs the connection that is closed next.
    buffers_[1].release();
    connection_.reset();
  }

  // Called from any thread; only leaves the configuration for the capture thread to pick up. There
  // is a single slot, so a second update before the next round replaces the first, whose handler
  // then gets an error on this caller's thread.
  void update(const StreamConfig& config, std::function<void(Result<void>)> done) {
    std::optional<std::pair<StreamConfig, std::function<void(Result<void>)>>> replaced;
    {
      std::lock_guard lock(mutex_);
      replaced.swap(pending_);
      pending_.emplace(config, std::move(done));
    }
    wake_.notify_all();
    // Called after the lock is gone, so that the handler may itself call update() without a
    // deadlock.
    if (replaced && replaced->second) replaced->second(Error{"replaced by a newer configuration"});
  }

  void request_stop() {
    stopping_ = true;
    wake_.notify_all();
  }

 private:
  Result<Rect> resolve_display(const StreamConfig& config) {
    if (auto bounds = bounds_of(connection_.get(), screen_, randr_, config.display)) return *bounds;
    return Error{"display " + std::to_string(config.display) + " is not connected"};
  }

  // Runs on the capture thread between two grabs, so a grab never sees a half-changed
  // configuration. The handler is called here too, outside the lock.
  void apply_pending() {
    std::optional<std::pair<StreamConfig, std::function<void(Result<void>)>>> pending;
    {
      std::lock_guard lock(mutex_);
      pending.swap(pending_);
    }
    if (!pending) return;
    auto& [config, done] = *pending;
    // I420 stores one chroma sample for each 2x2 block, so odd sizes are turned down: 1280x720
    // passes, 1279x720 does not. A rejected configuration leaves the running one in force.
    if (config.width < 2 || config.height < 2 || config.width % 2 || config.height % 2) {
      if (done) done(Error{"pictures must have an even size"});
      return;
    }
    if (!config.window) {
      auto area = resolve_display(config);
      if (!area) {
        if (done) done(area.error());
        return;
      }
      display_area_ = *area;
    }
    config_ = config;
    changed_ = true;  // the next grab goes out even when the screen did not change
    if (done) done({});
  }

  // The area to grab, in the drawable's coordinates: the source rectangle inside a source of
  // `width` x `height`, in whole pixels. Empty when nothing of it is left.
  Rect grab_area(double width, double height) const {
    Rect area{0, 0, width, height};
    if (config_.source_rect) {
      const auto& r = *config_.source_rect;
      double left = std::clamp(std::floor(r.x), 0.0, width);
      double top = std::clamp(std::floor(r.y), 0.0, height);
      double right = std::clamp(std::ceil(r.x + r.width), left, width);
      double bottom = std::clamp(std::ceil(r.y + r.height), top, height);
      area = {left, top, right - left, bottom - top};
    }
    return area;
  }

  // One grab; false when the stream has ended.
  bool grab_once() {
    auto* connection = connection_.get();
    if (xcb_connection_has_error(connection))
      return end(Error{"the X server closed the connection"});

    xcb_drawable_t drawable = root_;
    Rect area;
    xcb_pixmap_t pixmap = XCB_NONE;
    if (config_.window) {
      // Asked anew each round, since the window may have been resized; the source rectangle is
      // then clamped to the present size.
      Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(
          connection, xcb_get_geometry(connection, *config_.window), nullptr));
      if (!geometry) return end(Error{"the window is gone"});
      area = grab_area(geometry->width, geometry->height);
      // A fresh name is needed for each grab: the server gives a window a new pixmap when it is
      // resized or mapped again, and an old name would go on showing the old picture.
      pixmap = xcb_generate_id(connection);
      // An unmapped window has no picture (BadMatch): skip this round and try again later.
      Reply<xcb_generic_error_t> error(xcb_request_check(
          connection,
          xcb_composite_name_window_pixmap_checked(connection, *config_.window, pixmap)));
      // The name was not created, so there is no pixmap to free.
      if (error) return true;
      drawable = pixmap;
    } else {
      Rect local = grab_area(display_area_.width, display_area_.height);
      // The root window spans all monitors, so the display's own offset is added: x = 10 on a
      // display that starts at 1920 is read at 1930.
      area = {display_area_.x + local.x, display_area_.y + local.y, local.width, local.height};
    }
    auto free_pixmap = [&] {
      if (pixmap != XCB_NONE) xcb_free_pixmap(connection, pixmap);
    };
    int width = int(area.width);
    int height = int(area.height);
    // The server rejects an image without pixels, and an empty area may become valid again after a
    // resize or an update.
    if (width < 1 || height < 1) {
      free_pixmap();
      return true;
    }

    std::size_t size = std::size_t(width) * height * 4;
    // The slot changes only after a converted picture. While the screen stays still, each grab
    // overwrites this same buffer and the other one keeps the last picture to compare with.
    auto& current = buffers_[current_];
    double sampled = monotonic_seconds();  // the picture's time: when the screen was read
    if (auto ready = current.ensure(connection, size); !ready) {
      free_pixmap();
      return end(ready.error());
    }
    // The reply arrives once the server has finished writing the segment, so the pixels may be
    // read from here on. Freeing the pixmap before looking at the reply covers both outcomes.
    Reply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(
        connection,
        xcb_shm_get_image(connection, drawable, int16_t(area.x), int16_t(area.y), uint16_t(width),
                          uint16_t(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, current.segment(), 0),
        nullptr));
    free_pixmap();
    if (!image) {
      // A window resized or unmapped between the two requests: try again next round.
      if (config_.window) return true;
      return end(Error{"the X server refused to give the screen's picture"});
    }

    // Two segments in turn: the previous grab stays for the comparison without a copy.
    const auto& previous = buffers_[1 - current_];
    // The sizes are compared as well as the bytes, because 100x200 and 200x100 fill the same 80000
    // bytes with different pictures.
    bool same = !changed_ && width == last_width_ && height == last_height_ && previous.data() &&
                std::memcmp(current.data(), previous.data(), size) == 0;
    if (same) return true;
    changed_ = false;
    last_width_ = width;
    last_height_ = height;

    auto picture = std::make_shared<Picture>(config_.width, config_.height);
    if (!scaler_.convert(current.data(), width, height, width * 4, *picture)) return true;
    current_ = 1 - current_;
    // A stop that came during the grab or the conversion suppresses the picture. The sink runs on
    // this thread, so the next grab waits until it returns.
    if (!stopping_) sink_(std::move(picture), sampled);
    return true;
  }

  // The exchange lets on_stop_ run at most once, and not at all when request_stop() came first: a
  // stop the owner asked for is not reported as a failure.
  bool end(const Error& error) {
    if (!stopping_.exchange(true) && on_stop_) on_stop_(error);
    return false;
  }

  std::string display_name_;
  StreamConfig config_;
  FrameSink sink_;
  StopHandler on_stop_;

  // From here to scaler_, the fields belong to the capture thread once run() has started;
  // prepare() fills them before that, so they need no lock.
  Connection connection_;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  bool randr_ = false;
  Rect display_area_;
  ShmBuffer buffers_[2];
  // The buffer the next grab is written to; the other one holds the last converted grab.
  int current_ = 0;
  int last_width_ = 0;
  int last_height_ = 0;
  // Starts as true so that the first grab is delivered without a comparison.
  bool changed_ = true;
  Scaler scaler_;

  // Written by callers and by end(), read without the mutex.
  std::atomic<bool> stopping_{false};
  // Guards pending_ alone, and is never held while a handler or the sink runs.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::pair<StreamConfig, std::function<void(Result<void>)>>> pending_;
};

// The caller's handle on a running capture. Its thread holds a reference of its own to the
// grabber, so the grabber lives until both are done with it.
class X11Stream : public Stream {
 public:
  explicit X11Stream(std::shared_ptr<Grabber> grabber) : grabber_(std::move(grabber)) {
    thread_ = std::thread([grabber = grabber_] { grabber->run(); });
  }
  // Needed because destroying a std::thread that is still joinable ends the process.
  ~X11Stream() override { stop(); }

  void update(const StreamConfig& config, std::function<void(Result<void>)> done) override {
    grabber_->update(config, std::move(done));
  }

  void stop() override {
    grabber_->request_stop();
    // After an earlier stop the thread is already joined or detached, so further calls are
    // harmless.
    if (!thread_.joinable()) return;
    // From the sink or the stop handler the thread cannot wait for itself; it ends after the
    // call returns, holding the grabber it works on.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  std::shared_ptr<Grabber> grabber_;
  std::thread thread_;
};

class X11Screen : public Screen {
 public:
  X11Screen(std::string display_name, Connection connection, int screen_number)
      : display_name_(std::move(display_name)), connection_(std::move(connection)) {
    auto* c = connection_.get();
    screen_ = screen_at(c, screen_number);
    // The atoms and extension queries need the connection only, so they work even if screen_ is
    // null; open() then refuses the object before a method uses screen_.
    atoms_.load(c);
    randr_ = randr_monitors(c);
    if (has_extension(c, &xcb_xfixes_id)) {
      Reply<xcb_xfixes_query_version_reply_t> version(
          xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
      // The server expects this version exchange before other XFixes requests. Without an answer
      // cursor_image() gives nothing, while the rest of the screen still works.
      xfixes_ = version != nullptr;
    }
  }

  bool usable() const { return screen_ != nullptr; }

  Result<Content> content() override {
    auto* c = connection_.get();
    if (xcb_connection_has_error(c)) return Error{"the X server closed the connection"};
    Content content;
    content.displays = displays_of(c, screen_, randr_);
    for (uint32_t id : words(property(c, screen_->root, atoms_.client_list, XCB_ATOM_WINDOW))) {
      auto window = window_info(id);
      if (window) content.windows.push_back(std::move(*window));
    }
    return content;
  }

  std::optional<Rect> window_frame(uint32_t window) override {
    return frame_of(connection_.get(), screen_->root, window);
  }

  std::optional<Rect> display_bounds(uint32_t display) override {
    return bounds_of(connection_.get(), screen_, randr_, display);
  }

  std::optional<std::pair<double, double>> pointer() override {
    auto* c = connection_.get();
    Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, screen_->root), nullptr));
    if (!reply) return std::nullopt;
    return std::pair{double(reply->root_x), double(reply->root_y)};
  }

  std::optional<CursorImage> cursor_image() override {
    if (!xfixes_) return std::nullopt;
    auto* c = connection_.get();
    Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!reply || reply->width == 0 || reply->height == 0) return std::nullopt;
    CursorImage image;
    image.width = reply->width;
    image.height = reply->height;
    image.hot_x = reply->xhot;
    image.hot_y = reply->yhot;
    const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    int count = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
    // The pixels lie inside the reply, which is freed on return, so they are copied. The smaller
    // of the two counts keeps the copy within both the reply and the image; a reply with too few
    // pixels is then dropped.
    image.argb.assign(pixels, pixels + std::min(count, image.width * image.height));
    if (int(image.argb.size()) != image.width * image.height) return std::nullopt;
    return image;
  }

  Result<std::unique_ptr<Stream>> start(const StreamConfig& config, FrameSink sink,
                                        StopHandler on_stop) override {
    auto grabber =
        std::make_shared<Grabber>(display_name_, config, std::move(sink), std::move(on_stop));
    // A failed prepare() is returned here and starts no thread, so on_stop is not called for it.
    if (auto ready = grabber->prepare(); !ready) return ready.error();
    return std::unique_ptr<Stream>(std::make_unique<X11Stream>(std::move(grabber)));
  }

 private:
  std::optional<Window> window_info(uint32_t id) {
    auto* c = connection_.get();
    // Sent before frame_of waits for its own answers and collected afterwards, which saves a round
    // trip for each window.
    auto attributes_cookie = xcb_get_window_attributes(c, id);
    auto frame = frame_of(c, screen_->root, id);
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, attributes_cookie, nullptr));
    if (!frame || !attributes) return std::nullopt;  // destroyed since the list was read
    Window window;
    window.id = id;
    window.bounds = *frame;
    window.on_screen = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    // WM_CLASS holds "instance\0class\0"; the class names the application.
    if (auto wm_class = property(c, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
      // For "xterm\0XTerm\0" the first zero is at 5, the rest is "XTerm\0" and the owner becomes
      // "XTerm". Without any zero the owner stays empty.
      auto instance_end = wm_class->find('\0');
      if (instance_end != std::string::npos) {
        auto rest = wm_class->substr(instance_end + 1);
        window.owner = rest.substr(0, rest.find('\0'));
      }
    }
    // The UTF-8 title is preferred; the older WM_NAME serves programs that set no other.
    if (auto title = property(c, id, atoms_.wm_name, atoms_.utf8)) {
      window.title = *title;
    } else if (auto legacy = property(c, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING)) {
      window.title = *legacy;
    }
    auto pid = words(property(c, id, atoms_.wm_pid, XCB_ATOM_CARDINAL));
    if (!pid.empty()) window.pid = pid[0];
    return window;
  }

  std::string display_name_;
  Connection connection_;
  xcb_screen_t* screen_ = nullptr;
  Atoms atoms_;
  bool randr_ = false;
  bool xfixes_ = false;
};

}  // namespace

Result<std::unique_ptr<Screen>> Screen::open() {
  const char* display = std::getenv("DISPLAY");
  std::string name = display ? display : "";
  int screen_number = 0;
  auto connection = connect(name, &screen_number);
  if (!connection) return connection.error();
  // The screen keeps the name, so that its streams later connect to the same display.
  auto screen = std::make_unique<X11Screen>(name, std::move(*connection), screen_number);
  if (!screen->usable())
    return Error{"the X display has no screen " + std::to_string(screen_number)};
  return std::unique_ptr<Screen>(std::move(screen));
}

bool screen_recording_allowed() {
  const char* state = std::getenv("TAVLO_SCREEN_RECORDING");
  // Only the exact value "denied" refuses; an unset variable or any other value allows recording.
  return !(state && std::string_view(state) == "denied");
}

}  // namespace platform::capture
