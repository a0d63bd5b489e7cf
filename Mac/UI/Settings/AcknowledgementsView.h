#pragma once

#include <cstddef>
#include <vector>

#include <QWidget>

#include "Mac/Acknowledgements/Acknowledgements.h"

class QLabel;
class QListWidget;
class QStackedWidget;

namespace tavlo {

// The software the app acknowledges: a list titled "Acknowledgements", one row per entry with its
// name and, under it, its licence; choosing a row opens that entry's licence screen (a link to its
// web address and the reflowed licence text, titled with its name), from which "Acknowledgements"
// goes back. GUI thread.
class AcknowledgementsView : public QWidget {
 public:
  explicit AcknowledgementsView(std::vector<Acknowledgement> entries = Acknowledgement::all(),
                                QWidget* parent = nullptr);

  // The title of the screen shown: "Acknowledgements", or the open entry's name.
  QString title() const;
  int rows() const;
  // Opens the licence screen of entry `index`; does nothing for an index out of the list.
  void open(size_t index);
  // Back to the list.
  void back();

  // What the licence screen shows now: the link's label (empty when there is no link) and the
  // text.
  QString linkText() const;
  QString licenceText() const;

 private:
  std::vector<Acknowledgement> entries_;
  QStackedWidget* pages_;
  QListWidget* list_;
  QLabel* title_;
  QLabel* link_;
  QLabel* text_;
};

}  // namespace tavlo
