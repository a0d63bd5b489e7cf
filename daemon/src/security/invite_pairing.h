#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/src/security/new_device.h"

namespace tavlod::security {

inline constexpr std::chrono::seconds kPairInviteLifetime{300};

// Pairing by the one-time invites behind the pairing QR code: the live invites and the window of
// recent failed proofs.
// Thread-safe: each member function takes `failures_mutex_` or `invites_mutex_` for a short
// section, never both at once, and takes the settings lock only after releasing them.
class InvitePairing {
 public:
  // Makes a one-time invite secret, valid for 300 s, and returns it as URL-safe base64 (22
  // characters). At most three live invites: a fourth drops the oldest.
  std::string create();

  // Finishes pairing by invite: `proof` is standard base64 of HMAC-SHA256 keyed with an invite's
  // secret over the decoded Secure Enclave key bytes. A matching invite is used up; at most ten
  // failed proofs per minute.
  PairingResult<NewDevice> finish(state::SettingsStore& store, std::string_view name,
                                  std::string_view kind, std::string_view phone_id,
                                  std::string_view proof, std::string_view se_key);

 private:
  struct Invite {
    std::string secret;  // 16 random bytes
    Instant expires;
  };

  std::mutex failures_mutex_;
  std::vector<Instant> failures_;  // one instant per failed proof

  std::mutex invites_mutex_;
  std::vector<Invite> invites_;  // oldest first
};

}  // namespace tavlod::security
