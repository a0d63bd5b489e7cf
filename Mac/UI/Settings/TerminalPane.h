#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "Mac/UI/Settings/IntegrationPanes.h"

class QVBoxLayout;

namespace tavlo {

// The Terminal pane: which backend the terminals open in, with a footer on the one that will run,
// and the project folders, kept by the pane while it shows; every change is stored at once.
// GUI thread.
//
// Object names: "backend", "terminalFooter", "folder-<path>" per folder, "addFolder".
class TerminalPane : public QWidget {
 public:
  // Lets the user pick folders; none when cancelled.
  using ChooseFolders = std::function<std::optional<std::vector<std::string>>()>;

  TerminalPane(const TerminalPaneModel::Installed& installed, ChooseFolders chooseFolders,
               QWidget* parent = nullptr);

 private:
  void backendPicker(QWidget* body, QVBoxLayout* bodyColumn,
                     const TerminalPaneModel::Installed& installed);
  // Lists the folders again, after each change.
  void fillFolders();
  QWidget* folderRow(const std::string& path, const std::string& home);

  ChooseFolders chooseFolders_;
  std::vector<std::string> folders_;
  QWidget* list_;
  QVBoxLayout* listColumn_;
};

}  // namespace tavlo
