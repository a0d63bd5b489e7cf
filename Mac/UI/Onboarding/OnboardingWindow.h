#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tavlo {

class AppModel;
class Onboarding;
class PairingModel;

// The setup assistant ("Set Up Tavlo"): five pages, one at a time, with a row of dots and a
// footer that moves between them. The page is the flow's step, so the window reopens where the
// user left it. What each page says comes from OnboardingPages; this only lays it out. GUI
// thread.
//
// Parts carry object names for tests: "page-<step name>", "panel" (the pair page's),
// "footerDivider", "back", "primary", "dots", "restartServer", "loginSwitch", "moreToggle",
// "looking", "integration-<symbol>".
class OnboardingWindow : public QWidget {
 public:
  struct Actions {
    // Opens a window of the app by its id ("setup").
    std::function<void(const std::string& id)> openWindow;
    // Opens a web page in the browser.
    std::function<void(const std::string& url)> openUrl;
  };

  OnboardingWindow(Onboarding& flow, AppModel& model, PairingModel& pairing, Actions actions,
                   QWidget* parent = nullptr);

  // The app came to the front (back from System Settings, say): reads the automation permission
  // again and, on the integrations page, the report of what this Mac offers.
  void appBecameActive();

 private:
  // Builds the page of the current step anew; `entering` when the step has just changed.
  void renderPage(bool entering);
  void renderFooter();
  QWidget* welcomePage();
  QWidget* permissionsPage();
  QWidget* integrationsPage();
  QWidget* pairPage();
  QWidget* donePage();

  Onboarding& flow_;
  AppModel& model_;
  PairingModel& pairing_;
  Actions actions_;
  bool showMore_ = false;
  std::size_t deviceCount_ = 0;

  QVBoxLayout* pageArea_;
  QWidget* page_ = nullptr;
  QWidget* dots_;
  QPushButton* back_;
  QPushButton* primary_;
};

}  // namespace tavlo
