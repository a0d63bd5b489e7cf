/*
 * Turns an accepted phone key into a stored device with a fresh id and bearer token, and prunes
 * the windows that limit attempts. The plain token leaves only in the returned NewDevice, while
 * the settings get its hash. The device counts as paired only once it is saved; a failed save is
 * rolled back in memory.
 */
#include "daemon/src/security/new_device.h"

#include "common/clock.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "daemon/src/core/log.h"
#include "daemon/src/security/security.h"

namespace tavlod::security {
namespace {

constexpr std::string_view kTarget = "tavlod::security";
constexpr std::size_t kBearerTokenBytes = 32;
constexpr std::size_t kDeviceIdBytes = 6;
constexpr std::size_t kPhoneIdChars = 64;

}  // namespace

PairingResult<NewDevice> create_device(state::SettingsStore& store, std::string_view name,
                                       std::string_view kind, std::string_view phone_id,
                                       std::string_view key_bytes) {
  NewDevice made{tavlo::hex_lower(tavlo::random_bytes(kDeviceIdBytes)),
                 tavlo::base64url_encode(tavlo::random_bytes(kBearerTokenBytes)),
                 std::string(name)};
  // Trimmed before the cut, so blanks do not use up the 64 characters.
  std::string phone =
      std::string(tavlo::utf8_first_chars(tavlo::trim_white_space(phone_id), kPhoneIdChars));

  state::PairedDevice device;
  device.id = made.id;
  device.name = made.name;
  device.token_hash = token_hash(made.token);
  device.se_key = tavlo::base64_encode(key_bytes);
  device.created = device.last_seen = int64_t(tavlo::unix_now());
  device.shell = false;
  if (!phone.empty()) device.phone_id = phone;
  // Any other kind is dropped without refusing the pairing, and the field keeps its default.
  if (kind == "iphone" || kind == "ipad" || kind == "duo") device.kind = std::string(kind);

  std::vector<state::PairedDevice> replaced;
  if (!state::add_paired_device(store, std::move(device), phone, made.name, &replaced)) {
    // A token the phone would keep but a restart would forget is worse than no pairing: take the
    // device out again and put back what it replaced. The file never saw either change.
    (void)state::update_settings(store, [&](state::Settings& settings) {
      // Matched by the new id, because `device` was moved from above; the same update restores the
      // replaced entries, so both changes are made together.
      std::erase_if(settings.paired, [&](const state::PairedDevice& d) { return d.id == made.id; });
      for (auto& old : replaced) settings.paired.push_back(std::move(old));
    });
    core::log::warn(kTarget, "pairing '{}' failed: the new device could not be saved",
                    core::log::escape(made.name));
    return PairingFailure{PairingRefusal::kNotSaved};
  }
  core::log::info(kTarget, "paired new device '{}' ({})", core::log::escape(made.name), made.id);
  return made;
}

void prune_attempt_window(std::vector<Instant>& window, Instant now) {
  // An instant exactly 60 s old is dropped, and one 59.9 s old still counts.
  std::erase_if(window, [now](Instant at) { return now - at >= kAttemptWindow; });
}

}  // namespace tavlod::security
