#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavlo {

// The terminal protocol spoken on 127.0.0.1:8782 between the daemon's /ws/terminal bridge and the
// app. Every message is one Frame (common/frame.h); payloads are raw bytes for output, input and
// replay, a JSON object otherwise.
enum class TermMessage : uint8_t {
  error = 7,         // app -> peer {"code", "message"}; the connection closes after it
  auth = 20,         // peer -> app {"code": access code}; must be the first frame
  open = 30,         // peer -> app {"session", "vazSession", "newSession", "cwd", "cols", "rows"}
  opened = 31,       // app -> peer {"session", "reattached", "answers"}
  output = 32,       // app -> peer raw terminal output
  input = 33,        // peer -> app raw bytes typed on the phone
  resize = 34,       // peer -> app {"cols", "rows"}
  exited = 35,       // app -> peer {"code"}
  list = 36,         // peer -> app, payload ignored
  sessionList = 37,  // app -> peer
  close = 38,        // peer -> app {"session", "window"}
  replay = 40,       // app -> peer raw bytes: the session's recent screen content
};

// The errors of type 7: a short code for the phone's logic and a sentence for its user.
struct TermError {
  const char* code;
  const char* message;
};
inline constexpr TermError kTermPaused{"paused", "Remote access is paused on the Mac."};
inline constexpr TermError kTermOpenFailed{
    "open",
    "Couldn't open the terminal. Check that Vaz is running on the Mac (at most 8 terminals at "
    "once)."};
inline constexpr TermError kTermGone{"gone", "This tab was closed on the Mac."};
inline constexpr TermError kTermTaken{"taken", "This terminal was opened somewhere else."};

inline constexpr int kDefaultCols = 80;
inline constexpr int kDefaultRows = 24;

// Where a new tmux or Vaz terminal goes: a tab of an existing session, a new session, or the
// phone's own session (the default).
struct VazPlacement {
  enum class Kind { tab, newSession, iPhone };
  Kind kind = Kind::iPhone;
  std::string session;  // the session of a `tab`

  // The case name, as log lines show it.
  std::string_view name() const;
};

// A type 30: open a new terminal or attach to `session`.
struct OpenRequest {
  std::optional<std::string> session;
  VazPlacement placement;
  std::optional<std::string> cwd;  // a leading "~" already replaced by the home folder
  int cols = kDefaultCols;
  int rows = kDefaultRows;
};

struct ResizeRequest {
  int cols = kDefaultCols;
  int rows = kDefaultRows;
};

// A type 38; without a session it does nothing.
struct CloseRequest {
  std::optional<std::string> session;
  std::optional<std::string> window;
};

// Payload parsing never fails: a payload that is not a JSON object reads as {}, and a value of the
// wrong JSON type reads as absent, so every key takes its default.
nlohmann::json parsePayload(std::string_view payload);
OpenRequest parseOpen(std::string_view payload, std::string_view home);
ResizeRequest parseResize(std::string_view payload);
CloseRequest parseClose(std::string_view payload);

// Holds back a UTF-8 sequence cut at the end of one input frame and puts it in front of the next,
// so that backends that take input as text never see half a character.
class Utf8Carry {
 public:
  // The bytes that can go to the terminal now.
  std::string take(std::string_view bytes);
  void reset() { tail_.clear(); }

 private:
  std::string tail_;
};

}  // namespace tavlo
