#pragma once

#include <cstdint>

#include "common/loopback.h"

namespace tavlod::core {

// The phone listener's port when TAVLOD_PORT says nothing; a pairing link names any other.
inline constexpr uint16_t kDefaultPort = tavlo::loopback::kDefaultPhonePort;

}  // namespace tavlod::core
