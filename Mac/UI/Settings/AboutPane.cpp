/*
 * Builds the pane as two sibling widgets in one layout, the form and the acknowledgements, of
 * which one is shown at a time. The form's update rows read their first state from the updater,
 * send clicks to it and follow its change signals, so the updater holds the settings and the
 * switches only mirror them.
 */
#include "Mac/UI/Settings/AboutPane.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Mac/Core/AppBundle.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Common/MenuBarImages.h"
#include "Mac/UI/Common/Sections.h"
#include "Mac/UI/Settings/AcknowledgementsView.h"
#include "Mac/UI/Settings/FormRows.h"
#include "Mac/UI/Settings/IntegrationPanes.h"
#include "Mac/UI/Settings/PaneHeader.h"
#include "Mac/Updates/Updates.h"

namespace tavlo {

AboutPane::AboutPane(Updates& updates, QWidget* parent) : QWidget(parent), updates_(updates) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  auto* icon = new QLabel;
  icon->setPixmap(MenuBarImages::appIcon(64));
  // Without a bundle there is no Info.plist to read; version() then gets nullopt and answers with
  // dashes for both numbers.
  auto bundle = AppBundle::path();
  auto frame = PaneFrame::make(
      "Tavlo for Mac",
      AboutPaneModel::subtitle(AboutPaneModel::version(
          bundle ? std::optional<std::string>(*bundle + "/Contents/Info.plist") : std::nullopt)),
      icon);
  QWidget* form = frame.pane;
  frame.bodyColumn->addWidget(updateRows(frame.body));
  frame.bodyColumn->addWidget(links(frame.body));
  auto* open = new QPushButton("Acknowledgements");
  open->setObjectName("acknowledgements");
  frame.bodyColumn->addWidget(Sections::group("", {open}, frame.body, 0));
  stack->addWidget(form);

  // The list is built up front but starts hidden. A hidden widget takes no room in the layout, so
  // swapping hide() and show() lets one view take the other's place.
  auto* list = acknowledgements(form);
  list->hide();
  stack->addWidget(list);
  connect(open, &QPushButton::clicked, this, [form, list] {
    form->hide();
    list->show();
  });
}

QWidget* AboutPane::updateRows(QWidget* body) {
  Updates& updates = updates_;
  auto* check = new QPushButton("Check Now\u2026");
  check->setObjectName("checkNow");
  check->setEnabled(updates.canCheck());
  // The button is the connection's context, so the slot goes away with it. The state is read again
  // from the updater when the signal arrives.
  connect(&updates, &Updates::canCheckChanged, check,
          [check, &updates] { check->setEnabled(updates.canCheck()); });
  connect(check, &QPushButton::clicked, this, [this, &updates] {
    window()->activateWindow();
    updates.checkNow();
  });
  auto* automaticInstalls =
      FormRows::toggle("automaticInstalls", updates.installsAutomatically(),
                       [&updates](bool on) { updates.setInstallsAutomatically(on); });
  // Automatic installs depend on automatic checks, so this switch can be used only while checks
  // are on.
  automaticInstalls->setEnabled(updates.automatic());
  auto* automaticChecks = FormRows::toggle("automaticChecks", updates.automatic(),
                                           [&updates](bool on) { updates.setAutomatic(on); });
  // Both signals run the same update because the install switch depends on two values:
  // installsAutomatically() sets its position and automatic() whether it is enabled. With installs
  // on and checks off it stays on but greyed out.
  auto follow = [&updates, automaticChecks, automaticInstalls] {
    automaticChecks->setChecked(updates.automatic());
    automaticInstalls->setChecked(updates.installsAutomatically());
    automaticInstalls->setEnabled(updates.automatic());
  };
  connect(&updates, &Updates::automaticChanged, automaticChecks, follow);
  connect(&updates, &Updates::installsAutomaticallyChanged, automaticInstalls, follow);
  return Sections::group(
      "",
      {FormRows::row("Updates", "", check, body),
       FormRows::row("Check for updates automatically", "", automaticChecks, body),
       FormRows::row("Install updates automatically",
                     "When no iPhone has used Tavlo for a couple of minutes.", automaticInstalls,
                     body)},
      body, 0);
}

QWidget* AboutPane::links(QWidget* body) {
  // The text and address go into the markup unescaped, so callers must pass strings without
  // characters that HTML treats specially, as fixed labels and addresses can be.
  auto link = [body](const char* text, const char* url) {
    auto* label = new QLabel(
        QString::fromStdString(std::string("<a href=\"") + url + "\">" + text + "</a>"), body);
    label->setTextFormat(Qt::RichText);
    label->setOpenExternalLinks(true);
    return static_cast<QWidget*>(label);
  };
  return Sections::group(
      "",
      {link("Setup Guide", AboutPaneModel::kSetupGuide), link("Support", AboutPaneModel::kSupport),
       link("Privacy Policy", AboutPaneModel::kPrivacy),
       link("tavlo.app", AboutPaneModel::kWebSite)},
      body, 0);
}

// The list is a child of the pane and starts out visible; the caller hides it and adds it to the
// layout. Its back button undoes the swap made by the form's acknowledgements button.
QWidget* AboutPane::acknowledgements(QWidget* form) {
  auto* list = new QWidget(this);
  auto* listColumn = new QVBoxLayout(list);
  listColumn->setContentsMargins(0, 0, 0, 0);
  auto* back = new QPushButton("\u2039 About", list);
  back->setObjectName("aboutBack");
  back->setFlat(true);
  listColumn->addWidget(back, 0, Qt::AlignLeft);
  // The stretch of 1 gives the view the spare height, while the back button keeps its own.
  listColumn->addWidget(new AcknowledgementsView(Acknowledgement::all(), list), 1);
  connect(back, &QPushButton::clicked, this, [form, list] {
    list->hide();
    form->show();
  });
  return list;
}

}  // namespace tavlo
