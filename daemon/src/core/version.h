#pragma once

namespace tavlod::core {

// The daemon's version, as /health, /api/hello and the start-up line give it.
inline constexpr const char* kVersion = "1.0.0";

}  // namespace tavlod::core
