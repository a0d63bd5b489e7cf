#pragma once

#include <optional>
#include <string>

#include <QObject>

namespace tavlo {

class AppServices;

// The app's general switches: remote access paused, and Open at login. Lives on the GUI thread,
// as the other models do.
class GeneralModel : public QObject {
  Q_OBJECT

 public:
  // Reads the saved pause and the login item's state.
  explicit GeneralModel(AppServices& services);

  bool paused() const { return paused_; }
  bool launchAtLogin() const { return launchAtLogin_; }
  const std::optional<std::string>& launchAtLoginError() const { return launchAtLoginError_; }

  // Every assignment is saved and handed to the servers, even of an equal value; observers hear
  // only of a change.
  void setPaused(bool paused);
  // Switches Open at login; a failure shows in `launchAtLoginError`.
  void setLaunchAtLogin(bool on);
  // The first launch turns Open at login on without asking; the flag is set even when that
  // fails, so it is never tried again on its own.
  void offerLoginItem();
  // Reads the login item's state again.
  void refresh();

 signals:
  void pausedChanged();
  void launchAtLoginChanged();
  void launchAtLoginErrorChanged();

 private:
  AppServices& services_;
  bool paused_ = false;
  bool launchAtLogin_ = false;
  std::optional<std::string> launchAtLoginError_;
};

}  // namespace tavlo
