/*
 * Keeps the state of the pairing code card and reports the user's decision to the daemon. `show`
 * puts up a card and starts its expiry; after that `allow`, `dismiss`, `done` or the timer moves
 * it on, and the signals tell the windows to redraw. Timers and daemon replies can arrive late, so
 * each carries the generation it was started under and does nothing once that has changed. Closing
 * an unfinished card sends a decline first, which has to happen while `visible_`, `session_` and
 * `who_` still describe that card.
 */
#include "Mac/Pairing/PairingCard.h"

#include <algorithm>
#include <cmath>

#include <QString>
#include <nlohmann/json.hpp>

#include "Mac/Core/AppLog.h"
#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/ModelRelay.h"
#include "platform/displays/display_power.h"

namespace tavlo {
namespace {

// The daemon's codes live 120 s. `seconds` drives a timer, so a lifetime beyond an hour (or below
// zero) is taken as an hour (or zero) rather than trusted.
constexpr double kLongestCodeSeconds = 3600;

constexpr const char* kDecisionPath = "/local/pair/decision";
// A decision goes over loopback to a daemon that answers at once.
constexpr std::chrono::milliseconds kDecisionTimeout{8000};

}  // namespace

PairingCard& PairingCard::shared() {
  // Allocated and never deleted, so no destructor runs during static teardown, when Qt may already
  // be gone.
  static auto* card = new PairingCard(Options{});
  return *card;
}

PairingCard::PairingCard(Options options)
    : options_(std::move(options)), relay_(std::make_shared<ModelRelay>(this)) {
  if (!options_.schedule) options_.schedule = timerSchedule(this);
  if (!options_.declareActivity) {
    options_.declareActivity = [] {
      platform::displays::DisplayPower::shared().declare_user_activity();
    };
  }
}

PairingCard::~PairingCard() {
  // Replies in flight share ownership of the relay and can outlive the card, while their handlers
  // hold a bare `this`.
  relay_->close();
}

bool PairingCard::canAllow() const {
  return visible_ && !session_.empty() && !paired_ && !allowed_;
}

void PairingCard::show(const std::string& code, const std::string& who, double seconds,
                       const std::string& session) {
  // Nobody can allow a pairing whose card has gone.
  if (session != session_) declineUnfinished();
  // Also invalidates the old card's timer. When the session is the same, the card is replaced
  // without a decline, so the running pairing survives.
  hide();
  ++cardGeneration_;
  // NaN is handled first because `std::clamp` would pass it through to `llround`.
  double lifetime = std::isnan(seconds) ? 0 : std::clamp(seconds, 0.0, kLongestCodeSeconds);
  code_ = code;
  who_ = who;
  session_ = session;
  // Rounds down, but to no less than 1: 120 s gives 2, 90 s gives 1 and 20 s gives 1.
  minutes_ = std::max<int64_t>(int64_t(lifetime / 60), 1);
  paired_ = false;
  allowed_ = false;
  allowing_ = false;
  visible_ = true;
  emit shown();
  uint64_t generation = ++hideGeneration_;
  options_.schedule(std::chrono::milliseconds(std::llround(lifetime * 1000)), [this, generation] {
    if (generation != hideGeneration_) return;
    declineUnfinished();
    hide();
  });
  options_.declareActivity();
}

void PairingCard::allow() {
  if (!canAllow() || allowing_) return;
  allowing_ = true;
  uint64_t card = cardGeneration_;
  decide(session_, true, [this, card](bool accepted) {
    // The card may have been closed or replaced while the daemon was answering; a reply for card 1
    // must not mark card 2 as allowed.
    if (card != cardGeneration_ || !visible_) return;
    allowing_ = false;
    if (!accepted) {
      log("pairing for " + who_ + " had ended when it was allowed");
      hide();
      return;
    }
    log("pairing allowed for " + who_);
    allowed_ = true;
    emit allowedChanged();
  });
}

void PairingCard::dismiss() {
  if (visible_) declineUnfinished();
  hide();
}

void PairingCard::done(bool paired, const std::optional<std::string>& session) {
  if (session && *session != session_) return;
  // The daemon already knows that this pairing ended, so no decline is sent.
  if (!paired || !visible_) {
    hide();
    return;
  }
  if (!paired_) {
    paired_ = true;
    emit pairedChanged();
  }
  // Replaces the code's expiry timer, so the green card stays for its full time even if the code
  // was about to run out. A repeated success restarts that time without a second signal.
  schedule(options_.pairedFor);
}

void PairingCard::hide() {
  // Counted up even when no card is visible, so a timer already set finds a different number and
  // does nothing.
  ++hideGeneration_;
  if (!visible_) return;
  visible_ = false;
  emit hidden();
}

void PairingCard::declineUnfinished() {
  // An allowed pairing that has not yet paired is declined too.
  if (!visible_ || session_.empty() || paired_) return;
  log("pairing declined for " + who_);
  decide(session_, false, [](bool) {});
}

void PairingCard::decide(const std::string& session, bool allow, std::function<void(bool)> done) {
  nlohmann::json body = {{"session", session}, {"allow", allow}};
  LocalRequest request{"POST", kDecisionPath, body.dump(), "application/json", kDecisionTimeout};
  DaemonClient& daemon = options_.daemon ? *options_.daemon : DaemonClient::shared();
  daemon.send(std::move(request),
              [relay = relay_, done = std::move(done)](Result<LocalReply> reply) {
                // A failed request counts as a refusal, just like a status other than 200.
                bool accepted = reply && reply->status == 200;
                relay->post([done, accepted] { done(accepted); });
              });
}

std::string PairingCard::bigLine() const {
  // Six digits, but they may be any script's: split after the third character, not byte.
  auto characters = QString::fromStdString(code_).toUcs4();
  // Counts code points: "123456" becomes "123 456", while a code of another length is shown
  // unchanged.
  if (characters.size() != 6) return code_;
  auto* first = reinterpret_cast<const char32_t*>(characters.data());
  return QString::fromUcs4(first, 3).toStdString() + " " +
         QString::fromUcs4(first + 3, 3).toStdString();
}

std::string PairingCard::subtitle() const {
  return paired_ ? "It can now reach your Mac." : "Enter this code on " + who_;
}

std::string PairingCard::bottomLine() const {
  if (paired_) return "";
  std::string lifetime = minutes_ == 1 ? "1 minute" : std::to_string(minutes_) + " minutes";
  return "Expires in " + lifetime + "  \u00b7  Click to dismiss";
}

void PairingCard::schedule(std::chrono::milliseconds delay) {
  // If the expiry timer holds 5, this makes the number 6, and only the new timer still matches.
  uint64_t generation = ++hideGeneration_;
  options_.schedule(delay, [this, generation] {
    if (generation == hideGeneration_) hide();
  });
}

}  // namespace tavlo
