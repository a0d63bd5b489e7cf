/*
 * Keeps a QR invite current by running one loop: load sends the request, its reply goes through
 * the relay to loaded, and loaded publishes the invite and schedules the wake that calls load
 * again. The loop is identified by generation_. Refreshing, a pairing and the last panel's
 * departure each raise the number, so replies and wakes that carry an older one do nothing, while
 * a renewal keeps its number because it continues the same loop.
 */
#include "Mac/Pairing/PairingModel.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/ModelRelay.h"
#include "common/json.h"

namespace tavlo {
namespace {

using std::chrono::milliseconds;

// The daemon's invites live 300 s. A lifetime from the reply drives a timer, so one beyond an
// hour (or below zero) is taken as an hour (or zero) rather than trusted.
constexpr double kLongestInviteSeconds = 3600;

constexpr const char* kInvitePath = "/local/pair/invite";

}  // namespace

PairingModel& PairingModel::shared() {
  static auto* model = new PairingModel(Options{});
  return *model;
}

// The initialiser of daemon_ reads options_, as the parameter has been moved from by then; this
// relies on options_ being declared first.
PairingModel::PairingModel(Options options)
    : options_(std::move(options)),
      daemon_(options_.daemon ? *options_.daemon : DaemonClient::shared()),
      relay_(std::make_shared<ModelRelay>(this)) {
  if (!options_.schedule) options_.schedule = timerSchedule(this);
}

PairingModel::~PairingModel() {
  // Request callbacks hold their own share of the relay and may run after the model is gone, so it
  // is closed here.
  relay_->close();
}

void PairingModel::appear() {
  if (watchers_++ == 0) refresh();
}

void PairingModel::disappear() {
  watchers_ = std::max(watchers_ - 1, 0);
  if (watchers_ > 0) return;
  ++generation_;
  // A ready or failed phase may stay: with qr_ emptied below, the next load switches to loading
  // anyway.
  if (phase_.kind == Phase::kPaired)
    assignField(this, phase_, Phase::loading(), &PairingModel::phaseChanged);
  assignField(this, qr_, std::optional<QrCode>(), &PairingModel::qrChanged);
}

void PairingModel::refresh() {
  load(++generation_);
}

void PairingModel::didPair(const std::string& name) {
  if (watchers_ < 1) return;
  ++generation_;
  assignField(this, phase_, Phase::paired(name.empty() ? "your device" : name),
              &PairingModel::phaseChanged);
  assignField(this, qr_, std::optional<QrCode>(), &PairingModel::qrChanged);
}

std::string PairingModel::countdown(Clock::duration left) {
  auto seconds =
      std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count(), 0);
  std::string rest = std::to_string(seconds % 60);
  return std::to_string(seconds / 60) + ":" + (rest.size() < 2 ? "0" + rest : rest);
}

void PairingModel::load(uint64_t generation) {
  // With a code on screen, as during a renewal, the old code stays until the new one is ready.
  if (!qr_) assignField(this, phase_, Phase::loading(), &PairingModel::phaseChanged);
  LocalRequest request{"POST", kInvitePath, std::nullopt, "", options_.timeout};
  daemon_.send(std::move(request), [relay = relay_, this, generation](Result<LocalReply> reply) {
    std::optional<std::string> body;
    if (reply && reply->status == 200) body = std::move(reply->body);
    relay->post([this, generation, body = std::move(body)] { loaded(generation, body); });
  });
}

void PairingModel::loaded(uint64_t generation, const std::optional<std::string>& body) {
  if (generation != generation_) return;
  auto invite = json_object_or_empty<nlohmann::json>(body.value_or(""));
  auto url = json_string(invite, "url");
  auto expiresIn = json_number(invite, "expiresIn");
  auto name = json_string(invite, "name");
  auto tailscale = json_bool(invite, "tailscale");
  // One missing or mistyped field fails the whole invite. Returning here schedules no wake, so the
  // model stays failed until refresh or a new first panel.
  if (!url || !expiresIn || !name || !tailscale) {
    assignField(this, qr_, std::optional<QrCode>(), &PairingModel::qrChanged);
    assignField(this, phase_, Phase::failed(kNotAnswering), &PairingModel::phaseChanged);
    return;
  }
  double lifetime = std::clamp(*expiresIn, 0.0, kLongestInviteSeconds);
  auto lifetimeMs = milliseconds(std::llround(lifetime * 1000));

  // Has no signal of its own, so it is set before qrChanged fires and a slot reading link() gets
  // the matching link.
  link_ = *url;
  assignField(this, qr_, QrCode::encode(*url), &PairingModel::qrChanged);
  assignField(this, macName_, *name, &PairingModel::macNameChanged);
  assignField(this, tailscale_, *tailscale, &PairingModel::tailscaleChanged);
  assignField(this, expires_, Clock::now() + lifetimeMs, &PairingModel::expiresChanged);
  assignField(this, phase_, Phase::ready(), &PairingModel::phaseChanged);

  // With the default options, 300 s gives 280 s, while 25 s would give 5 s and is raised to 10 s.
  auto wait = std::max(lifetimeMs - options_.renewBefore, options_.shortestWait);
  options_.schedule(wait, [this, generation] {
    if (generation != generation_ || watchers_ < 1) return;
    if (phase_.kind == Phase::kReady) load(generation);
  });
}

}  // namespace tavlo
