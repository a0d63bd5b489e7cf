/*
 * Runs a screen or window capture from the start request to teardown. Public calls post to queue_
 * with a weak pointer, so queued work never keeps the Capture alive. startOnQueue picks the
 * source, starts the stream, sends the picture information, opens the frame gate and then starts
 * the timers. Later changes to the crop, size cap, window size or ladder level update a member and
 * go through reconfigure, which builds a new Shape and announces it once the stream has accepted
 * it. A stop call, a vanished window and a failed stream all end in stopOnQueue.
 */
#include "Mac/Screen/Capture.h"

#include <QBuffer>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <future>
#include <nlohmann/json.hpp>

#include "Mac/Core/AppLog.h"
#include "Mac/Screen/StreamProtocol.h"
#include "common/encoding.h"
#include "common/siphash.h"

namespace tavlo {
namespace {

using platform::capture::Rect;
using platform::capture::StreamConfig;

constexpr const char* kPermissionMessage =
    "Allow Screen Recording for Tavlo on the Mac (System Settings \u203a Privacy & Security \u203a "
    "Screen & System Audio Recording).";
constexpr const char* kWindowNotOpenMessage = "This window isn't open on the Mac any more.";
constexpr const char* kWindowClosedMessage = "This window was closed on the Mac.";

// A captured window follows a resize only beyond this much (points), and only while both of its
// sides stay above the smallest size.
constexpr double kResizeSlack = 1;
constexpr double kSmallestWindowSide = 20;

std::string size_text(const StreamConfig& config) {
  return std::to_string(config.width) + "\u00d7" + std::to_string(config.height);
}

// Tells a changed pointer image; compared only within one run.
uint64_t hash_cursor(const platform::capture::CursorImage& image) {
  // The sizes and hot spot are hashed along with the pixels, so a 16×8 and an 8×16 image with
  // equal pixel data differ, and so does an image whose hot spot alone moved.
  SipHasher13 hasher;
  int header[] = {image.width, image.height, image.hot_x, image.hot_y};
  hasher.write({reinterpret_cast<const char*>(header), sizeof header});
  hasher.write(
      {reinterpret_cast<const char*>(image.argb.data()), image.argb.size() * sizeof(uint32_t)});
  return hasher.finish();
}

std::optional<std::string> png_of(const platform::capture::CursorImage& image) {
  // The QImage borrows the pixels rather than copying them, so `image` must outlive it. Rows are
  // read as tightly packed, four bytes per pixel, so argb must hold width × height values.
  QImage picture(reinterpret_cast<const uchar*>(image.argb.data()), image.width, image.height,
                 image.width * 4, QImage::Format_ARGB32_Premultiplied);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !picture.save(&buffer, "PNG")) return std::nullopt;
  return bytes.toStdString();
}

}  // namespace

// Creation goes through a shared_ptr because weak_from_this, used by nearly every method here,
// yields an empty pointer on an object that no shared_ptr owns.
std::shared_ptr<Capture> Capture::create(std::shared_ptr<Encoder> encoder, CaptureTiming timing) {
  return std::shared_ptr<Capture>(new Capture(std::move(encoder), timing));
}

Capture::Capture(std::shared_ptr<Encoder> encoder, CaptureTiming timing)
    : encoder_(std::move(encoder)), timing_(timing) {
  onInfo = [](const nlohmann::json&) {};
  onError = [](const std::string&, const std::string&) {};
  onCursor = [](uint8_t, std::string) {};
  behind = [] { return 0.0; };
}

// The flag is set first because the sink shares the FrameLog, not the Capture, and can still be
// called on the capture thread while this object goes away.
Capture::~Capture() {
  frames_->stopped = true;
  for (auto& timer : timers_) timer->cancel();
  if (stream_) stream_->stop();
}

void Capture::start(const CaptureRequest& request) {
  queue_.post([weak = weak_from_this(), request] {
    auto self = weak.lock();
    // A stop that came before this job ran has already set stopped_, so the capture is never
    // begun.
    if (!self || self->stopped_) return;
    self->maxSide_ = request.maxSide;
    self->fps_ = request.fps;
    self->baseBitrate_ = request.bitrate;
    self->startOnQueue(request.display, request.window);
  });
}

void Capture::startOnQueue(std::optional<uint32_t> display, std::optional<uint32_t> window) {
  if (!platform::capture::screen_recording_allowed()) {
    log("capture refused: no Screen Recording permission");
    onError(kPermissionMessage, "permission");
    return;
  }
  auto screen = platform::capture::Screen::open();
  if (!screen) return failToStart(screen.error());
  auto content = (*screen)->content();
  if (!content) return failToStart(content.error());
  // The session may have ended while the screen was being asked; each step that takes time is
  // followed by this check, so that a stopped capture never starts.
  if (stopped_) return;

  if (window) {
    auto listed = std::find_if(content->windows.begin(), content->windows.end(),
                               [&](const auto& w) { return w.id == *window; });
    if (listed == content->windows.end()) {
      onError(kWindowNotOpenMessage, "windowGone");
      return;
    }
    source_ = {listed->bounds.width, listed->bounds.height};
    windowID_ = *window;
  } else {
    const auto& displays = content->displays;
    // Falls back in steps: the requested display, the main one, then the first listed. With
    // displays 1 and 2 (main), a request for 5 or for none picks 2; only an empty list fails.
    auto chosen = std::find_if(displays.begin(), displays.end(),
                               [&](const auto& d) { return display && d.id == *display; });
    if (chosen == displays.end())
      chosen = std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.main; });
    if (chosen == displays.end()) chosen = displays.begin();
    if (chosen == displays.end()) return failToStart(Error{"no display is connected"});
    source_ = {chosen->bounds.width, chosen->bounds.height};
    scale_ = chosen->scale;
    displayID_ = chosen->id;
  }

  Shape shape = makeShape();
  const StreamConfig& config = shape.config;
  // Runs on the capture thread and touches only the FrameLog and a weak encoder pointer. Until the
  // gate opens each picture replaces the one held before, so of three early pictures only the
  // third is kept, and only its time is logged.
  auto sink = [frames = frames_, encoder = std::weak_ptr<Encoder>(encoder_)](
                  std::shared_ptr<const VideoPicture> picture, double time) {
    if (frames->stopped) return;
    {
      std::lock_guard lock(frames->mutex);
      if (!frames->open) {
        frames->held = std::move(picture);
        frames->heldTime = time;
        return;
      }
      frames->times.push_back(time);
    }
    // Submitted after the lock is released, so a slow encoder call doesn't block takeGapStats or
    // the opening of the gate.
    if (auto target = encoder.lock()) target->submit(std::move(picture), time);
  };
  auto on_stop = [weak = weak_from_this()](const Error& error) {
    if (auto self = weak.lock()) {
      // The stop notice hops to queue_ because streamStopped touches members that belong to that
      // queue.
      self->queue_.post([weak, error] {
        if (auto alive = weak.lock()) alive->streamStopped(error);
      });
    }
  };
  auto stream = (*screen)->start(config, std::move(sink), std::move(on_stop));
  if (!stream) return failToStart(stream.error());
  // A stop can arrive while the stream is starting. stream_ doesn't own the new stream yet, so
  // stopOnQueue couldn't find it and it must be ended here.
  if (stopped_) {
    (*stream)->stop();
    return;
  }
  screen_ = std::move(*screen);
  stream_ = std::move(*stream);
  sendInfo(shape);
  std::shared_ptr<const VideoPicture> held;
  double heldTime = 0;
  {
    // Opening the gate and taking the held picture happen under one lock. The sink therefore
    // either stored its picture before this point or sees the gate open, and no picture is left
    // behind in `held`.
    std::lock_guard lock(frames_->mutex);
    frames_->open = true;
    held = std::move(frames_->held);
    heldTime = frames_->heldTime;
    if (held) frames_->times.push_back(heldTime);
  }
  if (held) encoder_->submit(std::move(held), heldTime);
  log(std::string("capturing ") +
      (windowID_ ? "window " + std::to_string(*windowID_)
                 : "display " + std::to_string(*displayID_)) +
      " at " + size_text(config));
  // Timers come last: reportCursorImage uses screen_ without a check, so it must be set before the
  // first tick.
  startTimers();
}

void Capture::failToStart(const Error& error) {
  log("capture failed: " + error.message);
  onError("Couldn't capture the screen: " + error.message, "capture");
}

void Capture::stop() {
  // Both flags are set before any queueing, so a start in progress and the capture thread notice
  // the stop without waiting for queue_.
  stopped_ = true;
  frames_->stopped = true;
  // A callback may call stop from queue_ itself; posting and waiting there would deadlock, as the
  // queue can't reach the new job until this one returns.
  if (queue_.isCurrent()) {
    stopOnQueue();
    return;
  }
  // Waits for the teardown, so that nothing of this capture runs once the session has moved on
  // (the capture thread ends within one grab).
  std::promise<void> done;
  // `done` can be captured by reference because this call waits for it, and it is fulfilled even
  // if the weak pointer has expired.
  queue_.post([weak = weak_from_this(), &done] {
    if (auto self = weak.lock()) self->stopOnQueue();
    done.set_value();
  });
  done.get_future().wait();
}

void Capture::stopOnQueue() {
  stopped_ = true;
  frames_->stopped = true;
  for (auto& timer : timers_) timer->cancel();
  timers_.clear();
  // Moving the stream out leaves stream_ null, so a repeated call doesn't stop it twice and a
  // later reconfigure returns at once.
  if (auto stream = std::move(stream_)) stream->stop();
}

Capture::Shape Capture::makeShape() const {
  StreamConfig config;
  config.display = displayID_.value_or(0);
  config.window = windowID_;
  if (crop_) {
    // The crop is in fractions of the source: x 0.25 and width 0.5 of a source 1440 wide give x
    // 360 and width 720.
    config.source_rect = Rect{crop_->x * source_.width, crop_->y * source_.height,
                              crop_->width * source_.width, crop_->height * source_.height};
  }
  auto size = pictureSize(source_, scale_, crop_, maxSide_, ladder_.level());
  config.width = size.width;
  config.height = size.height;
  // Integer division, so 60 fps gives 16,666,666 ns. fps_ must not be zero.
  config.min_interval = std::chrono::nanoseconds(1'000'000'000 / fps_);
  return {config, source_, fps_, ladder_.level(), crop_};
}

void Capture::sendInfo(const Shape& shape) {
  nlohmann::json info = {{"width", shape.config.width},
                         {"height", shape.config.height},
                         {"sourceWidth", shape.source.width},
                         {"sourceHeight", shape.source.height},
                         {"fps", shape.fps},
                         {"level", shape.level}};
  if (shape.crop)
    info["crop"] = {shape.crop->x, shape.crop->y, shape.crop->width, shape.crop->height};
  onInfo(info);
}

void Capture::reconfigure(const std::string& reason) {
  if (!stream_) return;  // not running yet: start builds its configuration from the new values
  Shape shape = makeShape();
  // The shape is captured by value, so if the crop or level changes again before the stream
  // answers, the information sent still matches the configuration that was applied.
  stream_->update(shape.config, [weak = weak_from_this(), shape, reason](Result<void> applied) {
    // A refused configuration is dropped: the stream keeps the one it has.
    if (!applied) return;
    auto self = weak.lock();
    if (!self) return;
    self->queue_.post([weak, shape, reason] {
      auto alive = weak.lock();
      if (!alive || alive->stopped_) return;
      alive->encoder_->requestKeyframe();
      alive->sendInfo(shape);
      log(reason + ": " + size_text(shape.config));
    });
  });
}

void Capture::streamStopped(const Error& error) {
  // After a deliberate stop, the stream's own ending is not an error to report.
  if (stopped_) return;
  log("stream stopped: " + error.message);
  // A window stream that ends because its window has no frame any more is reported as a closed
  // window; other endings carry the stream's message.
  bool windowGone = windowID_ && !(screen_ && screen_->window_frame(*windowID_));
  // The stream is over: the timers go too, or the window watch would report the same closed
  // window a second time.
  stopOnQueue();
  if (windowGone) {
    onError(kWindowClosedMessage, "windowGone");
  } else {
    onError("The screen stream stopped: " + error.message, "stopped");
  }
}

void Capture::every(std::chrono::nanoseconds interval, void (Capture::*body)()) {
  timers_.push_back(queue_.every(interval, [weak = weak_from_this(), body] {
    if (auto self = weak.lock()) (self.get()->*body)();
  }));
}

void Capture::startTimers() {
  if (windowID_) every(timing_.windowCheck, &Capture::checkWindow);
  every(timing_.adapt, &Capture::adaptOnQueue);
  every(timing_.cursor, &Capture::reportCursor);
  every(timing_.cursorImage, &Capture::reportCursorImage);
}

std::optional<Rect> Capture::currentFrame() {
  if (!screen_) return std::nullopt;
  if (windowID_) return screen_->window_frame(*windowID_);
  if (displayID_) return screen_->display_bounds(*displayID_);
  return std::nullopt;
}

void Capture::checkWindow() {
  auto frame = currentFrame();
  // Teardown comes before the report so that the next tick can't report the same window again.
  if (!frame) {
    stopOnQueue();
    onError(kWindowClosedMessage, "windowGone");
    return;
  }
  // Compared with the last accepted size, so slow changes add up: from 800, a width of 800.6 is
  // ignored, but 801.2 then counts as a resize.
  bool resized = std::abs(frame->width - source_.width) > kResizeSlack ||
                 std::abs(frame->height - source_.height) > kResizeSlack;
  if (resized && frame->width > kSmallestWindowSide && frame->height > kSmallestWindowSide) {
    source_ = {frame->width, frame->height};
    reconfigure("window resized");
  }
}

void Capture::adapt() {
  queue_.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->adaptOnQueue();
  });
}

void Capture::adaptOnQueue() {
  auto counts = encoder_->takeWindowCounts();
  if (encoder_->totalOut() < 1) {
    rtts_.clear();  // nothing encoded yet: nothing to judge
    return;
  }
  // behind() is read once, so the logged description uses the same figure as the judgement.
  QualityLadder::Window window{std::move(rtts_), counts.submitted, counts.dropped, behind()};
  rtts_.clear();
  auto judgement = ladder_.judge(window);
  if (!judgement.moved) return;
  // The rate applies to the base bitrate, not the current one, so moves don't compound: 15,000,000
  // at a rate of 0.5 gives 7,500,000. makeShape reads the new level for the picture size.
  encoder_->setBitrate(
      int(double(baseBitrate_) * kQualityLadder[std::size_t(ladder_.level())].rate));
  reconfigure(ladder_.describe(judgement, window.behind));
}

void Capture::reportCursor() {
  auto frame = currentFrame();
  if (!frame || frame->width <= 0) return;
  auto pointer = screen_->pointer();
  if (!pointer) return;
  Point position = pointerFraction({pointer->first, pointer->second}, *frame, crop_);
  if (lastCursor_ == position) return;
  lastCursor_ = position;
  nlohmann::json payload = pointerVisible(position)
                               ? nlohmann::json{{"x", position.x}, {"y", position.y}}
                               : nlohmann::json{{"visible", false}};
  onCursor(stream::kCursorPosition, payload.dump());
}

void Capture::reportCursorImage() {
  auto image = screen_->cursor_image();
  if (!image) return;
  uint64_t hash = hash_cursor(*image);
  if (lastCursorImage_ == hash) return;
  auto png = png_of(*image);
  if (!png) return;
  // Remembered only once the PNG exists, so a failed conversion is tried again on the next tick.
  lastCursorImage_ = hash;
  nlohmann::json payload = {{"png", base64_encode(*png)},
                            {"hotX", image->hot_x},
                            {"hotY", image->hot_y},
                            {"w", image->width},
                            {"h", image->height}};
  onCursor(stream::kCursorImage, payload.dump());
}

void Capture::setCrop(std::optional<CropRect> crop) {
  queue_.post([weak = weak_from_this(), crop] {
    auto self = weak.lock();
    if (!self) return;
    // clampCrop can itself return nothing, in which case the request counts as zooming out to the
    // whole source.
    std::optional<CropRect> clamped = crop ? clampCrop(*crop) : std::nullopt;
    if (sameCrop(clamped, self->crop_)) return;
    self->crop_ = clamped;
    self->reconfigure(clamped ? "zoom crop" : "zoom out");
  });
}

void Capture::setMaxSide(int maxSide) {
  queue_.post([weak = weak_from_this(), maxSide = clampMaxSide(maxSide)] {
    auto self = weak.lock();
    if (!self || maxSide == self->maxSide_) return;
    self->maxSide_ = maxSide;
    self->reconfigure("canvas " + std::to_string(maxSide));
  });
}

void Capture::reportRTT(double seconds) {
  queue_.post([weak = weak_from_this(), seconds] {
    if (auto self = weak.lock()) self->rtts_.push_back(seconds);
  });
}

void Capture::resendCursor() {
  queue_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Forgetting the last sent values makes the next ticks see a change even if the pointer hasn't
    // moved.
    self->lastCursor_.reset();
    self->lastCursorImage_.reset();
  });
}

GapStats Capture::takeGapStats() {
  std::vector<double> times;
  {
    std::lock_guard lock(frames_->mutex);
    // Swapping keeps the lock short. With times 0, 0.016 and 0.033, the 0.033 is kept, so a frame
    // at 0.050 yields a gap of 0.017 next time.
    times.swap(frames_->times);
    // The next window's first gap starts at this window's last frame.
    if (!times.empty()) frames_->times.push_back(times.back());
  }
  return gapStats(times);
}

}  // namespace tavlo
