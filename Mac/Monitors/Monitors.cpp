/*
 * Reads and switches the inputs, levels and power of external monitors and keeps Home Assistant's
 * game-mode switch in step with them. Calls and timers on the main thread queue jobs; pump runs
 * one at a time on the `ddc` strand and brings the result back to the main thread, where it
 * updates the monitor. Jobs work on captured copies, so monitor state stays on the main thread. A
 * monitor's direct channel is preferred, with the BetterDisplay tool as the other route. start()
 * sets up monitors, discovery and timers; rebuild() must follow a change of settings.
 */
#include "Mac/Monitors/Monitors.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include <QString>
#include <QTimer>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "Mac/Core/AppLog.h"
#include "Mac/Core/Runtime.h"
#include "Mac/Displays/Displays.h"
#include "Mac/HomeAssistant/HomeAssistant.h"
#include "Mac/Monitors/BetterDisplay.h"
#include "Mac/Monitors/DDCChannel.h"
#include "Mac/Monitors/Mccs.h"
#include "common/process.h"
#include "platform/sound/sound.h"
#include "platform/tools/tools.h"

namespace tavlo {
namespace {

namespace asio = boost::asio;

// A read asks the monitor up to this many times.
constexpr int kReadAttempts = 3;
// The input a probed monitor is taken to show the Mac on when nothing says otherwise.
constexpr int kDefaultMacInput = 0x0F;
constexpr uint8_t kBrightnessCode = DDCChannel::kBrightness;
constexpr uint8_t kVolumeCode = DDCChannel::kVolume;
// A level write scales by this when the monitor has not reported its maximum.
constexpr uint16_t kDefaultMaximum = 100;
// VCP 0xD6 values.
constexpr uint16_t kPowerOn = 1;
constexpr uint16_t kPowerStandby = 4;

// Anything but "volume" counts as brightness, so callers must pass one of these two names.
uint8_t levelCode(const std::string& kind) {
  return kind == "volume" ? kVolumeCode : kBrightnessCode;
}

// A fraction clamped to 0..1; what is not a number is 0.
double clampedLevel(double value) {
  // Written as a negation because a comparison with NaN is false: NaN and negative values both end
  // here as 0.
  if (!(value >= 0)) return 0;
  return std::min(value, 1.0);
}

// Whether a write job worked.
bool succeeded(const Monitors::JobResult& result) {
  // A result of another type, such as the empty one, counts as a failure.
  const bool* ok = std::get_if<bool>(&result);
  return ok && *ok;
}

// A level from a raw value: a maximum of 0 says nothing, so the usual 100 stands in.
double levelOf(uint16_t current, uint16_t maximum) {
  // 40 of 80 gives 0.5 and 40 of an unreported maximum gives 0.4. A current value above the
  // maximum is cut to 1.
  return clampedLevel(double(current) / double(maximum ? maximum : kDefaultMaximum));
}

// The standard connector name of an input code.
std::string connectorName(int code) {
  switch (code) {
    case 0x01:
      return "VGA";
    case 0x02:
      return "VGA 2";
    case 0x03:
      return "DVI";
    case 0x04:
      return "DVI 2";
    case 0x0F:
      return "DisplayPort";
    case 0x10:
      return "DisplayPort 2";
    case 0x11:
      return "HDMI 1";
    case 0x12:
      return "HDMI 2";
    case 0x13:
    case 0x1B:
      return "USB-C";
    case 0x19:
      return "USB-C 2";
    default:
      break;
  }
  // A code outside the table still gets a distinct name: 0x1A becomes "Input 1A".
  char name[32];
  std::snprintf(name, sizeof name, "Input %02X", code);
  return name;
}

// A monitor id from a display name: lower case, spaces as "-", only letters, digits and "-".
std::string idFromName(const std::string& name) {
  // "Zenta U27Q" becomes "zenta-u27q". Letters of other scripts stay, since the test is Unicode's;
  // other signs are dropped without a replacement.
  QString id;
  for (QChar c : QString::fromStdString(name).toLower()) {
    if (c == u' ' || c == u'-') {
      id += u'-';
    } else if (c.isLetterOrNumber()) {
      id += c;
    }
  }
  return id.toStdString();
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

}  // namespace

// The serial queue `ddc`: a strand on the app's blocking pool, since every transaction blocks.
struct Monitors::DdcQueue {
  // A strand runs its handlers one after another even though the pool has several threads, so two
  // transactions never overlap on a channel.
  asio::strand<asio::thread_pool::executor_type> strand{
      asio::make_strand(Runtime::shared().blocking().get_executor())};
};

// The connector is kept as an input's second text only when it adds something: "Mac" on
// "DisplayPort" keeps it, "HDMI 1" on "HDMI 1" does not.
Monitors::Monitor::Monitor(const MonitorConfig& config, std::optional<int> game)
    : id(config.id),
      match(config.match),
      name(config.name),
      role(config.role),
      mac(config.macInput),
      game(game),
      hasVolume(config.volume),
      hasBrightness(config.brightness),
      powerControl(config.power) {
  for (const auto& input : config.inputs) {
    inputs.push_back(
        {input.code, input.label,
         input.connector == input.label ? std::nullopt : std::optional(input.connector)});
  }
}

// Carries what was learnt from the hardware over to the object that replaces `old`. What comes
// from the settings is left as the constructor set it, and a pending switch, its sequence number
// and the level holds are not copied.
void Monitors::Monitor::adopt(const Monitor& old) {
  current = old.current;
  fails = old.fails;
  levels = old.levels;
  powerOn = old.powerOn;
  maxima = old.maxima;
  channel = old.channel;
  nativeFailures = old.nativeFailures;
}

Monitors& Monitors::shared() {
  // Never destroyed: jobs may still come back while static objects go away.
  static auto* monitors = new Monitors();
  return *monitors;
}

Monitors::Monitors() : Monitors(Options{}) {}

// Fills each option that was left unset with the app's real service, which lets a caller put in
// its own clock, channels or screens. Nothing is polled before start().
Monitors::Monitors(Options options) : options_(std::move(options)) {
  if (options_.settingsFile.empty()) options_.settingsFile = MonitorSettings::file();
  if (!options_.channels) options_.channels = &DDCChannel::all;
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
  if (!options_.displays) options_.displays = &Displays::shared();
  if (!options_.screens) options_.screens = &Monitors::systemScreens;
  if (!options_.homeAssistant) options_.homeAssistant = &HomeAssistant::shared();
  if (!options_.sound) options_.sound = &platform::sound::SoundDevices::shared();
  ddc_ = std::make_unique<DdcQueue>();
  // Comes after the defaults above, because the path may have just been filled in.
  settings = MonitorSettings::load(options_.settingsFile);
}

// Defined here, where DdcQueue is a complete type. Once the object is gone `lifetime_` has
// expired, and results that come back later see that and stop.
Monitors::~Monitors() = default;

// A second call does nothing. Discovery is posted to the strand ahead of the first reads, but
// those reads are queued before its result is back, so they hold no channel yet and go through the
// tool.
void Monitors::start() {
  if (started_) return;
  started_ = true;
  rebuild();
  if (away_.configure) away_.configure(settings);
  attachChannels();
  auto every = [this](std::chrono::milliseconds period, void (Monitors::*pass)()) {
    // The list owns the timers, so they stop with this object and their callbacks can use `this`
    // without a lifetime check.
    auto& timer = timers_.emplace_back(std::make_unique<QTimer>());
    QObject::connect(timer.get(), &QTimer::timeout, [this, pass] { (this->*pass)(); });
    timer->start(period);
  };
  every(options_.pollEvery, &Monitors::poll);
  every(options_.levelPollEvery, &Monitors::pollLevels);
  poll();
  pollLevels();
  // The watchers are held by another object and may be called after this one is gone, so they test
  // the lifetime first.
  std::weak_ptr<int> alive = lifetime_;
  options_.homeAssistant->setGameWatcher([this, alive](const std::string& state, bool initial) {
    if (!alive.expired()) onHa(state, initial);
  });
  // A Game Mode change Home Assistant refused is pushed again by the next sync.
  options_.homeAssistant->setRefusedWatcher([this, alive](const std::string& entity) {
    if (alive.expired()) return;
    const auto& config = options_.homeAssistant->config();
    // Forgetting the last pushed state makes the comparison in syncHa differ, so the same state is
    // sent once more.
    if (config && config->gameModeEntity == entity) haState.reset();
  });
}

// Replaces the monitor list with new objects made from the enabled settings entries; an entry
// whose id was there before adopts the old object's readings. Jobs under way keep the old object
// alive through their shared pointer. Since isGameMonitor compares addresses, a late result for an
// old object no longer reaches Home Assistant.
void Monitors::rebuild() {
  std::map<std::string, std::shared_ptr<Monitor>> old;
  for (const auto& monitor : monitors) old.emplace(monitor->id, monitor);
  std::vector<std::shared_ptr<Monitor>> rebuilt;
  std::set<std::string> seen;
  for (const auto& config : settings.monitors) {
    // Ids are meant to be unique; when the file lists one twice, the first entry counts.
    if (!seen.insert(config.id).second) {
      log("monitors: " + config.id + " is listed more than once in monitors.json; using the first");
      continue;
    }
    // The id is already marked as seen, so a disabled first entry also shuts out a later enabled
    // one with the same id.
    if (!config.enabled) continue;
    std::optional<int> game;
    if (settings.gameMode && settings.gameMode->monitorId == config.id)
      game = settings.gameMode->consoleInput;
    auto monitor = std::make_shared<Monitor>(config, game);
    if (auto found = old.find(config.id); found != old.end()) monitor->adopt(*found->second);
    rebuilt.push_back(std::move(monitor));
  }
  monitors = std::move(rebuilt);
}

std::shared_ptr<Monitors::Monitor> Monitors::monitor(std::optional<std::string_view> id) const {
  if (!id) return nullptr;
  for (const auto& monitor : monitors) {
    if (monitor->id == *id) return monitor;
  }
  return nullptr;
}

// Also null when the game mode names a monitor that is disabled or not in the settings.
std::shared_ptr<Monitors::Monitor> Monitors::gameMonitor() const {
  if (!settings.gameMode) return nullptr;
  return monitor(settings.gameMode->monitorId);
}

// A waiting job with the same key is given the new work and keeps its place, so a dragged slider
// leaves one write with the latest value instead of a long row of them. The replaced job's `done`
// is never called. A job that is already running has left the queue and is not affected, and jobs
// without a key are not merged.
void Monitors::enqueue(std::optional<std::string> key, bool urgent, Work work, Done done) {
  if (key) {
    for (auto& job : jobs_) {
      if (job.key == key) {
        job.work = std::move(work);
        job.done = std::move(done);
        return;
      }
    }
  }
  Job job{std::move(key), urgent, std::move(work), std::move(done)};
  if (urgent) {
    // Urgent jobs go behind earlier urgent ones and ahead of the polls: with U1, P1, P2 waiting,
    // U2 goes in to give U1, U2, P1, P2.
    auto firstPoll =
        std::find_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return !j.urgent; });
    jobs_.insert(firstPoll, std::move(job));
  } else {
    jobs_.push_back(std::move(job));
  }
  pump();
}

// Starts the next job unless one is running. `running_` is read and written on the main thread
// only, so it needs no lock.
void Monitors::pump() {
  if (running_ || jobs_.empty()) return;
  running_ = true;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  std::weak_ptr<int> alive = lifetime_;
  asio::post(ddc_->strand,
             [this, alive, work = std::move(job.work), done = std::move(job.done)]() mutable {
               JobResult result = work();
               Runtime::onMain([this, alive, done = std::move(done), result = std::move(result)] {
                 // When the controller is gone, neither `done` nor the next job may touch it.
                 if (alive.expired()) return;
                 // Cleared before `done`, which may queue a job and start it at once; the pump()
                 // after it then finds a job running and returns.
                 running_ = false;
                 done(result);
                 pump();
               });
             });
}

// Counts waiting jobs only; the one now running has left the queue.
int Monitors::queuedPolls() const {
  return static_cast<int>(
      std::count_if(jobs_.begin(), jobs_.end(), [](const Job& job) { return !job.urgent; }));
}

// Finds the channels and pairs them with the settings. It blocks, so it runs on the strand, in
// turn with the queued jobs but outside their queue, and works on a copy of the monitor list
// because the settings belong to the main thread.
void Monitors::attachChannels() {
  std::weak_ptr<int> alive = lifetime_;
  asio::post(ddc_->strand, [this, alive, configured = settings.monitors,
                            source = options_.channels] {
    std::map<std::string, int> seen;
    std::vector<MonitorConfig> found;
    std::vector<std::pair<std::string, std::shared_ptr<DDCChannel>>> pairs;
    for (auto& channel : source()) {
      int occurrence = ++seen[channel->name()];
      // The n-th display of a name goes with the n-th configured monitor of that match.
      std::vector<const MonitorConfig*> matching;
      // Disabled entries take part too, so a monitor the user switched off is recognised and not
      // added again as new. The name must be equal here, while pairScreens accepts it as part of a
      // longer one.
      for (const auto& config : configured) {
        if (config.match == channel->name()) matching.push_back(&config);
      }
      // With two configured monitors of one name and three such channels, the first two channels
      // go to them in order and the third is probed as occurrence 3.
      if (static_cast<int>(matching.size()) >= occurrence) {
        pairs.emplace_back(matching[occurrence - 1]->id, channel);
      } else if (auto probed = probe(*channel, occurrence)) {
        // The id is copied before the next line moves the configuration away.
        pairs.emplace_back(probed->id, channel);
        found.push_back(std::move(*probed));
      }
    }
    Runtime::onMain([this, alive, found = std::move(found), pairs = std::move(pairs)]() mutable {
      if (alive.expired()) return;
      finishDiscovery(std::move(found), std::move(pairs));
    });
  });
}

void Monitors::finishDiscovery(
    std::vector<MonitorConfig> found,
    std::vector<std::pair<std::string, std::shared_ptr<DDCChannel>>> pairs) {
  if (!found.empty()) {
    std::vector<std::string> names;
    for (auto& config : found) {
      // The name is taken first, because the configuration may be moved from just below.
      names.push_back(config.name);
      // The settings window may have added the same monitor meanwhile.
      if (!settings.monitor(config.id)) settings.monitors.push_back(std::move(config));
    }
    log("monitors: found " + joined(names, ", "));
    settings.save(options_.settingsFile);
    // The new monitors must be in the list before the loop below, which gives channels only to
    // monitors it finds there.
    rebuild();
  }
  std::vector<std::string> lines;
  for (auto& monitor : monitors) {
    // Cleared first, so a monitor whose channel was not found this time does not keep the one it
    // adopted.
    monitor->channel = nullptr;
    for (auto& [id, channel] : pairs) {
      if (id == monitor->id) {
        monitor->channel = channel;
        break;
      }
    }
    // A fresh count lets line() hand out the channel again after earlier failures had ruled it
    // out.
    monitor->nativeFailures = 0;
    lines.push_back(monitor->id + (monitor->channel ? " native" : " via BetterDisplay"));
  }
  log("monitors: DDC " + joined(lines, ", "));
}

// Builds a configuration from the current input and the capabilities text. Either is enough; when
// the display answers neither question the result is empty and it is not added. `index` is the
// display's place among those of the same name.
std::optional<MonitorConfig> Monitors::probe(DDCChannel& channel, int index) {
  std::optional<int> current;
  if (auto read = channel.read(DDCChannel::kInputSource, kReadAttempts))
    current = read->first & 0xFF;
  std::optional<Mccs::Capabilities> parsed;
  if (auto text = channel.capabilities()) parsed = Mccs::parse(*text);
  if (!current && !parsed) return std::nullopt;

  std::vector<int> codes = parsed ? parsed->inputs : std::vector<int>{};
  // The input in use is put first when the capabilities do not list it: 17 and 18 with 15 in use
  // become 15, 17, 18.
  if (current && std::find(codes.begin(), codes.end(), *current) == codes.end())
    codes.insert(codes.begin(), *current);

  MonitorConfig config;
  config.id = idFromName(channel.name());
  // Keeps ids of like-named displays apart: the second "Zenta U27Q" gets "zenta-u27q-2", the first
  // no suffix.
  if (index > 1) config.id += "-" + std::to_string(index);
  config.match = channel.name();
  config.name = Mccs::friendlyName(channel.name());
  for (int code : codes) {
    std::string connector = connectorName(code);
    // The input shown during the probe is taken to be the Mac's and labelled so; the connector
    // keeps the standard name, to which a cleared label returns.
    config.inputs.push_back({code, current == code ? "Mac" : connector, connector});
  }
  // The input in use comes first, then the first listed one, then the default.
  config.macInput = current ? *current : codes.empty() ? kDefaultMacInput : codes.front();
  // Without capabilities brightness is assumed and volume is not; with them, each needs its code
  // in the list.
  config.brightness = !parsed || parsed->codes.count(kBrightnessCode) > 0;
  config.volume = parsed && parsed->codes.count(kVolumeCode) > 0;
  config.power = MonitorConfig::PowerControl::none;
  config.enabled = true;
  return config;
}

// Counts failed direct reads in a row; one success starts the count again. The test is for
// equality, so the log gets a single line when the limit is reached, not one for each failure
// after it.
void Monitors::noteNative(Monitor& monitor, bool ok) {
  if (ok) {
    monitor.nativeFailures = 0;
    return;
  }
  if (++monitor.nativeFailures == kNativeFailureLimit)
    log("monitors: " + monitor.id + " native DDC keeps failing; using BetterDisplay for now");
}

// The channel to use for the next job, or null once direct reads have failed too often or when
// there is none. Jobs that get null go to the tool where they have such a route.
std::shared_ptr<DDCChannel> Monitors::line(const Monitor& monitor) {
  if (monitor.nativeFailures >= kNativeFailureLimit) return nullptr;
  return monitor.channel;
}

void Monitors::poll() {
  // A pass waits until the last one's reads have all run.
  if (queuedPolls() > 0) return;
  // Level and power reads count as queued polls too, so while they wait this pass is left out and
  // the timer tries again later.
  for (const auto& monitor : monitors) {
    readInput(monitor, /*urgent=*/false,
              [this, monitor](std::optional<int> code) { applyRead(*monitor, code); });
  }
}

void Monitors::readInput(const std::shared_ptr<Monitor>& monitor, bool urgent,
                         std::function<void(std::optional<int>)> completion) {
  auto channel = line(*monitor);
  std::optional<std::string> key;
  // Only polls have a key. An urgent read must not be merged with another job, since its
  // completion carries on a particular switch.
  if (!urgent) key = "read:" + monitor->id + ":input";
  enqueue(
      std::move(key), urgent,
      [channel, match = monitor->match]() -> JobResult {
        if (channel) {
          auto read = channel->read(DDCChannel::kInputSource, kReadAttempts);
          // A failed direct read is not retried through the tool in this job. It is reported as
          // its own result so that noteNative can count it, and at the limit line() changes the
          // route.
          if (!read) return NativeFailed{};
          // Only the low byte is the input code, so a reply of 0x110F reads as 0x0F.
          return read->first & 0xFF;
        }
        auto output = bd(BetterDisplay::getInput(match));
        if (!output) return {};
        if (auto code = BetterDisplay::inputCode(*output)) return *code;
        return {};
      },
      [this, monitor, native = channel != nullptr,
       completion = std::move(completion)](const JobResult& result) {
        // Only reads that had a channel say anything about it; a failure of the tool must not
        // count against it.
        if (native) noteNative(*monitor, !std::holds_alternative<NativeFailed>(result));
        const int* code = std::get_if<int>(&result);
        completion(code ? std::optional(*code) : std::nullopt);
      });
}

// Takes the result of an input read. A failed read raises the count that turns the monitor offline
// in state() but keeps the last known input.
void Monitors::applyRead(Monitor& monitor, std::optional<int> code) {
  if (!code) {
    ++monitor.fails;
    return;
  }
  monitor.fails = 0;
  // While a switch settles, only its target counts; once the window has passed, any read does.
  if (monitor.pendingCode && options_.now() < monitor.pendingUntil) {
    // The monitor may still report its old input while it changes over; taking that would undo the
    // shown switch.
    if (*code != *monitor.pendingCode) return;
    // The target was read, so the switch ends before its window does.
    monitor.pendingCode.reset();
  }
  if (monitor.current && *monitor.current != *code)
    log("monitors: " + monitor.id + " is now on " + label(monitor, *code));
  monitor.current = code;
  // Runs even when the input did not change, so a push that could not be sent earlier is tried
  // again with the next poll.
  if (isGameMonitor(monitor)) syncHa();
}

std::string Monitors::label(const Monitor& monitor, int code) {
  for (const auto& input : monitor.inputs) {
    if (input.code == code) return input.label;
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", code);
  return text;
}

// Writes the input through the channel, or through the tool when there is no channel or the write
// fails. A newer switch of the same monitor replaces one still waiting, whose completion then
// never runs. The completion runs after a failure too, because the read-back decides whether to
// send again.
void Monitors::sendInput(const std::shared_ptr<Monitor>& monitor, int code,
                         std::function<void()> completion) {
  enqueue(
      "input:" + monitor->id, /*urgent=*/true,
      [channel = line(*monitor), match = monitor->match, code]() -> JobResult {
        if (channel && channel->write(DDCChannel::kInputSource, static_cast<uint16_t>(code)))
          return true;
        return bd(BetterDisplay::setInput(match, code)).has_value();
      },
      [monitor, completion = std::move(completion)](const JobResult& result) {
        if (!succeeded(result)) log("monitors: input set on " + monitor->id + " failed");
        completion();
      });
}

void Monitors::switchInput(const std::shared_ptr<Monitor>& monitor, int code,
                           std::string_view source) {
  // The input is a 16-bit VCP value; anything else would be cut to another input.
  if (code < 0 || code > 0xFFFF) {
    // As an example, 65551 would be cut to 15, another input altogether.
    log("monitors: " + std::string(source) + ": " + monitor->id + " -> " + std::to_string(code) +
        " refused: not an input code");
    return;
  }
  log("monitors: " + std::string(source) + ": " + monitor->id + " -> " + label(*monitor, code));
  if (code == monitor->mac) options_.displays->wake();
  // The higher sequence number makes the check of an earlier switch stop when its turn comes. The
  // count of sends starts at 0 and is shared by the retries of this switch.
  sendSwitch(monitor, code, ++monitor->seq, std::make_shared<int>(0));
  // The settling target already counts as the monitor's input.
  if (isGameMonitor(*monitor)) syncHa();
}

// Makes one attempt, waits, reads the input back and, if it differs, calls itself again until
// `maxTries` sends are used up. With a limit of 3, the first and second mismatch lead to a resend
// and the third gives up.
void Monitors::sendSwitch(const std::shared_ptr<Monitor>& monitor, int code, int seq,
                          std::shared_ptr<int> sends) {
  ++*sends;
  monitor->pendingCode = code;
  // Each attempt opens a new settling window, so a resend is not cut short by the time the first
  // one took.
  monitor->pendingUntil = options_.now() + options_.settle;
  std::weak_ptr<int> alive = lifetime_;
  sendInput(monitor, code, [this, alive, monitor, code, seq, sends] {
    // The read-back waits on the GUI thread, not on `ddc`, so other jobs run meanwhile.
    QTimer::singleShot(options_.verifyAfter, [this, alive, monitor, code, seq, sends] {
      if (alive.expired() || monitor->seq != seq) return;  // a newer switch took over
      readInput(monitor, /*urgent=*/true,
                [this, monitor, code, seq, sends](std::optional<int> read) {
                  // Checked again because another switch may have begun while this read waited in
                  // the queue.
                  if (monitor->seq != seq) return;
                  if (read == code) {
                    applyRead(*monitor, read);
                  } else if (*sends < options_.maxTries) {
                    log("monitors: " + monitor->id + " not switched yet, resending");
                    sendSwitch(monitor, code, seq, sends);
                  } else {
                    log("monitors: gave up: " + monitor->id + " still reads " +
                        (read ? label(*monitor, *read) : "nothing") + " after " +
                        std::to_string(*sends) + " tries");
                    // Must come before applyRead, which would otherwise ignore this read, as it is
                    // not the target and the window may still be open.
                    monitor->pendingCode.reset();
                    applyRead(*monitor, read);
                  }
                });
    });
  });
}

// The input to act on: the target while a switch settles, otherwise the last one read. Empty until
// a first read or switch.
std::optional<int> Monitors::effectiveInput(const Monitor& monitor) const {
  if (monitor.pendingCode && options_.now() < monitor.pendingUntil) return monitor.pendingCode;
  return monitor.current;
}

bool Monitors::isGameMonitor(const Monitor& monitor) const {
  auto game = gameMonitor();
  return game && game.get() == &monitor;
}

// Derives the game-mode state from the game monitor's input and pushes it when it differs from the
// last known one. Nothing happens while no input is known, since "off" would then be a guess.
void Monitors::syncHa() {
  auto monitor = gameMonitor();
  if (!monitor) return;
  auto input = effectiveInput(*monitor);
  if (!input) return;
  // Told on each sync, before the checks below, so it does not depend on Home Assistant being set
  // up or on a changed state.
  if (away_.set) away_.set(*input != monitor->mac);
  std::string state = monitor->game && *input == *monitor->game ? "on" : "off";
  if (state == haState) return;
  const auto& config = options_.homeAssistant->config();
  if (!config || !config->gameModeEntity) return;
  // Not connected: the switch is pushed by the sync that the next subscription's report starts.
  if (!options_.homeAssistant->setBoolean(*config->gameModeEntity, state == "on")) return;
  // Recorded only after the call was accepted; otherwise the next sync still sees a difference and
  // tries again.
  haState = state;
  log("monitors: HA Game Mode -> " + state);
}

void Monitors::onHa(const std::string& state, bool initial) {
  // Recorded first, so that the switch this leads to is not pushed back.
  haState = state;
  // On the first report the monitor's real input wins: "on" while the Mac is shown is answered
  // with "off". Later reports are taken as commands and switch the monitor.
  if (initial) {
    syncHa();
    return;
  }
  auto monitor = gameMonitor();
  if (!monitor || !monitor->game) return;
  int target = state == "on" ? *monitor->game : monitor->mac;
  // Compared with the settling target as well, so a report that repeats a switch under way does
  // not start it again.
  if (effectiveInput(*monitor) != target) switchInput(monitor, target, "HA");
}

// True for a while after a level or the power was set, when a poll may still bring the old value.
// `key` is "brightness", "volume" or "power".
bool Monitors::held(const Monitor& monitor, const std::string& key) const {
  auto hold = monitor.levelHold.find(key);
  return hold != monitor.levelHold.end() && options_.now() < hold->second;
}

void Monitors::pollLevels() {
  for (const auto& monitor : monitors) {
    auto channel = line(*monitor);
    std::vector<std::string> kinds;
    if (monitor->hasBrightness) kinds.emplace_back("brightness");
    if (monitor->hasVolume) kinds.emplace_back("volume");
    for (const auto& kind : kinds) {
      uint8_t code = levelCode(kind);
      // The key keeps slow passes from piling up: a read still waiting is replaced, not queued
      // twice.
      enqueue(
          "get:" + monitor->id + ":" + kind, /*urgent=*/false,
          [channel, match = monitor->match, kind, code]() -> JobResult {
            if (channel) {
              // Unlike the input read, a failed level read goes on to the tool within the same
              // job, and it does not count towards the limit of direct failures.
              if (auto read = channel->read(code, kReadAttempts))
                return Level{levelOf(read->first, read->second), read->second};
            }
            if (auto output = bd(BetterDisplay::getLevel(match, kind))) {
              // The tool gives a fraction without a maximum; the 0 marks that, so the result does
              // not overwrite a maximum known from the channel.
              if (auto level = BetterDisplay::level(*output)) return Level{clampedLevel(*level), 0};
            }
            return {};
          },
          [this, monitor, kind, code](const JobResult& result) {
            const Level* level = std::get_if<Level>(&result);
            if (!level) return;
            if (level->maximum) monitor->maxima[code] = level->maximum;
            // A held level keeps the user's value, while the maximum above is stored in either
            // case.
            if (!held(*monitor, kind)) monitor->levels[kind] = level->value;
          });
    }
    if (monitor->powerControl == MonitorConfig::PowerControl::none) continue;
    enqueue(
        "get:" + monitor->id + ":power", /*urgent=*/false,
        [channel, match = monitor->match, control = monitor->powerControl]() -> JobResult {
          if (control == MonitorConfig::PowerControl::betterDisplay) {
            auto output = bd(BetterDisplay::getPower(match));
            if (auto on = output ? BetterDisplay::power(*output) : std::nullopt) return *on;
            return {};
          }
          // Power over DDC/CI has no fallback.
          if (!channel) return {};
          if (auto read = channel->read(DDCChannel::kPowerMode, kReadAttempts))
            return read->first == kPowerOn;
          return {};
        },
        [this, monitor](const JobResult& result) {
          const bool* on = std::get_if<bool>(&result);
          if (on && !held(*monitor, "power")) monitor->powerOn = *on;
        });
  }
}

// Shows the new level at once and queues the write; the hold keeps polls from putting the old
// value back meanwhile. If the write fails, the level held before this call returns.
void Monitors::setLevel(const std::shared_ptr<Monitor>& monitor, const std::string& kind,
                        double value) {
  value = clampedLevel(value);
  std::optional<double> before;
  if (auto known = monitor->levels.find(kind); known != monitor->levels.end())
    before = known->second;
  monitor->levels[kind] = value;
  monitor->levelHold[kind] = options_.now() + options_.settle;
  uint8_t code = levelCode(kind);
  auto maximum = monitor->maxima.find(code);
  // The channel takes a raw number: 0.25 of a maximum of 80 is sent as 20, and as 25 when the
  // maximum is unknown. The tool is given the fraction itself.
  auto raw = static_cast<uint16_t>(
      std::lround((maximum != monitor->maxima.end() ? maximum->second : kDefaultMaximum) * value));
  enqueue(
      "set:" + monitor->id + ":" + kind, /*urgent=*/true,
      [channel = line(*monitor), match = monitor->match, kind, code, raw, value]() -> JobResult {
        if (channel && channel->write(code, raw)) return true;
        return bd(BetterDisplay::setLevel(match, kind, value)).has_value();
      },
      [monitor, kind, before](const JobResult& result) {
        if (succeeded(result)) return;
        log("monitors: set " + kind + " on " + monitor->id + " failed");
        // Nothing was changed, so what was known before stands again and polls may correct it.
        if (before) {
          monitor->levels[kind] = *before;
        } else {
          monitor->levels.erase(kind);
        }
        // Without the hold the next poll can bring in the monitor's real level right away.
        monitor->levelHold.erase(kind);
      });
}

// Works like setLevel, with the new state shown at once and put back on failure, but the route is
// fixed by the configured control. A monitor without power control is left alone.
void Monitors::setPower(const std::shared_ptr<Monitor>& monitor, bool on) {
  if (monitor->powerControl == MonitorConfig::PowerControl::none) return;
  log("monitors: power " + monitor->id + (on ? " on" : " off"));
  std::optional<bool> before = monitor->powerOn;
  monitor->powerOn = on;
  monitor->levelHold["power"] = options_.now() + options_.settle;
  enqueue(
      "set:" + monitor->id + ":power", /*urgent=*/true,
      [channel = line(*monitor), match = monitor->match, control = monitor->powerControl,
       on]() -> JobResult {
        if (control == MonitorConfig::PowerControl::betterDisplay)
          return bd(BetterDisplay::setPower(match, on)).has_value();
        // Without a channel this is false, which is treated as a failed write; the tool is not
        // tried instead.
        return channel && channel->write(DDCChannel::kPowerMode, on ? kPowerOn : kPowerStandby);
      },
      [monitor, before](const JobResult& result) {
        if (succeeded(result)) return;
        log("monitors: power " + monitor->id + " failed");
        // May be empty again, in which case state() reports the monitor as on.
        monitor->powerOn = before;
        monitor->levelHold.erase("power");
      });
}

// Runs the tool and gives its trimmed output; empty when it is not found, cannot be run or ends
// with a status other than 0. Empty output after status 0 is still a value, which is why the
// writes ask only whether there is one. It blocks until the program ends, so it belongs in jobs,
// not on the main thread.
std::optional<std::string> Monitors::bd(const std::vector<std::string>& arguments,
                                        std::chrono::milliseconds limit) {
  auto program = platform::tools::resolve(BetterDisplay::kExecutable);
  if (!program) return std::nullopt;
  RunOptions options;
  options.capture_output = true;
  options.limit = limit;
  auto run = run_program_capturing(*program, arguments, options);
  if (!run || run->status != 0) return std::nullopt;
  // Invalid UTF-8 is replaced, and white space and line breaks at either end go.
  return QString::fromUtf8(run->output.data(), static_cast<qsizetype>(run->output.size()))
      .trimmed()
      .toStdString();
}

}  // namespace tavlo
