#pragma once

#include <functional>
#include <map>
#include <string>

#include <QObject>

class QWidget;

namespace tavlo {

// The app's windows by id ("setup", "onboarding", "pair"): each is made on first use and then
// shown again or brought to the front. GUI thread.
class AppWindows : public QObject {
 public:
  // Makes the window of an id, or hands out one that exists elsewhere; it is kept until it is
  // destroyed, then made again.
  using Factory = std::function<QWidget*()>;
  // Runs each time the window is opened, before it shows (a settings window reads its pane).
  using OnOpen = std::function<void(QWidget&)>;

  void declare(const std::string& id, Factory factory, OnOpen onOpen = {});
  // Opens the window of `id` and brings the app to the front; nothing for an unknown id.
  QWidget* open(const std::string& id);
  // The window of `id` when it has been made.
  QWidget* window(const std::string& id) const;

  // Whether the app would show its icon in a Dock: while one of its windows is visible or
  // minimised. A decision kept for the desktops that have a Dock; it changes nothing here.
  bool wantsDockIcon() const;

 private:
  struct Entry {
    Factory factory;
    OnOpen onOpen;
    QWidget* window = nullptr;  // cleared when it is destroyed
  };
  std::map<std::string, Entry> entries_;
};

}  // namespace tavlo
