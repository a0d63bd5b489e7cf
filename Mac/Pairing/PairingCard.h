#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <QObject>

#include "Mac/Pairing/Schedule.h"

namespace tavlo {

// The six-digit code of a code pairing, put on every screen while the daemon runs one: shown on
// the daemon's word (/internal/pair-code), gone when the code runs out, when the card is clicked,
// or when the daemon reports how the pairing ended (/internal/pair-done); a successful pairing
// turns the card green for 1.6 s first. The windows that draw it watch this model.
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
  };

  // The app's card, made on first use on the GUI thread and kept for the life of the process.
  static PairingCard& shared();

  explicit PairingCard(Options options);

  bool visible() const { return visible_; }
  const std::string& code() const { return code_; }
  // The name of the device that asked for the code.
  const std::string& who() const { return who_; }
  // The code's lifetime in whole minutes, at least 1, for the card's bottom line.
  int64_t minutes() const { return minutes_; }
  bool paired() const { return paired_; }

  // Puts up the card for `code`, replacing any card now up; it goes by itself after `seconds`
  // (taken as 0 to 3600).
  void show(const std::string& code, const std::string& who, double seconds);
  // Ends a code pairing on the card: green for a while when `paired` and a card is up; otherwise
  // the card goes at once.
  void done(bool paired);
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
  void hidden();

 private:
  void schedule(std::chrono::milliseconds delay);

  Options options_;
  bool visible_ = false;
  std::string code_;
  std::string who_;
  int64_t minutes_ = 2;
  bool paired_ = false;
  // Names the one pending automatic hide; an older one that fires is ignored.
  uint64_t hideGeneration_ = 0;
};

}  // namespace tavlo
