/*
 * Draws the list of Claude Code folders and turns its buttons into calls on the hooks model.
 * Control runs in a circle: a click calls the model, the model emits changed(), and the pane
 * rebuilds its rows from the model's state. The confirmation sheet follows the same signal,
 * opening when the model has a preview and closing when it has none. The pane keeps no copy of the
 * folders, the error or the busy state, so a redraw is enough to bring it up to date.
 */
#include "Mac/UI/Settings/ClaudePane.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Mac/Core/HomePath.h"
#include "Mac/UI/Common/Colors.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Common/Sections.h"
#include "Mac/UI/Common/Symbols.h"
#include "Mac/UI/Settings/FormRows.h"
#include "Mac/UI/Settings/PaneHeader.h"

namespace tavlo {
namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

ClaudePane::ClaudePane(const ClaudeHooks::Options& options, QWidget* parent)
    : QWidget(parent), hooks_(new ClaudeHooks(options)) {
  auto frame = PaneFrame::in(this, "Claude Code",
                             "See on your iPhone's Home what each Claude Code session is doing: "
                             "working, waiting for you, or finished.",
                             "sparkles", "brown");
  // The pane owns the model, which is deleted with it.
  hooks_->setParent(this);
  list_ = new QWidget(frame.body);
  listColumn_ = new QVBoxLayout(list_);
  listColumn_->setContentsMargins(0, 0, 0, 0);
  frame.bodyColumn->addWidget(list_);
  frame.bodyColumn->addWidget(FormRows::footer(
      "Tavlo adds a hook to settings.json for prompts, notifications and stops; your other "
      "settings and hooks stay as they are, and the old file is kept as "
      "settings.json.tavlo-backup.",
      frame.body));
  // Connected before the reload because a home folder without candidates makes reload() emit
  // changed() before it returns. The render() in between draws the pane in its empty state until
  // statuses arrive.
  connect(hooks_, &ClaudeHooks::changed, this, [this] { render(); });
  render();
  hooks_->reload();
}

// Throws the old rows away and builds new ones, so a pointer to a row or button must not be kept
// across a change. The sheet is not rebuilt here; followPreview() opens or closes it afterwards.
void ClaudePane::render() {
  Sections::clear(listColumn_);
  std::vector<QWidget*> rows;
  if (hooks_->folders().empty()) {
    auto* none =
        TextStyle::plainLabel("Claude Code isn't set up on this Mac (no ~/.claude folder).", true);
    none->setObjectName("claudeEmpty");
    TextStyle::secondary(none);
    rows.push_back(none);
  }
  for (const auto& folder : hooks_->folders()) rows.push_back(folderRow(folder));
  if (const auto& error = hooks_->error()) {
    auto* label = IconLabel::warning(*error);
    label->setObjectName("claudeError");
    rows.push_back(label);
  }
  listColumn_->addWidget(Sections::group("", rows, list_, 0));
  followPreview();
}

QWidget* ClaudePane::folderRow(const ClaudeHooks::Folder& folder) {
  auto texts = ClaudeHooks::row(folder, hooks_->home());
  auto* row = new QWidget;
  row->setObjectName(qs("claudeRow-" + folder.folder()));
  // Disabling the row disables its buttons too, so no second change can be clicked while one is
  // under way.
  row->setEnabled(!hooks_->busy());
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(10);
  auto* icon = new QLabel(row);
  icon->setPixmap(Symbols::image(texts.symbol, Colors::system(texts.tint), 20));
  line->addWidget(icon);
  auto* words = new QVBoxLayout;
  words->setSpacing(2);
  auto* path = TextStyle::plainLabel(texts.path, false, row);
  path->setFont(QFont("monospace"));
  words->addWidget(path);
  auto* status = TextStyle::plainLabel(texts.status, false, row);
  TextStyle::subheadline(status);
  TextStyle::secondary(status);
  words->addWidget(status);
  line->addLayout(words, 1);
  for (const auto& title : texts.buttons) {
    auto* button = new QPushButton(qs(title), row);
    // The handler captures copies and runs in the model's context, using neither the row nor the
    // pane. That matters because change() emits changed() while the click is still being handled,
    // and this redraws the list the button sits in.
    connect(button, &QPushButton::clicked, hooks_, [hooks = hooks_, title, folder] {
      if (title == "Disconnect") {
        hooks->change("remove", folder);
      } else if (title == "Update") {
        hooks->change("install", folder);
      } else {
        // Reached for "Connect…". A first install is previewed and confirmed in the sheet, while
        // "Update" and "Disconnect" act at once.
        hooks->showPreview(folder);
      }
    });
    line->addWidget(button);
  }
  return row;
}

// Brings the sheet in line with the model. Closing comes before opening, and a sheet that is
// already up is left in place, so redraws don't make it flicker or stack.
void ClaudePane::followPreview() {
  if (!hooks_->preview() && sheet_) {
    sheet_->hide();
    // Taking the sheet off the window at once means a search of the window no longer finds it.
    // Deletion waits for the event loop, since this can run inside a click on one of the sheet's
    // own buttons.
    sheet_->setParent(nullptr);
    sheet_->deleteLater();
    sheet_ = nullptr;
  }
  if (hooks_->preview() && !sheet_) openSheet(*hooks_->preview());
  if (sheet_) {
    if (auto* add = sheet_->findChild<QPushButton*>("addHooks")) add->setEnabled(!hooks_->busy());
  }
}

void ClaudePane::openSheet(const ClaudeHooks::Preview& preview) {
  // The sheet belongs to the window, as a sheet does, not to the pane drawn inside it.
  auto* sheet = new QDialog(window());
  sheet_ = sheet;
  // Covers the window deleting the sheet first. The comparison keeps the late deletion of an old
  // sheet from clearing the pointer to a newer one.
  connect(sheet, &QObject::destroyed, this, [this, sheet] {
    if (sheet_ == sheet) sheet_ = nullptr;
  });
  sheet->setObjectName("claudeSheet");
  sheet->setFixedWidth(520);
  auto* body = new QVBoxLayout(sheet);
  body->setContentsMargins(20, 20, 20, 20);
  body->setSpacing(14);
  body->addWidget(Sections::text("Add Tavlo to Claude Code?", 15, true, sheet));
  auto* where = TextStyle::plainLabel(
      "These hooks go into " + tildeHome(preview.folder.file, hooks_->home()) + ":", true, sheet);
  TextStyle::secondary(where);
  body->addWidget(where);
  auto* adds = new QPlainTextEdit(qs(preview.adds), sheet);
  adds->setReadOnly(true);
  adds->setFixedHeight(220);
  adds->setFont(QFont("monospace"));
  body->addWidget(adds);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton("Cancel", sheet);
  auto* add = new QPushButton("Add Hooks", sheet);
  add->setObjectName("addHooks");
  add->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(add);
  body->addLayout(buttons);
  auto* hooks = hooks_;
  connect(cancel, &QPushButton::clicked, hooks, [hooks] { hooks->dismissPreview(); });
  // Escape and closing the dialog end up here, while the Cancel button calls the model directly.
  // The check avoids a second dismissal, and another redraw, when the preview is already gone.
  connect(sheet, &QDialog::rejected, hooks, [hooks] {
    if (hooks->preview()) hooks->dismissPreview();
  });
  // `folder` is a copy because `preview` refers to the model's own preview, which change() clears
  // before it reads the folder.
  connect(add, &QPushButton::clicked, hooks,
          [hooks, folder = preview.folder] { hooks->change("install", folder); });
  // Window-modal and returns at once, so the event loop keeps delivering the model's replies while
  // the sheet is up.
  sheet->open();
}

}  // namespace tavlo
