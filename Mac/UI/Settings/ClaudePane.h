#pragma once

#include <QWidget>

#include "Mac/UI/Settings/ClaudeHooks.h"

class QDialog;
class QVBoxLayout;

namespace tavlo {

// The Claude Code pane: a row per Claude Code settings folder with whether Tavlo's hooks are in
// it and the buttons that change them, the last error, and while an install is being previewed
// the sheet that confirms it. Drawn again on each change of its ClaudeHooks. GUI thread.
//
// Object names: "claudeEmpty", "claudeRow-<folder>" per folder, "claudeError"; the sheet
// "claudeSheet" and its "addHooks".
class ClaudePane : public QWidget {
 public:
  explicit ClaudePane(const ClaudeHooks::Options& options, QWidget* parent = nullptr);

 private:
  void render();
  QWidget* folderRow(const ClaudeHooks::Folder& folder);
  // The confirmation before an install shows exactly while there is a preview.
  void followPreview();
  void openSheet(const ClaudeHooks::Preview& preview);

  ClaudeHooks* hooks_;
  QVBoxLayout* listColumn_;
  QWidget* list_;
  QDialog* sheet_ = nullptr;
};

}  // namespace tavlo
