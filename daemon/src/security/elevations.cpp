/*
 * Grants a paired phone a limited period of elevation in exchange for a signature, and keeps the
 * grants across restarts. `create` verifies the signature over `elevation_challenge` and returns a
 * random token, while the map holds only `token_hash` of it. `check` finds the grant by the same
 * hash and can extend it. The map is guarded by `mutex_` and written to the keychain as JSON by
 * `save`, which is called with that mutex held; `load` reads it back.
 */
#include "daemon/src/security/elevations.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/json.h"
#include "daemon/src/core/log.h"
#include "daemon/src/security/phone_keys.h"
#include "daemon/src/security/security.h"

namespace tavlod::security {
namespace {

constexpr std::string_view kTarget = "tavlod::security";
constexpr std::size_t kElevationTokenBytes = 24;

// Wall-clock seconds, because expiry times are stored and must keep their meaning after a restart,
// which monotonic time would not.
int64_t now_seconds() {
  return int64_t(tavlo::unix_now());
}

}  // namespace

// Device "d1" at 1000 gives "elevate:d1:1000". The signature covers both parts, so it does not
// verify for another device or time.
std::string elevation_challenge(std::string_view device_id, int64_t timestamp) {
  return "elevate:" + std::string(device_id) + ":" + std::to_string(timestamp);
}

void Elevations::load() {
  auto item = keychain_get(kElevationsAccount);
  std::optional<ElevationMap> saved;
  if (item.status == platform::keychain::ItemStatus::kFound) saved = parse_elevations(item.data);
  std::lock_guard lock(mutex_);
  // A missing or unreadable item starts with no grants.
  grants_ = saved ? std::move(*saved) : ElevationMap{};
  prune_expired_elevations(grants_);
  last_save_ = tavlo::Clock::get().monotonic_now();
}

// Nothing is stored until the timestamp, the key and the signature have all passed. The device can
// hold several grants at once, as each call adds one under a new token.
std::optional<std::string> Elevations::create(const state::PairedDevice& device, int64_t timestamp,
                                              std::string_view signature) {
  int64_t now = now_seconds();
  if (timestamp < now - kElevationClockWindow || timestamp > now + kElevationClockWindow) {
    return std::nullopt;
  }
  auto key = tavlo::base64_decode(device.se_key);
  if (!key || !is_phone_key(*key)) return std::nullopt;
  auto der = tavlo::base64_decode(tavlo::trim_white_space(signature));
  if (!der || !phone_signature_verifies(*key, elevation_challenge(device.id, timestamp), *der)) {
    return std::nullopt;
  }

  std::string token = tavlo::base64url_encode(tavlo::random_bytes(kElevationTokenBytes));
  int64_t t = now_seconds();
  std::lock_guard lock(mutex_);
  prune_expired_elevations(grants_);
  grants_[token_hash(token)] = Elevation{device.id, t + kElevationLifetime, t};
  save(/*throttle=*/false);
  core::log::info(kTarget, "elevated '{}' for {} s (Face ID)", core::log::escape(device.name),
                  kElevationLifetime);
  return token;
}

bool Elevations::check(std::string_view device_id, std::string_view token, bool slide) {
  std::lock_guard lock(mutex_);
  int64_t t = now_seconds();
  auto found = grants_.find(token_hash(token));
  if (found == grants_.end()) return false;
  Elevation& grant = found->second;
  // A token counts only for the device it was issued to. An expired grant is refused here but
  // stays in the map until the next prune.
  if (!tavlo::constant_time_equal(grant.device_id, device_id) || t >= grant.expires_at) {
    return false;
  }
  // Extends only when less than the slide period is left. The cap counts from `created_at`, so
  // steady use cannot prolong a grant without end.
  if (slide && grant.expires_at < t + kElevationSlide) {
    grant.expires_at = std::min(t + kElevationSlide, grant.created_at + kElevationLongestLife);
    save(/*throttle=*/true);
  }
  return true;
}

void Elevations::drop_device(std::string_view device_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(grants_, [&](const auto& entry) { return entry.second.device_id == device_id; });
  // Written without throttling, so that a restart soon afterwards does not load the dropped grants
  // again.
  save(/*throttle=*/false);
}

ElevationMap Elevations::grants() const {
  std::lock_guard lock(mutex_);
  return grants_;
}

void Elevations::save(bool throttle) {
  auto now = tavlo::Clock::get().monotonic_now();
  // A skipped save leaves `last_save_` alone and the longer expiry only in memory, so a restart
  // may bring back the earlier one.
  if (throttle && now - last_save_ < kElevationSaveInterval) return;
  last_save_ = now;
  keychain_set(kElevationsAccount, format_elevations(grants_));
}

void prune_expired_elevations(ElevationMap& elevations) {
  int64_t now = now_seconds();
  std::erase_if(elevations, [now](const auto& entry) { return entry.second.expires_at <= now; });
}

std::string format_elevations(const ElevationMap& elevations) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (const auto& [hash, grant] : elevations) {
    // Three values form a JSON array, such as "h": ["d1", 1600, 1000]. `parse_elevations` relies
    // on this order.
    document[hash] = {grant.device_id, grant.expires_at, grant.created_at};
  }
  // Invalid UTF-8 is replaced instead of making `dump` throw.
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// All or nothing: one malformed entry rejects the whole text, and `load` then starts empty.
std::optional<ElevationMap> parse_elevations(std::string_view text) {
  auto document = tavlo::parse_json<nlohmann::json>(text);
  if (!document.is_object()) return std::nullopt;
  ElevationMap elevations;
  for (const auto& [hash, value] : document.items()) {
    Elevation grant;
    if (!value.is_array() || value.size() != 3 || !value[0].is_string() ||
        !tavlo::read_json_int64(value[1], grant.expires_at) ||
        !tavlo::read_json_int64(value[2], grant.created_at)) {
      return std::nullopt;
    }
    grant.device_id = value[0].get<std::string>();
    elevations[hash] = std::move(grant);
  }
  return elevations;
}

}  // namespace tavlod::security
