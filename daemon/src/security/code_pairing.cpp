#include "daemon/src/security/code_pairing.h"

#include <algorithm>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "daemon/src/security/phone_keys.h"

namespace tavlod::security {
namespace {

constexpr std::size_t kPairingKeyBytes = 16;
constexpr std::size_t kSessionIdBytes = 12;
constexpr std::size_t kMaxCodeStarts = 5;
constexpr uint32_t kCodeAttempts = 5;
constexpr uint32_t kCodeModulus = 1'000'000;

Instant now_instant() {
  return tavlo::Clock::get().monotonic_now();
}

}  // namespace

std::string pairing_code(std::string_view key, std::string_view pin) {
  auto digest = tavlo::hmac_sha256(key, pin);
  uint32_t value = uint32_t(digest[0]) << 24 | uint32_t(digest[1]) << 16 |
                   uint32_t(digest[2]) << 8 | uint32_t(digest[3]);
  std::string code = std::to_string(value % kCodeModulus);
  return std::string(6 - code.size(), '0') + code;
}

PairingResult<CodePairingStart> CodePairing::start(std::string_view pin, std::string_view name,
                                                   std::string_view kind) {
  {
    std::lock_guard lock(starts_mutex_);
    Instant now = now_instant();
    prune_attempt_window(starts_, now);
    if (starts_.size() >= kMaxCodeStarts) return PairingFailure{PairingRefusal::kRateLimited};
    starts_.push_back(now);
  }
  std::string key = tavlo::random_bytes(kPairingKeyBytes);
  CodePairingStart start{tavlo::hex_lower(tavlo::random_bytes(kSessionIdBytes)),
                         tavlo::base64_encode(key), pairing_code(key, pin)};

  std::lock_guard lock(sessions_mutex_);
  Instant now = now_instant();
  std::erase_if(sessions_, [now](const auto& entry) { return entry.second.expires <= now; });
  sessions_[start.session_id] =
      Session{start.code, std::string(tavlo::utf8_first_chars(name, kPhoneNameChars)),
              std::string(kind), now + kPairingSessionLifetime, 0};
  return start;
}

PairingResult<NewDevice> CodePairing::finish(state::SettingsStore& store,
                                             std::string_view session_id, std::string_view code,
                                             std::string_view se_key, std::string_view phone_id) {
  std::string name;
  std::string kind;
  {
    std::lock_guard lock(sessions_mutex_);
    auto found = sessions_.find(std::string(session_id));
    if (found == sessions_.end()) return PairingFailure{PairingRefusal::kUnknownSession};
    Session& session = found->second;
    if (session.expires < now_instant()) {
      sessions_.erase(found);
      return PairingFailure{PairingRefusal::kExpired};
    }
    ++session.attempts;
    if (!tavlo::constant_time_equal(tavlo::trim_white_space(code), session.code)) {
      uint32_t attempts = session.attempts;
      if (attempts >= kCodeAttempts) sessions_.erase(found);
      return PairingFailure{PairingRefusal::kWrongCode,
                            kCodeAttempts - std::min(attempts, kCodeAttempts)};
    }
    // The session ends before the device is made, so one code makes at most one device.
    name = std::move(session.name);
    kind = std::move(session.kind);
    sessions_.erase(found);
  }
  auto key = decode_phone_key(se_key);
  if (!key) return PairingFailure{PairingRefusal::kBadKey};
  return create_device(store, name, kind, phone_id, *key);
}

}  // namespace tavlod::security
