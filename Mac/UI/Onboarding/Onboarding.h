#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>

#include "Mac/Model/Permission.h"

namespace tavlo {

class DaemonClient;
class ModelRelay;

// The setup assistant's flow: the page it shows (kept across launches in the preferences under
// "onboardingStep"), the daemon's report of what this Mac offers, and the permissions the user
// asked for during this run. Lives on the GUI thread: every member is called there, every signal
// is emitted there, and a signal fires only when its property changed (every new report counts).
class Onboarding : public QObject {
  Q_OBJECT

 public:
  enum class Step { welcome, permissions, integrations, pair, done };
  static constexpr int kStepCount = 5;

  // What the daemon's GET /local/capabilities says this Mac offers.
  struct Capabilities {
    struct Terminal {
      std::string backend;
      std::vector<std::string> available;
      bool operator==(const Terminal&) const = default;
    };
    struct Tailscale {
      bool running = false;
      std::optional<std::string> name;
      std::vector<std::string> ips;
      bool operator==(const Tailscale&) const = default;
    };

    // Whether the daemon reached the app while it built the report.
    bool macApp = false;
    // External monitors that answer DDC.
    std::optional<int64_t> monitors;
    std::optional<bool> gameMode;
    std::optional<bool> homeAssistant;
    Terminal terminal;
    // Developer tool ("docker", "herd", ...) to whether it is here.
    std::map<std::string, bool> developer;
    // Coding agent ("claudeCode") to whether it is installed.
    std::map<std::string, bool> codingAgents;
    Tailscale tailscale;

    // The whole report, or none when a required key is missing, null or of another type.
    static std::optional<Capabilities> decode(std::string_view body);
    bool operator==(const Capabilities&) const = default;
  };

  // Runs `work` once `delay` has passed, on the GUI thread.
  using Schedule = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;

  // Asks for the report; `done` gets the reply's body, or none when the daemon did not answer.
  // `done` may run on any thread.
  using Fetch = std::function<void(std::function<void(std::optional<std::string> body)> done)>;
  // The report from the daemon's GET /local/capabilities.
  static Fetch fetchFrom(DaemonClient& daemon);

  struct Options {
    // Default: `fetchFrom(DaemonClient::shared())`.
    Fetch fetch;
    // Default: a single-shot Qt timer.
    Schedule schedule;
  };

  // The app's flow, made on first use on the GUI thread.
  static Onboarding& shared();
  // Reads the saved step: one outside the five steps, or none, starts at the welcome.
  explicit Onboarding(Options options);
  ~Onboarding() override;

  // The step of a name ("welcome", "permissions", "integrations", "pair", "done").
  static std::optional<Step> stepNamed(std::string_view name);
  static std::string_view nameOf(Step step);
  // Whether the assistant opens at launch: not once it was finished ("onboarded"); yes while a
  // step is saved; otherwise only while screen recording or accessibility is missing (with both
  // granted it counts as finished from now on, and that is saved).
  static bool shouldPresent(bool screenRecording, bool accessibility);

  Step step() const { return step_; }
  // Saves the step, also one equal to the current.
  void setStep(Step step);
  // One step forward; nothing at the last.
  void next();
  // One step back; nothing at the first.
  void back();
  // Saves that the assistant was finished and forgets the saved step; the step in memory stays.
  void finish();

  // The permissions the user asked for on the assistant's page during this run.
  std::set<Permission>& asked() { return asked_; }

  const std::optional<Capabilities>& capabilities() const { return capabilities_; }
  // True while a request for the report is out.
  bool loadingCapabilities() const { return inFlight_ > 0; }
  // Asks the daemon for the report. Requests may overlap: each reply that decodes replaces the
  // report unless a later request's reply was already applied; a failure keeps the report.
  void loadCapabilities();

  // What the pair page does when the device list changes: a list that grew while the pair page
  // shows moves on to the last page 1.6 s later, unless the user left the page meanwhile.
  void devicesChanged(std::size_t before, std::size_t after);

 signals:
  void stepChanged();
  void capabilitiesChanged();
  void loadingCapabilitiesChanged();

 private:
  void applyReply(uint64_t request, std::optional<Capabilities> report);

  Options options_;
  std::shared_ptr<ModelRelay> relay_;
  Step step_ = Step::welcome;
  std::set<Permission> asked_;
  std::optional<Capabilities> capabilities_;
  int inFlight_ = 0;
  uint64_t requests_ = 0;
  uint64_t applied_ = 0;
};

}  // namespace tavlo
