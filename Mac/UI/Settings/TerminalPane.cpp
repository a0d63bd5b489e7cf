/*
 * Builds the pane once in the constructor: a backend picker with its footer, then a folder list
 * that is rebuilt after each change. The picker stores a choice as soon as its index changes and
 * rewrites the footer for the backend that would run. The folder list is drawn from folders_,
 * which is read from projectFolders() at construction. Add and remove clicks change folders_
 * through TerminalPaneModel and then call fillFolders(), so the rows follow the vector.
 */
#include "Mac/UI/Settings/TerminalPane.h"

#include <QComboBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "Mac/Core/HomePath.h"
#include "Mac/Core/ProjectFolders.h"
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

TerminalPane::TerminalPane(const TerminalPaneModel::Installed& installed,
                           ChooseFolders chooseFolders, QWidget* parent)
    : QWidget(parent), chooseFolders_(std::move(chooseFolders)), folders_(projectFolders()) {
  auto frame = PaneFrame::in(this, "Terminal",
                             "How the terminals you open from your iPhone run on this Mac.",
                             "apple.terminal.fill", "darkGray");
  backendPicker(frame.body, frame.bodyColumn, installed);
  list_ = new QWidget(frame.body);
  listColumn_ = new QVBoxLayout(list_);
  listColumn_->setContentsMargins(0, 0, 0, 0);
  fillFolders();
  frame.bodyColumn->addWidget(list_);
  frame.bodyColumn->addWidget(FormRows::footer(
      "\"New Tab in Project\" on your iPhone lists the folders inside these, most recently "
      "changed first.",
      frame.body));
}

void TerminalPane::backendPicker(QWidget* body, QVBoxLayout* bodyColumn,
                                 const TerminalPaneModel::Installed& installed) {
  auto* picker = new QComboBox;
  picker->setObjectName("backend");
  for (const auto& [backend, label] : TerminalPaneModel::options(installed)) {
    picker->addItem(qs(label), int(backend));
  }
  // The backend's integer value doubles as the row index, here and in the cast inside the handler
  // below, so the options must stay in the order of the enum's values. Selecting the row before
  // connecting the signal keeps the mere opening of the pane from storing a choice.
  picker->setCurrentIndex(int(BackendChoice::chosen()));
  auto* backendFooter = FormRows::footer(TerminalPaneModel::footer(BackendChoice::effectiveFor(
                                             BackendChoice::chosen(), installed.asked())),
                                         body);
  backendFooter->setObjectName("terminalFooter");
  // The answer about what is installed is copied into the handler, because the constructor's
  // `installed` reference may be gone by the time the user picks another row.
  connect(picker, &QComboBox::currentIndexChanged, backendFooter,
          [backendFooter, asked = installed.asked()](int index) {
            auto backend = TerminalBackend(index);
            TerminalPaneModel::store(backend);
            backendFooter->setText(
                qs(TerminalPaneModel::footer(BackendChoice::effectiveFor(backend, asked))));
          });
  bodyColumn->addWidget(
      Sections::group("", {FormRows::row("Terminals open in", "", picker, body)}, body, 0));
  bodyColumn->addWidget(backendFooter);
}

void TerminalPane::fillFolders() {
  Sections::clear(listColumn_);
  std::vector<QWidget*> rows;
  std::string home = QDir::homePath().toStdString();
  for (const auto& path : folders_) rows.push_back(folderRow(path, home));
  auto* add = new QPushButton("Add Folder\u2026");
  add->setObjectName("addFolder");
  // A cancelled dialog returns before anything is stored or redrawn.
  connect(add, &QPushButton::clicked, this, [this] {
    auto chosen = chooseFolders_();
    if (!chosen) return;
    TerminalPaneModel::add(folders_, *chosen);
    fillFolders();
  });
  rows.push_back(add);
  listColumn_->addWidget(Sections::group("Project folders", rows, list_, 0));
}

QWidget* TerminalPane::folderRow(const std::string& path, const std::string& home) {
  auto* row = new QWidget;
  // The name carries the full path, while the label beside it shows the form shortened by
  // tildeHome().
  row->setObjectName(qs("folder-" + path));
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  auto* icon = new QLabel(row);
  icon->setPixmap(Symbols::image("folder", QColor(0x86, 0x86, 0x8b), 18));
  line->addWidget(icon);
  line->addWidget(TextStyle::plainLabel(tildeHome(path, home), false, row), 1);
  auto* remove = new QToolButton(row);
  remove->setIcon(QIcon(Symbols::image("minus.circle", QColor(0x86, 0x86, 0x8b), 18)));
  remove->setAutoRaise(true);
  remove->setToolTip("Remove");
  remove->setAccessibleName("Remove");
  // The path is captured as a copy: the parameter refers to an element of folders_, which this
  // handler changes.
  connect(remove, &QToolButton::clicked, this, [this, path] {
    TerminalPaneModel::remove(folders_, path);
    fillFolders();
  });
  line->addWidget(remove);
  return row;
}

}  // namespace tavlo
