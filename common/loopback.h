#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/frame.h"

// What the daemon and the app agree on over loopback: their fixed ports, the header that carries
// the access code, and the hello frame that opens every stream and terminal connection.
namespace tavlo::loopback {

// The phone listener's port when TAVLOD_PORT says nothing (on every address, not loopback).
inline constexpr uint16_t kDefaultPhonePort = 8777;
// The daemon's plain-HTTP router for the app.
inline constexpr uint16_t kDaemonPort = 8779;
// The app's screen stream server.
inline constexpr uint16_t kStreamPort = 8780;
// The app's local API, which the daemon forwards phone requests to.
inline constexpr uint16_t kLocalApiPort = 8781;
// The app's terminal server.
inline constexpr uint16_t kTerminalPort = 8782;

// The header that carries the access code on every loopback HTTP request, as sent, and as
// found among header names folded to lower case.
inline constexpr std::string_view kAccessCodeHeader = "X-Access-Code";
inline constexpr std::string_view kAccessCodeHeaderLower = "x-access-code";

// The first frame of a stream or terminal connection: type 20, {"code": access code}.
std::string hello_frame(std::string_view access_code);
// The code a hello carries; nothing for another frame, a hello without a code or with an empty one.
std::optional<std::string> hello_code(const Frame& frame);

}  // namespace tavlo::loopback
