#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Mac/Monitors/MonitorSettings.h"
#include "common/geometry.h"

class QTimer;

namespace platform::sound {
class SoundDevices;
}

namespace tavlo {

class DDCChannel;
class Displays;
class HomeAssistant;

// The app's one controller of the external monitors: it holds the monitor settings, keeps a live
// record per enabled monitor, finds the monitors' DDC/CI channels, polls the monitors' inputs on a
// timer, and runs every DDC/CI or command-line transaction as a job, one at a time, on its serial
// queue `ddc`.
//
// Lives on the GUI thread (the main actor): every member and every field of every `Monitor` is
// used there. Only a job's `work` and the bus part of discovery run on `ddc`; each job's `done`
// comes back on the GUI thread.
class Monitors {
 public:
  // One input of a live monitor; `sub` is the connector name when it differs from the label.
  struct Input {
    int code = 0;
    std::string label;
    std::optional<std::string> sub;
  };

  // A live monitor. Jobs' steps and comparisons rely on the record's identity, not on its id: a
  // result that arrives after a rebuild lands on the replaced record.
  struct Monitor {
    Monitor(const MonitorConfig& config, std::optional<int> game);
    // Takes over what was last known of the monitor (not a pending switch or a hold).
    void adopt(const Monitor& old);

    std::string id;
    std::string match;  // the display name, and the command-line tool's -nameLike= argument
    std::string name;
    std::string role;
    int mac = 0;              // the input code on which the monitor shows this Mac
    std::optional<int> game;  // the console's input when this is the game monitor
    bool hasVolume = false;
    bool hasBrightness = false;
    MonitorConfig::PowerControl powerControl = MonitorConfig::PowerControl::none;
    std::vector<Input> inputs;

    std::optional<int> current;  // the input last read
    int fails = 0;               // consecutive failed input reads
    std::optional<int> pendingCode;
    std::chrono::steady_clock::time_point pendingUntil{};
    std::map<std::string, double> levels;  // "brightness", "volume": 0 to 1
    std::map<std::string, std::chrono::steady_clock::time_point> levelHold;
    std::optional<bool> powerOn;
    int seq = 0;  // generation of input switches
    std::map<uint8_t, uint16_t> maxima;
    std::shared_ptr<DDCChannel> channel;  // the native line, attached by discovery
    int nativeFailures = 0;               // consecutive failed native input reads
  };

  // What a job's work hands to its done step.
  struct NativeFailed {};  // a read over the monitor's channel got no answer
  struct Level {
    double value = 0;
    uint16_t maximum = 0;  // 0 when the reader gives none
  };
  using JobResult = std::variant<std::monostate, int, bool, Level, NativeFailed>;
  using Work = std::function<JobResult()>;
  using Done = std::function<void(JobResult)>;

  struct Job {
    std::optional<std::string> key;  // waiting jobs with equal keys coalesce
    bool urgent = false;
    Work work;
    Done done;
  };

  // The DDC/CI channels of the monitors attached now, in connector order.
  using ChannelSource = std::function<std::vector<std::shared_ptr<DDCChannel>>()>;

  // One of the Mac's screens, as the screen routes know it.
  struct Screen {
    uint32_t displayId = 0;
    std::string name;  // the monitor's product name, as its EDID gives it; a `match` finds it
    Rect frame;        // in global display coordinates
    double widthMm = 0;
    double heightMm = 0;
    std::string serial;  // the monitor's serial number; empty when it gives none
  };
  // The Mac's screens in the system's order.
  using ScreenSource = std::function<std::vector<Screen>()>;
  // The screens of the X server the app shows on.
  static std::vector<Screen> systemScreens();

  // The away mode, as the monitors drive it: it takes the settings, and the game-mode sync sets
  // it away or back. Either may be left empty.
  struct Away {
    std::function<void(const MonitorSettings&)> configure;
    std::function<void(bool away)> set;
  };

  struct Options {
    // Default: `MonitorSettings::file()`.
    std::string settingsFile;
    // Default: `DDCChannel::all`.
    ChannelSource channels;
    // Periods of the input poll and of the level and power poll.
    std::chrono::milliseconds pollEvery{5000};
    std::chrono::milliseconds levelPollEvery{20000};
    // The settle window after an input switch, and the hold after a level or power change.
    std::chrono::milliseconds settle{6000};
    // From sending an input switch to reading it back.
    std::chrono::milliseconds verifyAfter{3000};
    // Sends of one input switch before it gives up.
    int maxTries = 5;
    // Default: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
    // The displays a switch to the Mac's input wakes first. Default: `Displays::shared()`.
    Displays* displays = nullptr;
    // Default: `systemScreens`.
    ScreenSource screens;
    // Default: `HomeAssistant::shared()`.
    HomeAssistant* homeAssistant = nullptr;
    // The Mac's own sound output. Default: the platform's shared one.
    platform::sound::SoundDevices* sound = nullptr;
  };

  // The app's controller, made on first use with the defaults.
  static Monitors& shared();

  // Reads the settings file; nothing else happens until `start()`.
  Monitors();
  explicit Monitors(Options options);
  ~Monitors();
  Monitors(const Monitors&) = delete;
  Monitors& operator=(const Monitors&) = delete;

  // Builds the live monitors, finds their channels, starts the poll timers, polls once, and
  // takes Home Assistant's Game Mode switch. A second call does nothing.
  void start();
  // Rebuilds `monitors` from `settings`, carrying over the live state of monitors that stay.
  void rebuild();

  // The first live monitor with `id`.
  std::shared_ptr<Monitor> monitor(std::optional<std::string_view> id) const;
  // The game monitor's record, when the game mode names a live monitor.
  std::shared_ptr<Monitor> gameMonitor() const;

  // Adds a job: one with the key of a waiting job replaces that job's work and done in place;
  // an urgent one goes after the urgent jobs at the head, before every poll.
  void enqueue(std::optional<std::string> key, bool urgent, Work work, Done done);
  // Starts the next job when none runs.
  void pump();
  // Waiting jobs that are not urgent.
  int queuedPolls() const;
  // Every waiting job (not the one running).
  size_t waitingJobs() const { return jobs_.size(); }

  // Discovery: lists the channels on `ddc`, pairs the n-th display of a name with the n-th
  // configured monitor of that `match`, probes and saves displays met for the first time, and
  // attaches the channels to the live monitors. Returns at once.
  void attachChannels();
  // A new monitor's settings from what `channel` answers; `index` is the channel's occurrence
  // among channels of its name. Nothing when it answers neither an input read nor a capability
  // request. Blocks; runs on `ddc`.
  static std::optional<MonitorConfig> probe(DDCChannel& channel, int index);
  // Counts a native input read of `monitor`; its third failure in a row hands its jobs to the
  // command-line tool until the next discovery.
  void noteNative(Monitor& monitor, bool ok);

  // Reads every monitor's input, unless polls still wait.
  void poll();
  // Reads `monitor`'s input as a job, over its channel or through the command-line tool.
  void readInput(const std::shared_ptr<Monitor>& monitor, bool urgent,
                 std::function<void(std::optional<int>)> completion);
  // Folds an input read into `monitor`.
  void applyRead(Monitor& monitor, std::optional<int> code);
  // The label of `code` among `monitor`'s inputs, or the code as 0x%02X.
  static std::string label(const Monitor& monitor, int code);
  // Sets `monitor`'s input as a job; `completion` runs after the attempt, whether it worked or not.
  void sendInput(const std::shared_ptr<Monitor>& monitor, int code,
                 std::function<void()> completion);
  // Switches `monitor` to `code` and follows the switch through: the target counts as the input
  // while it settles, and is read back and sent again until it shows or `maxTries` sends are
  // spent. `source` names the requester in the log. A switch to the Mac's input wakes the Mac's
  // displays first. A code that is not 16 bits is refused.
  void switchInput(const std::shared_ptr<Monitor>& monitor, int code, std::string_view source);

  // Reads every level and power state of every monitor.
  void pollLevels();
  // Shows `value` (clamped to 0..1) as `monitor`'s "brightness" or "volume" and writes it; a
  // failed write puts back what was shown before.
  void setLevel(const std::shared_ptr<Monitor>& monitor, const std::string& kind, double value);
  // Shows and writes `monitor`'s power state, unless it has no power control; a failed write puts
  // back what was shown before.
  void setPower(const std::shared_ptr<Monitor>& monitor, bool on);

  // The monitor state document: every monitor with its inputs, levels and paired display, whether
  // Home Assistant is connected, whether the displays are on, and the Mac's main sound output.
  nlohmann::ordered_json state();
  // `monitor`'s inputs as the state document lists them.
  nlohmann::ordered_json inputs(const Monitor& monitor) const;
  // Renames input `code` of `monitor` in the settings: blanks and tabs at either end go, at most
  // 24 characters stay, and an empty label means the connector's name. False, changing nothing,
  // when the settings have no such monitor or input.
  bool setLabel(const Monitor& monitor, int code, const std::string& label);
  // Pairs monitors with the Mac's screens by name: each monitor, in order, takes the first screen
  // not taken yet whose name holds its `match`, in any letter case. Monitor id to display id.
  std::map<std::string, uint32_t> screens() const;

  // Game mode: keeps the game monitor's input, the away mode and Home Assistant's Game Mode switch
  // in step. Sets the away mode from the game monitor's input (the target of a settling switch
  // counts), and pushes a Game Mode state Home Assistant is not known to have.
  void syncHa();
  // The Game Mode switch as Home Assistant reports it: at subscription (`initial`) the monitor's
  // input wins and Home Assistant is corrected; a change switches the monitor to the console
  // ("on") or to the Mac (anything else), unless it shows or is on its way to it.
  void onHa(const std::string& state, bool initial);
  // The Game Mode state last known to be in Home Assistant: "on", "off" or what it reported.
  std::optional<std::string> haState;

  void setAway(Away away) { away_ = std::move(away); }
  // What the controller wakes and reads: the Mac's displays and its own sound output.
  Displays& displays() const { return *options_.displays; }
  platform::sound::SoundDevices& sound() const { return *options_.sound; }

  // Runs the command-line tool with `arguments`: its trimmed output, or nothing when it is not
  // installed, fails, or outlives `limit` (it is then killed). Blocks; runs on `ddc`.
  static std::optional<std::string> bd(const std::vector<std::string>& arguments,
                                       std::chrono::milliseconds limit = kToolLimit);
  // A hung tool would hold up every monitor job behind it.
  static constexpr std::chrono::milliseconds kToolLimit{10000};
  // Native reads that may fail in a row before the tool takes over.
  static constexpr int kNativeFailureLimit = 3;

  MonitorSettings settings;
  std::vector<std::shared_ptr<Monitor>> monitors;

 private:
  struct DdcQueue;

  // The channel a job of `monitor` uses: none once native reads keep failing.
  static std::shared_ptr<DDCChannel> line(const Monitor& monitor);
  // One send of a switch, and its read-back.
  void sendSwitch(const std::shared_ptr<Monitor>& monitor, int code, int seq,
                  std::shared_ptr<int> sends);
  // The input a monitor shows or is on its way to: a settling switch's target, else the last read.
  std::optional<int> effectiveInput(const Monitor& monitor) const;
  bool isGameMonitor(const Monitor& monitor) const;
  // Whether polls of `key` ("brightness", "volume", "power") are ignored now.
  bool held(const Monitor& monitor, const std::string& key) const;
  // `screens()` over a list already read: monitor id to the index of its screen.
  std::map<std::string, std::size_t> pairScreens(const std::vector<Screen>& listed) const;
  void finishDiscovery(std::vector<MonitorConfig> found,
                       std::vector<std::pair<std::string, std::shared_ptr<DDCChannel>>> pairs);

  Options options_;
  Away away_;
  bool started_ = false;
  std::vector<std::unique_ptr<QTimer>> timers_;
  std::deque<Job> jobs_;
  bool running_ = false;
  std::unique_ptr<DdcQueue> ddc_;
  // Expires with the controller, so steps that come back later find it gone.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace tavlo
