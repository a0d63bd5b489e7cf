#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QWidget>

#include "Mac/HomeAssistant/HomeAssistantConfig.h"
#include "Mac/UI/Settings/DeviceRowState.h"

class QComboBox;
class QLineEdit;
class QVBoxLayout;

namespace tavlo {

class HomeAssistant;

// The Home Assistant pane: until a server is set up, the form that tests an address and a token
// (with the servers found over Bonjour to pick from) and keeps them once they work; then the
// connection's status, the two switches' pickers and disconnecting. The pane keeps what is typed
// and found while it lives, and tells the client of every change. GUI thread.
//
// Object names: on the form "haAddress", "haFound", "haToken", "haTokenPage", "haConnect",
// "haError"; once set up "haStatus", "haDisplays", "haGameMode", "haDisconnect".
class HomeAssistantPane : public QWidget {
 public:
  struct Actions {
    // How the pane asks before disconnecting; default: the devices' modal alert.
    Confirm confirm;
    // Opens a web page.
    std::function<void(const std::string& url)> openUrl;
  };

  HomeAssistantPane(HomeAssistant& client, Actions actions, QWidget* parent = nullptr);
  ~HomeAssistantPane() override;

 private:
  class BonjourBrowse;

  void render();
  void setupForm();
  QWidget* actionsRow(QLineEdit* address, QLineEdit* token);
  void connectToServer();
  void connectedForm();
  QWidget* statusLine();
  QComboBox* switchPicker(const char* name, std::optional<std::string> HomeAssistantConfig::*field);
  void disconnectFromServer();
  // One button per found address, each putting its address in the field; the row shows only
  // while something is found.
  void showFound();
  // Starts the Bonjour browse the first time the form shows.
  void browse();
  // Asks the server for its switches with the stored token; only the newest answer is taken.
  void loadSwitches();
  // Hands the client a new configuration (and token, when given).
  void keep(const std::optional<HomeAssistantConfig>& config,
            const std::optional<std::string>& token);

  // What the pane leaves behind (its status poll, answers still on their way) may outlive the
  // client, and then does nothing; none once the client is gone.
  HomeAssistant* client_;
  Actions actions_;
  QWidget* body_;
  QVBoxLayout* bodyColumn_;

  std::string url_;
  std::string token_;
  bool busy_ = false;
  std::optional<std::string> error_;
  std::vector<std::pair<std::string, std::string>> switches_;
  std::optional<HomeAssistantConfig> config_;
  // Each switch-list load; only the newest one's answer is taken.
  uint64_t loads_ = 0;
  // The addresses of the servers found over Bonjour, and the browse, kept while the pane lives.
  std::vector<std::string> found_;
  BonjourBrowse* browse_ = nullptr;
};

}  // namespace tavlo
