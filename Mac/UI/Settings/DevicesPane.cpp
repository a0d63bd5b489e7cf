/*
 * Builds the Devices pane once, top to bottom, from what the model holds at that moment: header,
 * device list, explanation, pairing row. Nothing here listens for later changes, so texts and
 * enabled states stay as drawn until a new pane is made. Actions on a device are left to its row,
 * which gets the model and the way to ask; pairing only passes a window name to the callback.
 */
#include "Mac/UI/Settings/DevicesPane.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "Mac/Model/AppModel.h"
#include "Mac/UI/Common/Colors.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Common/Sections.h"
#include "Mac/UI/Settings/DeviceRow.h"
#include "Mac/UI/Settings/FormRows.h"
#include "Mac/UI/Settings/PaneHeader.h"
#include "Mac/UI/Settings/SettingsPanes.h"

namespace tavlo {

DevicesPane::DevicesPane(AppModel& model, Confirm confirm,
                         std::function<void(const std::string& id)> openWindow, QWidget* parent)
    : QWidget(parent), model_(model), openWindow_(std::move(openWindow)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);
  column->addWidget(PaneHeader::make(
      "Devices", "The iPhones and iPads that can view and control this Mac, and what each may do.",
      "Paired devices", new IconTile("iphone", Colors::system("blue"), 54), this));
  column->addWidget(deviceList(confirm));
  column->addWidget(
      FormRows::footer("Each device pairs with its own key. Terminal & Files is off until you "
                       "turn it on for a device; revoking one makes it pair again.",
                       this));
  column->addWidget(pairing());
  // Takes up the spare height, so the sections stay together at the top.
  column->addStretch(1);
}

QWidget* DevicesPane::deviceList(const Confirm& confirm) {
  const auto& devices = model_.devices();
  std::vector<QWidget*> rows;
  if (devices.list().empty()) {
    // An empty list may only mean that the server is down, so the text depends on whether it runs.
    auto* none =
        TextStyle::plainLabel(SettingsPanes::noDevicesText(model_.server().running()), true, this);
    none->setObjectName("noDevices");
    TextStyle::secondary(none);
    rows.push_back(none);
  }
  for (const auto& device : devices.list()) {
    DeviceRow::Options options;
    // Only the way to ask is set; layout and clock keep the row's defaults, full size and the
    // system clock.
    options.confirm = confirm;
    rows.push_back(new DeviceRow(model_.devices(), device, options, this));
  }
  // Added after the rows and independent of them, so an error can also stand under the no-devices
  // text.
  if (const auto& error = devices.error()) {
    auto* label = IconLabel::warning(*error, this);
    label->setObjectName("deviceError");
    rows.push_back(label);
  }
  return Sections::group("", rows, this, 0);
}

QWidget* DevicesPane::pairing() {
  // Has no parent yet; FormRows::row takes it over below.
  auto* pair = new QPushButton("Pair…");
  pair->setObjectName("pair");
  pair->setEnabled(model_.server().running());
  connect(pair, &QPushButton::clicked, this, [this] {
    // The callback may be empty, and calling an empty std::function throws.
    if (openWindow_) openWindow_("pair");
  });
  return Sections::group(
      "",
      {FormRows::row("Pair an iPhone or iPad", "Shows a code to scan with Tavlo on the device.",
                     pair, this)},
      this, 0);
}

}  // namespace tavlo
