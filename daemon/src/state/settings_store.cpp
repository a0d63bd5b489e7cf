/*
 * Keeps the daemon's settings in memory, mirrors them to one JSON file and holds a power assertion
 * that follows the keep-awake flag. Loading parses the file strictly, moves an unparsable one
 * aside and builds a store that may carry a standing refusal to write. Changes then take one of
 * two routes: update_settings changes memory first and saves afterwards, while commit_settings
 * saves a changed copy first and touches memory only on success. Both hold the write mutex for the
 * whole save and take the other two mutexes briefly, one after the other. The setters at the end
 * are small lambdas handed to one of these routes.
 */
#include "daemon/src/state/settings_store.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/files.h"
#include "common/json.h"
#include "daemon/src/core/log.h"
#include "platform/power/power.h"

namespace tavlod::state {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kAssertionName = "Tavlo: Keep awake";
constexpr const char* kSettingsFile = "server.json";

constexpr std::string_view kTarget = "tavlod::state";

// ----- reading -----

bool read_string(const json& value, std::string& out) {
  // The type is checked first because get<std::string>() throws on any other type; on failure
  // `out` keeps its old value.
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// Null and "" stay distinct: null clears the optional, "" stores an empty string.
// add_paired_device matches the two differently.
bool read_optional_string(const json& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// Fills `device` member by member, so after false it may be half filled and must be dropped, as
// parse_settings does. Absent keys leave the defaults, and unknown ones pass because `ok` starts
// true.
bool read_device(const json& value, PairedDevice& device) {
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.items()) {
    bool ok = true;
    if (key == "id")
      ok = read_string(member, device.id);
    else if (key == "name")
      ok = read_string(member, device.name);
    else if (key == "tokenHash")
      ok = read_string(member, device.token_hash);
    else if (key == "seKey")
      ok = read_string(member, device.se_key);
    else if (key == "created")
      ok = tavlo::read_json_int64(member, device.created);
    else if (key == "lastSeen")
      ok = tavlo::read_json_int64(member, device.last_seen);
    else if (key == "shell") {
      // Three states are kept: null is unset, true and false are explicit. A number such as 1 is
      // refused rather than taken as true.
      if (member.is_null())
        device.shell.reset();
      else if (member.is_boolean())
        device.shell = member.get<bool>();
      else
        ok = false;
    } else if (key == "filesGrant")
      ok = read_optional_string(member, device.files_grant);
    else if (key == "filesGrantExpires")
      ok = tavlo::read_json_int64(member, device.files_grant_expires);
    else if (key == "phoneId")
      ok = read_optional_string(member, device.phone_id);
    else if (key == "kind")
      ok = read_optional_string(member, device.kind);
    if (!ok) return false;
  }
  return true;
}

// ----- writing -----

ordered_json optional_json(const std::optional<std::string>& value) {
  // Both branches need the same type, hence the explicit wrapping. Only an unset value becomes
  // null; an empty string is written as "", so reading it back gives the same state.
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// file; moving a line changes the text of every saved file.
ordered_json device_json(const PairedDevice& device) {
  ordered_json out = ordered_json::object();
  out["id"] = device.id;
  out["name"] = device.name;
  out["tokenHash"] = device.token_hash;
  out["seKey"] = device.se_key;
  out["created"] = device.created;
  out["lastSeen"] = device.last_seen;
  out["shell"] = device.shell ? ordered_json(*device.shell) : ordered_json(nullptr);
  out["filesGrant"] = optional_json(device.files_grant);
  out["filesGrantExpires"] = device.files_grant_expires;
  out["phoneId"] = optional_json(device.phone_id);
  out["kind"] = optional_json(device.kind);
  return out;
}

std::string pretty(const ordered_json& document) {
  // Text that is not UTF-8 is written with replacement characters rather than failing the save.
  return document.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string settings_dir() {
  return tavlo::app_support_dir();
}

tavlo::Result<void> write_text(const std::string& text) {
  std::string path = settings_path();
  // The paired phones' token hashes are for this user alone, like the secrets: a private file in
  // a private folder, also where an earlier version made the folder readable to all. A failure
  // here shows up as the write's own failure.
  if (tavlo::make_dirs(settings_dir(), 0700)) (void)::chmod(settings_dir().c_str(), 0700);
  return tavlo::write_file_atomic(path, text, 0600);
}

// Temporary files of writes that a crash interrupted.
void remove_stale_temporaries() {
  std::error_code ec;
  // Matches names like server.json.tmp-0123456789ab, but neither server.json itself nor the .bad-
  // copies that load_settings sets aside.
  const std::string prefix = std::string(kSettingsFile) + ".tmp-";
  // On a first start the folder may not exist; with `ec` passed, opening it then gives an empty
  // range instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(settings_dir(), ec)) {
    if (entry.path().filename().string().starts_with(prefix)) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

}  // namespace

std::optional<Settings> parse_settings(std::string_view text) {
  // The parser would skip a byte-order mark, which is not JSON whitespace.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Too deeply nested text is refused before a DOM is built for it.
  if (!tavlo::json_depth_within(text)) return std::nullopt;
  // The DOM keeps only the last of two equal keys, so duplicates are caught while parsing.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate_key = false;
  // Keeps a stack with one key set per open object, so a key may recur in different objects but
  // not within one. For {"paired":[{"id":"a","id":"b"}]} the outer set holds "paired", the inner
  // one takes the first "id" and refuses the second, which raises the flag.
  auto watch_keys = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) duplicate_key = true;
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      default:
        break;
    }
    // True keeps the value; false would make the parser drop it from the document.
    return true;
  };
  // Without exceptions, a syntax error, text after the document or invalid UTF-8 yields a
  // discarded value, which the next line turns into an empty result.
  json document = json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false);
  if (document.is_discarded() || duplicate_key || !document.is_object()) return std::nullopt;

  Settings settings;
  for (const auto& [key, member] : document.items()) {
    if (key == "keepAwake") {
      if (!member.is_boolean()) return std::nullopt;
      settings.keep_awake = member.get<bool>();
    } else if (key == "macId") {
      if (!read_string(member, settings.mac_id)) return std::nullopt;
    } else if (key == "paired") {
      if (!member.is_array()) return std::nullopt;
      for (const auto& element : member) {
        // Declared inside the loop so that each entry starts from the defaults and inherits
        // nothing from the one before. Ids are not compared, so two entries with the same id both
        // load.
        PairedDevice device;
        if (!read_device(element, device)) return std::nullopt;
        settings.paired.push_back(std::move(device));
      }
    }
  }
  return settings;
}

std::string format_settings(const Settings& settings) {
  ordered_json document = ordered_json::object();
  document["keepAwake"] = settings.keep_awake;
  document["macId"] = settings.mac_id;
  // Set before the loop so that an empty list is still written, as [].
  document["paired"] = ordered_json::array();
  for (const auto& device : settings.paired) document["paired"].push_back(device_json(device));
  return pretty(document);
}

// Works without a store, so neither the write mutex nor a write refusal applies here, and the next
// save by a live store replaces the document with its own keys.
tavlo::Result<void> write_settings_document(const ordered_json& document) {
  return write_text(pretty(document));
}

std::string settings_path() {
  return tavlo::join_path(settings_dir(), kSettingsFile);
}

// Only stores its arguments; no assertion is taken here. `power` is kept by reference and must
// outlive every use of the store.
SettingsStore::SettingsStore(Settings settings, platform::power::PowerAssertions& power,
                             std::optional<tavlo::Error> write_refusal)
    : settings_(std::move(settings)), power_(power), write_refusal_(std::move(write_refusal)) {}

std::shared_ptr<SettingsStore> load_settings(platform::power::PowerAssertions& power) {
  const std::string path = settings_path();
  Settings settings;
  // Set only when a file with unread content is still in place. A missing file matches neither
  // branch below and leaves this empty, so the first save may create it.
  std::optional<tavlo::Error> write_refusal;
  tavlo::ReadResult file = tavlo::read_file(path);
  if (file.status == tavlo::ReadStatus::kError) {
    core::log::warn(kTarget, "{}; starting without saved settings and leaving the file untouched",
                    file.error.message);
    write_refusal = tavlo::Error{"not overwriting " + path + ", which could not be read at start",
                                 file.error.code};
  } else if (file.status == tavlo::ReadStatus::kOk) {
    if (auto parsed = parse_settings(file.bytes)) {
      settings = std::move(*parsed);
    } else {
      // Renaming keeps the old content and also frees the path, so this store may save normally.
      std::string aside = path + ".bad-" + std::to_string(tavlo::unix_now());
      if (::rename(path.c_str(), aside.c_str()) == 0) {
        core::log::warn(kTarget,
                        "{} could not be parsed; kept it as {} and starting with empty settings",
                        path, aside);
      } else {
        auto error = tavlo::system_error("could not move " + path + " aside", errno);
        core::log::warn(
            kTarget,
            "{} could not be parsed and {}; starting with empty settings and leaving the "
            "file untouched",
            path, error.message);
        write_refusal =
            tavlo::Error{"not overwriting " + path + ", which could not be parsed", error.code};
      }
    }
  }
  // Done before the store exists, so none of its own writes can have a temporary file open yet.
  remove_stale_temporaries();

  auto store =
      std::make_shared<SettingsStore>(std::move(settings), power, std::move(write_refusal));
  // The constructor leaves the assertion alone, so a saved keepAwake of true takes effect here.
  apply_keep_awake(*store, settings_snapshot(*store).keep_awake);
  return store;
}

std::shared_ptr<SettingsStore> load_settings() {
  return load_settings(platform::power::PowerAssertions::shared());
}

// The copy lets callers format and write without holding the mutex, but it can be outdated as soon
// as it is returned.
Settings settings_snapshot(const SettingsStore& store) {
  std::lock_guard lock(store.settings_mutex_);
  return store.settings_;
}

// Answers for the assertion, not the setting: after a refusal keep_awake is true while this is
// false.
bool keep_awake_active(const SettingsStore& store) {
  std::lock_guard lock(store.keep_awake_mutex_);
  return store.assertion_.has_value();
}

void apply_keep_awake(SettingsStore& store, bool on) {
  std::lock_guard lock(store.keep_awake_mutex_);
  // Makes repeated calls harmless: a second "on" takes no second assertion, and a second "off"
  // releases nothing.
  if (on == store.assertion_.has_value()) return;
  if (!on) {
    store.power_.release(*store.assertion_);
    store.assertion_.reset();
    core::log::info(kTarget, "keep awake off");
    return;
  }
  auto assertion = store.power_.prevent_idle_sleep(kAssertionName);
  if (!assertion) {
    // Nothing is stored, so the next settings change tries again.
    std::string why =
        assertion.error().message + " (" + std::to_string(assertion.error().code) + ")";
    // The error code is part of the text, so a refusal for another reason is logged again.
    if (store.refusal_logged_ != why) {
      core::log::warn(kTarget, "keep awake: can't keep this Mac awake: {}", why);
      store.refusal_logged_ = why;
    }
    return;
  }
  store.refusal_logged_.reset();
  store.assertion_ = *assertion;
  core::log::info(kTarget, "keep awake on (assertion {})", *assertion);
}

tavlo::Result<void> update_settings(SettingsStore& store,
                                    const std::function<void(Settings&)>& change) {
  {
    std::lock_guard lock(store.settings_mutex_);
    // Runs once, under the non-recursive settings mutex, so `change` must not call back into the
    // store.
    change(store.settings_);
  }
  // Writers take turns and each saves the settings as they stand when its turn comes, so a
  // slower writer can never put back an older state over a newer one; keep-awake follows the
  // same newest state.
  std::lock_guard turn(store.write_mutex_);
  Settings newest = settings_snapshot(store);
  // Comes before the save, so keep-awake follows the setting even when the write fails.
  apply_keep_awake(store, newest.keep_awake);
  tavlo::Result<void> saved = store.write_refusal_ ? tavlo::Result<void>(*store.write_refusal_)
                                                   : write_text(format_settings(newest));
  if (!saved) core::log::warn(kTarget, "could not save settings: {}", saved.error().message);
  return saved;
}

tavlo::Result<void> commit_settings(SettingsStore& store,
                                    const std::function<void(Settings&)>& change) {
  // The write's turn is taken first, so no other writer saves between this write and the change
  // in memory; changes made meanwhile by update_settings are saved by their own writers after it.
  std::lock_guard turn(store.write_mutex_);
  Settings changed = settings_snapshot(store);
  // `change` runs here on the copy and again on the live settings after a successful save. It must
  // therefore give the same result twice and not move out of its captures.
  change(changed);
  tavlo::Result<void> saved = store.write_refusal_ ? tavlo::Result<void>(*store.write_refusal_)
                                                   : write_text(format_settings(changed));
  if (!saved) {
    core::log::warn(kTarget, "could not save settings, so the change was not made: {}",
                    saved.error().message);
    return saved;
  }
  {
    std::lock_guard lock(store.settings_mutex_);
    // Applied again rather than assigning `changed`, because update_settings may have altered
    // memory since the snapshot and an assignment would undo that.
    change(store.settings_);
  }
  apply_keep_awake(store, settings_snapshot(store).keep_awake);
  return saved;
}

tavlo::Result<void> set_keep_awake(SettingsStore& store, bool on) {
  return update_settings(store, [on](Settings& s) { s.keep_awake = on; });
}

tavlo::Result<void> set_mac_id(SettingsStore& store, std::string_view mac_id) {
  return update_settings(store, [mac_id](Settings& s) {
    // Test and store happen under one lock, so of two callers at once the first wins.
    if (s.mac_id.empty()) s.mac_id = mac_id;
  });
}

tavlo::Result<void> add_paired_device(SettingsStore& store, PairedDevice device,
                                      std::string_view phone_id, std::string_view name,
                                      std::vector<PairedDevice>* replaced) {
  return update_settings(store, [&](Settings& s) {
    std::erase_if(s.paired, [&](const PairedDevice& old) {
      // For a new phone "P" named "N", an entry with id "P" goes whatever its name, an entry with
      // id "Q" named "N" stays, and one without an id named "N" goes.
      bool same_phone =
          old.phone_id ? !phone_id.empty() && *old.phone_id == phone_id : old.name == name;
      if (same_phone && replaced) replaced->push_back(old);
      return same_phone;
    });
    // Moving is allowed because update_settings runs the lambda only once.
    s.paired.push_back(std::move(device));
  });
}

namespace {

// Gives the first match. The pointer goes stale once `paired` grows or shrinks, so use it only
// inside the change that looked it up.
PairedDevice* find_device(Settings& settings, std::string_view device_id) {
  for (auto& device : settings.paired) {
    if (device.id == device_id) return &device;
  }
  return nullptr;
}

}  // namespace

DeviceUpdate remove_paired_device(SettingsStore& store, std::string_view device_id) {
  DeviceUpdate result;
  result.saved = commit_settings(store, [&](Settings& s) {
    // `found` holds the answer of the last run: the live settings after a save, the copy after a
    // failed one.
    result.found =
        std::erase_if(s.paired, [&](const PairedDevice& d) { return d.id == device_id; }) > 0;
  });
  return result;
}

DeviceUpdate set_device_shell(SettingsStore& store, std::string_view device_id, bool on) {
  DeviceUpdate result;
  result.saved = commit_settings(store, [&](Settings& s) {
    // An unknown id leaves `found` false, yet the file is still rewritten and `saved` can report
    // success.
    if (auto* device = find_device(s, device_id)) {
      device->shell = on;
      result.found = true;
    }
  });
  return result;
}

tavlo::Result<void> touch_last_seen(SettingsStore& store, std::string_view device_id) {
  return update_settings(store, [device_id](Settings& s) {
    if (auto* device = find_device(s, device_id)) device->last_seen = int64_t(tavlo::unix_now());
  });
}

tavlo::Result<void> grant_files(SettingsStore& store, std::string_view device_id,
                                std::string_view grant_hash, int64_t expires) {
  return update_settings(store, [&](Settings& s) {
    if (auto* device = find_device(s, device_id)) {
      // A device has one grant at most; a new one replaces the old hash and expiry.
      device->files_grant = std::string(grant_hash);
      device->files_grant_expires = expires;
    }
  });
}

tavlo::Result<void> revoke_files_grant(SettingsStore& store, std::string_view device_id) {
  return commit_settings(store, [device_id](Settings& s) {
    if (auto* device = find_device(s, device_id)) {
      // Hash and expiry are cleared together, keeping the rule that the expiry is 0 without a
      // grant.
      device->files_grant.reset();
      device->files_grant_expires = 0;
    }
  });
}

}  // namespace tavlod::state
