/*
 * Waits on the runtime's I/O context for the pointer tap's descriptor to become readable, then
 * hops to the GUI thread to dispatch the motions and apply the fence's verdicts. Each wait covers
 * one wakeup, so handling ends by arming the next. Pending callbacks share ownership of the watch,
 * which can therefore outlive the FenceTap's reference to it.
 */
#include "Mac/Away/FenceTap.h"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "Mac/Core/Runtime.h"
#include "platform/input/pointer_tap.h"

namespace tavlo {
namespace {

namespace asio = boost::asio;
using platform::input::PointerMotion;

// Left wins over right, and right over other: with left and right both held, the result is
// leftDragged.
PointerEvent::Kind kindOf(uint32_t buttons) {
  if (buttons & PointerMotion::kLeft) return PointerEvent::Kind::leftDragged;
  if (buttons & PointerMotion::kRight) return PointerEvent::Kind::rightDragged;
  if (buttons & PointerMotion::kOther) return PointerEvent::Kind::otherDragged;
  return PointerEvent::Kind::moved;
}

}  // namespace

// The descriptor is only touched on its strand; `stopped` and the tap only on the GUI thread.
struct FenceTap::Watch : std::enable_shared_from_this<Watch> {
  // The parameter `tap` is already moved from when `readable` is built, hence `this->tap`; the
  // member `tap` must stay declared before `readable`.
  Watch(std::unique_ptr<platform::input::PointerTap> tap,
        std::function<FenceVerdict(const PointerEvent&)> decide)
      : tap(std::move(tap)),
        decide(std::move(decide)),
        readable(asio::make_strand(Runtime::shared().io()), this->tap->fd()) {}
  // The descriptor belongs to the tap's connection, which closes it.
  ~Watch() { readable.release(); }

  void arm() {
    asio::post(readable.get_executor(), [self = shared_from_this()] {
      self->readable.async_wait(asio::posix::descriptor_base::wait_read,
                                [self](const boost::system::error_code& error) {
                                  // A cancelled wait arrives here as an error and ends the cycle.
                                  if (!error) Runtime::onMain([self] { self->handle(); });
                                });
    });
  }

  void handle() {
    // A call queued before `stop` may still run after it.
    if (stopped) return;
    tap->dispatch([this](const PointerMotion& motion) -> std::optional<Point> {
      auto verdict = decide({kindOf(motion.buttons), motion.location, int64_t(motion.userData)});
      if (verdict.pass) return std::nullopt;
      return verdict.warp;
    });
    arm();
  }

  void stop() {
    stopped = true;
    asio::post(readable.get_executor(), [self = shared_from_this()] { self->readable.cancel(); });
  }

  std::unique_ptr<platform::input::PointerTap> tap;
  std::function<FenceVerdict(const PointerEvent&)> decide;
  asio::posix::stream_descriptor readable;
  bool stopped = false;
};

FenceTap::~FenceTap() {
  stop();
}

bool FenceTap::start(std::function<FenceVerdict(const PointerEvent&)> decide) {
  // The old tap ends first, so it is gone even when creating the new one fails.
  stop();
  auto tap = platform::input::PointerTap::create();
  if (!tap) return false;
  watch_ = std::make_shared<Watch>(std::move(tap), std::move(decide));
  watch_->arm();
  return true;
}

void FenceTap::stop() {
  if (!watch_) return;
  watch_->stop();
  watch_.reset();
}

}  // namespace tavlo
