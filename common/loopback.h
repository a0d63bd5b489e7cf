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

// Whether a request's Host names this machine by a loopback name: "127.0.0.1", "localhost" or
// "[::1]", alone or with ":" and a port of one to five digits, and nothing more. Both programs'
// loopback HTTP servers refuse any other Host, so that a web page whose name was made to point at
// 127.0.0.1 cannot reach them.
bool is_loopback_host(std::string_view host);

// The first frame of a stream or terminal connection: type 20, {"code": access code}.
std::string hello_frame(std::string_view access_code);
// The code a hello carries; nothing for another frame, a hello without a code or with an empty one.
std::optional<std::string> hello_code(const Frame& frame);

}  // namespace tavlo::loopback
