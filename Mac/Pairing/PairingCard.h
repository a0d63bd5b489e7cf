#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "Mac/Pairing/Schedule.h"

namespace tavlo {

class DaemonClient;
class ModelRelay;

// The six-digit code of a code pairing, put on every screen while the daemon runs one: shown on
// the daemon's word (/internal/pair-code), gone when the code runs out, when the card is clicked,
// or when the daemon reports how the pairing ended (/internal/pair-done); a successful pairing
// turns the card green for 1.6 s first. The windows that draw it watch this model.
//
// The code alone admits nobody: whoever asked for it can compute it. The phone pairs only once
// the user allows it here (`allow`), which tells the daemon (POST /local/pair/decision); closing
// the card in any other way while the pairing runs declines it, so the phone is told at once.
//
// Lives on the GUI thread: every member is called there and every signal is emitted there.
class PairingCard : public QObject {
  Q_OBJECT

 public:
  struct Options {
    // How long the green "Paired" card stays up.
    std::chrono::milliseconds pairedFor{1600};
    // Default: a single-shot Qt timer.
    Schedule schedule;
    // Where the user's decisions go. Default: `DaemonClient::shared()`.
    DaemonClient* daemon = nullptr;
    // Counts as the local user's activity, so that a dimmed or sleeping display turns on to show
    // the code. Default: the display power facility's.
    std::function<void()> declareActivity;
  };

  // The app's card, made on first use on the GUI thread and kept for the life of the process.
  static PairingCard& shared();

  explicit PairingCard(Options options);
  ~PairingCard() override;

  bool visible() const { return visible_; }
  const std::string& code() const { return code_; }
  // The name of the device that asked for the code.
  const std::string& who() const { return who_; }
  // The daemon's name for the pairing the card is for; empty when it gave none.
  const std::string& session() const { return session_; }
  // The code's lifetime in whole minutes, at least 1, for the card's bottom line.
  int64_t minutes() const { return minutes_; }
  bool paired() const { return paired_; }
  // Whether the card offers "Allow": a pairing the daemon named, not yet allowed or paired.
  bool canAllow() const;
  // Whether the daemon took the user's allow.
  bool allowed() const { return allowed_; }

  // Puts up the card for `code`, replacing any card now up (whose pairing is declined); it goes
  // by itself after `seconds` (taken as 0 to 3600).
  void show(const std::string& code, const std::string& who, double seconds,
            const std::string& session = "");
  // The user allows the pairing on the card. When the daemon refuses (the pairing is over) or
  // cannot be reached, the card goes.
  void allow();
  // The user closed the card: the pairing, unless it has paired, is declined.
  void dismiss();
  // Ends a code pairing on the card: green for a while when `paired` and a card is up; otherwise
  // the card goes at once. The end of another pairing than the card's (`session` given and not the
  // card's) changes nothing.
  void done(bool paired, const std::optional<std::string>& session = std::nullopt);
  // Takes the card down at once and forgets its pending automatic hide.
  void hide();

  // The card's texts.
  // The code as "123 456".
  std::string bigLine() const;
  std::string subtitle() const;
  // "Expires in 2 minutes  ·  Click to dismiss"; empty once paired.
  std::string bottomLine() const;

 signals:
  // A new card: every property may have changed.
  void shown();
  void pairedChanged();
  void allowedChanged();
  void hidden();

 private:
  void schedule(std::chrono::milliseconds delay);
  // Tells the daemon the user's decision on `session`; `done(accepted)` runs on the GUI thread.
  void decide(const std::string& session, bool allow, std::function<void(bool)> done);
  // Declines the card's pairing when it is still undecided or allowed but not paired.
  void declineUnfinished();

  Options options_;
  std::shared_ptr<ModelRelay> relay_;
  bool visible_ = false;
  std::string code_;
  std::string who_;
  std::string session_;
  int64_t minutes_ = 2;
  bool paired_ = false;
  bool allowed_ = false;
  // An allow is on its way to the daemon.
  bool allowing_ = false;
  // Names the card on screen; a reply for an earlier card is dropped.
  uint64_t cardGeneration_ = 0;
  // Names the one pending automatic hide; an older one that fires is ignored.
  uint64_t hideGeneration_ = 0;
};

}  // namespace tavlo
