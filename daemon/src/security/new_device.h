#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/src/state/settings_store.h"

// What both ways of pairing share: how they refuse, the device they make, and their attempt
// windows.
namespace tavlod::security {

// Pairing sessions, invites and attempt windows run on the monotonic clock.
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kAttemptWindow{60};
// A phone's name is cut to this many characters.
inline constexpr std::size_t kPhoneNameChars = 60;

enum class PairingRefusal {
  kRateLimited,      // five code starts within the last minute
  kUnknownSession,   // never made, ended, or forgotten by a restart
  kExpired,          // the session was found after its expiry (and is removed now)
  kWrongCode,        // with `attempts_left`
  kBadKey,           // the Secure Enclave key is not base64 of a P-256 point
  kTooManyAttempts,  // ten failed invite proofs within the last minute
  kBadProof,         // no live invite matches the proof
  kNotSaved,         // the new device could not be written to server.json; nothing was paired
  kDeclined,         // the Mac's user declined the code pairing (and the session is over)
  kNotAllowed,       // nobody allowed the code pairing on the Mac in time (the session is over)
};

struct PairingFailure {
  PairingRefusal reason;
  uint32_t attempts_left = 0;
};

// A device that pairing made, with the bearer token it hands out once.
struct NewDevice {
  std::string id;
  std::string token;
  std::string name;
};

template <class T>
using PairingResult = std::variant<T, PairingFailure>;

// Stores a new paired device for the phone's SEC1 key bytes, replacing an earlier entry of the
// same phone, and returns its id and new bearer token. When server.json cannot be written the
// device is taken out again (and a replaced entry put back), so that no phone holds a token
// that a restart would forget: kNotSaved.
PairingResult<NewDevice> create_device(state::SettingsStore& store, std::string_view name,
                                       std::string_view kind, std::string_view phone_id,
                                       std::string_view key_bytes);

// Drops every instant of the window that is 60 or more whole seconds old.
void prune_attempt_window(std::vector<Instant>& window, Instant now);

}  // namespace tavlod::security
