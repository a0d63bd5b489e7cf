#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tavlod::security {

// Pairing sessions, invites and attempt windows run on the monotonic clock; grants and device
// records on whole Unix seconds.
using Instant = std::chrono::steady_clock::time_point;

// One elevation grant: a short-lived second token of a paired device, opened by a signature of
// the phone's Secure Enclave key.
struct Elevation {
  std::string device_id;
  int64_t expires_at = 0;  // Unix seconds; the grant is live while now is before this
  int64_t created_at = 0;  // Unix seconds; bounds the sliding extension

  bool operator==(const Elevation&) const = default;
};

// Grants by the token_hash of their token; the token itself is handed out once and never kept.
using ElevationMap = std::map<std::string, Elevation>;

// A code-pairing session: the six digits the Mac shows and the phone sends back.
struct PairingSession {
  std::string code;
  std::string name;  // at most 60 characters
  std::string kind;
  Instant expires;
  uint32_t attempts = 0;  // codes tried, right or wrong
};

// A one-time invite behind the pairing QR code.
struct PairInvite {
  std::string secret;  // 16 random bytes
  Instant expires;
};

// The daemon's security tables, one per concern, each behind its own mutex. No operation holds
// two of the pairing locks at once; `elevations_mutex` may be held while `last_save_mutex` is
// taken, in that order only; pairing takes the settings lock only after releasing all of these.
struct SecurityState {
  // The TLS pin: set once before the state is shared, never changed.
  std::string pin;

  std::mutex sessions_mutex;
  std::map<std::string, PairingSession> sessions;  // by session id

  std::mutex invites_mutex;
  std::vector<PairInvite> invites;  // oldest first

  // Attempt windows: one instant per failed invite proof, one per accepted start of code pairing.
  std::mutex qr_failures_mutex;
  std::vector<Instant> qr_failures;
  std::mutex code_starts_mutex;
  std::vector<Instant> code_starts;

  std::mutex elevations_mutex;
  ElevationMap elevations;

  std::mutex last_save_mutex;
  Instant last_elevation_save{};  // of the elevations to the Keychain
};

}  // namespace tavlod::security
