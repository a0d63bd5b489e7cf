#pragma once

#include <string>

namespace tavlod::security {

// The daemon's security tables. For now only the TLS pin, which the hello reply and pairing hand
// to phones; the pairing and elevation tables join it with their own mutexes.
struct SecurityState {
  std::string pin;
};

}  // namespace tavlod::security
