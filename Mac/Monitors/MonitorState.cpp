// The monitor controller's view from outside: the state document, input labels, and the pairing
// of monitors with the Mac's screens.

#include <xcb/randr.h>

#include <QString>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "Mac/Displays/Displays.h"
#include "Mac/HomeAssistant/HomeAssistant.h"
#include "Mac/Monitors/DDCChannel.h"
#include "Mac/Monitors/Monitors.h"
#include "platform/displays/edid.h"
#include "platform/sound/sound.h"
#include "platform/x11/x11.h"

namespace tavlo {

namespace {

using Json = nlohmann::ordered_json;

// A label keeps at most this many characters.
constexpr qsizetype kLongestLabel = 24;
// The console's name when the settings have no game mode.
constexpr const char* kConsole = "Console";

// Blanks and tabs at either end go; line breaks stay.
QString trimmedLabel(const std::string& text) {
  // Trimming comes before the cut, so blanks at the front do not use up the limit. Text of blanks
  // alone gives an empty label, which setLabel takes as a wish for the default name.
  QString label = QString::fromStdString(text);
  auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
  qsizetype start = 0;
  qsizetype end = label.size();
  while (start < end && blank(label[start])) ++start;
  while (end > start && blank(label[end - 1])) --end;
  return label.mid(start, end - start).left(kLongestLabel);
}

// The physical size in millimetres of each display the server reports one for, by the display's
// name atom (XCB_ATOM_NONE for the whole screen).
std::map<xcb_atom_t, std::pair<double, double>> physicalSizes(xcb_connection_t* connection,
                                                              xcb_screen_t* screen, bool randr) {
  std::map<xcb_atom_t, std::pair<double, double>> sizes;
  // The whole screen goes in first, so the map has a usable entry even when the server cannot list
  // its monitors.
  sizes[XCB_ATOM_NONE] = {double(screen->width_in_millimeters),
                          double(screen->height_in_millimeters)};
  if (!randr) return sizes;
  // The 1 asks for active monitors only. The null error pointer drops an error, which then shows
  // as a null reply and leaves just the whole-screen size.
  platform::x11::Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
      connection, xcb_randr_get_monitors(connection, screen->root, 1), nullptr));
  if (!reply) return sizes;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    sizes[it.data->name] = {double(it.data->width_in_millimeters),
                            double(it.data->height_in_millimeters)};
  }
  return sizes;
}

}  // namespace

std::vector<Monitors::Screen> Monitors::systemScreens() {
  // Receives the number of the display's screen, which picks the root window to query below.
  // Without a connection or a screen the list is empty, and callers then simply pair nothing.
  int number = 0;
  auto connection = platform::x11::open_display("", &number);
  if (!connection) return {};
  xcb_screen_t* screen = platform::x11::screen_at(connection.get(), number);
  if (!screen) return {};
  std::vector<Screen> screens;
  bool randr = platform::x11::randr_monitors(connection.get());
  auto sizes = physicalSizes(connection.get(), screen, randr);
  auto identities = platform::displays::display_identities();
  for (const auto& monitor : platform::x11::monitors(connection.get(), screen, randr)) {
    // The monitor's own name where its EDID gives one, as a Mac names its screens; otherwise the
    // server's name for the display.
    auto identity = identities.find(monitor.id);
    std::string name;
    std::string serial;
    if (identity != identities.end()) {
      name = identity->second.name;
      serial = identity->second.serial;
    }
    // Covers both a display without an identity and an identity whose name is empty, so a screen
    // does not go out with a blank name for either reason.
    if (name.empty()) {
      name = monitor.name == XCB_ATOM_NONE
                 ? "screen"
                 : platform::x11::atom_name(connection.get(), monitor.name);
    }
    auto size = sizes.find(monitor.name);
    // A size of 0 by 0 means unknown, and state() then leaves the "mm" key out.
    auto [width, height] = size != sizes.end() ? size->second : std::pair{0.0, 0.0};
    screens.push_back({monitor.id, name, monitor.bounds, width, height, serial});
  }
  return screens;
}

// Gives each paired monitor the index of its screen in `listed`; the index holds for that list
// only. A screen is given out once, and a monitor without a fitting screen has no entry. Say two
// monitors match the same name and screens 0 and 1 have serials B and A: a monitor with serial A
// takes screen 1 first, then one without a serial takes screen 0.
std::map<std::string, std::size_t> Monitors::pairScreens(const std::vector<Screen>& listed) const {
  std::map<std::string, std::size_t> paired;
  std::vector<bool> taken(listed.size(), false);
  auto shows = [&](const Monitor& monitor, std::size_t i) {
    return !taken[i] && QString::fromStdString(listed[i].name)
                            .contains(QString::fromStdString(monitor.match), Qt::CaseInsensitive);
  };
  auto pair = [&](const Monitor& monitor, std::size_t i) {
    paired.emplace(monitor.id, i);
    taken[i] = true;
  };
  // A monitor whose channel gives its serial number takes the screen of that monitor, whatever the
  // order: of two monitors of one name, each gets the screen it is on.
  for (const auto& monitor : monitors) {
    // An empty serial must not be compared, because it would equal that of a screen whose serial
    // is unknown too.
    if (!monitor->channel || monitor->channel->serial().empty()) continue;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (shows(*monitor, i) && listed[i].serial == monitor->channel->serial()) {
        pair(*monitor, i);
        break;
      }
    }
  }
  // The second pass goes by name alone, in settings order, over the screens still free. It must
  // come after the first, or a monitor without a serial could take a screen that another can prove
  // is its own.
  for (const auto& monitor : monitors) {
    if (paired.contains(monitor->id)) continue;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (shows(*monitor, i)) {
        pair(*monitor, i);
        break;
      }
    }
  }
  return paired;
}

std::map<std::string, uint32_t> Monitors::screens() const {
  auto listed = options_.screens();
  std::map<std::string, uint32_t> paired;
  for (const auto& [id, index] : pairScreens(listed)) paired.emplace(id, listed[index].displayId);
  return paired;
}

// The default label is the configured connector, or the input's own label when the settings do not
// list the input, which makes "custom" false. Code 15 labelled "Mac" on "DisplayPort" gives the
// default "DisplayPort", "custom" true and "DisplayPort" again as "sub".
Json Monitors::inputs(const Monitor& monitor) const {
  const MonitorConfig* config = settings.monitor(monitor.id);
  Json list = Json::array();
  for (const auto& input : monitor.inputs) {
    const InputConfig* configured = config ? config->input(input.code) : nullptr;
    std::string defaultLabel = configured ? configured->connector : input.label;
    Json item{{"code", input.code},
              {"label", input.label},
              {"defaultLabel", defaultLabel},
              {"custom", input.label != defaultLabel}};
    if (input.sub) item["sub"] = *input.sub;
    list.push_back(std::move(item));
  }
  return list;
}

Json Monitors::state() {
  auto listed = options_.screens();
  auto paired = pairScreens(listed);
  auto now = options_.now();
  Json list = Json::array();
  for (const auto& monitor : monitors) {
    // A pending code may outlive its window, so the time is checked as well; after the window the
    // last read input counts again.
    bool pending = monitor->pendingCode && now < monitor->pendingUntil;
    Json item{{"id", monitor->id},
              {"name", monitor->name},
              {"role", monitor->role},
              {"mac", monitor->mac},
              {"pending", pending},
              {"online", monitor->current.has_value() && monitor->fails < 3},
              {"inputs", inputs(*monitor)},
              {"hasVolume", monitor->hasVolume},
              {"hasBrightness", monitor->hasBrightness},
              {"canPower", monitor->powerControl != MonitorConfig::PowerControl::none},
              {"powerOn", monitor->powerOn.value_or(true)}};
    if (monitor->game) {
      item["game"] = *monitor->game;
      item["gameName"] = settings.gameMode ? settings.gameMode->consoleName : kConsole;
    }
    // While a switch settles the target is reported as current, so the reader does not see the old
    // input flash back. The key is absent until an input is known.
    std::optional<int> current = pending ? monitor->pendingCode : monitor->current;
    if (current) item["current"] = *current;
    item["short"] = monitor->role.empty() ? monitor->name : monitor->role;
    if (auto at = paired.find(monitor->id); at != paired.end()) {
      const Screen& screen = listed[at->second];
      item["displayId"] = screen.displayId;
      item["frame"] = {screen.frame.x, screen.frame.y, screen.frame.width, screen.frame.height};
      if (screen.widthMm > 0) item["mm"] = {screen.widthMm, screen.heightMm};
    }
    for (const char* kind : {"brightness", "volume"}) {
      bool has =
          std::string_view(kind) == "brightness" ? monitor->hasBrightness : monitor->hasVolume;
      // A level is listed only once it has been read or set; a missing key means unknown, not 0.
      auto level = monitor->levels.find(kind);
      if (has && level != monitor->levels.end()) item[kind] = level->second;
    }
    list.push_back(std::move(item));
  }
  Json document{{"monitors", std::move(list)},
                {"ha", options_.homeAssistant->connected()},
                {"displaysOn", !options_.displays->allAsleep()}};
  // Without an output device the "mac" key is left out altogether.
  if (auto output = options_.sound->main_output()) {
    document["mac"] = {
        {"name", output->name}, {"volume", output->volume}, {"muted", output->muted}};
  }
  return document;
}

// Renames one input in the settings, saves them and builds the monitors anew. It returns false and
// changes nothing when the settings lack the monitor or the code. The rebuild replaces the monitor
// objects, so the passed reference must not be relied on after it.
bool Monitors::setLabel(const Monitor& monitor, int code, const std::string& label) {
  MonitorConfig* config = settings.monitor(monitor.id);
  InputConfig* input = config ? config->input(code) : nullptr;
  if (!input) return false;
  QString trimmed = trimmedLabel(label);
  // An empty label goes back to the connector name, which also makes "custom" false again.
  input->label = trimmed.isEmpty() ? input->connector : trimmed.toStdString();
  settings.save(options_.settingsFile);
  // Must come before the polls, which queue their reads for the objects then in the list.
  rebuild();
  if (away_.configure) away_.configure(settings);
  poll();
  pollLevels();
  return true;
}

}  // namespace tavlo
