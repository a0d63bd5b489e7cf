#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "Mac/Pairing/QrCode.h"
#include "Mac/Pairing/Schedule.h"

namespace tavlo {

class DaemonClient;
class ModelRelay;

// The QR invite behind every pairing panel. While at least one panel is on screen it keeps a
// fresh invite from the daemon (POST /local/pair/invite): the link as a QR code, the Mac's name,
// whether Tailscale is on, and when the invite runs out; it fetches the next one 20 s before
// that. A phone that paired by the code turns it to "paired"; when the last panel goes it stops
// renewing and forgets the code, so the next panel starts from a fresh invite.
//
// Lives on the GUI thread: every member is called there, every signal is emitted there, and a
// signal fires only when its property changed.
class PairingModel : public QObject {
  Q_OBJECT

 public:
  using Clock = std::chrono::steady_clock;

  // What the panels show.
  struct Phase {
    enum Kind { kLoading, kReady, kPaired, kFailed };
    Kind kind = kLoading;
    // The new device's name when paired; the message when failed.
    std::string text;

    static Phase loading() { return {kLoading, ""}; }
    static Phase ready() { return {kReady, ""}; }
    static Phase paired(std::string name) { return {kPaired, std::move(name)}; }
    static Phase failed(std::string message) { return {kFailed, std::move(message)}; }
    bool operator==(const Phase&) const = default;
  };

  static constexpr const char* kNotAnswering =
      "The Tavlo server isn't answering, so there's no code to show.";

  struct Options {
    // Default: `DaemonClient::shared()`.
    DaemonClient* daemon = nullptr;
    // How long an invite request may take.
    std::chrono::milliseconds timeout{8000};
    // A new invite is fetched this long before the current one runs out, but never sooner than
    // `shortestWait` after the last fetch.
    std::chrono::milliseconds renewBefore{20000};
    std::chrono::milliseconds shortestWait{10000};
    // Default: a single-shot Qt timer.
    Schedule schedule;
  };

  // The app's model, made on first use on the GUI thread and kept for the life of the process.
  static PairingModel& shared();

  explicit PairingModel(Options options);
  ~PairingModel() override;

  const Phase& phase() const { return phase_; }
  // The current invite's link as a QR code; nothing while loading or failed, or when the link
  // does not fit a QR code.
  const std::optional<QrCode>& qr() const { return qr_; }
  // The link the QR code carries.
  const std::string& link() const { return link_; }
  // When the current invite stops being valid.
  Clock::time_point expires() const { return expires_; }
  const std::string& macName() const { return macName_; }
  bool tailscale() const { return tailscale_; }
  int watchers() const { return watchers_; }

  // A panel came on screen: the first one fetches an invite.
  void appear();
  // A panel went away: after the last one, renewal stops and the code is dropped.
  void disappear();
  // Fetches a new invite now ("Try Again", "Pair Another Device"); a fetch or wait under way is
  // dropped.
  void refresh();
  // A phone paired by scanning the code; ignored while no panel is on screen.
  void didPair(const std::string& name);

  // The countdown's "minutes:seconds" for `left`: whole seconds, never below zero ("4:58",
  // "0:07", "0:00").
  static std::string countdown(Clock::duration left);

 signals:
  void phaseChanged();
  void qrChanged();
  void expiresChanged();
  void macNameChanged();
  void tailscaleChanged();

 private:
  void load(uint64_t generation);
  void loaded(uint64_t generation, const std::optional<std::string>& body);

  Options options_;
  DaemonClient& daemon_;
  std::shared_ptr<ModelRelay> relay_;

  Phase phase_;
  std::optional<QrCode> qr_;
  std::string link_;
  Clock::time_point expires_{};
  std::string macName_;
  bool tailscale_ = false;
  int watchers_ = 0;
  // Names the one fetch-and-renew loop that may still change the model; a fetch reply or a wake
  // of an older one is dropped.
  uint64_t generation_ = 0;
};

}  // namespace tavlo
