#pragma once

#include <string>

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QWidget>

// The small controls the app's windows and menu share: icon tiles, cards, switches and the
// labels of a granted permission, an optional one and a warning.
namespace tavlo {

// Text styles of the views: the secondary and tertiary greys, the medium weight, and the smaller
// fonts (subheadline, caption).
class TextStyle {
 public:
  static void secondary(QWidget* widget);
  static void tertiary(QWidget* widget);
  static void medium(QWidget* widget);
  static void subheadline(QWidget* widget);
  static void headline(QWidget* widget);
  // A label for outside text or our own: never read as rich text, wrapped when `wraps`.
  static QLabel* plainLabel(const std::string& text, bool wraps = false, QWidget* parent = nullptr);
};

// A rounded tile filled with a gradient of `tint`, with a symbol in white centred on it;
// exactly `size` points square.
class IconTile : public QWidget {
 public:
  IconTile(std::string symbol, QColor tint, int size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::string symbol_;
  QColor tint_;
  int size_;
};

// A symbol image in a colour, `width` points wide.
class SymbolLabel : public QLabel {
 public:
  SymbolLabel(const std::string& symbol, const QColor& colour, int size, int width,
              QWidget* parent = nullptr);
};

// The box that every card of the menu and the rows is drawn in: a faint fill with rounded
// corners. Its layout gives the inner margin.
class Card : public QFrame {
 public:
  explicit Card(int radius = 10, int opacityPercent = 45, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int radius_;
  int opacityPercent_;
};

// An on/off switch.
class ToggleSwitch : public QAbstractButton {
 public:
  explicit ToggleSwitch(bool small = false, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool small_;
};

// "Optional" on a capsule.
class OptionalBadge : public QLabel {
 public:
  explicit OptionalBadge(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A label whose icon shows in a colour of its own while its text keeps the surrounding colour:
// "Allowed" with a green check, or a warning with a yellow triangle.
class IconLabel : public QWidget {
 public:
  IconLabel(const std::string& symbol, const QColor& iconColour, const std::string& text,
            QWidget* parent = nullptr);
  // A warning: the triangle in `Colors::warning()`, the text wrapping.
  static IconLabel* warning(const std::string& text, QWidget* parent = nullptr);
  // A granted permission: "Allowed" in the secondary grey beside a green check.
  static IconLabel* allowed(QWidget* parent = nullptr);

  QLabel* text() const { return text_; }

 private:
  QLabel* text_;
};

}  // namespace tavlo
