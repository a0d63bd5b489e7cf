/*
 * Gives panes that edit the monitor settings draft their frame, their field builders and the rule
 * for redrawing. A user's input reaches the pane through the callback given to the builder; once
 * the draft is edited, its changed signal leads back to render(), except inside typed(), where
 * typing_ is up.
 */
#include "Mac/UI/Settings/MonitorDraftPane.h"

#include <QComboBox>
#include <QLineEdit>

#include "Mac/UI/Settings/MonitorSettingsDraft.h"
#include "Mac/UI/Settings/PaneHeader.h"

namespace tavlo {
namespace {

constexpr int kFieldWidth = 240;

}  // namespace

MonitorDraftPane::MonitorDraftPane(MonitorSettingsDraft& draft, const char* title,
                                   const char* subtitle, const char* symbol, const char* tint,
                                   QWidget* parent)
    : QWidget(parent), draft_(draft) {
  auto frame = PaneFrame::in(this, title, subtitle, symbol, tint);
  body_ = frame.body;
  bodyColumn_ = frame.bodyColumn;
}

void MonitorDraftPane::follow() {
  // The pane is shown: it starts from what the controller holds now.
  draft_.reload();
  // Connected after reload() so that a signal from it causes no extra drawing; render() below does
  // the one needed.
  connect(&draft_, &MonitorSettingsDraft::changed, this, [this] {
    if (!typing_) render();
  });
  render();
}

void MonitorDraftPane::typed(const std::function<void(MonitorSettings&)>& change) {
  // Holds off the redraw as long as the draft emits changed before edit() returns.
  typing_ = true;
  draft_.edit(change);
  typing_ = false;
}

QLineEdit* MonitorDraftPane::textField(const std::string& name, const std::string& text,
                                       const std::string& placeholder,
                                       std::function<void(const std::string&)> typed) {
  auto* edit = new QLineEdit(QString::fromStdString(text));
  edit->setObjectName(QString::fromStdString(name));
  edit->setPlaceholderText(QString::fromStdString(placeholder));
  edit->setMinimumWidth(kFieldWidth);
  // textEdited leaves out text set from code, so only the user's typing reaches the callback.
  QObject::connect(edit, &QLineEdit::textEdited, edit,
                   [typed = std::move(typed)](const QString& now) { typed(now.toStdString()); });
  return edit;
}

QComboBox* MonitorDraftPane::pickerOf(const std::string& name,
                                      const std::vector<std::string>& labels, int shown,
                                      std::function<void(std::size_t)> picked) {
  auto* box = new QComboBox;
  box->setObjectName(QString::fromStdString(name));
  box->setMinimumWidth(kFieldWidth);
  for (const auto& text : labels) box->addItem(QString::fromStdString(text));
  // Needed even for -1: adding the first item selects it, and -1 clears that again.
  box->setCurrentIndex(shown);
  // A QComboBox emits activated for the user's picks, not for setCurrentIndex().
  QObject::connect(box, &QComboBox::activated, box,
                   [count = labels.size(), picked = std::move(picked)](int index) {
                     if (index >= 0 && std::size_t(index) < count) picked(std::size_t(index));
                   });
  return box;
}

}  // namespace tavlo
