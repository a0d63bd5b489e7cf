/*
 * Holds the state behind the setup assistant: the current step, mirrored in the preferences, and
 * the latest capabilities report from the daemon. Every step change runs through setStep, which
 * saves the step and leads to the signal the window redraws on. A report is fetched and decoded
 * wherever the reply arrives, then handed through the relay to applyReply, which alone touches the
 * report and the request counters afterwards. Request numbers keep a late reply from replacing a
 * newer one. Time and transport come in through the options, so both can be swapped.
 */
#include "Mac/UI/Onboarding/Onboarding.h"

#include <array>

#include <QTimer>
#include <nlohmann/json.hpp>

#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/ModelRelay.h"
#include "common/json.h"
#include "platform/defaults/defaults.h"

namespace tavlo {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// In the order of the Step enum: nameOf uses the step as an index and stepNamed turns the index
// back into a step. A step added in one place has to go to the same position in the other.
constexpr std::array<std::string_view, Onboarding::kStepCount> kNames = {
    "welcome", "permissions", "integrations", "pair", "done"};
constexpr const char* kStepKey = "onboardingStep";
constexpr const char* kFinishedKey = "onboarded";
// A new phone shows as paired on the pair page for a moment before the last page comes in.
constexpr auto kAdvanceAfterPairing = 1600ms;
// The daemon asks the app for its part of the report, which may take a while.
constexpr auto kReportLimit = 60s;

// An optional member: absent and null both give none; another type fails the whole report.
template <class T>
bool readOptional(const json& object, const char* key, std::optional<T>& out) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!found->is_boolean()) return false;
    out = found->get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    int64_t number = 0;
    if (!read_json_int64(*found, number)) return false;
    out = number;
  } else {
    if (!found->is_string()) return false;
    out = found->get<std::string>();
  }
  return true;
}

// Unlike readOptional, a missing list is a failure. `out` may be partly filled when a later entry
// is no string, which does no harm because decode then drops the whole report.
bool readStrings(const json& object, const char* key, std::vector<std::string>& out) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return false;
  for (const auto& entry : *found) {
    if (!entry.is_string()) return false;
    out.push_back(entry.get<std::string>());
  }
  return true;
}

bool readFlags(const json& object, const char* key, std::map<std::string, bool>& out) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_object()) return false;
  for (const auto& [name, value] : found->items()) {
    if (!value.is_boolean()) return false;
    out[name] = value.get<bool>();
  }
  return true;
}

}  // namespace

std::optional<Onboarding::Capabilities> Onboarding::Capabilities::decode(std::string_view body) {
  // The parts are checked one after another and the first bad one ends the decoding, so a caller
  // sees a complete report or none. Keys that are not looked up here are ignored, which lets the
  // daemon add some.
  json report = parse_json<json>(body);
  if (!report.is_object()) return std::nullopt;
  Capabilities caps;
  auto macApp = report.find("macApp");
  if (macApp == report.end() || !macApp->is_boolean()) return std::nullopt;
  caps.macApp = macApp->get<bool>();
  if (!readOptional(report, "monitors", caps.monitors) ||
      !readOptional(report, "gameMode", caps.gameMode) ||
      !readOptional(report, "homeAssistant", caps.homeAssistant)) {
    return std::nullopt;
  }
  auto terminal = report.find("terminal");
  if (terminal == report.end() || !terminal->is_object()) return std::nullopt;
  auto backend = terminal->find("backend");
  if (backend == terminal->end() || !backend->is_string()) return std::nullopt;
  caps.terminal.backend = backend->get<std::string>();
  if (!readStrings(*terminal, "available", caps.terminal.available)) return std::nullopt;
  if (!readFlags(report, "developer", caps.developer) ||
      !readFlags(report, "codingAgents", caps.codingAgents)) {
    return std::nullopt;
  }
  auto tailscale = report.find("tailscale");
  if (tailscale == report.end() || !tailscale->is_object()) return std::nullopt;
  auto running = tailscale->find("running");
  if (running == tailscale->end() || !running->is_boolean()) return std::nullopt;
  caps.tailscale.running = running->get<bool>();
  if (!readOptional(*tailscale, "name", caps.tailscale.name) ||
      !readStrings(*tailscale, "ips", caps.tailscale.ips)) {
    return std::nullopt;
  }
  return caps;
}

Onboarding& Onboarding::shared() {
  // Made once and not deleted, so its destructor does not run at exit, when other globals may
  // already be gone.
  static auto* onboarding = new Onboarding(Options{});
  return *onboarding;
}

Onboarding::Onboarding(Options options)
    : options_(std::move(options)), relay_(std::make_shared<ModelRelay>(this)) {
  if (!options_.fetch) options_.fetch = fetchFrom(DaemonClient::shared());
  if (!options_.schedule) {
    options_.schedule = [this](std::chrono::milliseconds delay, std::function<void()> work) {
      // With `this` as the context object, Qt drops the timer when the flow is destroyed first.
      QTimer::singleShot(delay, this, std::move(work));
    };
  }
  if (auto saved = platform::Defaults::standard().object(kStepKey)) {
    // Saved numbers 0 to 4 are the five steps; 5 or more fails the test and leaves the welcome
    // step in place.
    if (auto number = saved->integerValue(); number && *number < kNames.size()) {
      step_ = Step(*number);
    }
  }
}

Onboarding::~Onboarding() {
  // Callbacks waiting for a reply share ownership of the relay, so it can outlive this object
  // while their `this` can't. It is closed here, before the members go.
  relay_->close();
}

std::optional<Onboarding::Step> Onboarding::stepNamed(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return Step(i);
  }
  return std::nullopt;
}

std::string_view Onboarding::nameOf(Step step) {
  return kNames[std::size_t(step)];
}

bool Onboarding::shouldPresent(bool screenRecording, bool accessibility) {
  auto& defaults = platform::Defaults::standard();
  if (defaults.boolValue(kFinishedKey)) return false;
  // The key's presence is enough, whatever its value. An assistant left halfway therefore comes
  // back even if both permissions were granted meanwhile.
  if (defaults.object(kStepKey)) return true;
  if (screenRecording && accessibility) {
    (void)defaults.setBool(kFinishedKey, true);
    return false;
  }
  return true;
}

void Onboarding::setStep(Step step) {
  (void)platform::Defaults::standard().set(kStepKey, platform::Plist::integer(uint64_t(step)));
  assignField(this, step_, step, &Onboarding::stepChanged);
}

void Onboarding::next() {
  if (step_ == Step::done) return;
  // Relies on the steps being numbered without gaps: pair (3) + 1 is done (4). The check above
  // keeps the result inside the enum.
  setStep(Step(int(step_) + 1));
}

void Onboarding::back() {
  if (step_ == Step::welcome) return;
  setStep(Step(int(step_) - 1));
}

void Onboarding::finish() {
  auto& defaults = platform::Defaults::standard();
  (void)defaults.setBool(kFinishedKey, true);
  (void)defaults.remove(kStepKey);
}

Onboarding::Fetch Onboarding::fetchFrom(DaemonClient& daemon) {
  // `daemon` is held by reference and has to outlive the returned function.
  return [&daemon](std::function<void(std::optional<std::string>)> done) {
    // The status is not looked at: an error body has none of the report's keys.
    daemon.send({"GET", "/local/capabilities", std::nullopt, "", kReportLimit},
                [done = std::move(done)](Result<LocalReply> reply) {
                  done(reply ? std::optional<std::string>(std::move(reply->body)) : std::nullopt);
                });
  };
}

void Onboarding::loadCapabilities() {
  // Numbers start at 1 and `applied_` at 0, so the first report that decodes is accepted.
  uint64_t request = ++requests_;
  if (inFlight_++ == 0) emit loadingCapabilitiesChanged();
  // This callback may run on another thread, so it decodes there and only passes `this` on;
  // members are touched in the posted work. An undecodable body is posted too, since applyReply
  // has to count it.
  options_.fetch([relay = relay_, this, request](std::optional<std::string> body) {
    std::optional<Capabilities> report;
    if (body) report = Capabilities::decode(*body);
    relay->post([this, request, report = std::move(report)] { applyReply(request, report); });
  });
}

void Onboarding::applyReply(uint64_t request, std::optional<Capabilities> report) {
  // An older request that answers after a newer one was applied would bring back stale news.
  if (report && request > applied_) {
    applied_ = request;
    capabilities_ = std::move(report);
    emit capabilitiesChanged();
  }
  // Failed and outdated replies count down as well, or loading would stay on. With requests 1 and
  // 2 out and 2 answering first, `applied_` becomes 2, reply 1 is dropped, and the signal comes
  // once, when the count reaches 0.
  if (--inFlight_ == 0) emit loadingCapabilitiesChanged();
}

void Onboarding::devicesChanged(std::size_t before, std::size_t after) {
  if (after <= before || step_ != Step::pair) return;
  options_.schedule(kAdvanceAfterPairing, [this] {
    // The step is checked again because time has passed. Two devices paired in quick succession
    // start two timers: the first moves on to the last page, the second then finds another step
    // and does nothing.
    if (step_ == Step::pair) next();
  });
}

}  // namespace tavlo
