#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace platform::power {
class PowerAssertions;
}

namespace tavlod::state {

// One paired phone, as stored in the `paired` list of server.json.
struct PairedDevice {
  std::string id;
  std::string name;
  std::string token_hash;     // token_hash() of the bearer token; the token itself is never kept
  std::string se_key;         // the phone's Secure Enclave P-256 public key, base64
  int64_t created = 0;        // Unix seconds
  int64_t last_seen = 0;      // Unix seconds
  std::optional<bool> shell;  // Terminal & Files switch; unset counts as on
  std::optional<std::string> files_grant;  // token_hash() of the current files grant
  int64_t files_grant_expires = 0;         // Unix seconds; 0 without a grant
  std::optional<std::string> phone_id;
  std::optional<std::string> kind;

  bool operator==(const PairedDevice&) const = default;
};

// Everything the daemon keeps across restarts apart from the Keychain's secrets.
struct Settings {
  bool keep_awake = false;
  std::string mac_id;
  std::vector<PairedDevice> paired;  // in pairing order

  bool operator==(const Settings&) const = default;
};

// The settings and the keep-awake power assertion, shared by every task of the daemon.
// Thread-safe. `settings_mutex_` guards the settings and `keep_awake_mutex_` the held assertion;
// the two are never held together. `write_mutex_` orders the rewrites of server.json (it is taken
// before either of the others, and held across the file write).
class SettingsStore {
 public:
  // `write_refusal`, when given, is the error every write answers with: server.json existed at
  // start but could be neither read nor put aside, and a rewrite would destroy what it holds.
  SettingsStore(Settings settings, platform::power::PowerAssertions& power,
                std::optional<tavlo::Error> write_refusal = std::nullopt);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

 private:
  friend Settings settings_snapshot(const SettingsStore& store);
  friend bool keep_awake_active(const SettingsStore& store);
  friend void apply_keep_awake(SettingsStore& store, bool on);
  friend tavlo::Result<void> update_settings(SettingsStore& store,
                                             const std::function<void(Settings&)>& change);
  friend tavlo::Result<void> commit_settings(SettingsStore& store,
                                             const std::function<void(Settings&)>& change);

  mutable std::mutex settings_mutex_;
  Settings settings_;

  mutable std::mutex keep_awake_mutex_;
  std::optional<uint32_t> assertion_;
  // Why the last assertion was refused, as logged; cleared when one is granted. Every settings
  // change tries again, and the same refusal is logged only once.
  std::optional<std::string> refusal_logged_;
  platform::power::PowerAssertions& power_;

  std::mutex write_mutex_;
  const std::optional<tavlo::Error> write_refusal_;
};

// `Library/Application Support/Tavlo/server.json` under the home folder ($HOME read each time).
std::string settings_path();

// Reads server.json into a new store and brings the keep-awake assertion in line with it. A
// missing file gives the empty settings. A file that does not parse is moved aside to
// `server.json.bad-<unix time>` (with a warning) and the empty settings are used; a file that
// cannot be read is left alone and never overwritten by this store.
std::shared_ptr<SettingsStore> load_settings(platform::power::PowerAssertions& power);
std::shared_ptr<SettingsStore> load_settings();

// A deep copy of the settings.
Settings settings_snapshot(const SettingsStore& store);
// Whether the keep-awake assertion is held right now.
bool keep_awake_active(const SettingsStore& store);
// Takes or releases the keep-awake assertion so that it is held exactly when `on` is true.
void apply_keep_awake(SettingsStore& store, bool on);

// Every change of the settings goes through here: applies `change` under the settings lock,
// re-applies keep-awake and rewrites server.json whole. Writes are serialised and each writes the
// newest settings, so the file always ends with the latest state. A failed write is logged and
// returned; the change stays in memory either way and the next successful write saves it.
tavlo::Result<void> update_settings(SettingsStore& store,
                                    const std::function<void(Settings&)>& change);

// A change that takes effect only once server.json holds it: applied to a copy of the settings,
// written, and then applied in memory. A failed write is logged and returned, and leaves the
// settings as they were, so that what the caller answers is what the next start finds.
tavlo::Result<void> commit_settings(SettingsStore& store,
                                    const std::function<void(Settings&)>& change);

// The forms of update_settings (of commit_settings where they say so). Each returns only after
// keep-awake was re-applied and the write attempted; `saved` (or the result) says whether
// server.json now holds the change.
struct DeviceUpdate {
  bool found = false;  // whether a device with the id was there
  tavlo::Result<void> saved;
};

tavlo::Result<void> set_keep_awake(SettingsStore& store, bool on);
// Stores `mac_id` only while no Mac id is stored.
tavlo::Result<void> set_mac_id(SettingsStore& store, std::string_view mac_id);
// Appends `device` after removing the earlier entries of the same phone: those with the phone id
// `phone_id` (when it is not empty) and those without a phone id named `name`. The removed
// entries go to `replaced` when it is given.
tavlo::Result<void> add_paired_device(SettingsStore& store, PairedDevice device,
                                      std::string_view phone_id, std::string_view name,
                                      std::vector<PairedDevice>* replaced = nullptr);
// Removes every device with the id; `found` when the list got shorter. Committed: a device whose
// removal could not be saved stays paired.
DeviceUpdate remove_paired_device(SettingsStore& store, std::string_view device_id);
// Committed: a switch that could not be saved stays as it was.
DeviceUpdate set_device_shell(SettingsStore& store, std::string_view device_id, bool on);
// Sets the device's lastSeen to the current Unix time.
tavlo::Result<void> touch_last_seen(SettingsStore& store, std::string_view device_id);
tavlo::Result<void> grant_files(SettingsStore& store, std::string_view device_id,
                                std::string_view grant_hash, int64_t expires);
// Through commit_settings: the grant goes only once server.json no longer holds it.
tavlo::Result<void> revoke_files_grant(SettingsStore& store, std::string_view device_id);

// The strict reader of server.json: nothing when the text is not JSON, holds a key twice within
// one object, or gives a known key a value of the wrong type (integers must be whole and fit in
// 64 signed bits). Unknown keys are skipped; missing ones take their defaults.
std::optional<Settings> parse_settings(std::string_view text);
// The file's text form: keys in fixed order, every key written, two blanks of indent per level,
// `[]` for an empty list, no line break after the last brace.
std::string format_settings(const Settings& settings);
// Writes any JSON document in the file's text form to server.json, replacing it atomically
// (for rewrites that must keep members this reader does not know).
tavlo::Result<void> write_settings_document(const nlohmann::ordered_json& document);

}  // namespace tavlod::state
