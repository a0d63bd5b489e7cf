/*
 * Drives Input through raw JSON batches against a RecordingDesktop and checks the events that come
 * out, so no real desktop is needed. A test first sets the fake desktop's displays, windows, front
 * window and pointer, then sends records, then reads back the recorded events or raised windows.
 * The fake also follows the motion posted to it, so a later record starts from where the previous
 * one left the pointer. Input keeps its held button, modifiers, delta fractions and last raise
 * between batches, so the order of sends within a test matters. Table-driven suites cover the
 * cases where one record or batch maps to one expected result.
 */
#include "Mac/Input/Input.h"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"

namespace platform::input {
// It has to stand in the namespace of Event, because the test framework finds PrintTo by
// argument-dependent lookup when a comparison fails. Text appears only as its count of UTF-16
// units, since a narrow stream can't print a u16string. The switch back to decimal matters because
// std::hex stays set on the stream and would change the numbers printed after this event.
void PrintTo(const Event& e, std::ostream* os) {
  *os << "{kind " << int(e.kind) << " at (" << e.location.x << ", " << e.location.y << ") button "
      << int(e.button) << " state " << e.clickState << " tag " << e.userData << " delta ("
      << e.deltaX << ", " << e.deltaY << ") scroll (" << e.scrollX << ", " << e.scrollY << ") key "
      << e.keyCode << (e.autorepeat ? " repeat" : "") << " text units " << e.text.size()
      << " flags 0x" << std::hex << e.flags << std::dec << "}";
}
}  // namespace platform::input

namespace tavlo {
namespace {

using nlohmann::json;
using platform::input::Event;
using platform::input::EventKind;
using platform::input::kFlagAlternate;
using platform::input::kFlagCommand;
using platform::input::kFlagControl;
using platform::input::kFlagNumericPad;
using platform::input::kFlagSecondaryFn;
using platform::input::kFlagShift;
using platform::input::kTag;
using platform::input::MouseButton;
using platform::input::Point;
using platform::input::RecordingDesktop;
using platform::input::Rect;

// Gives each test a fresh Input with its own recording desktop, so no held button, modifier or
// delta fraction leaks from one test into the next.
class InputTest : public ::testing::Test {
 protected:
  InputTest() {
    auto owned = std::make_unique<RecordingDesktop>();
    // The raw pointer must be taken before the move below, which leaves `owned` empty.
    desktop = owned.get();
    input = std::make_unique<Input>(std::move(owned));
  }

  // Wraps the records in the batch envelope and serializes them, so each test passes through the
  // same parsing as bytes from the phone. Records in one call share a batch; separate calls make
  // separate batches.
  void send(const std::vector<json>& records) { input->handle(json{{"events", records}}.dump()); }

  // Reduces the recorded events to their kinds, for tests where the sequence matters and only a
  // few fields are checked one by one.
  std::vector<EventKind> kinds() const {
    std::vector<EventKind> out;
    for (const Event& e : desktop->events) out.push_back(e.kind);
    return out;
  }

  // Not owned: `input` holds the desktop, so this pointer is good only as long as `input` lives.
  RecordingDesktop* desktop;
  std::unique_ptr<Input> input;
};

// Batches: only a well-formed batch posts anything, and only its first 200 records count.
struct BatchCase {
  std::string name;
  std::string payload;
  // Counts posted events, not records: one plain click is a press and a release, so it counts as
  // 2.
  size_t events;
};

void PrintTo(const BatchCase& c, std::ostream* os) {
  *os << c.name;
}

class InputBatch : public InputTest, public ::testing::WithParamInterface<BatchCase> {};

// Builds a batch of n separate click records. This differs from one click with a count of n, which
// is capped at three and would not test the limit on records.
std::string clicks(int n) {
  json records = json::array();
  for (int i = 0; i < n; ++i) records.push_back({{"t", "click"}});
  return json{{"events", records}}.dump();
}

// Checks the number of events alone, which is enough to tell a rejected batch from an accepted
// one.
TEST_P(InputBatch, PostsOnlyWellFormedBatches) {
  input->handle(GetParam().payload);
  EXPECT_EQ(desktop->events.size(), GetParam().events);
}

// Two levels of failure show here. One entry that isn't an object rejects the whole batch, so the
// valid click before the string posts nothing, while objects with an unknown or non-string "t" are
// dropped singly. In the last case 250 clicks are cut to 200 records, and 200 x 2 events gives
// 400.
INSTANTIATE_TEST_SUITE_P(
    All, InputBatch,
    ::testing::Values(BatchCase{"Empty", R"({"events": []})", 0},
                      BatchCase{"OneClick", R"({"events": [{"t": "click"}]})", 2},
                      BatchCase{"NotJson", R"({"events": [{"t": "click"})", 0},
                      BatchCase{"TopLevelArray", R"([{"t": "click"}])", 0},
                      BatchCase{"NoEvents", R"({"t": "click"})", 0},
                      BatchCase{"EventsNotArray", R"({"events": {"t": "click"}})", 0},
                      BatchCase{"StringAmongObjects", R"({"events": [{"t": "click"}, "click"]})",
                                0},
                      BatchCase{"UnknownAndMissingKinds",
                                R"({"events": [{"t": "wiggle"}, {"x": 1}, {"t": 5}]})", 0},
                      BatchCase{"TwoHundredFiftyRecords", clicks(250), 400}),
    [](const auto& info) { return info.param.name; });

// Sends a mouse record and a key record, because both paths must stay silent when the desktop
// isn't trusted.
TEST_F(InputTest, WithoutPermissionNothingIsPosted) {
  desktop->trusted = false;
  send({{{"t", "click"}}, {{"t", "key"}, {"key", "a"}}});
  EXPECT_TRUE(desktop->events.empty());
}

// Absolute pointing: where one "point" record puts the pointer, on a desktop of two displays
// side by side (id 1 main at the left, id 2 at the right) and one window.
struct PointCase {
  std::string name;
  json record;
  // In desktop coordinates shared by all displays, so a point on display 2 has an x of 1920 or
  // more.
  Point expected;
};

void PrintTo(const PointCase& c, std::ostream* os) {
  *os << c.name;
}

class InputPoint : public InputTest, public ::testing::WithParamInterface<PointCase> {};

// The displays differ in height, 1080 against 1024, so clamping to the wrong one would show in y.
// Window 77 is already in front, so pointing into it calls for no raise.
TEST_P(InputPoint, PlacesThePointer) {
  desktop->screens = {{1, Rect{0, 0, 1920, 1080}}, {2, Rect{1920, 0, 1280, 1024}}};
  desktop->windows[77] = Rect{100, 200, 400, 300};
  desktop->front = 77;
  desktop->pointerAt = Point{10, 10};
  send({GetParam().record});
  ASSERT_EQ(desktop->events.size(), 1u);
  const Event& e = desktop->events[0];
  EXPECT_EQ(e.kind, EventKind::kMouseMoved);
  EXPECT_EQ(e.location, GetParam().expected);
  EXPECT_EQ(e.clickState, 1);
  EXPECT_EQ(e.userData, kTag);
}

// x and y are fractions of the target's frame, 0.5 when absent. In the window, 100 + 0.25 x 400
// gives 200. A fraction of 1 lands one past the last point: 1920 + 1280 = 3200 is pulled back to
// 3199. Fractions outside 0 to 1 are not cut to the target first: x = 5 on the main display means
// 9600, which ends on the right display at 3199 rather than at the main display's edge.
INSTANTIATE_TEST_SUITE_P(
    All, InputPoint,
    ::testing::Values(
        PointCase{"DefaultsToMainDisplayCentre", {{"t", "point"}}, {960, 540}},
        PointCase{"RightEdgeIsInside", {{"t", "point"}, {"display", 2}, {"x", 1.0}}, {3199, 512}},
        PointCase{"BottomEdgeIsInside", {{"t", "point"}, {"display", 2}, {"y", 1}}, {2560, 1023}},
        PointCase{"UnknownDisplayMeansMain", {{"t", "point"}, {"display", 9}}, {960, 540}},
        PointCase{"WrongTypesCountAsAbsent",
                  {{"t", "point"}, {"display", "2"}, {"x", "0"}, {"y", true}},
                  {960, 540}},
        PointCase{"InAWindow", {{"t", "point"}, {"window", 77}, {"x", 0.25}, {"y", 0}}, {200, 200}},
        PointCase{
            "BelowEverythingClampsToNearest", {{"t", "point"}, {"x", 0.1}, {"y", 3}}, {192, 1079}},
        PointCase{
            "FarRightClampsToRightDisplay", {{"t", "point"}, {"x", 5}, {"y", 0.5}}, {3199, 540}}),
    [](const auto& info) { return info.param.name; });

// An absolute point still reports relative motion, measured from where the pointer was. The target
// here is (0, 0), so x moves by -100.5 and is cut toward zero to -100, leaving -0.5 to carry over.
TEST_F(InputTest, PointReportsTheWholeDeltaFromThePointer) {
  desktop->pointerAt = Point{100.5, 100};
  send({{{"t", "point"}, {"x", 0}, {"y", 0}}});
  ASSERT_EQ(desktop->events.size(), 1u);
  EXPECT_EQ(desktop->events[0].deltaX, -100);  // -100.5: the half point waits for the next move
  EXPECT_EQ(desktop->events[0].deltaY, -100);
}

// A window id without bounds gives no position, and the record must then end there. If the tap
// went on, it would click at whatever spot the pointer happens to be.
TEST_F(InputTest, PointAtAClosedWindowPostsNothing) {
  send({{{"t", "point"}, {"window", 5}}, {{"t", "tap"}, {"window", 5}}});
  EXPECT_TRUE(desktop->events.empty());
  EXPECT_TRUE(desktop->raised.empty());
}

// Deltas are whole numbers, so without a carry a slow movement would report 0 forever. The running
// sum goes 0.4, 0.8, 1.2: the first two report 0, the third reports 1 and keeps 0.2.
TEST_F(InputTest, SmallMovesCarryTheirFractions) {
  desktop->pointerAt = Point{100, 100};
  send({{{"t", "move"}, {"dx", 0.4}}, {{"t", "move"}, {"dx", 0.4}}, {{"t", "move"}, {"dx", 0.4}}});
  ASSERT_EQ(desktop->events.size(), 3u);
  std::vector<int64_t> deltas;
  for (const Event& e : desktop->events) deltas.push_back(e.deltaX);
  EXPECT_EQ(deltas, (std::vector<int64_t>{0, 0, 1}));
  // The position itself keeps its fraction on each step; only the reported delta is cut to a whole
  // number.
  EXPECT_DOUBLE_EQ(desktop->events[0].location.x, 100.4);
  EXPECT_DOUBLE_EQ(desktop->events[1].location.x, 100.8);
  EXPECT_DOUBLE_EQ(desktop->events[2].location.x, 101.2);
}

// Clamping applies to the union of the displays, not to the one the pointer is on, or the pointer
// could not pass from one screen to the other.
TEST_F(InputTest, MovesStopAtAnEdgeWithoutNeighbourButCrossIntoOne) {
  desktop->screens = {{1, Rect{0, 0, 1920, 1080}}, {2, Rect{1920, 0, 1280, 1024}}};
  desktop->pointerAt = Point{3100, 500};
  // 3100 + 500 = 3600 lies beyond the right display, whose last column is 3199. The small dy shows
  // that y is still applied when x is clamped.
  send({{{"t", "move"}, {"dx", 500}, {"dy", 3}}});
  ASSERT_EQ(desktop->events.size(), 1u);
  EXPECT_EQ(desktop->events[0].location, (Point{3199, 503}));
  EXPECT_EQ(desktop->events[0].deltaX, 500);  // the delta is what was sent, not what was kept

  desktop->pointerAt = Point{1900, 500};
  // 1900 + 50 = 1950 is past the left display's last column, 1919, but inside the right display,
  // so it stands unchanged.
  send({{{"t", "move"}, {"dx", 50}}});
  EXPECT_EQ(desktop->events.back().location, (Point{1950, 500}));
  // Down and off the right display, which is shorter: it stays on the right display.
  desktop->pointerAt = Point{2000, 1000};
  // 1000 + 60 = 1060 is below the right display's last row, 1023. The left display does reach that
  // low, yet the pointer must not jump sideways onto it.
  send({{{"t", "move"}, {"dy", 60}}});
  EXPECT_EQ(desktop->events.back().location, (Point{2000, 1023}));
}

// Such a jump is dropped rather than clamped to an edge, and no event at all is posted. Both the
// relative and the absolute path are covered.
TEST_F(InputTest, AbsurdPointerJumpsAreDropped) {
  send({{{"t", "move"}, {"dx", 1e300}}, {{"t", "point"}, {"x", -1e300}}});
  EXPECT_TRUE(desktop->events.empty());
}

// The state of the left button decides the kind of each motion event: a drag between "down" and
// "up", a plain move after. The last move has no dx or dy and still posts an event. The "up"
// record takes its click state from "count", and its position from where the drag left the
// pointer.
TEST_F(InputTest, HeldButtonTurnsMotionIntoDrags) {
  send({{{"t", "down"}}, {{"t", "move"}, {"dx", 5}}, {{"t", "up"}, {"count", 2}}, {{"t", "move"}}});
  EXPECT_EQ(kinds(),
            (std::vector<EventKind>{EventKind::kLeftMouseDown, EventKind::kLeftMouseDragged,
                                    EventKind::kLeftMouseUp, EventKind::kMouseMoved}));
  EXPECT_EQ(desktop->events[2].clickState, 2);
  EXPECT_EQ(desktop->events[2].location, (Point{5, 0}));
}

// Clicks: the kinds and click states a "click" record posts.
struct ClickCase {
  std::string name;
  json record;
  std::vector<EventKind> kinds;
  // One entry per event, so a press and its release each have their own and should carry the same
  // number.
  std::vector<int64_t> states;
};

void PrintTo(const ClickCase& c, std::ostream* os) {
  *os << c.name;
}

class InputClick : public InputTest, public ::testing::WithParamInterface<ClickCase> {};

// Besides kinds and states, each event must sit at the unmoved pointer and carry the tag. The
// expected button follows from the kind, so a right press that names the left button fails.
TEST_P(InputClick, PostsDownUpPairs) {
  desktop->pointerAt = Point{30, 40};
  send({GetParam().record});
  EXPECT_EQ(kinds(), GetParam().kinds);
  std::vector<int64_t> states;
  for (const Event& e : desktop->events) {
    states.push_back(e.clickState);
    EXPECT_EQ(e.location, (Point{30, 40}));
    EXPECT_EQ(e.userData, kTag);
    EXPECT_EQ(e.button, e.kind == EventKind::kRightMouseDown || e.kind == EventKind::kRightMouseUp
                            ? MouseButton::kRight
                            : MouseButton::kLeft);
  }
  EXPECT_EQ(states, GetParam().states);
}

const std::vector<EventKind> kLeftPair = {EventKind::kLeftMouseDown, EventKind::kLeftMouseUp};

// A count is brought into 1 to 3, and click n of a series carries state n on both its events, so 7
// becomes 1, 1, 2, 2, 3, 3. A whole-number "state" takes another path: a single left pair with
// exactly that state, ignoring "button" and "count". A state of 2.5 is treated as absent, not
// rounded, so the default click remains.
INSTANTIATE_TEST_SUITE_P(
    All, InputClick,
    ::testing::Values(
        ClickCase{"Default", {{"t", "click"}}, kLeftPair, {1, 1}},
        ClickCase{"CountZeroClicksOnce", {{"t", "click"}, {"count", 0}}, kLeftPair, {1, 1}},
        ClickCase{"NegativeCountClicksOnce", {{"t", "click"}, {"count", -5}}, kLeftPair, {1, 1}},
        ClickCase{"CountCappedAtThree",
                  {{"t", "click"}, {"count", 7}},
                  {EventKind::kLeftMouseDown, EventKind::kLeftMouseUp, EventKind::kLeftMouseDown,
                   EventKind::kLeftMouseUp, EventKind::kLeftMouseDown, EventKind::kLeftMouseUp},
                  {1, 1, 2, 2, 3, 3}},
        ClickCase{"Right",
                  {{"t", "click"}, {"button", "right"}},
                  {EventKind::kRightMouseDown, EventKind::kRightMouseUp},
                  {1, 1}},
        ClickCase{"OnlyExactlyRight", {{"t", "click"}, {"button", "Right"}}, kLeftPair, {1, 1}},
        ClickCase{"StateWinsOverButtonAndCount",
                  {{"t", "click"}, {"state", 2}, {"button", "right"}, {"count", 3}},
                  kLeftPair,
                  {2, 2}},
        ClickCase{"FractionalStateIsAbsent", {{"t", "click"}, {"state", 2.5}}, kLeftPair, {1, 1}}),
    [](const auto& info) { return info.param.name; });

// The button is held first on purpose: the tap's motion must come out as a plain move even then,
// not as a drag. With a count of 2, the two pairs that follow both land on the tapped point and
// end with click state 2.
TEST_F(InputTest, TapMovesThenClicksThere) {
  desktop->pointerAt = Point{5, 5};
  send({{{"t", "down"}}, {{"t", "tap"}, {"x", 0}, {"y", 0}, {"count", 2}}});
  EXPECT_EQ(kinds(), (std::vector<EventKind>{EventKind::kLeftMouseDown, EventKind::kMouseMoved,
                                             EventKind::kLeftMouseDown, EventKind::kLeftMouseUp,
                                             EventKind::kLeftMouseDown, EventKind::kLeftMouseUp}));
  EXPECT_EQ(desktop->events[1].deltaX, 0);  // a tap's move reports no delta
  EXPECT_EQ(desktop->events[5].location, (Point{0, 0}));
  EXPECT_EQ(desktop->events[5].clickState, 2);
}

// The second "mods" record names the same set in another order and posts nothing, because only a
// change of the held flags makes an event. "hyper" adds no flag. The key "a" posts flags 0
// although shift and cmd are held, since a key record brings its own "mods". "alt" and "option"
// stand for the same flag.
TEST_F(InputTest, HeldModifiersGoOnMouseAndScrollEventsOnly) {
  send({{{"t", "mods"}, {"mods", {"shift", "cmd", "Cmd", "hyper"}}},
        {{"t", "mods"}, {"mods", {"cmd", "shift"}}},
        {{"t", "click"}},
        {{"t", "scroll"}, {"dy", 12.7}, {"dx", -3.9}},
        {{"t", "key"}, {"key", "a"}},
        {{"t", "mods"}, {"mods", {"alt", "option", "ctrl"}}},
        {{"t", "mods"}, {"mods", "shift"}}});
  uint64_t shiftCmd = kFlagShift | kFlagCommand;
  EXPECT_EQ(kinds(), (std::vector<EventKind>{EventKind::kFlagsChanged, EventKind::kLeftMouseDown,
                                             EventKind::kLeftMouseUp, EventKind::kScrollWheel,
                                             EventKind::kKeyDown, EventKind::kKeyUp,
                                             EventKind::kFlagsChanged, EventKind::kFlagsChanged}));
  const auto& e = desktop->events;
  EXPECT_EQ(e[0].flags, shiftCmd);
  EXPECT_EQ(e[0].userData, 0u);
  EXPECT_EQ(e[1].flags, shiftCmd);
  EXPECT_EQ(e[3].flags, shiftCmd);
  EXPECT_EQ(e[3].userData, 0u);
  // Fractions are cut toward zero: 12.7 becomes 12 and -3.9 becomes -3, not -4.
  EXPECT_EQ(e[3].scrollY, 12);
  EXPECT_EQ(e[3].scrollX, -3);
  EXPECT_EQ(e[4].flags, 0u);
  EXPECT_EQ(e[6].flags, kFlagAlternate | kFlagControl);
  EXPECT_EQ(e[7].flags, 0u);  // "mods" that is not an array holds nothing
}

// The amounts must be limited before they are narrowed to 32 bits; converting a double out of
// range to an integer is undefined behaviour in C++.
TEST_F(InputTest, ScrollAmountsFitTheirField) {
  send({{{"t", "scroll"}, {"dy", 1e12}, {"dx", -1e12}}});
  ASSERT_EQ(desktop->events.size(), 1u);
  EXPECT_EQ(desktop->events[0].scrollY, INT32_MAX);
  EXPECT_EQ(desktop->events[0].scrollX, INT32_MIN);
}

// Keys: what one key record posts.
struct KeyCase {
  std::string name;
  json record;
  // Compared as whole events, so a field that the helpers below leave out must have its default
  // value. That includes the tag: key events are expected without it.
  std::vector<Event> events;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.name;
}

// Each case gets its own Input, so no modifiers are held and the expected flags come from the key
// and the record's "mods" alone.
class InputKey : public InputTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(InputKey, PostsKeyEvents) {
  send({GetParam().record});
  EXPECT_EQ(desktop->events, GetParam().events);
}

Event down(uint16_t code, uint64_t flags = 0, bool repeat = false) {
  return Event{.kind = EventKind::kKeyDown, .keyCode = code, .autorepeat = repeat, .flags = flags};
}
Event up(uint16_t code, uint64_t flags = 0) {
  return Event{.kind = EventKind::kKeyUp, .keyCode = code, .flags = flags};
}
// Arrow keys carry these two flags on their own, and a modifier is added to them, not put in their
// place.
constexpr uint64_t kArrow = kFlagNumericPad | kFlagSecondaryFn;

// "key" posts a press and a release, "keydown" and "keyup" one of the two, and "repeat" marks
// presses only. Names match a letter in either case, and an unknown name posts nothing. Control
// with up or down becomes a single desktop action on the press, so its release must stay silent.
// That holds only when control is the sole modifier: a doubled "ctrl" still counts as one, while
// adding shift gives an ordinary arrow press.
INSTANTIATE_TEST_SUITE_P(
    All, InputKey,
    ::testing::Values(
        KeyCase{"F5",
                {{"t", "key"}, {"key", "F5"}},
                {down(96, kFlagSecondaryFn), up(96, kFlagSecondaryFn)}},
        KeyCase{"UpperCaseLetter", {{"t", "key"}, {"key", "A"}}, {down(0), up(0)}},
        KeyCase{"Grave",
                {{"t", "key"}, {"key", "`"}, {"mods", {"cmd"}}},
                {down(50, kFlagCommand), up(50, kFlagCommand)}},
        KeyCase{"UnknownName", {{"t", "key"}, {"key", "Enter"}}, {}},
        KeyCase{"KeyNotAString", {{"t", "key"}, {"key", 36}}, {}},
        KeyCase{"PressOnlyWithRepeat",
                {{"t", "keydown"}, {"key", "return"}, {"repeat", true}},
                {down(36, 0, true)}},
        KeyCase{"ReleaseOnly", {{"t", "keyup"}, {"key", "tab"}, {"repeat", true}}, {up(48)}},
        KeyCase{"ForwardDelete",
                {{"t", "key"}, {"key", "forwarddelete"}},
                {down(117, kFlagSecondaryFn), up(117, kFlagSecondaryFn)}},
        KeyCase{"ArrowWithShift",
                {{"t", "key"}, {"key", "left"}, {"mods", {"shift"}}},
                {down(123, kArrow | kFlagShift), up(123, kArrow | kFlagShift)}},
        KeyCase{"ControlUpOpensMissionControl",
                {{"t", "keydown"}, {"key", "up"}, {"mods", {"ctrl"}}},
                {Event{.kind = EventKind::kMissionControl}}},
        KeyCase{"ControlDownOpensAppExpose",
                {{"t", "key"}, {"key", "down"}, {"mods", {"ctrl", "ctrl"}}},
                {Event{.kind = EventKind::kAppExpose}}},
        KeyCase{
            "ControlUpReleaseDoesNothing", {{"t", "keyup"}, {"key", "up"}, {"mods", {"ctrl"}}}, {}},
        KeyCase{"ControlShiftUpIsAnArrow",
                {{"t", "keydown"}, {"key", "up"}, {"mods", {"ctrl", "shift"}}},
                {down(126, kArrow | kFlagControl | kFlagShift)}}),
    [](const auto& info) { return info.param.name; });

// Text: the UTF-16 runs that a text record posts, each as a press and a release.
struct TextCase {
  std::string name;
  std::string text;
  std::vector<size_t> runs;  // lengths in UTF-16 units
};

void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.name;
}

class InputText : public InputTest, public ::testing::WithParamInterface<TextCase> {};

// Events come in pairs, so the loop steps by two and compares each release with its press, text
// included. Joined runs alone would not show a bad cut, hence the list of lengths.
TEST_P(InputText, CutsIntoRuns) {
  send({{{"t", "text"}, {"text", GetParam().text}}});
  std::u16string typed;
  std::vector<size_t> runs;
  for (size_t i = 0; i < desktop->events.size(); i += 2) {
    const Event& press = desktop->events[i];
    ASSERT_EQ(press.kind, EventKind::kKeyDown);
    ASSERT_EQ(desktop->events[i + 1], (Event{.kind = EventKind::kKeyUp, .text = press.text}));
    EXPECT_EQ(press.keyCode, 0);
    EXPECT_EQ(press.flags, 0u);
    runs.push_back(press.text.size());
    typed += press.text;
  }
  EXPECT_EQ(runs, GetParam().runs);
  // Every run is whole UTF-16: no run starts with a low surrogate or ends with a high one.
  for (size_t i = 0; i < desktop->events.size(); i += 2) {
    // A surrogate pair cut in two would leave each event with half a character, so both ends of
    // each run are checked.
    const std::u16string& run = desktop->events[i].text;
    EXPECT_FALSE(run.front() >= 0xdc00 && run.front() <= 0xdfff);
    EXPECT_FALSE(run.back() >= 0xd800 && run.back() <= 0xdbff);
  }
}

// `piece` is UTF-8 and may be several bytes long; n counts pieces, not bytes or UTF-16 units.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// A run holds at most 16 units. With 15 letters before an emoji of two units, the first run stops
// at 15 and the second holds the emoji and "y", 3 units. The total is capped at 2000 characters,
// not units: an "e" with its combining accent and an emoji each count as one and take two units,
// so 2000 x 2 = 4000 units make 250 full runs.
INSTANTIATE_TEST_SUITE_P(
    All, InputText,
    ::testing::Values(
        TextCase{"Empty", "", {}}, TextCase{"TwentyUnits", repeat("x", 20), {16, 4}},
        TextCase{"ExactlySixteen", repeat("x", 16), {16}},
        // The emoji's two halves would fall into units 16 and 17: the first run stops before it.
        TextCase{"SurrogatePairAtTheCut", repeat("x", 15) + "\xF0\x9F\x98\x80" + "y", {15, 3}},
        TextCase{"OnlyEmoji", repeat("\xF0\x9F\x98\x80", 9), {16, 2}},
        TextCase{"FirstTwoThousandCharacters", repeat("e\xCC\x81", 2100),
                 std::vector<size_t>(250, 16)},
        TextCase{"EmojiCountAsOneCharacter", repeat("\xF0\x9F\x98\x80", 2001),
                 std::vector<size_t>(250, 16)}),
    [](const auto& info) { return info.param.name; });

// The number is not turned into "42"; a wrong type counts the same as a missing field.
TEST_F(InputTest, TextThatIsNotAStringTypesNothing) {
  send({{{"t", "text"}, {"text", 42}}, {{"t", "text"}}});
  EXPECT_TRUE(desktop->events.empty());
}

// Puts the raise debounce on a clock that the test moves by hand, so no test has to sleep. Window
// 8 starts in front, which makes window 7 the one that needs raising.
class InputRaise : public InputTest {
 protected:
  InputRaise() {
    Clock::set_for_testing(&clock);
    desktop->windows[7] = Rect{0, 0, 100, 100};
    desktop->windows[8] = Rect{200, 0, 100, 100};
    desktop->front = 8;
  }
  // The global clock hook is cleared before `clock` is destroyed, since the destructor body runs
  // ahead of the members; otherwise the hook would point at a dead object in later tests.
  ~InputRaise() override { Clock::set_for_testing(nullptr); }
  ManualClock clock;
};

TEST_F(InputRaise, PointingDebouncesRaisesButFocusAlwaysRaises) {
  // The first raise happens at time 0. The tap at 200 ms falls within the debounce and raises
  // nothing, although window 7 is behind again. The point at 600 ms is past it and raises.
  send({{{"t", "point"}, {"window", 7}}});
  desktop->front = 8;  // someone else came to the front meanwhile
  clock.advance(std::chrono::milliseconds(200));
  send({{{"t", "tap"}, {"window", 7}}});
  EXPECT_EQ(desktop->raised, (std::vector<uint32_t>{7}));
  clock.advance(std::chrono::milliseconds(400));
  send({{{"t", "point"}, {"window", 7}}});
  EXPECT_EQ(desktop->raised, (std::vector<uint32_t>{7, 7}));

  desktop->raised.clear();
  desktop->front = 8;
  // The clock doesn't move between these two batches, so the second raise proves that "focus"
  // skips the debounce. `front` is set back each time because a window already in front would not
  // be raised.
  send({{{"t", "focus"}, {"window", 7}}});
  desktop->front = 8;
  send({{{"t", "focus"}, {"window", 7}}, {{"t", "focus"}, {"window", "7"}}});
  EXPECT_EQ(desktop->raised, (std::vector<uint32_t>{7, 7}));
}

// Neither focusing nor pointing raises the front window, but pointing must still move the pointer,
// here to the window's origin.
TEST_F(InputRaise, TheFrontWindowIsNotRaisedAgain) {
  send({{{"t", "focus"}, {"window", 8}}, {{"t", "point"}, {"window", 8}, {"x", 0}, {"y", 0}}});
  EXPECT_TRUE(desktop->raised.empty());
  ASSERT_EQ(desktop->events.size(), 1u);
  EXPECT_EQ(desktop->events[0].location, (Point{200, 0}));
}

// The order shows in the flags: the modifiers are let go first, so the button's release already
// carries none. The release is placed at the current pointer, as no record supplies a position.
TEST_F(InputTest, ReleaseAllLetsGoOfModifiersThenTheButton) {
  desktop->pointerAt = Point{12, 34};
  send({{{"t", "mods"}, {"mods", {"shift"}}}, {{"t", "down"}}});
  desktop->events.clear();

  input->releaseAll();
  ASSERT_EQ(desktop->events.size(), 2u);
  EXPECT_EQ(desktop->events[0], (Event{.kind = EventKind::kFlagsChanged}));
  const Event& up = desktop->events[1];
  EXPECT_EQ(up.kind, EventKind::kLeftMouseUp);
  EXPECT_EQ(up.location, (Point{12, 34}));
  EXPECT_EQ(up.clickState, 1);
  EXPECT_EQ(up.userData, kTag);
  EXPECT_EQ(up.flags, 0u);

  // Nothing is held any more: a second release, and later motion, show it.
  input->releaseAll();
  // A plain move instead of a drag proves that the button is forgotten, and its empty flags prove
  // the same for the modifiers. The second release added no event, so the list holds just three.
  send({{{"t", "move"}, {"dx", 1}}});
  EXPECT_EQ(kinds(), (std::vector<EventKind>{EventKind::kFlagsChanged, EventKind::kLeftMouseUp,
                                             EventKind::kMouseMoved}));
  EXPECT_EQ(desktop->events.back().flags, 0u);
}

}  // namespace
}  // namespace tavlo
