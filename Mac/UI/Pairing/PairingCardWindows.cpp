/*
 * Shows the pairing card as one parentless top-level widget per screen and keeps these in step
 * with the PairingCard model. The model's `shown` signal builds a new set of widgets, `hidden`
 * takes them down, and the paired and allowed signals repaint them. A widget keeps only a
 * reference to the model: painting reads it afresh, and a click goes back to it as allow() or
 * dismiss(). Painting and hit testing both use allowButton(), so the drawn button and the
 * clickable area stay the same.
 */
#include "Mac/UI/Pairing/PairingCardWindows.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include "Mac/Pairing/PairingCard.h"

namespace tavlo {
namespace {

constexpr int kWidth = 520;
constexpr int kHeight = 300;
constexpr double kCorner = 30;
constexpr int kButtonWidth = 160;
constexpr int kButtonHeight = 36;
constexpr int kButtonTop = 226;
// The bottom line sits this far above the card's lower edge.
constexpr int kBottomMargin = 14;
const QColor kGreen = QColor::fromRgbF(0.2f, 0.82f, 0.4f);

QColor white(double opacity) {
  return QColor(255, 255, 255, int(opacity * 255));
}

QFont cardFont(int pixels, bool bold, bool monospaced = false) {
  QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

// One line of text centred in the card's width from `top`, cut with an ellipsis when too wide;
// returns where the line ends.
int drawLine(QPainter& painter, const QString& text, const QFont& font, const QColor& color,
             int top, int height = 0) {
  QFontMetrics metrics(font);
  if (height == 0) height = metrics.height();
  painter.setFont(font);
  painter.setPen(color);
  // Cut at 520 - 2 * 30 = 460, so that long text stays clear of the rounded corners.
  QString shown = metrics.elidedText(text, Qt::ElideRight, kWidth - 2 * int(kCorner));
  painter.drawText(QRect(0, top, kWidth, height), Qt::AlignCenter, shown);
  return top + height;
}

// One screen's card.
class CardView : public QWidget {
 public:
  CardView(PairingCard& card, QScreen* screen);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  PairingCard& card_;
};

CardView::CardView(PairingCard& card, QScreen* screen)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus),
      card_(card) {
  // Outside the window manager: on every workspace, over full-screen windows, never focused.
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setWindowTitle("Tavlo pairing");
  setScreen(screen);
  QPoint centre = screen->geometry().center();
  // Screen geometry is in desktop coordinates, so this also lands on the right screen when that
  // screen does not start at 0, 0.
  setGeometry(centre.x() - kWidth / 2, centre.y() - kHeight / 2, kWidth, kHeight);
  setFixedSize(kWidth, kHeight);
}

void CardView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), kCorner, kCorner);
  painter.fillPath(shape, QColor::fromRgbF(0.06f, 0.06f, 0.06f, 0.96f));
  // The border lies inside the edge.
  painter.setPen(QPen(card_.paired() ? kGreen : white(0.25), 2));
  // The 2-wide pen is centred on its path: an inset of 1 and a radius of 29 put the stroke's outer
  // edge exactly on the card's edge.
  painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), kCorner - 1, kCorner - 1);

  int y = drawLine(painter, "Tavlo pairing", cardFont(19, false), white(0.65), 34);
  if (card_.paired()) {
    // Both branches use a height of 112, so the subtitle stays in place when the code gives way to
    // "Paired".
    y = drawLine(painter, "Paired", cardFont(72, true), kGreen, y + 14, 112);
  } else {
    y = drawLine(painter, QString::fromStdString(card_.bigLine()), cardFont(96, true, true),
                 Qt::white, y + 14, 112);
  }
  drawLine(painter, QString::fromStdString(card_.subtitle()), cardFont(19, false), white(0.9),
           y + 10);
  QRect button = PairingCardWindows::allowButton();
  if (card_.canAllow()) {
    QPainterPath pill;
    pill.addRoundedRect(QRectF(button), kButtonHeight / 2.0, kButtonHeight / 2.0);
    painter.fillPath(pill, kGreen);
    drawLine(painter, "Allow", cardFont(17, true), Qt::black, button.top(), button.height());
  } else if (card_.allowed() && !card_.paired()) {
    drawLine(painter, "Allowed", cardFont(17, true), kGreen, button.top(), button.height());
  }
  if (!card_.paired()) {
    QFont bottom = cardFont(14, false);
    int height = QFontMetrics(bottom).height();
    drawLine(painter, QString::fromStdString(card_.bottomLine()), bottom, white(0.5),
             kHeight - kBottomMargin - height);
  }
}

void CardView::mousePressEvent(QMouseEvent* event) {
  // canAllow() comes first: once it is false, a click where the button was dismisses the card like
  // a click elsewhere.
  if (card_.canAllow() && PairingCardWindows::allowButton().contains(event->pos())) {
    card_.allow();
  } else {
    card_.dismiss();
  }
}

}  // namespace

PairingCardWindows::PairingCardWindows(PairingCard& card, QObject* parent)
    : QObject(parent), card_(card) {
  connect(&card_, &PairingCard::shown, this, &PairingCardWindows::showCards);
  connect(&card_, &PairingCard::hidden, this, &PairingCardWindows::hideCards);
  for (auto changed : {&PairingCard::pairedChanged, &PairingCard::allowedChanged}) {
    connect(&card_, changed, this, [this] {
      for (QWidget* window : windows_) window->update();
    });
  }
}

PairingCardWindows::~PairingCardWindows() {
  // The widgets have no parent to delete them. Those already given to deleteLater() have left the
  // list, so none is deleted twice.
  for (QWidget* window : windows_) delete window;
}

QRect PairingCardWindows::allowButton() {
  return QRect((kWidth - kButtonWidth) / 2, kButtonTop, kButtonWidth, kButtonHeight);
}

void PairingCardWindows::showCards() {
  // A second `shown` while cards are up replaces them instead of stacking another set on top.
  hideCards();
  for (QScreen* screen : QGuiApplication::screens()) {
    auto* window = new CardView(card_, screen);
    window->show();
    window->raise();
    windows_.push_back(window);
  }
}

void PairingCardWindows::hideCards() {
  // A click on a card ends here from inside that card's own event: let it finish first.
  for (QWidget* window : windows_) {
    window->hide();
    window->deleteLater();
  }
  // Cleared at once, so windows() is empty even while the old widgets still wait for the event
  // loop to delete them.
  windows_.clear();
}

}  // namespace tavlo
