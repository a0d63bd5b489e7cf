/*
 * Checks the terminal pane at three levels: the model's labels, footers and path shortening as
 * plain functions, the pane inside a real settings window, and the real folder dialog driven by
 * synthetic mouse events. The window tests write the defaults first, then call open(), and find
 * widgets by object name. They check what was stored through the same defaults object, so each
 * click is followed through to its saved value.
 */
#include "Mac/UI/Settings/TerminalPane.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

#include "Mac/Core/HomePath.h"
#include "Mac/UI/Settings/IntegrationPanes.h"
#include "Mac/UI/Settings/testing/SettingsWindowTesting.h"
#include "Mac/UI/testing/Screenshot.h"
#include "platform/defaults/defaults.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using testing::SettingsWindowTest;

TEST(TerminalPaneModel, OptionsFootersAndHomeShortening) {
  using Backend = TerminalBackend;
  // Keeps just the labels, in picker order. The first flag of Installed stands for Vaz and the
  // second for tmux, as the expectations below show: {false, true} gives "Automatic (tmux)".
  auto labels = [](TerminalPaneModel::Installed installed) {
    std::vector<std::string> out;
    for (const auto& [backend, label] : TerminalPaneModel::options(installed)) out.push_back(label);
    return out;
  };
  EXPECT_EQ(labels({false, false}),
            (std::vector<std::string>{"Automatic (plain shells)", "Vaz (not installed)",
                                      "tmux (not installed)", "Plain shells"}));
  EXPECT_EQ(labels({false, true})[0], "Automatic (tmux)");
  EXPECT_EQ(labels({true, true}),
            (std::vector<std::string>{"Automatic (Vaz)", "Vaz", "tmux", "Plain shells"}));
  EXPECT_EQ(TerminalPaneModel::footer(Backend::shell),
            "Each tab on your iPhone is a login shell run by Tavlo. It keeps running while Tavlo "
            "is open.");
  EXPECT_NE(TerminalPaneModel::footer(Backend::vaz), TerminalPaneModel::footer(Backend::tmux));

  struct Case {
    const char* path;
    const char* home;
    const char* shown;
  };
  // The cases cover a home with a trailing slash, a longer user name that merely starts like the
  // home, a second occurrence of the home later in the path, a home that isn't at the start, and a
  // home of "/", which shortens nothing.
  for (const auto& [path, home, shown] : {
           Case{"/Users/user/Code", "/Users/user", "~/Code"},
           Case{"/Users/user", "/Users/user/", "~"},
           Case{"/Users/username/Code", "/Users/user", "/Users/username/Code"},
           Case{"/Users/user/x/Users/user/y", "/Users/user", "~/x/Users/user/y"},
           Case{"/srv/Users/user", "/Users/user", "/srv/Users/user"},
           Case{"/Code", "/", "/Code"},
       }) {
    EXPECT_EQ(tildeHome(path, home), shown) << path;
  }
}

TEST_F(SettingsWindowTest, TerminalPaneStoresTheBackendAndTheProjectFolders) {
  auto& defaults = platform::Defaults::standard();
  ASSERT_TRUE(defaults.set("settingsPane", platform::Plist::string("terminal")));
  // The capital letter matters: this text matches no backend, so the picker falls back to its
  // first row.
  ASSERT_TRUE(defaults.set("terminal.backend", platform::Plist::string("Vaz")));
  // Both folders are listed below although no project folders have been stored yet.
  std::filesystem::create_directories(home_.path() + "/Code");
  std::filesystem::create_directories(home_.path() + "/src");
  open();
  window_->show();
  auto* picker = child<QComboBox>("backend");
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->currentText(), "Automatic (plain shells)") << "a stored value of no backend";
  EXPECT_EQ(defaults.stringValue("terminal.backend"), "Vaz")
      << "nothing is written back until the user chooses";
  EXPECT_TRUE(child(("folder-" + home_.path() + "/Code").c_str()));
  EXPECT_TRUE(child(("folder-" + home_.path() + "/src").c_str()));
  EXPECT_FALSE(defaults.object("terminal.projectFolders")) << "opening stores nothing";
  testing::saveScreenshot(*window_, "settings-terminal");

  // The choice is stored; the footer names the backend that will actually run, by the same
  // answer about what is installed as the picker's labels: without tmux, the plain shell.
  EXPECT_EQ(child<QLabel>("terminalFooter")->text().toStdString(),
            TerminalPaneModel::footer(TerminalBackend::shell));
  // Row 2 is tmux, in the order Automatic, Vaz, tmux, plain shells. The fixture reports tmux as
  // not installed, so the stored value changes while the footer stays that of the plain shell.
  picker->setCurrentIndex(2);
  EXPECT_EQ(defaults.stringValue("terminal.backend"), "tmux");
  EXPECT_EQ(child<QLabel>("terminalFooter")->text().toStdString(),
            TerminalPaneModel::footer(TerminalBackend::shell));

  // Cancelling the folder dialog stores nothing; a folder listed already is stored all the same.
  child<QPushButton>("addFolder")->click();
  // chosen_ is still empty here, which the pane takes as a cancelled dialog.
  EXPECT_FALSE(defaults.object("terminal.projectFolders"));
  // One path is already listed and another is given twice. Three picks on top of the two listed
  // folders therefore end as three entries, with the new one last.
  chosen_ = std::vector<std::string>{home_.path() + "/Code", "/srv/work", "/srv/work"};
  child<QPushButton>("addFolder")->click();
  EXPECT_EQ(defaults.stringArray("terminal.projectFolders"),
            (std::vector<std::string>{home_.path() + "/Code", home_.path() + "/src", "/srv/work"}));

  // Removing every folder stores an empty list, and the defaults never come back.
  for (const auto& path :
       {home_.path() + "/Code", home_.path() + "/src", std::string("/srv/work")}) {
    // Each removal rebuilds the rows, so the row is looked up afresh on every turn instead of
    // being kept from before the loop.
    auto* row = child(("folder-" + path).c_str());
    ASSERT_TRUE(row) << path;
    row->findChild<QToolButton*>()->click();
  }
  EXPECT_EQ(defaults.stringArray("terminal.projectFolders"), std::vector<std::string>{});
  // Leaving the pane and coming back shows that a stored empty list is told apart from no stored
  // list, which would bring the two folders back.
  choose("General");
  choose("Terminal");
  EXPECT_FALSE(child(("folder-" + home_.path() + "/Code").c_str()));

  // Opened again with tmux installed, the stored choice runs tmux.
  installed_.tmux = true;
  // The old window goes first because open() replaces the model and the other objects that the
  // window was built on.
  window_.reset();
  open();
  EXPECT_EQ(child<QLabel>("terminalFooter")->text().toStdString(),
            TerminalPaneModel::footer(TerminalBackend::tmux));
}

// The real folder dialog takes several folders in one go: a click on one and a Ctrl-click on
// another add both, in the order shown.
TEST_F(SettingsWindowTest, TheFolderDialogAddsSeveralFoldersAtOnce) {
  auto& defaults = platform::Defaults::standard();
  ASSERT_TRUE(defaults.set("settingsPane", platform::Plist::string("terminal")));
  for (const char* name : {"Alpha", "Beta", "Gamma"})
    std::filesystem::create_directories(home_.path() + "/" + name);
  // Has to be set before open(), which decides there whether to put in the canned folder answer.
  realFolderDialog_ = true;
  open();
  window_->show();

  // Item views take mouse input on their viewport, and visualRect() is in viewport coordinates, so
  // the events are sent there. The release event reports no button as held.
  auto click = [](QAbstractItemView* view, const QModelIndex& index, Qt::KeyboardModifiers keys) {
    QPoint at = view->visualRect(index).center();
    QPoint global = view->viewport()->mapToGlobal(at);
    for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      QMouseEvent event(type, at, global, Qt::LeftButton,
                        type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, keys);
      QApplication::sendEvent(view->viewport(), &event);
    }
  };
  bool picked = false;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The click on "addFolder" below doesn't return while the modal dialog is open, so the dialog is
  // driven from this timer, which fires inside the dialog's own event loop.
  QTimer watch;
  watch.setInterval(10);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    // Past the deadline the dialog is rejected, so the test fails at the check of `picked` instead
    // of hanging.
    if (std::chrono::steady_clock::now() > deadline) {
      watch.stop();
      dialog->reject();
      return;
    }
    // The dialog has a detail tree and a plain list, and which one is visible depends on its view
    // mode.
    QAbstractItemView* view = dialog->findChild<QTreeView*>("treeView");
    if (!view || !view->isVisible()) view = dialog->findChild<QListView*>("listView");
    if (!view || !view->isVisible()) return;
    QModelIndex alpha, beta;
    for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
      auto index = view->model()->index(row, 0, view->rootIndex());
      if (index.data().toString() == "Alpha") alpha = index;
      if (index.data().toString() == "Beta") beta = index;
    }
    // The dialog fills its listing asynchronously. Until both folders are present and the second
    // has been laid out, this tick does nothing and the next one looks again.
    if (!alpha.isValid() || !beta.isValid() || view->visualRect(beta).isEmpty()) return;
    // Stopped before the clicks so that no later tick can select or accept a second time.
    watch.stop();
    click(view, alpha, Qt::NoModifier);
    click(view, beta, Qt::ControlModifier);
    picked = true;
    // QFileDialog makes accept() protected. The call through QDialog is allowed and, being
    // virtual, still runs the file dialog's version.
    static_cast<QDialog*>(dialog)->accept();
  });
  watch.start();
  child<QPushButton>("addFolder")->click();
  ASSERT_TRUE(picked) << "the folder dialog never listed the home folder";
  auto stored = defaults.stringArray("terminal.projectFolders");
  // Gamma was there but not selected, so it must not appear. The home has no Code or src folder
  // here, and the list holds just the two picks.
  EXPECT_EQ(stored, (std::vector<std::string>{home_.path() + "/Alpha", home_.path() + "/Beta"}));
  EXPECT_TRUE(child(("folder-" + home_.path() + "/Beta").c_str()));
}

}  // namespace
}  // namespace tavlo
