#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/src/state/settings_store.h"

namespace tavlod::security {

// A new grant lives this long; sliding checks keep at least `kElevationSlide` left, never past
// `kElevationLongestLife` after creation. Sliding extensions reach the Keychain at most once per
// `kElevationSaveInterval`.
inline constexpr int64_t kElevationLifetime = 300;
inline constexpr int64_t kElevationSlide = 120;
inline constexpr int64_t kElevationLongestLife = 1800;
inline constexpr int64_t kElevationClockWindow = 60;
inline constexpr std::chrono::seconds kElevationSaveInterval{30};

// One elevation grant: a short-lived second token of a paired device, opened by a signature of
// the phone's Secure Enclave key. Grants run on whole Unix seconds.
struct Elevation {
  std::string device_id;
  int64_t expires_at = 0;  // Unix seconds; the grant is live while now is before this
  int64_t created_at = 0;  // Unix seconds; bounds the sliding extension

  bool operator==(const Elevation&) const = default;
};

// Grants by the token_hash of their token; the token itself is handed out once and never kept.
using ElevationMap = std::map<std::string, Elevation>;

// The text the phone signs to elevate: "elevate:<device id>:<time stamp>", the time stamp in
// decimal without leading zeros.
std::string elevation_challenge(std::string_view device_id, int64_t timestamp);

// The live elevation grants, kept in the Keychain item `elevations`.
// Thread-safe: every member function takes `mutex_`, the one lock of the grants and of their last
// save, for a short section; a save writes the Keychain item while holding it, so saves never
// overtake each other.
class Elevations {
 public:
  // Takes the saved grants that are still live, at start-up. An absent or malformed item gives
  // no grants. The load counts as the last save.
  void load();

  // Opens a grant for `device` when `signature` (standard base64 of a DER ECDSA signature; blanks
  // around it are ignored) is the device's Secure Enclave key signing the challenge of
  // `timestamp`, and that time stamp is within 60 s of the Mac's clock. Returns the grant's token
  // (24 random bytes, URL-safe base64), or nothing; the reason is not reported. Saves the grants.
  std::optional<std::string> create(const state::PairedDevice& device, int64_t timestamp,
                                    std::string_view signature);

  // Whether `token` is a live grant of the device `device_id`. With `slide`, a grant with less
  // than two minutes left is extended to two minutes, at most to 30 minutes after its creation
  // (saved at most every 30 s).
  bool check(std::string_view device_id, std::string_view token, bool slide);

  // Removes every grant of the device and saves.
  void drop_device(std::string_view device_id);

  // A copy of the grants as they stand.
  ElevationMap grants() const;

 private:
  // Writes the grants to the Keychain; with `throttle`, nothing within 30 s of the last save.
  // The caller holds `mutex_`. A failed write leaves the warning of keychain_set.
  void save(bool throttle);

  mutable std::mutex mutex_;
  ElevationMap grants_;
  std::chrono::steady_clock::time_point last_save_{};
};

// Removes every grant whose expiry is not after the current time.
void prune_expired_elevations(ElevationMap& elevations);

// The stored form: compact JSON {"<token hash>":["<device id>",<expires>,<created>],...}.
std::string format_elevations(const ElevationMap& elevations);
// Nothing when `text` is not an object of such arrays (three elements: a string and two signed
// 64-bit integers).
std::optional<ElevationMap> parse_elevations(std::string_view text);

}  // namespace tavlod::security
