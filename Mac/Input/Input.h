#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "platform/input/input.h"

namespace tavlo {

// The one injector of the phone's pointer, keyboard and text gestures. It takes batches
// {"events": [record, ...]} from stream input messages and from POST /api/input, posts the events
// they stand for, raises the window the phone points at, keeps the pointer on the screens, and
// remembers the left button and the modifiers the phone holds between batches.
//
// Thread-safe: `lock` runs one whole batch at a time, and the release on a session's close waits
// for it, so the events of two batches never interleave.
class Input {
 public:
  // Posts to the desktop chosen once at start; the log says which (or that nothing is posted).
  Input();
  explicit Input(std::unique_ptr<platform::input::Desktop> desktop);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Handles one batch: the raw bytes of {"events": [...]}. Returns when every record it accepts
  // has been posted. Nothing is reported to the sender: a malformed batch posts nothing, a
  // malformed record is skipped, and only the first 200 records count.
  void handle(std::string_view batch);

  // Releases what the phone left pressed: the held modifiers (one flags-changed event without
  // flags), then the left button (a tagged left-up at the pointer). The stream server calls it
  // when an authenticated session closes; a connection that never showed the access code must not
  // reach it.
  void releaseAll();

 private:
  using Point = platform::input::Point;
  using Rect = platform::input::Rect;
  using Event = platform::input::Event;

  void handleRecord(const nlohmann::json& record);
  void pointerRecord(const nlohmann::json& record, const std::string& kind);
  void keyRecord(const nlohmann::json& record, const std::string& kind);
  void click(Point at, const nlohmann::json& record);
  std::optional<Point> point(const nlohmann::json& record);
  std::optional<Rect> frame(const nlohmann::json& record);
  Point onScreen(Point p, Point near);
  Point currentLocation();
  void setDelta(double dx, double dy, Event& event);
  void stampAndPost(Event event, int64_t clickState);
  void postMotion(Point at, std::optional<std::pair<double, double>> delta);
  void type(const std::string& text);
  void ensureFront(uint32_t window);

  std::unique_ptr<platform::input::Desktop> desktop;
  std::mutex lock;
  bool held = false;       // the phone holds the left button: motion is posted as drags
  uint64_t heldFlags = 0;  // the modifiers the phone holds: put on every mouse and scroll event
  // The last window raised and when, for the raise debounce.
  std::optional<std::pair<uint32_t, std::chrono::steady_clock::time_point>> lastRaise;
  // Fractions of pointer deltas not yet reported, carried into the next motion event.
  double deltaRestX = 0;
  double deltaRestY = 0;
};

}  // namespace tavlo
