/*
 * Builds the widgets of one permission row once, and from then on only changes their visibility
 * and text. Changes go through render(), which derives a fresh PermissionRowState from the model,
 * the shared asked set and the system version, and copies it onto the widgets. It runs at the end
 * of construction, on a press of the main button and on four change signals of the model. The
 * model and the asked set are held by reference, so both must outlive the row.
 */
#include "Mac/UI/Common/PermissionRow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Mac/Model/PermissionsModel.h"
#include "Mac/UI/Common/Colors.h"
#include "Mac/UI/Common/Controls.h"

namespace tavlo {

PermissionRow::PermissionRow(PermissionsModel& model, Permission permission,
                             std::set<Permission>& asked, std::optional<SystemVersion> system,
                             QWidget* parent)
    : QWidget(parent), model_(model), permission_(permission), asked_(asked), system_(system) {
  const auto& info = permissionInfo(permission);
  setAccessibleName(QString::fromUtf8(info.title.data(), int(info.title.size())));

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  // Top alignment keeps the tile beside the title when the hint makes the row taller.
  row->addWidget(new IconTile(std::string(info.symbol), Colors::system(info.tint), 28, this), 0,
                 Qt::AlignTop);

  auto* column = new QVBoxLayout;
  column->setSpacing(6);
  row->addLayout(column, 1);

  auto* firstBlock = new QHBoxLayout;
  column->addLayout(firstBlock);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* titleLine = new QHBoxLayout;
  titleLine->setSpacing(6);
  auto* title = TextStyle::plainLabel(std::string(info.title), false, this);
  TextStyle::medium(title);
  titleLine->addWidget(title);
  if (info.isOptional) titleLine->addWidget(new OptionalBadge(this));
  titleLine->addStretch(1);
  texts->addLayout(titleLine);
  auto* description = TextStyle::plainLabel(std::string(info.description), true, this);
  TextStyle::subheadline(description);
  TextStyle::secondary(description);
  texts->addWidget(description);
  firstBlock->addLayout(texts, 1);

  // These three share the place at the right edge; render() shows the one that fits the state.
  allowed_ = IconLabel::allowed(this);
  notAvailable_ = TextStyle::plainLabel("Not available", false, this);
  TextStyle::secondary(notAvailable_);
  button_ = new QPushButton(this);
  firstBlock->addWidget(allowed_, 0, Qt::AlignVCenter);
  firstBlock->addWidget(notAvailable_, 0, Qt::AlignVCenter);
  firstBlock->addWidget(button_, 0, Qt::AlignVCenter);
  connect(button_, &QPushButton::clicked, this, [this] {
    // The set sends no signal, so the row redraws itself here. The insert has to come first:
    // render() reads the set to turn the button into "Open Settings…" and to open the hint.
    asked_.insert(permission_);
    render();
    model_.request(permission_);
  });

  hintBox_ = new Card(8, 50, this);
  auto* hintColumn = new QVBoxLayout(hintBox_);
  hintColumn->setContentsMargins(10, 10, 10, 10);
  hintColumn->setSpacing(8);
  hint_ = new QLabel(hintBox_);
  hint_->setWordWrap(true);
  TextStyle::subheadline(hint_);
  hintColumn->addWidget(hint_);
  // A child of the hint box, so it can be seen only while the box is.
  relaunchLine_ = new QWidget(hintBox_);
  auto* relaunch = new QHBoxLayout(relaunchLine_);
  relaunch->setContentsMargins(0, 0, 0, 0);
  relaunch->setSpacing(8);
  auto* reopen = new QPushButton("Quit & Reopen Tavlo", relaunchLine_);
  TextStyle::subheadline(reopen);
  connect(reopen, &QPushButton::clicked, this, [this] { model_.relaunch(); });
  relaunch->addWidget(reopen);
  auto* caption = TextStyle::plainLabel("if it's already on", false, relaunchLine_);
  TextStyle::subheadline(caption);
  TextStyle::secondary(caption);
  relaunch->addWidget(caption);
  relaunch->addStretch(1);
  hintColumn->addWidget(relaunchLine_);
  column->addWidget(hintBox_);

  // A signal about another permission redraws this row too, which does no harm: render() asks the
  // model only about its own.
  for (auto changed :
       {&PermissionsModel::screenRecordingChanged, &PermissionsModel::accessibilityChanged,
        &PermissionsModel::fullDiskAccessChanged, &PermissionsModel::automationChanged}) {
    connect(&model_, changed, this, [this] { render(); });
  }
  // Has to stay after the widgets are made, since render() uses them all.
  render();
}

void PermissionRow::render() {
  state_ = PermissionRowState::make(permission_, model_.allowed(permission_), asked_, system_,
                                    model_.unavailable(permission_));
  using Control = PermissionRowState::Control;
  bool unavailable = state_.control == Control::unavailable;
  allowed_->setVisible(state_.control == Control::allowed);
  notAvailable_->setVisible(unavailable);
  // An empty title means there is nothing to press, which is so for a granted and for an
  // unavailable permission.
  button_->setVisible(!state_.buttonTitle.empty());
  button_->setText(QString::fromStdString(state_.buttonTitle));
  // The box serves both the hint and the reason. showsHint is false for an unavailable permission,
  // so that case is added here.
  hintBox_->setVisible(state_.showsHint || unavailable);
  // The reason may name outside things (a display's name): never read as markup.
  hint_->setTextFormat(unavailable ? Qt::PlainText : Qt::MarkdownText);
  hint_->setText(QString::fromStdString(unavailable ? state_.unavailableReason : state_.hint));
  relaunchLine_->setVisible(state_.showsRelaunch);
}

}  // namespace tavlo
