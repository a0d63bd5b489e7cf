#pragma once

#include <QWidget>

namespace tavlo {

class Updates;

// The About pane: the app's version, its update controls and links, and the acknowledgements,
// which open inside the pane in place of the form. GUI thread.
//
// Object names: "checkNow", "automaticChecks", "automaticInstalls", "acknowledgements",
// "aboutBack".
class AboutPane : public QWidget {
 public:
  explicit AboutPane(Updates& updates, QWidget* parent = nullptr);

 private:
  QWidget* updateRows(QWidget* body);
  QWidget* links(QWidget* body);
  // The acknowledgements with their way back to `form`.
  QWidget* acknowledgements(QWidget* form);

  Updates& updates_;
};

}  // namespace tavlo
