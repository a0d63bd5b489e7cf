/*
 * Converts the monitor settings between their in-memory form and a JSON file. Loading reads the
 * file and passes its text to decode(), where a Decoder fills the structures field by field and
 * stops at the first problem; saving runs encode() and writes the result. Decoding is all or
 * nothing: one bad entry rejects the document, and load() then sets the text aside and returns
 * empty settings. A field added to the structures needs both its Decoder step and its encode line,
 * or it is lost on the next save.
 */
#include "Mac/Monitors/MonitorSettings.h"

#include <filesystem>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "Mac/Core/AppLog.h"
#include "common/files.h"
#include "common/json.h"

namespace tavlo {
namespace {

using json = nlohmann::json;

// Where an unreadable settings file is kept before the next save replaces it.
constexpr std::string_view kUnreadableSuffix = ".unreadable";

// Decoding stops at the first missing or mistyped key; `failure` names it.
struct Decoder {
  // Empty until something fails; decode() hands it on as the error text.
  std::string failure;

  // Returns false so that a check can record its reason and stop in one statement. The first
  // reason is kept, since later ones could merely follow from it.
  bool fail(std::string what) {
    if (failure.empty()) failure = std::move(what);
    return false;
  }
  bool string(const json& object, std::string_view key, std::string& out) {
    auto value = json_string(object, key);
    if (!value) return fail("\"" + std::string(key) + "\" is missing or not a string");
    out = std::move(*value);
    return true;
  }
  bool boolean(const json& object, std::string_view key, bool& out) {
    auto value = json_bool(object, key);
    if (!value) return fail("\"" + std::string(key) + "\" is missing or not true or false");
    out = *value;
    return true;
  }
  // The limits passed here are those of int, so the narrowing cast below keeps the value.
  bool integer(const json& object, std::string_view key, int& out) {
    auto value =
        json_int_in(object, key, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!value) return fail("\"" + std::string(key) + "\" is missing or not a whole number");
    out = static_cast<int>(*value);
    return true;
  }
  // The word is compared with what powerName() gives for the known controls, so reading and
  // writing share one spelling. The match is exact, including letter case.
  bool power(const json& object, MonitorConfig::PowerControl& out) {
    if (auto word = json_string(object, "power")) {
      for (auto control : MonitorConfig::allPowerControls) {
        if (MonitorConfig::powerName(control) == *word) {
          out = control;
          return true;
        }
      }
    }
    return fail("\"power\" is not one of none, ddc, betterDisplay");
  }

  bool input(const json& object, InputConfig& out) {
    if (!object.is_object()) return fail("an input is not an object");
    // The && chain stops at the first failure, so the reported key is the first bad one in this
    // order, whatever its place in the file.
    return integer(object, "code", out.code) && string(object, "label", out.label) &&
           string(object, "connector", out.connector);
  }
  bool monitor(const json& object, MonitorConfig& out) {
    if (!object.is_object()) return fail("a monitor is not an object");
    if (!(string(object, "id", out.id) && string(object, "match", out.match) &&
          string(object, "name", out.name) && string(object, "role", out.role) &&
          integer(object, "macInput", out.macInput))) {
      return false;
    }
    const json* inputs = json_array(object, "inputs");
    if (!inputs) return fail("\"inputs\" is missing or not a list");
    for (const auto& entry : *inputs) {
      // The entry is added first and filled in place. A failure leaves it half filled, which does
      // no harm because decode() then discards the whole settings object.
      if (!input(entry, out.inputs.emplace_back())) return false;
    }
    return boolean(object, "brightness", out.brightness) && boolean(object, "volume", out.volume) &&
           power(object, out.power) && boolean(object, "enabled", out.enabled);
  }
  bool gameMode(const json& object, GameModeConfig& out) {
    if (!(string(object, "monitorId", out.monitorId) &&
          integer(object, "consoleInput", out.consoleInput) &&
          string(object, "consoleName", out.consoleName) &&
          boolean(object, "fenceMouse", out.fenceMouse))) {
      return false;
    }
    // This key may be missing, which leaves takeoverId unset. If it holds some other type, the
    // document is rejected like any other mistyped field.
    if (const json* takeover = json_member(object, "takeoverId"); takeover) {
      if (!takeover->is_string()) return fail("\"takeoverId\" is not a string");
      out.takeoverId = takeover->get<std::string>();
    }
    return true;
  }
};

json encodeInput(const InputConfig& input) {
  return {{"code", input.code}, {"label", input.label}, {"connector", input.connector}};
}

json encodeMonitor(const MonitorConfig& monitor) {
  json inputs = json::array();
  for (const auto& input : monitor.inputs) inputs.push_back(encodeInput(input));
  return {{"id", monitor.id},
          {"match", monitor.match},
          {"name", monitor.name},
          {"role", monitor.role},
          {"macInput", monitor.macInput},
          {"inputs", std::move(inputs)},
          {"brightness", monitor.brightness},
          {"volume", monitor.volume},
          {"power", MonitorConfig::powerName(monitor.power)},
          {"enabled", monitor.enabled}};
}

}  // namespace

// The switch has no default, so a compiler can warn when a new control lacks a name. A value
// outside the enum falls through to "none".
std::string_view MonitorConfig::powerName(PowerControl control) {
  switch (control) {
    case PowerControl::ddc:
      return "ddc";
    case PowerControl::betterDisplay:
      return "betterDisplay";
    case PowerControl::none:
      break;
  }
  return "none";
}

// The first entry wins if a code appears twice, since decoding does not reject duplicates. The
// pointer leads into the inputs vector, so adding or removing inputs can invalidate it.
const InputConfig* MonitorConfig::input(int code) const {
  for (const auto& entry : inputs) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

// Reuses the const lookup. The cast takes away only the const that as_const added, as this
// overload runs on a non-const object.
InputConfig* MonitorConfig::input(int code) {
  return const_cast<InputConfig*>(std::as_const(*this).input(code));
}

// Gives the first monitor with this id, or null. The pointer stays usable only until the monitors
// vector is changed in a way that moves its elements.
const MonitorConfig* MonitorSettings::monitor(std::string_view id) const {
  for (const auto& entry : monitors) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

MonitorConfig* MonitorSettings::monitor(std::string_view id) {
  return const_cast<MonitorConfig*>(std::as_const(*this).monitor(id));
}

// The path is worked out on the first call and kept for the life of the process, so a later change
// of the support directory has no effect here.
const std::string& MonitorSettings::file() {
  static const std::string path = app_support_dir() + "/monitors.json";
  return path;
}

std::string MonitorSettings::encode() const {
  json monitorList = json::array();
  for (const auto& monitor : monitors) monitorList.push_back(encodeMonitor(monitor));
  // nlohmann::json keeps object keys sorted.
  json document = {{"monitors", std::move(monitorList)}};
  // An unset game mode, or an unset takeoverId within it, is left out of the document, which
  // decode() reads back as unset.
  if (gameMode) {
    json game = {{"monitorId", gameMode->monitorId},
                 {"consoleInput", gameMode->consoleInput},
                 {"consoleName", gameMode->consoleName},
                 {"fenceMouse", gameMode->fenceMouse}};
    if (gameMode->takeoverId) game["takeoverId"] = *gameMode->takeoverId;
    document["gameMode"] = std::move(game);
  }
  // Indents by two and keeps non-ASCII text as it is. Invalid UTF-8, for instance in a monitor's
  // name, becomes the replacement character; the library's default handling would throw instead.
  return document.dump(2, ' ', false, json::error_handler_t::replace);
}

// Keys that are not looked up here are ignored, so they vanish from the file at the next save.
Result<MonitorSettings> MonitorSettings::decode(std::string_view text) {
  json document = parse_json<json>(text);
  if (document.is_discarded()) return Error{"not JSON"};
  if (!document.is_object()) return Error{"not a JSON object"};
  MonitorSettings settings;
  Decoder decoder;
  const json* monitorList = json_array(document, "monitors");
  if (!monitorList) return Error{"\"monitors\" is missing or not a list"};
  for (const auto& entry : *monitorList) {
    if (!decoder.monitor(entry, settings.monitors.emplace_back())) return Error{decoder.failure};
  }
  // A missing or null gameMode both mean none; any other non-object rejects the document.
  if (const json* game = json_member(document, "gameMode"); game && !game->is_null()) {
    if (!game->is_object()) return Error{"\"gameMode\" is not an object"};
    if (!decoder.gameMode(*game, settings.gameMode.emplace())) return Error{decoder.failure};
  }
  return settings;
}

MonitorSettings MonitorSettings::load(const std::string& path) {
  auto read = read_file(path);
  // No file is the normal state before the first save, so it is not logged. Other read failures
  // are logged, and with no text in hand there is nothing to set aside.
  if (read.status == ReadStatus::kNotFound) return {};
  if (read.status != ReadStatus::kOk) {
    log("monitors: can't read " + path + ": " + read.error.message + "; starting with no monitors");
    return {};
  }
  auto settings = decode(read.bytes);
  if (settings) return std::move(*settings);
  // The next save replaces the file, so the user's set-up is kept aside first.
  std::string aside = path + std::string(kUnreadableSuffix);
  // For monitors.json the copy is monitors.json.unreadable. The name is fixed, so a later
  // unreadable file replaces an earlier copy. If the copy fails, the log says so and loading still
  // goes on with empty settings.
  auto kept = write_file_atomic(aside, read.bytes);
  log("monitors: " + path + " is unreadable (" + settings.error().message + "); " +
      (kept ? "kept it as " + aside : "could not keep a copy: " + kept.error().message) +
      "; starting with no monitors");
  return {};
}

void MonitorSettings::save(const std::string& path) const {
  (void)make_dirs(std::filesystem::path(path).parent_path().string());
  (void)write_file_atomic(path, encode());
}

}  // namespace tavlo
