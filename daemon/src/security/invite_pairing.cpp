/*
 * Pairs a phone by a short-lived secret: create() stores one and returns it encoded, and finish()
 * accepts a phone key that comes with an HMAC made with a stored secret. finish() checks the
 * failure window first, then decodes key and proof, uses up the matching invite and calls
 * create_device with no lock held. Only a proof that decodes but matches no invite enters the
 * failure window; a bad key or bad base64 does not.
 */
#include "daemon/src/security/invite_pairing.h"

#include <algorithm>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "daemon/src/security/phone_keys.h"

namespace tavlod::security {
namespace {

constexpr std::size_t kInviteSecretBytes = 16;
constexpr std::size_t kMaxQrFailures = 10;
constexpr std::size_t kMaxLiveInvites = 3;
constexpr std::string_view kDefaultPhoneName = "iPhone";

Instant now_instant() {
  return tavlo::Clock::get().monotonic_now();
}

}  // namespace

std::string InvitePairing::create() {
  std::string secret = tavlo::random_bytes(kInviteSecretBytes);
  std::lock_guard lock(invites_mutex_);
  // Read under the lock, so invites are appended in order of expiry and the front one is the
  // oldest.
  Instant now = now_instant();
  std::erase_if(invites_, [now](const Invite& invite) { return invite.expires <= now; });
  if (invites_.size() >= kMaxLiveInvites) invites_.erase(invites_.begin());
  invites_.push_back(Invite{secret, now + kPairInviteLifetime});
  return tavlo::base64url_encode(secret);
}

PairingResult<NewDevice> InvitePairing::finish(state::SettingsStore& store, std::string_view name,
                                               std::string_view kind, std::string_view phone_id,
                                               std::string_view proof, std::string_view se_key) {
  {
    std::lock_guard lock(failures_mutex_);
    prune_attempt_window(failures_, now_instant());
    if (failures_.size() >= kMaxQrFailures) {
      return PairingFailure{PairingRefusal::kTooManyAttempts};
    }
  }
  auto key = decode_phone_key(se_key);
  if (!key) return PairingFailure{PairingRefusal::kBadKey};
  auto proof_bytes = tavlo::base64_decode(tavlo::trim_white_space(proof));
  if (!proof_bytes) return PairingFailure{PairingRefusal::kBadProof};

  bool matched = false;
  {
    std::lock_guard lock(invites_mutex_);
    Instant now = now_instant();
    // Purged here too, since create() may not have run since an invite expired.
    std::erase_if(invites_, [now](const Invite& invite) { return invite.expires <= now; });
    for (auto invite = invites_.begin(); invite != invites_.end(); ++invite) {
      // A proof of another length than 32 bytes matches nothing.
      if (tavlo::constant_time_equal(tavlo::to_string(tavlo::hmac_sha256(invite->secret, *key)),
                                     *proof_bytes)) {
        invites_.erase(invite);  // an invite pairs one phone only
        matched = true;
        // The erase invalidated the iterator, so the loop has to end here.
        break;
      }
    }
  }
  if (!matched) {
    std::lock_guard lock(failures_mutex_);
    failures_.push_back(now_instant());
    return PairingFailure{PairingRefusal::kBadProof};
  }
  std::string_view trimmed =
      tavlo::utf8_first_chars(tavlo::trim_white_space(name), kPhoneNameChars);
  // The invite is already spent, so after kNotSaved the phone needs a new one.
  return create_device(store, trimmed.empty() ? kDefaultPhoneName : trimmed, kind, phone_id, *key);
}

}  // namespace tavlod::security
