/*
 * Runs a private Xvfb server and paints known colour patterns on it, so that captured pictures can
 * be compared with what was drawn. Starting the server sets DISPLAY for the whole process, and
 * Painter connects through that variable, so a server has to be up before a Painter is made.
 * Painter turns patterns into window backgrounds and waits for the server after each change, so a
 * capture taken afterwards sees it. On the checking side, pictures are turned back from YUV to RGB
 * and compared within a tolerance, since the conversion loses some precision.
 */
#include "platform/capture/testing/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/capture/scaler.h"
#include "platform/x11/x11.h"

namespace platform::capture::testing {
namespace {

// Covers the whole wait of one try, not each read; with three tries a start can take up to a
// minute before it fails.
constexpr auto kStartLimit = std::chrono::seconds(20);

// Looks in fixed directories, in this order, and not in PATH. An empty result means that none of
// them has an executable Xvfb.
std::string find_xvfb() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string path = std::string(dir) + "/Xvfb";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

using x11::intern;
using x11::screen_at;

// A server that has reported its display; whoever holds the pid must end and reap the process.
struct Started {
  pid_t pid = 0;
  std::string display;
};

// One try: Xvfb with its messages in `log_path`.
tavlo::Result<Started> launch(const std::string& program, int width, int height,
                              const std::string& log_path) {
  // Xvfb writes its display number into this pipe. Both ends close on exec, except that the child
  // clears the flag on the write end to hand it to the server.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return tavlo::system_error("pipe", errno);
  std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // The strings are built before the fork so that the child allocates nothing: in a process with
  // several threads, another thread may have held the allocator's lock at that moment.
  std::string fd_text = std::to_string(pipe_fds[1]);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return tavlo::system_error("fork", errno);
  if (pid == 0) {
    // The server must not outlive a test that crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would never come; a changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(1);
    ::fcntl(pipe_fds[1], F_SETFD, 0);
    int null_fd = ::open("/dev/null", O_RDWR);
    // Truncated on each try, so the error shows the messages of the last one only.
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(log_fd < 0 ? null_fd : log_fd, STDERR_FILENO);
    ::execl(program.c_str(), "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0",
            geometry.c_str(), "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);

  std::string number;
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // The number may arrive in pieces, so only the newline marks it as complete. The parent has
  // closed its own write end, so a server that dies gives end of file here instead of a wait until
  // the deadline.
  while (number.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{pipe_fds[0], POLLIN, 0};
    // The remaining time is tested first because poll takes a negative timeout as "wait forever".
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
    char buffer[32];
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, std::size_t(n));
  }
  ::close(pipe_fds[0]);
  if (number.find('\n') == std::string::npos) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Read after the process has been reaped, so its last messages are in the file.
    std::ifstream log(log_path);
    std::string messages((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    return tavlo::Error{"Xvfb did not start: " +
                        messages.substr(messages.size() > 600 ? messages.size() - 600 : 0)};
  }
  // "99\n" becomes "99", and the display ":99".
  number.resize(number.find('\n'));
  std::string display = ":";
  display.append(number);
  return Started{pid, display};
}

}  // namespace

tavlo::Result<std::unique_ptr<Xvfb>> Xvfb::start(int width, int height) {
  std::string program = find_xvfb();
  if (program.empty()) return tavlo::Error{"Xvfb is not installed"};
  // The pid in the name keeps test processes that run in parallel from writing to one log.
  std::string log_path =
      std::filesystem::temp_directory_path() / ("xvfb-" + std::to_string(::getpid()) + ".log");
  // Servers started side by side by parallel tests now and then collide over a display number;
  // a second try picks another.
  constexpr int kAttempts = 3;
  tavlo::Result<Started> started = tavlo::Error{"not tried"};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    started = launch(program, width, height, log_path);
    if (started) break;
  }
  // On failure the messages are already copied into the error. On success the running server keeps
  // its open file, which disappears when it exits.
  std::filesystem::remove(log_path);
  if (!started) return started.error();
  ::setenv("DISPLAY", started->display.c_str(), 1);
  return std::unique_ptr<Xvfb>(new Xvfb(started->pid, started->display));
}

// The wait lasts until the server has really exited and leaves no zombie behind.
Xvfb::~Xvfb() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

// Scales the pixel position to a cell with integer division: with 3 columns over a width of 100, x
// = 50 gives 150 / 100 = 1, the middle one. The min keeps positions at or past the right and
// bottom edges in the last cell.
uint32_t Pattern::at(int x, int y, int width, int height) const {
  int column = std::min(columns - 1, x * columns / width);
  int row = std::min(rows - 1, y * rows / height);
  return colours[std::size_t(row * columns + column)];
}

// Undoes the limited-range BT.601 conversion, in which luma runs from 16 to 235 and chroma is
// centred on 128. One chroma sample serves a 2x2 block, hence the halved coordinates. White, with
// luma 235 and both chromas 128, gives 1.164 * 219 = 254.9 in each channel, which rounds to 255.
uint32_t rgbAt(const Picture& picture, int x, int y) {
  double luma = picture.y()[std::size_t(y) * picture.lumaStride + x] - 16.0;
  std::size_t chroma = std::size_t(y / 2) * picture.chromaStride + x / 2;
  double cb = picture.u()[chroma] - 128.0;
  double cr = picture.v()[chroma] - 128.0;
  // Adding a half turns the cut-off of the cast into rounding; the clamp keeps each channel in its
  // own eight bits when they are joined.
  auto channel = [](double value) { return uint32_t(std::clamp(value + 0.5, 0.0, 255.0)); };
  uint32_t r = channel(1.164 * luma + 1.596 * cr);
  uint32_t g = channel(1.164 * luma - 0.392 * cb - 0.813 * cr);
  uint32_t b = channel(1.164 * luma + 2.017 * cb);
  return r << 16 | g << 8 | b;
}

// Each channel has to be within the tolerance on its own: 0x102030 and 0x122030 match at 2 but not
// at 1.
bool nearColour(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(int(a >> shift & 0xff) - int(b >> shift & 0xff)) > tolerance) return false;
  }
  return true;
}

// Uses the same Scaler as the capture, so the picture carries the same conversion losses as a
// captured one. Gives null when the conversion fails.
std::shared_ptr<const Picture> paintedPicture(const Pattern& pattern, int width, int height) {
  std::vector<uint8_t> bgrx(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t colour = pattern.at(x, y, width, height);
      // Blue comes first, as in the images the X server delivers; the fourth byte is ignored and
      // stays 0.
      uint8_t* pixel = &bgrx[(std::size_t(y) * width + x) * 4];
      pixel[0] = colour & 0xff;
      pixel[1] = colour >> 8 & 0xff;
      pixel[2] = colour >> 16 & 0xff;
    }
  }
  auto picture = std::make_shared<Picture>(width, height);
  Scaler scaler;
  if (!scaler.convert(bgrx.data(), width, height, width * 4, *picture)) return nullptr;
  return picture;
}

bool shows(const Picture& picture, const Pattern& pattern) {
  struct Colours {
    const Picture& picture;
    int width = picture.width;
    int height = picture.height;
    // The qualified name is needed: a plain rgbAt would find this member, not the function.
    uint32_t rgbAt(int x, int y) const { return testing::rgbAt(picture, x, y); }
  };
  return shows(Colours{picture}, pattern, kConversionTolerance);
}

tavlo::Result<std::unique_ptr<Painter>> Painter::connect() {
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(connection)) {
    // xcb_connect returns an object even on failure, and it has to be released like a working one.
    xcb_disconnect(connection);
    return tavlo::Error{"can't connect to the X display"};
  }
  return std::unique_ptr<Painter>(new Painter(connection, screen_number));
}

Painter::Painter(xcb_connection_t* connection, int screen_number)
    : connection_(connection), screen_number_(screen_number) {}

Painter::~Painter() {
  xcb_disconnect(connection_);
}

// Draws one rectangle per cell. Requests are only queued here; the callers end with sync().
void Painter::fill(uint32_t drawable, int width, int height, const Pattern& pattern) {
  xcb_gcontext_t gc = xcb_generate_id(connection_);
  xcb_create_gc(connection_, gc, drawable, 0, nullptr);
  for (int row = 0; row < pattern.rows; ++row) {
    for (int column = 0; column < pattern.columns; ++column) {
      uint32_t colour = pattern.colours[std::size_t(row * pattern.columns + column)];
      xcb_change_gc(connection_, gc, XCB_GC_FOREGROUND, &colour);
      // Each cell ends where the next begins, so uneven sizes leave no gaps: 3 columns over 100
      // pixels span 0-33, 33-66 and 66-100.
      int x0 = column * width / pattern.columns, x1 = (column + 1) * width / pattern.columns;
      int y0 = row * height / pattern.rows, y1 = (row + 1) * height / pattern.rows;
      xcb_rectangle_t block{int16_t(x0), int16_t(y0), uint16_t(x1 - x0), uint16_t(y1 - y0)};
      xcb_poly_fill_rectangle(connection_, drawable, gc, 1, &block);
    }
  }
  xcb_free_gc(connection_, gc);
}

// The server paints a window's background by itself whenever the window needs it, so a pattern
// set as the background survives redirection, exposure and resizing without a redraw loop.
void Painter::setBackground(uint32_t window, int width, int height, const Pattern& pattern) {
  auto* screen = screen_at(connection_, screen_number_);
  xcb_pixmap_t pixmap = xcb_generate_id(connection_);
  // A background pixmap must have the depth of its window, so the windows given to this class have
  // the root's depth.
  xcb_create_pixmap(connection_, screen->root_depth, pixmap, screen->root, uint16_t(width),
                    uint16_t(height));
  fill(pixmap, width, height, pattern);
  xcb_change_window_attributes(connection_, window, XCB_CW_BACK_PIXMAP, &pixmap);
  // A width and height of 0 reach to the window's edges, so the whole window is repainted with the
  // new background.
  xcb_clear_area(connection_, 0, window, 0, 0, 0, 0);
  // Frees only our name for the pixmap; the server keeps the picture as long as a window uses it.
  xcb_free_pixmap(connection_, pixmap);
}

void Painter::paintRoot(const Pattern& pattern) {
  auto* screen = screen_at(connection_, screen_number_);
  setBackground(screen->root, screen->width_in_pixels, screen->height_in_pixels, pattern);
  sync();
}

uint32_t Painter::openWindow(int x, int y, int width, int height, const Pattern& pattern,
                             const std::string& owner, const std::string& title) {
  auto* screen = screen_at(connection_, screen_number_);
  xcb_window_t window = xcb_generate_id(connection_);
  // Tells a window manager to leave the window alone, so it gets exactly the place and size asked
  // for.
  uint32_t override_redirect = 1;
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, int16_t(x), int16_t(y),
                    uint16_t(width), uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, &override_redirect);
  // "instance\0class\0"
  std::string wm_class = owner;
  // Added one by one because the zeros are part of the value: the owner "demo" gives 10 bytes,
  // counted by size().
  wm_class.push_back('\0');
  wm_class.append(owner);
  wm_class.push_back('\0');
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS,
                      XCB_ATOM_STRING, 8, uint32_t(wm_class.size()), wm_class.data());
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window,
                      intern(connection_, "_NET_WM_NAME"), intern(connection_, "UTF8_STRING"), 8,
                      uint32_t(title.size()), title.data());
  setBackground(window, width, height, pattern);
  // Mapped after its properties and background are set, so it never appears without them.
  xcb_map_window(connection_, window);
  clients_.push_back(window);
  publishClients();
  sync();
  return window;
}

void Painter::resizeWindow(uint32_t window, int width, int height, const Pattern& pattern) {
  uint32_t size[] = {uint32_t(width), uint32_t(height)};
  xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                       size);
  // The pattern is drawn anew at the new size; the old pixmap would be tiled or cut off instead.
  setBackground(window, width, height, pattern);
  sync();
}

void Painter::closeWindow(uint32_t window) {
  std::erase(clients_, window);
  // The list is published before the window is destroyed, so that a reader does not find a dead
  // window in it.
  publishClients();
  xcb_destroy_window(connection_, window);
  sync();
}

void Painter::movePointer(int x, int y) {
  auto* screen = screen_at(connection_, screen_number_);
  // Without a source window the move is unconditional, and the position counts from the root's
  // corner.
  xcb_warp_pointer(connection_, XCB_NONE, screen->root, 0, 0, 0, 0, int16_t(x), int16_t(y));
  sync();
}

// Plays the window manager's part: replaces the whole list that X11Screen::content() reads. With
// no clients left the property stays, with no entries.
void Painter::publishClients() {
  auto* screen = screen_at(connection_, screen_number_);
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, screen->root,
                      intern(connection_, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                      uint32_t(clients_.size()), clients_.data());
}

// The server handles a connection's requests in order, so an answer to this cheap question means
// that all earlier ones have been carried out.
void Painter::sync() {
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace platform::capture::testing
